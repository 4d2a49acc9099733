#pragma once
// One running instance per user: registration of the application on the
// session bus, the hand-over of a second launch, activation as reopen, the
// quit signals and the key accelerators.

#include <gtk/gtk.h>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class AppInstance {
 public:
  explicit AppInstance(Core& core) : core_(core) {}
  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

  // Creates and registers the application. Returns false when a running
  // instance took this launch over; an error when there is no display and
  // no running instance to hand over to. Main thread.
  Result<bool> start(const std::string& id);
  // Removes the quit-signal sources once the loop has ended. Main thread.
  void stop();

 private:
  Result<bool> start_without_display(const std::string& id);
  void install_accelerators();

  static gboolean on_unix_signal(gpointer data);
  static int on_application_command_line(GApplication*, GApplicationCommandLine* command_line,
                                         gpointer data);
  static void on_application_activate(GApplication*, gpointer data);
  static void on_quit_action_activate(GSimpleAction*, GVariant*, gpointer data);
  static void on_close_window_action_activate(GSimpleAction*, GVariant*, gpointer data);
  static void on_fullscreen_action_activate(GSimpleAction*, GVariant*, gpointer data);

  Core& core_;
  guint signal_sources_[2] = {0, 0};
};

}  // namespace velmora::shell::gtk
