/*
 * Implements Backend for GTK by building one Core from the process's arguments and a set of rooms,
 * each owning one concern, then forwarding every Backend call to the room that owns it. Every room
 * holds a reference to core_, and web_views_ also holds references to five earlier rooms, which it
 * receives as WebViews::Rooms. start records the app and plugins, starts the single-instance room
 * and, if asked, notifications. run enters the core's loop and, once it returns, stops the
 * instance and sends the exit events. Menus stay plain records here until a tray takes one.
 */
#include "shell/gtk/gtk_backend.h"

#include <gio/gio.h>

#include "shell/gtk/app_instance.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/cache_home.h"
#include "shell/gtk/core.h"
#include "shell/gtk/desktop_entry.h"
#include "shell/gtk/downloads.h"
#include "shell/gtk/local_scheme.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/web_views.h"
#include "shell/gtk/windows.h"

namespace velmora::shell::gtk {

namespace {

// The Backend: the core and its rooms, one per concern. Requests go to the
// room that owns them.
class GtkBackend final : public Backend {
 public:
  // Members are built in declaration order, not in the order of this list. web_views_ receives
  // references to windows_, bridge_, local_scheme_, downloads_ and notifications_, which are all
  // declared earlier and so are already built. Declaring any of them after web_views_ would hand
  // it a reference to an object not yet constructed.
  GtkBackend(int& argc, char**& argv)
      : core_(argc, argv),
        app_instance_(core_),
        windows_(core_),
        bridge_(core_),
        local_scheme_(core_),
        downloads_(core_),
        notifications_(core_),
        web_views_(core_,
                   WebViews::Rooms{windows_, bridge_, local_scheme_, downloads_, notifications_}),
        tray_(core_),
        desktop_entry_(core_) {}
  // Members are destroyed in reverse declaration order, so web_views_ goes before the rooms it
  // refers to and core_ goes last.
  ~GtkBackend() override = default;
  // A copy would leave its rooms referring to the original's core_ and rooms, so copying is
  // deleted.
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  // ------------------------------------------------------------ application

  Result<bool> start(const App& app, const PluginSet& plugins) override {
    // run repeats these two calls, so a run that was not preceded by start still has the app
    // recorded.
    core_.claim_main_thread();
    core_.remember(app);
    core_.set_plugins(plugins);
    // An error, or a false value from the instance room, is returned unchanged, and notifications
    // are then left unstarted.
    auto started = app_instance_.start(app.context().config.identity.identifier);
    if (!started || !*started) return started;
    // Without the plugin, notifications are not started here; Notifications::send starts the bus
    // itself on its first send.
    if (plugins.notifications) {
      if (auto status = notifications_.start(app.context().config.identity.product_name); !status) {
        return status.error();
      }
    }
    return true;
  }

  int run(const App& app, RunEventHandler on_run_event) override {
    core_.claim_main_thread();
    core_.remember(app);
    // Once the loop has returned, the instance room stops first, then ExitRequested and Exit go
    // out in that order. The code the core returned is passed through unchanged.
    const int code = core_.run(std::move(on_run_event));
    app_instance_.stop();
    core_.send_run_event(RunEvent::ExitRequested);
    core_.send_run_event(RunEvent::Exit);
    return code;
  }

  void exit(int code) override { core_.exit(code); }
  void spawn(std::function<void()> task) override { core_.spawn(std::move(task)); }

  // ------------------------------------------------------------ windows

  Result<Window> create_window(const App& app, const WindowConfig& config) override {
    return windows_.create(app, config);
  }
  bool has_window(const std::string& label) override { return windows_.has(label); }
  Status window_show(const std::string& label) override { return windows_.show(label); }
  Status window_hide(const std::string& label) override { return windows_.hide(label); }
  Status window_unminimize(const std::string& label) override { return windows_.unminimize(label); }
  Status window_set_focus(const std::string& label) override { return windows_.set_focus(label); }
  Result<PhysicalSize> window_inner_size(const std::string& label) override {
    return windows_.inner_size(label);
  }
  Result<double> window_scale_factor(const std::string& label) override {
    return windows_.scale_factor(label);
  }
  Result<std::vector<std::string>> window_webviews(const std::string& label) override {
    return windows_.webviews(label);
  }

  // ------------------------------------------------------------ web views

