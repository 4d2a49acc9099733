#pragma once
// Desktop notifications through libnotify.

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Notifications {
 public:
  explicit Notifications(Core& core) : core_(core) {}
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Connects to the notification service under the product name. Main thread.
  Status start(const std::string& product_name);
  // Shows one notification; the texts are plain text. Any thread.
  Status notify(const std::string& title, const std::string& body);

 private:
  static bool server_reads_body_markup();

  Core& core_;
};

}  // namespace velmora::shell::gtk
