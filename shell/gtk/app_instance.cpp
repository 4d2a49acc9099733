#include "shell/gtk/app_instance.h"

#include <glib-unix.h>

#include <csignal>

namespace velmora::shell::gtk {

Result<bool> AppInstance::start(const std::string& id) {
  if (g_application_id_is_valid(id.c_str()) == FALSE) {
    return make_error("invalid application identifier: " + id);
  }
  // The desktop matches windows to the installed <id>.desktop by their X11
  // class (its StartupWMClass) and their application id: both are the id.
  // The name goes before GTK starts up, which would take it from argv[0].
  if (g_strcmp0(g_get_prgname(), id.c_str()) != 0) g_set_prgname(id.c_str());
  // GTK ends the process on its own when registration finds no display;
  // asked first, the failure is this program's to report.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return start_without_display(id);
  core_.make_application(id);
  GtkApplication* gapp = core_.gapp();
  g_signal_connect(gapp, "command-line", G_CALLBACK(on_application_command_line), this);
  g_signal_connect(gapp, "activate", G_CALLBACK(on_application_activate), this);

  // Without a session bus GLib registers a non-unique instance.
  ErrorOut error;
  if (g_application_register(G_APPLICATION(gapp), nullptr, error.out()) == FALSE) {
    return make_error(std::string("cannot register the application: ") + error.message());
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp)) != FALSE) {
    // The running instance gets this launch's arguments and directory.
    g_application_run(G_APPLICATION(gapp), core_.argc(), core_.argv());
    return false;
  }
  // Start-up made the class the name with a capital; windows come later.
  gdk_set_program_class(id.c_str());
  install_accelerators();
  // Installed now so a quit request that comes before the loop runs still
  // ends it (with status 0) as soon as it starts.
  signal_sources_[0] = g_unix_signal_add(SIGTERM, on_unix_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, on_unix_signal, this);
  return true;
}

Result<bool> AppInstance::start_without_display(const std::string& id) {
  // A second launch hands its command line over without any display of its
  // own, so a plain application with the same id finds out whether one runs.
  auto probe = GObjectPtr<GApplication>::adopt(
      g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  if (g_application_register(probe.get(), nullptr, nullptr) != FALSE &&
      g_application_get_is_remote(probe.get()) != FALSE) {
    g_application_run(probe.get(), core_.argc(), core_.argv());
    return false;
  }
  const char* display = g_getenv("DISPLAY");
  return make_error(std::string("cannot open display: ") +
                    (display != nullptr && *display != '\0' ? display : "DISPLAY is not set"));
}

void AppInstance::stop() {
  for (guint& id : signal_sources_) {
    if (id != 0) g_source_remove(id);
    id = 0;
  }
}

void AppInstance::install_accelerators() {
  struct Accel {
    const char* name;
    const char* accel;
    GCallback callback;
  };
  const Accel accels[] = {
      {"quit", "<Primary>q", G_CALLBACK(on_quit_action_activate)},
      {"close-window", "<Primary>w", G_CALLBACK(on_close_window_action_activate)},
      {"toggle-fullscreen", "F11", G_CALLBACK(on_fullscreen_action_activate)},
  };
  for (const auto& a : accels) {
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(a.name, nullptr));
    g_signal_connect(action.get(), "activate", a.callback, this);
    g_action_map_add_action(G_ACTION_MAP(core_.gapp()), G_ACTION(action.get()));
    const std::string detailed = std::string("app.") + a.name;
    const char* keys[] = {a.accel, nullptr};
    gtk_application_set_accels_for_action(core_.gapp(), detailed.c_str(), keys);
  }
}

gboolean AppInstance::on_unix_signal(gpointer data) {
  // The system asks the program to quit: end the loop now.
  static_cast<AppInstance*>(data)->core_.exit(0);
  return G_SOURCE_CONTINUE;
}

int AppInstance::on_application_command_line(GApplication*, GApplicationCommandLine* command_line,
                                             gpointer data) {
  auto* self = static_cast<AppInstance*>(data);
  guarded("second launch", [&] {
    // This process's own launch is not a second one.
    if (g_application_command_line_get_is_remote(command_line) == FALSE) return;
    int argc = 0;
    g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    std::string dir = cwd != nullptr ? cwd : "";
    g_application_command_line_set_exit_status(command_line, 0);
    Core& core = self->core_;
    if (core.plugins().single_instance && core.app()) {
      auto callback = *core.plugins().single_instance;
      App app = *core.app();
      core.spawn([callback, app, args = std::move(args), dir = std::move(dir)]() mutable {
        callback(app, std::move(args), std::move(dir));
      });
    }
  });
  return 0;
}

void AppInstance::on_application_activate(GApplication*, gpointer data) {
  auto* self = static_cast<AppInstance*>(data);
  guarded("reopen", [&] { self->core_.send_run_event(RunEvent::Reopen); });
}

void AppInstance::on_quit_action_activate(GSimpleAction*, GVariant*, gpointer data) {
  static_cast<AppInstance*>(data)->core_.exit(0);
}

void AppInstance::on_close_window_action_activate(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<AppInstance*>(data);
  // Closing asks first (delete-event), so the program may hide instead.
  if (GtkWindow* w = gtk_application_get_active_window(self->core_.gapp())) gtk_window_close(w);
}

void AppInstance::on_fullscreen_action_activate(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<AppInstance*>(data);
  GtkWindow* w = gtk_application_get_active_window(self->core_.gapp());
  if (w == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const bool full =
      gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (full) {
    gtk_window_unfullscreen(w);
  } else {
    gtk_window_fullscreen(w);
  }
}

}  // namespace velmora::shell::gtk