  Status add_webview(const App& app, const std::string& window, const WebViewConfig& config,
                     LogicalPosition position, LogicalSize size) override {
    return web_views_.add(app, window, config, position, size);
  }
  bool has_webview(const std::string& label) override { return web_views_.has(label); }
  Status webview_eval(const std::string& label, std::string script) override {
    return web_views_.eval(label, std::move(script));
  }
  Status webview_navigate(const std::string& label, const url::Url& url) override {
    return web_views_.navigate(label, url);
  }
  Status webview_set_bounds(const std::string& label, LogicalPosition position,
                            LogicalSize size) override {
    return web_views_.set_bounds(label, position, size);
  }
  Status webview_show(const std::string& label) override { return web_views_.show(label); }
  Status webview_hide(const std::string& label) override { return web_views_.hide(label); }
  Status webview_set_focus(const std::string& label) override {
    return web_views_.set_focus(label);
  }
  Status webview_close(const std::string& label) override { return web_views_.close(label); }
  Status webview_print(const std::string& label) override { return web_views_.print(label); }
  Result<std::string> webview_url(const std::string& label) override {
    return web_views_.url(label);
  }

  // ------------------------------------------------------------ tray and menus

  Status create_tray(const App& app, const TrayConfig& config) override {
    return tray_.create(app, config);
  }
  bool has_tray(const std::string& id) override { return tray_.has(id); }
  Status tray_set_menu(const std::string& id, const Menu& menu) override {
    return tray_.set_menu(id, menu);
  }
  Status tray_set_tooltip(const std::string& id, const std::string& tooltip) override {
    return tray_.set_tooltip(id, tooltip);
  }
  // Menus are records until a tray takes one.
  Result<MenuItem> menu_item(MenuItem item) override { return item; }
  Result<Menu> menu_with_items(std::vector<MenuItem> items) override {
    return Menu{std::move(items)};
  }
  Status menu_append(Menu& menu, MenuItem item) override {
    menu.items.push_back(std::move(item));
    return {};
  }

  // ------------------------------------------------------------ plug-ins

  void notify(const Notification& notification, NotificationSent sent) override {
    notifications_.notify(notification, std::move(sent));
  }
  void close_notification(std::uint64_t page_id) override { notifications_.close(page_id); }
  // Uses a steady clock, so changes to the wall clock cannot move the times that call_after
  // schedules against.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void call_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) override {
    post_to_loop_after(delay, std::move(fn));
  }

  Status open_url(const std::string& url) override {
    return core_.on_main([&]() -> Status {
      // The handler (a browser, say) is the user's: it gets the user's cache
      // home, not the one this process keeps for itself.
      auto launch = GObjectPtr<GAppLaunchContext>::adopt(g_app_launch_context_new());
      // This must run before the launch, because the launch context's environment is applied when
      // the handler is started.
      give_back_user_cache_home(launch.get());
      ErrorOut error;
      // On failure the message reads, for example, "cannot open <url>: <GLib's reason>". ErrorOut
      // frees the GError when the lambda returns.
      if (g_app_info_launch_default_for_uri(url.c_str(), launch.get(), error.out()) == FALSE) {
        return make_error(std::string("cannot open ") + url + ": " + error.message());
      }
      return {};
    });
  }

  Result<bool> autostart_is_enabled() override { return desktop_entry_.autostart_is_enabled(); }
  Status autostart_enable() override { return desktop_entry_.autostart_enable(); }
  Status autostart_disable() override { return desktop_entry_.autostart_disable(); }
  Status set_badge_count(std::optional<std::int64_t> count) override {
    return desktop_entry_.set_badge_count(count);
  }

  // Static and needs no room state, so it works even before start.
  std::optional<std::filesystem::path> home_dir() override { return Core::home_dir(); }

 private:
  // Members are built in this order; rooms refer to the core and to rooms
  // declared before them.
  Core core_;
  AppInstance app_instance_;
  Windows windows_;
  Bridge bridge_;
  LocalScheme local_scheme_;
  Downloads downloads_;
  Notifications notifications_;
  WebViews web_views_;
  Tray tray_;
  DesktopEntry desktop_entry_;
};

}  // namespace

// The backend keeps argc and argv by reference through Core, so both must outlive the returned
// pointer and every copy of it.
std::shared_ptr<Backend> make_backend(int& argc, char**& argv) {
  return std::make_shared<GtkBackend>(argc, argv);
}

}  // namespace velmora::shell::gtk
