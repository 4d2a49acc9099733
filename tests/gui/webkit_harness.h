#pragma once
// What the page tests share to drive a page in a real WebKitGTK view: pumping
// the main loop with a deadline, loading and waiting, running script and
// reading its value as JSON, and serving HTTP on 127.0.0.1.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Runs the default main context until `done` holds; false once `timeout_ms` has passed.
// The default only catches a hang: on a machine with every core busy a web
// process can take many seconds to start and load.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 60000);

// Runs the default main context for `ms`.
void spin_for(int ms);

// The whole file, or "" when it cannot be read.
std::string read_text(const char* path);

// A content manager that runs `sources`, in order, at document start in `frames`.
GObjectPtr<WebKitUserContentManager> user_scripts(const std::vector<std::string>& sources,
                                                  WebKitUserContentInjectedFrames frames);

// A plain HTTP server on a free port of 127.0.0.1 that hands every request to
// `handler`; null when it cannot listen.
GObjectPtr<SoupServer> start_local_server(SoupServerCallback handler, gpointer data);

// The port `server` listens on, or 0.
int port_of(SoupServer* server);

// What the view's loads since the last reset did.
struct LoadState {
  int started = 0;
  bool finished = false;
  std::string error;
};

// A web view shown in a top-level window of its own, following its loads.
class WebView {
 public:
  WebView(WebKitWebContext* context, WebKitUserContentManager* scripts, int width, int height);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  WebKitWebView* get() const { return view_; }
  const LoadState& load_state() const { return load_; }
  void reset_load_state() { load_ = LoadState{}; }

  // Resets the load state, runs `action` and waits until a load finishes;
  // false on timeout.
  bool wait_for_load(const std::function<void()>& action);
  // Loads `uri` and waits for it, as wait_for_load.
  bool load(const std::string& uri);

  std::string uri() const;

  // Evaluates the expression `script`; its value as JSON, or null after a
  // test failure when it throws or times out.
  nlohmann::json evaluate(const std::string& script);
  // Runs `body` as an async function; its awaited value, as evaluate.
  nlohmann::json call(const std::string& body);

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  LoadState load_;
};

}  // namespace velmora::testing
