#pragma once
// The shell's own scheme: serves the embedded pages to the views.

#include <webkit2/webkit2.h>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class LocalScheme {
 public:
  explicit LocalScheme(Core& core) : core_(core) {}
  LocalScheme(const LocalScheme&) = delete;
  LocalScheme& operator=(const LocalScheme&) = delete;

  // Serves the scheme in `context`, as a secure one. Main thread.
  void register_on(WebKitWebContext* context);

 private:
  static void on_local_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // Answers with the embedded page, or a "does not exist" error.
  void answer(WebKitURISchemeRequest* request);

  Core& core_;
};

}  // namespace velmora::shell::gtk
