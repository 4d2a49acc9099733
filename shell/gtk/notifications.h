#pragma once
// Desktop notifications, sent to the freedesktop notification service over
// D-Bus without waiting for it: the main thread never blocks on the service.
// (libnotify only offers calls that wait for the answer.)

#include <gio/gio.h>

#include <deque>
#include <string>
#include <utility>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Notifications {
 public:
  explicit Notifications(Core& core) : core_(core) {}
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Takes the session bus of the application and the product name as the
  // notifications' application name. Main thread.
  Status start(const std::string& product_name);
  // Sends one notification; the texts are plain text (the caller has cut
  // them). Any thread; returns at once, without waiting for the service, and
  // a notification the service does not take is dropped.
  Status notify(const std::string& title, const std::string& body);

 private:
  void send(const std::string& title, const std::string& body);
  void ask_capabilities();

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data);
  static void on_notify_done(GObject* source, GAsyncResult* result, gpointer data);

  Core& core_;
  // Main thread only.
  GObjectPtr<GDBusConnection> bus_;
  std::string app_name_ = "Velmora";
  // Whether the service reads markup in bodies, once it has said; until then
  // notifications wait here (the program's rate limit keeps this short).
  enum class Markup { Unknown, Asked, Yes, No } markup_ = Markup::Unknown;
  std::deque<std::pair<std::string, std::string>> waiting_;
};

}  // namespace velmora::shell::gtk
