#include "shell/gtk/gtk_backend.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include "config/build_settings.h"
#include "shell/access.h"
#include "shell/gtk/files.h"
#include "shell/gtk/gobject_ptr.h"

namespace velmora::embedded {
extern const std::uint8_t shell_bridge_js[];
extern const std::size_t shell_bridge_js_size;
}  // namespace velmora::embedded

namespace velmora::shell::gtk {

namespace {

constexpr const char* kBridgeHandler = "velmoraBridge";
constexpr const char* kBridgeKeyPlaceholder = "__VELMORA_INVOKE_KEY__";
constexpr const char* kMenuItemIdKey = "velmora-menu-item-id";
constexpr const char* kDownloadKey = "velmora-download";

// No C++ exception may unwind through GLib's C frames.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    fatal(std::string(where) + ": " + e.what());
  } catch (...) {
    fatal(std::string(where) + ": unknown exception");
  }
}

template <class R, class F>
R guarded_value(const char* where, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    fatal(std::string(where) + ": " + e.what());
  } catch (...) {
    fatal(std::string(where) + ": unknown exception");
  }
}

// Queues `fn` on the default main context; the thread running the event loop
// carries it out. An idle source is used rather than g_main_context_invoke so
// the work never runs on the caller's thread when nobody owns the context.
void post_to_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        guarded("main-thread task", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
}

Error not_found(const char* kind, const std::string& label) {
  return make_error(std::string(kind) + " not found: " + label);
}

// GTK works in whole logical pixels; values beyond any screen are clamped.
int to_px(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -1.0e6, 1.0e6)));
}

class GtkBackend;

struct WindowRec {
  GtkBackend* self = nullptr;
  std::string label;
  GObjectPtr<GtkWidget> window;
  GtkWidget* layout = nullptr;     // owned by the window
  std::vector<std::string> views;  // in the order they were added
  PhysicalSize last_size;
  int last_scale = 0;
  bool resize_pending = false;
};

struct ViewRec {
  GtkBackend* self = nullptr;
  std::string label;
  std::string window;
  GObjectPtr<GtkWidget> view;
  GObjectPtr<WebKitUserContentManager> content;
  WebViewConfig config;
  // Replies of calls that were never answered. Dropping a reply would settle
  // the page's promise, so they are kept until the page that sent them goes.
  std::vector<WebKitScriptMessageReply*> parked;

  void release_parked() {
    for (auto* r : parked) webkit_script_message_reply_unref(r);
    parked.clear();
  }
};

struct TrayRec {
  GtkBackend* self = nullptr;
  std::string id;
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<GtkWidget> menu;
  TrayMenuHandler on_menu_event;
};

struct DownloadInfo {
  GtkBackend* self = nullptr;
  std::string view;  // label of the web view that started it
  DownloadHandler handler;
  std::string url;
  std::filesystem::path destination;
  bool reported = false;  // "failed" is followed by "finished": report once
};

// The page's answer channel: the reply and its JavaScript context, released
// on the main thread whichever thread drops the last copy.
struct ReplyHolder {
  GtkBackend* self = nullptr;
  std::string view;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  ReplyHolder(GtkBackend* s, std::string v, WebKitScriptMessageReply* r, JSCContext* c)
      : self(s),
        view(std::move(v)),
        reply(webkit_script_message_reply_ref(r)),
        context(c != nullptr ? JSC_CONTEXT(g_object_ref(c)) : nullptr) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  ~ReplyHolder();

  void answer(bool ok, const nlohmann::json& value) {
    answered = true;
    nlohmann::json wrapped = ok ? nlohmann::json{{"ok", true}, {"value", value}}
                                : nlohmann::json{{"ok", false}, {"error", value}};
    const std::string text = wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (context == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "the page's context is gone");
      return;
    }
    auto js = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context, text.c_str()));
    if (!js) {
      webkit_script_message_reply_return_error_message(reply, "the answer is not valid JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply, js.get());
  }
};

class GtkBackend final : public Backend {
 public:
  GtkBackend(int& argc, char**& argv)
      : argc_(argc), argv_(argv), main_thread_(std::this_thread::get_id()) {}
  ~GtkBackend() override = default;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  // ------------------------------------------------------------ threads

  [[nodiscard]] bool on_main_thread() const {
    return std::this_thread::get_id() == main_thread_.load();
  }

  // Runs `f` on the main thread and returns its result; a worker waits.
  template <class F>
  auto on_main(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return f();
    std::promise<R> promise;
    auto future = promise.get_future();
    post_to_loop([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        promise.set_value();
      } else {
        promise.set_value(f());
      }
    });
    return future.get();
  }

  // Runs `fn` on the main thread without waiting (now, when already there).
  void to_main(std::function<void()> fn) {
    if (on_main_thread()) {
      fn();
    } else {
      post_to_loop(std::move(fn));
    }
  }

  // ------------------------------------------------------------ application

  Result<bool> start(const App& app, const PluginSet& plugins) override {
    main_thread_.store(std::this_thread::get_id());
    remember(app);
    plugins_ = plugins;
    const std::string& id = app.context().config.identity.identifier;
    if (!g_application_id_is_valid(id.c_str())) {
      return make_error("invalid application identifier: " + id);
    }
    gapp_ = GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(gapp_.get(), "command-line", G_CALLBACK(on_application_command_line), this);
    g_signal_connect(gapp_.get(), "activate", G_CALLBACK(on_application_activate), this);

    // Without a session bus GLib registers a non-unique instance.
    ErrorOut error;
    if (g_application_register(G_APPLICATION(gapp_.get()), nullptr, error.out()) == FALSE) {
      return make_error(std::string("cannot register the application: ") + error.message());
    }
    if (g_application_get_is_remote(G_APPLICATION(gapp_.get())) != FALSE) {
      // The running instance gets this launch's arguments and directory.
      g_application_run(G_APPLICATION(gapp_.get()), argc_, argv_);
      return false;
    }
    install_accelerators();
    // Installed now so a quit request that comes before the loop runs still
    // ends it (with status 0) as soon as it starts.
    signal_sources_[0] = g_unix_signal_add(SIGTERM, on_unix_signal, this);
    signal_sources_[1] = g_unix_signal_add(SIGINT, on_unix_signal, this);
    if (plugins.notifications && notify_is_initted() == FALSE &&
        notify_init(app.context().config.identity.product_name.c_str()) == FALSE) {
      return make_error("cannot start the notification service");
    }
    return true;
  }

  int run(const App& app, RunEventHandler on_run_event) override {
    main_thread_.store(std::this_thread::get_id());
    remember(app);
    on_run_event_ = std::move(on_run_event);
    if (!gapp_) fatal("the GTK backend was run before it was started");

    g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, this, nullptr);
    // The loop stays up without windows; only exit() and the quit paths end it.
    g_application_hold(G_APPLICATION(gapp_.get()));
    g_application_run(G_APPLICATION(gapp_.get()), argc_, argv_);
    for (guint& id : signal_sources_) {
      if (id != 0) g_source_remove(id);
      id = 0;
    }

    send_run_event(RunEvent::ExitRequested);
    send_run_event(RunEvent::Exit);
    return exit_code_.load();
  }

  void exit(int code) override {
    exit_code_.store(code);
    to_main([this] {
      if (gapp_) g_application_quit(G_APPLICATION(gapp_.get()));
    });
  }

  void spawn(std::function<void()> task) override {
    std::thread([task = std::move(task)] { guarded("worker task", [&] { task(); }); }).detach();
  }

  // ------------------------------------------------------------ windows

  // The context's window icon: straight RGBA, which GdkPixbuf takes as is.
  static void set_default_icon(GtkWindow* window, const config::Icon& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return;
    }
    auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
        g_bytes_new(icon.rgba.data(), icon.rgba.size()), &g_bytes_unref);
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
    if (pixbuf) gtk_window_set_icon(window, pixbuf.get());
  }

  Result<Window> create_window(const App& app, const WindowConfig& config) override {
    return on_main([&]() -> Result<Window> {
      remember(app);
      if (!gapp_) return make_error("the application is not started");
      if (windows_.contains(config.label)) {
        return make_error("a window labelled " + config.label + " already exists");
      }
      auto rec = std::make_unique<WindowRec>();
      rec->self = this;
      rec->label = config.label;
      rec->window = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      GtkWindow* window = GTK_WINDOW(rec->window.get());
      gtk_window_set_title(window, config.title.c_str());
      set_default_icon(window, app.context().default_window_icon);
      gtk_window_set_default_size(window, std::max(1, to_px(config.inner_size.width)),
                                  std::max(1, to_px(config.inner_size.height)));
      GdkGeometry hints{};
      hints.min_width = std::max(0, to_px(config.min_inner_size.width));
      hints.min_height = std::max(0, to_px(config.min_inner_size.height));
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
      // A layout, unlike a fixed container, does not grow to fit its
      // children, so the window can shrink below the views' current sizes.
      rec->layout = gtk_layout_new(nullptr, nullptr);
      gtk_container_add(GTK_CONTAINER(window), rec->layout);
      gtk_widget_show(rec->layout);
      gtk_window_set_application(window, gapp_.get());

      WindowRec* raw = rec.get();
      g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete_event), raw);
      g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), raw);
      g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_window_notify_scale_factor),
                       raw);
      g_signal_connect(rec->layout, "size-allocate", G_CALLBACK(on_layout_size_allocate), raw);
      raw->last_scale = gtk_widget_get_scale_factor(rec->window.get());
      windows_.emplace(config.label, std::move(rec));

      if (config.visible) {
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
      } else {
        gtk_widget_realize(GTK_WIDGET(window));
      }
      return Window(app, config.label);
    });
  }

  bool has_window(const std::string& label) override {
    return on_main([&] { return windows_.contains(label); });
  }

  Status window_show(const std::string& label) override {
    return with_window(label, [](WindowRec& w) {
      gtk_widget_show(w.window.get());
      gtk_window_present(GTK_WINDOW(w.window.get()));
    });
  }
  Status window_hide(const std::string& label) override {
    return with_window(label, [](WindowRec& w) { gtk_widget_hide(w.window.get()); });
  }
  Status window_unminimize(const std::string& label) override {
    return with_window(label,
                       [](WindowRec& w) { gtk_window_deiconify(GTK_WINDOW(w.window.get())); });
  }
  Status window_set_focus(const std::string& label) override {
    return with_window(label, [](WindowRec& w) { gtk_window_present(GTK_WINDOW(w.window.get())); });
  }

  Result<PhysicalSize> window_inner_size(const std::string& label) override {
    return on_main([&]() -> Result<PhysicalSize> {
      auto it = windows_.find(label);
      if (it == windows_.end()) return not_found("window", label);
      return physical_size(*it->second);
    });
  }

  Result<double> window_scale_factor(const std::string& label) override {
    return on_main([&]() -> Result<double> {
      auto it = windows_.find(label);
      if (it == windows_.end()) return not_found("window", label);
      return static_cast<double>(gtk_widget_get_scale_factor(it->second->window.get()));
    });
  }

  Result<std::vector<std::string>> window_webviews(const std::string& label) override {
    return on_main([&]() -> Result<std::vector<std::string>> {
      auto it = windows_.find(label);
      if (it == windows_.end()) return not_found("window", label);
      return it->second->views;
    });
  }

  // ------------------------------------------------------------ web views

  Status add_webview(const App& app, const std::string& window, const WebViewConfig& config,
                     LogicalPosition position, LogicalSize size) override {
    return on_main([&]() -> Status {
      remember(app);
      auto w = windows_.find(window);
      if (w == windows_.end()) return not_found("window", window);
      if (views_.contains(config.label)) {
        return make_error("a web view labelled " + config.label + " already exists");
      }
      if (config.app_page.has_value() == config.external_url.has_value()) {
        return make_error("a web view shows either an app page or an external URL");
      }
      WebKitWebContext* context = web_context();

      auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
      add_top_frame_script(content.get(), bridge_script());
      if (config.main_frame_init_script)
        add_top_frame_script(content.get(), *config.main_frame_init_script);
      if (webkit_user_content_manager_register_script_message_handler_with_reply(
              content.get(), kBridgeHandler, nullptr) == FALSE) {
        return make_error("cannot register the command bridge");
      }

      auto rec = std::make_unique<ViewRec>();
      rec->self = this;
      rec->label = config.label;
      rec->window = window;
      rec->config = config;
      rec->content = std::move(content);
      rec->view = GObjectPtr<GtkWidget>::ref(
          GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                  "user-content-manager", rec->content.get(), nullptr)));
      ViewRec* raw = rec.get();
      GtkWidget* view = raw->view.get();
      g_signal_connect(view, "decide-policy", G_CALLBACK(on_webview_decide_policy), raw);
      g_signal_connect(view, "create", G_CALLBACK(on_webview_create), raw);
      g_signal_connect(view, "notify::title", G_CALLBACK(on_webview_notify_title), raw);
      g_signal_connect(view, "destroy", G_CALLBACK(on_webview_destroy), raw);
      g_signal_connect(view, "load-changed", G_CALLBACK(on_webview_load_changed), raw);
      g_signal_connect(view, "permission-request", G_CALLBACK(on_webview_permission_request), raw);
      const std::string message_signal =
          std::string("script-message-with-reply-received::") + kBridgeHandler;
      g_signal_connect(raw->content.get(), message_signal.c_str(),
                       G_CALLBACK(on_content_manager_script_message_with_reply_received), raw);

      views_.emplace(config.label, std::move(rec));
      w->second->views.push_back(config.label);
      gtk_layout_put(GTK_LAYOUT(w->second->layout), view, 0, 0);
      place(*raw, position, size);
      gtk_widget_show(view);

      const std::string uri =
          config.app_page ? local_page_url(*config.app_page) : config.external_url->href();
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
      return {};
    });
  }

  bool has_webview(const std::string& label) override {
    return on_main([&] { return views_.contains(label); });
  }

  Status webview_eval(const std::string& label, std::string script) override {
    return with_view(label, [&](ViewRec& v) {
      // The result is not awaited: no callback.
      webkit_web_view_evaluate_javascript(web_view(v), script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  Status webview_navigate(const std::string& label, const url::Url& url) override {
    return with_view(
        label, [&](ViewRec& v) { webkit_web_view_load_uri(web_view(v), url.href().c_str()); });
  }

  Status webview_set_bounds(const std::string& label, LogicalPosition position,
                            LogicalSize size) override {
    return with_view(label, [&](ViewRec& v) { place(v, position, size); });
  }

  Status webview_show(const std::string& label) override {
    return with_view(label, [](ViewRec& v) { gtk_widget_show(v.view.get()); });
  }
  Status webview_hide(const std::string& label) override {
    return with_view(label, [](ViewRec& v) { gtk_widget_hide(v.view.get()); });
  }
  Status webview_set_focus(const std::string& label) override {
    return with_view(label, [](ViewRec& v) { gtk_widget_grab_focus(v.view.get()); });
  }
  Status webview_close(const std::string& label) override {
    // The "destroy" handler forgets the view.
    return with_view(label, [](ViewRec& v) { gtk_widget_destroy(v.view.get()); });
  }

  Status webview_print(const std::string& label) override {
    return with_view(label, [this, label](ViewRec&) {
      // The dialog runs a loop of its own; start it from the loop, not from
      // inside the caller (often a page-call handler).
      post_to_loop([this, label] { run_print_dialog(label); });
    });
  }

  Result<std::string> webview_url(const std::string& label) override {
    return on_main([&]() -> Result<std::string> {
      auto it = views_.find(label);
      if (it == views_.end()) return not_found("web view", label);
      const char* uri = webkit_web_view_get_uri(web_view(*it->second));
      return std::string(uri != nullptr ? uri : "");
    });
  }

  // ------------------------------------------------------------ tray and menus

  Status create_tray(const App& app, const TrayConfig& config) override {
    return on_main([&]() -> Status {
      remember(app);
      if (trays_.contains(config.id))
        return make_error("a tray icon with id " + config.id + " already exists");
      auto icon = write_tray_icon(config.id, config.icon);
      if (!icon) return icon.error();
      auto rec = std::make_unique<TrayRec>();
      rec->self = this;
      rec->id = config.id;
      rec->on_menu_event = config.on_menu_event;
      const std::string indicator_id = app.context().config.identity.identifier + "-" + config.id;
      // AppIndicator takes icon names: point its theme path at our file.
      const std::string dir = icon->parent_path().string();
      const std::string name = icon->stem().string();
      // Without a tray host AppIndicator falls back to a status icon and
      // scans the icon theme's search path for this folder, reading past
      // the end of the list when it is missing: put it there first.
      add_icon_search_path(dir);
      rec->indicator = GObjectPtr<AppIndicator>::adopt(
          app_indicator_new_with_path(indicator_id.c_str(), name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str()));
      // An indicator has no tooltip; its title is what hosts show instead.
      app_indicator_set_title(rec->indicator.get(), config.tooltip.c_str());
      rec->menu = GObjectPtr<GtkWidget>::ref(gtk_menu_new());
      app_indicator_set_menu(rec->indicator.get(), GTK_MENU(rec->menu.get()));
      app_indicator_set_status(rec->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
      trays_.emplace(config.id, std::move(rec));
      return {};
    });
  }

  bool has_tray(const std::string& id) override {
    return on_main([&] { return trays_.contains(id); });
  }

  Status tray_set_menu(const std::string& id, const Menu& menu) override {
    return on_main([&]() -> Status {
      auto it = trays_.find(id);
      if (it == trays_.end()) return not_found("tray icon", id);
      TrayRec& tray = *it->second;
      auto built = GObjectPtr<GtkWidget>::ref(gtk_menu_new());
      for (const auto& item : menu.items) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
          case MenuItem::Kind::Separator:
            widget = gtk_separator_menu_item_new();
            break;
          case MenuItem::Kind::Check:
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Set before the handler is connected: setting it activates.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget),
                                           item.checked ? TRUE : FALSE);
            break;
          case MenuItem::Kind::Item:
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            break;
        }
        gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
        if (item.kind != MenuItem::Kind::Separator) {
          g_object_set_data_full(G_OBJECT(widget), kMenuItemIdKey, g_strdup(item.id.c_str()),
                                 g_free);
          g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item_activate), &tray);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(built.get()), widget);
        gtk_widget_show(widget);
      }
      app_indicator_set_menu(tray.indicator.get(), GTK_MENU(built.get()));
      tray.menu = std::move(built);
      return {};
    });
  }

  Status tray_set_tooltip(const std::string& id, const std::string& tooltip) override {
    return on_main([&]() -> Status {
      auto it = trays_.find(id);
      if (it == trays_.end()) return not_found("tray icon", id);
      app_indicator_set_title(it->second->indicator.get(), tooltip.c_str());
      return {};
    });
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

  static bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
  }

  Status notify(const std::string& title, const std::string& body) override {
    return on_main([&]() -> Status {
      if (notify_is_initted() == FALSE &&
          notify_init(app_ ? app_->context().config.identity.product_name.c_str() : "Velmora") ==
              FALSE) {
        return make_error("cannot start the notification service");
      }
      // Servers that read markup in bodies would otherwise take a page's text as markup.
      std::string shown = body;
      if (server_reads_body_markup()) {
        g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        shown = escaped;
      }
      auto n = GObjectPtr<NotifyNotification>::adopt(
          notify_notification_new(title.c_str(), shown.c_str(), nullptr));
      ErrorOut error;
      if (notify_notification_show(n.get(), error.out()) == FALSE) {
        return make_error(std::string("cannot show the notification: ") + error.message());
      }
      return {};
    });
  }

  Status open_url(const std::string& url) override {
    return on_main([&]() -> Status {
      ErrorOut error;
      if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()) == FALSE) {
        return make_error(std::string("cannot open ") + url + ": " + error.message());
      }
      return {};
    });
  }

  Result<bool> autostart_is_enabled() override {
    auto path = autostart_path();
    if (!path) return path.error();
    auto file = GKeyFilePtr(g_key_file_new());
    if (g_key_file_load_from_file(file.get(), path->c_str(), G_KEY_FILE_NONE, nullptr) == FALSE) {
      return false;  // missing or unreadable: nothing starts at login
    }
    const bool hidden = g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                               G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr) != FALSE;
    return !hidden;
  }

  Status autostart_enable() override {
    if (!plugins_.autostart) return make_error("start at login is not set up");
    auto path = autostart_path();
    if (!path) return path.error();
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("cannot find the program's path: " + ec.message());
    std::string name =
        plugins_.autostart->app_name.value_or(app_ ? app_->context().package.name : "");
    const std::string text = autostart_entry(name, exe.string(), plugins_.autostart->args);
    if (g_mkdir_with_parents(path->parent_path().c_str(), 0700) != 0) {
      return make_error("cannot create " + path->parent_path().string());
    }
    ErrorOut error;
    if (g_file_set_contents(path->c_str(), text.data(), static_cast<gssize>(text.size()),
                            error.out()) == FALSE) {
      return make_error(std::string("cannot write the autostart entry: ") + error.message());
    }
    return {};
  }

  Status autostart_disable() override {
    auto path = autostart_path();
    if (!path) return path.error();
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return make_error("cannot remove the autostart entry: " + ec.message());
    return {};
  }

  Status set_badge_count(std::optional<std::int64_t> count) override {
    if (!app_) return make_error("the application is not started");
    ErrorOut error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return make_error(std::string("no session bus: ") + error.message());
    const std::string app_uri =
        "application://" + app_->context().config.identity.identifier + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value()));
    const std::string path =
        "/com/canonical/unity/launcherentry/" + std::to_string(std::hash<std::string>{}(app_uri));
    ErrorOut emit_error;
    if (g_dbus_connection_emit_signal(
            bus.get(), nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
            g_variant_new("(sa{sv})", app_uri.c_str(), &props), emit_error.out()) == FALSE) {
      return make_error(std::string("cannot update the launcher entry: ") + emit_error.message());
    }
    return {};
  }

  std::optional<std::filesystem::path> home_dir() override {
    const char* home = g_get_home_dir();
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
  }

 private:
  struct GKeyFileFree {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
  };
  using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileFree>;

  void remember(const App& app) {
    if (!app_) app_.emplace(app);
  }

  template <class F>
  Status with_window(const std::string& label, F&& f) {
    return on_main([&]() -> Status {
      auto it = windows_.find(label);
      if (it == windows_.end()) return not_found("window", label);
      f(*it->second);
      return {};
    });
  }

  template <class F>
  Status with_view(const std::string& label, F&& f) {
    return on_main([&]() -> Status {
      auto it = views_.find(label);
      if (it == views_.end()) return not_found("web view", label);
      f(*it->second);
      return {};
    });
  }

  static WebKitWebView* web_view(const ViewRec& v) { return WEBKIT_WEB_VIEW(v.view.get()); }

  static PhysicalSize physical_size(const WindowRec& w) {
    int width = 0;
    int height = 0;
    if (gtk_widget_get_mapped(w.layout) != FALSE) {
      width = gtk_widget_get_allocated_width(w.layout);
      height = gtk_widget_get_allocated_height(w.layout);
    } else {
      // Not on screen: the size the window has or will be given.
      gtk_window_get_size(GTK_WINDOW(w.window.get()), &width, &height);
    }
    const int scale = gtk_widget_get_scale_factor(w.window.get());
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                        static_cast<std::uint32_t>(std::max(0, height * scale))};
  }

  // Logical pixels are GTK's units. Edges are rounded, not sizes, so views
  // that touch in logical pixels touch on screen too.
  void place(ViewRec& v, LogicalPosition position, LogicalSize size) {
    auto w = windows_.find(v.window);
    if (w == windows_.end()) return;
    const int left = to_px(position.x);
    const int top = to_px(position.y);
    const int width = std::max(0, to_px(position.x + size.width) - left);
    const int height = std::max(0, to_px(position.y + size.height) - top);
    gtk_layout_move(GTK_LAYOUT(w->second->layout), v.view.get(), left, top);
    gtk_widget_set_size_request(v.view.get(), width, height);
    // GTK gives every child at least one pixel; an empty view must not show
    // at all. Child visibility is separate from show/hide, so both hold.
    gtk_widget_set_child_visible(v.view.get(), width > 0 && height > 0 ? TRUE : FALSE);
  }

  void send_window_event(const std::string& label, WindowEvent& event) {
    if (!app_) return;
    auto handler = app_->core()->window_event_handler;
    if (handler) handler(Window(*app_, label), event);
  }

  void send_run_event(RunEvent event) {
    auto handler = on_run_event_;
    if (handler && app_) handler(*app_, event);
  }

  // ------------------------------------------------------------ web context

  WebKitWebContext* web_context() {
    if (web_context_) return web_context_.get();
    const std::string id = app_ ? app_->context().config.identity.identifier : "velmora";
    // Persistent data, cookies included, so the service stays signed in.
    const std::string data_dir = (std::filesystem::path(g_get_user_data_dir()) / id).string();
    const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / id).string();
    auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    web_context_ = GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* context = web_context_.get();
    const std::string cookies = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    webkit_web_context_register_uri_scheme(context, kLocalScheme, on_local_scheme_request, this,
                                           nullptr);
    // A secure context like https; not "local", which would let these pages
    // reach file: addresses.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kLocalScheme);
    g_signal_connect(context, "download-started", G_CALLBACK(on_context_download_started), this);

#if VELMORA_TEST_BUILD
    // Test builds only: the stand-in service's certificate, for its host.
    ErrorOut error;
    auto cert = GObjectPtr<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_file(VELMORA_TEST_CERT_FILE, error.out()));
    if (cert) {
      const std::string host(config::service_host());
      webkit_web_context_allow_tls_certificate_for_host(context, cert.get(), host.c_str());
    }
#endif
    return context;
  }

  std::string bridge_script() const {
    std::string script(reinterpret_cast<const char*>(embedded::shell_bridge_js),
                       embedded::shell_bridge_js_size);
    const std::string key = nlohmann::json(invoke_key()).dump();
    if (auto at = script.find(kBridgeKeyPlaceholder); at != std::string::npos) {
      script.replace(at, std::string_view(kBridgeKeyPlaceholder).size(), key);
    }
    return script;
  }

  static void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
  }

  void run_print_dialog(const std::string& label) {
    auto it = views_.find(label);
    if (it == views_.end()) return;
    GtkWidget* toplevel = gtk_widget_get_toplevel(it->second->view.get());
    WebKitPrintOperation* op = webkit_print_operation_new(web_view(*it->second));
    // The operation lives until printing ends ("finished"), or is dropped
    // now when the user cancels the dialog.
    g_signal_connect(op, "finished", G_CALLBACK(on_print_operation_finished), nullptr);
    const auto response = webkit_print_operation_run_dialog(
        op, GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr);
    if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) g_object_unref(op);
  }

  static void add_icon_search_path(const std::string& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    g_auto(GStrv) paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    for (gint i = 0; i < count; ++i) {
      if (dir == paths[i]) return;
    }
    gtk_icon_theme_append_search_path(theme, dir.c_str());
  }

  static void on_print_operation_finished(WebKitPrintOperation* op, gpointer) {
    g_object_unref(op);
  }

  // ------------------------------------------------------------ tray icon file

  Result<std::filesystem::path> write_tray_icon(const std::string& id, const Image& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return make_error("the tray icon image is empty or malformed");
    }
    const char* runtime = g_get_user_runtime_dir();
    const std::string app_id = app_ ? app_->context().config.identity.identifier : "velmora";
    const std::filesystem::path dir = std::filesystem::path(runtime) / app_id;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
      return make_error("cannot create " + dir.string());
    std::string safe_id;
    for (char c : id) safe_id.push_back(g_ascii_isalnum(c) || c == '-' || c == '_' ? c : '_');
    // A new name for each icon: hosts cache icons by name.
    const std::filesystem::path file =
        dir / ("tray-" + safe_id + "-" + std::to_string(++icon_serial_) + ".png");

    g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    gchar* png = nullptr;
    gsize png_size = 0;
    ErrorOut error;
    if (gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &png_size, "png", error.out(), nullptr) ==
        FALSE) {
      return make_error(std::string("cannot encode the tray icon: ") + error.message());
    }
    GCharPtr owned(png);
    ErrorOut write_error;
    if (g_file_set_contents(file.c_str(), png, static_cast<gssize>(png_size), write_error.out()) ==
        FALSE) {
      return make_error(std::string("cannot write the tray icon: ") + write_error.message());
    }
    return file;
  }

  Result<std::filesystem::path> autostart_path() const {
    if (!app_) return make_error("the application is not started");
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
           (app_->context().config.identity.identifier + ".desktop");
  }

  // ------------------------------------------------------------ accelerators

  void install_accelerators() {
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
      g_action_map_add_action(G_ACTION_MAP(gapp_.get()), G_ACTION(action.get()));
      const std::string detailed = std::string("app.") + a.name;
      const char* keys[] = {a.accel, nullptr};
      gtk_application_set_accels_for_action(gapp_.get(), detailed.c_str(), keys);
    }
  }

  // ------------------------------------------------------------ GLib callbacks

  static gboolean on_loop_started(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    guarded("start of the event loop", [&] {
      if (self->setup_done_) return;
      self->setup_done_ = true;
      if (self->app_) {
        auto setup = self->app_->core()->setup;
        if (setup) {
          Status status = setup(*self->app_);
          if (!status) fatal("Failed to setup app: " + status.error().message);
        }
      }
      self->send_run_event(RunEvent::Ready);
    });
    return G_SOURCE_REMOVE;
  }

  static gboolean on_unix_signal(gpointer data) {
    // The system asks the program to quit: end the loop now.
    static_cast<GtkBackend*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  }

  static int on_application_command_line(GApplication*, GApplicationCommandLine* command_line,
                                         gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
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
      if (self->plugins_.single_instance && self->app_) {
        auto callback = *self->plugins_.single_instance;
        App app = *self->app_;
        self->spawn([callback, app, args = std::move(args), dir = std::move(dir)]() mutable {
          callback(app, std::move(args), std::move(dir));
        });
      }
    });
    return 0;
  }

  static void on_application_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    guarded("reopen", [&] { self->send_run_event(RunEvent::Reopen); });
  }

  static void on_quit_action_activate(GSimpleAction*, GVariant*, gpointer data) {
    static_cast<GtkBackend*>(data)->exit(0);
  }

  static void on_close_window_action_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // Closing asks first (delete-event), so the program may hide instead.
    if (GtkWindow* w = gtk_application_get_active_window(self->gapp_.get())) gtk_window_close(w);
  }

  static void on_fullscreen_action_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    GtkWindow* w = gtk_application_get_active_window(self->gapp_.get());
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

  static gboolean on_window_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    return guarded_value<gboolean>("window close request", [&]() -> gboolean {
      WindowEvent event;
      event.kind = WindowEvent::Kind::CloseRequested;
      const std::string label = rec->label;
      rec->self->send_window_event(label, event);
      return event.prevent_close ? TRUE : FALSE;
    });
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    guarded("window destroyed", [&] {
      GtkBackend* self = rec->self;
      auto it = self->windows_.find(rec->label);
      if (it == self->windows_.end() || it->second.get() != rec) return;
      auto owned = std::move(it->second);
      self->windows_.erase(it);
      g_signal_handlers_disconnect_by_data(owned->window.get(), owned.get());
      g_signal_handlers_disconnect_by_data(owned->layout, owned.get());
    });
  }

  static void on_window_notify_scale_factor(GObject*, GParamSpec*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    guarded("scale change", [&] {
      const int scale = gtk_widget_get_scale_factor(rec->window.get());
      if (scale == rec->last_scale) return;
      rec->last_scale = scale;
      WindowEvent event;
      event.kind = WindowEvent::Kind::ScaleFactorChanged;
      event.scale = scale;
      const std::string label = rec->label;
      rec->self->send_window_event(label, event);
    });
  }

  static void on_layout_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    guarded("window resize", [&] {
      const PhysicalSize size = physical_size(*rec);
      if (size == rec->last_size) return;
      rec->last_size = size;
      if (rec->resize_pending) return;
      rec->resize_pending = true;
      // Report after the allocation: the handler moves and sizes views.
      GtkBackend* self = rec->self;
      const std::string label = rec->label;
      post_to_loop([self, label] {
        auto it = self->windows_.find(label);
        if (it == self->windows_.end()) return;
        it->second->resize_pending = false;
        WindowEvent event;
        event.kind = WindowEvent::Kind::Resized;
        event.size = it->second->last_size;
        self->send_window_event(label, event);
      });
    });
  }

  static void on_webview_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<ViewRec*>(data);
    guarded("web view destroyed", [&] {
      GtkBackend* self = rec->self;
      auto it = self->views_.find(rec->label);
      if (it == self->views_.end() || it->second.get() != rec) return;
      auto owned = std::move(it->second);
      self->views_.erase(it);
      if (auto w = self->windows_.find(owned->window); w != self->windows_.end()) {
        std::erase(w->second->views, owned->label);
      }
      g_signal_handlers_disconnect_by_data(owned->view.get(), owned.get());
      g_signal_handlers_disconnect_by_data(owned->content.get(), owned.get());
      owned->release_parked();
    });
  }

  static void on_webview_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document: the one that sent the parked calls is gone.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<ViewRec*>(data)->release_parked();
  }

  static gboolean on_webview_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
    auto* rec = static_cast<ViewRec*>(data);
    return guarded_value<gboolean>("navigation decision", [&]() -> gboolean {
      switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
          auto* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          auto url = request_url(webkit_navigation_action_get_request(action));
          if (!url) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
          }
          // A copy: the handler may close this very view.
          auto guard = rec->config.on_navigation;
          if (guard && !guard(*url)) {
            webkit_policy_decision_ignore(decision);
          } else {
            webkit_policy_decision_use(decision);
          }
          return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
          auto* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          auto url = request_url(webkit_navigation_action_get_request(action));
          auto handler = rec->config.on_new_window;
          if (url && handler) handler(*url, WindowFeatures{});
          // No window is ever made for a page.
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
          auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
          if (webkit_response_policy_decision_is_mime_type_supported(response) == FALSE) {
            webkit_policy_decision_download(decision);
            return TRUE;
          }
          return FALSE;
        }
      }
      return FALSE;
    });
  }

  // The page's web notification API is granted where the access table admits
  // the notification module's calls (the service page only); every other
  // permission a page asks for is denied.
  static gboolean on_webview_permission_request(WebKitWebView* view,
                                                WebKitPermissionRequest* request, gpointer data) {
    auto* rec = static_cast<ViewRec*>(data);
    const bool allow = guarded_value<bool>("permission request", [&] {
      if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) || !rec->self->app_) return false;
      const char* uri = webkit_web_view_get_uri(view);
      PageCall call;
      call.command = "plugin:notification|notify";
      call.webview = rec->label;
      call.window = rec->window;
      call.page_url = uri != nullptr ? uri : "";
      call.invoke_key = invoke_key();
      return check_access(rec->self->app_->context().access, call) == Access::Admitted;
    });
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // window.open and the like: the handler hears of it; no view is created.
  static GtkWidget* on_webview_create(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data) {
    auto* rec = static_cast<ViewRec*>(data);
    guarded("new-window request", [&] {
      auto url = request_url(webkit_navigation_action_get_request(action));
      auto handler = rec->config.on_new_window;
      if (url && handler) handler(*url, WindowFeatures{});
    });
    return nullptr;
  }

  static void on_webview_notify_title(GObject* object, GParamSpec*, gpointer data) {
    auto* rec = static_cast<ViewRec*>(data);
    guarded("title change", [&] {
      auto handler = rec->config.on_title_changed;
      if (!handler || !rec->self->app_) return;
      const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
      handler(WebView(*rec->self->app_, rec->label), std::string(title != nullptr ? title : ""));
    });
  }

  static std::optional<url::Url> request_url(WebKitURIRequest* request) {
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) return std::nullopt;
    auto parsed = url::Url::parse(uri);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
  }

  static gboolean on_content_manager_script_message_with_reply_received(
      WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* rec = static_cast<ViewRec*>(data);
    guarded("page call", [&] { rec->self->receive_page_call(*rec, value, reply); });
    return TRUE;
  }

  void receive_page_call(const ViewRec& rec, JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!app_) {
      webkit_script_message_reply_return_error_message(reply, "the application is not started");
      return;
    }
    GCharPtr text(jsc_value_to_json(value, 0));
    auto message = nlohmann::json::parse(text ? text.get() : "null", nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
        !message.contains("key") || !message["key"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed page call");
      return;
    }
    std::string args_text = "null";
    if (auto a = message.find("args"); a != message.end() && a->is_string())
      args_text = a->get<std::string>();

    PageCall call;
    call.command = message["cmd"].get<std::string>();
    call.webview = rec.label;
    call.window = rec.window;
    const char* uri = webkit_web_view_get_uri(web_view(rec));
    call.page_url = uri != nullptr ? uri : "";
    call.invoke_key = message["key"].get<std::string>();
    call.args_json = std::move(args_text);

    auto holder =
        std::make_shared<ReplyHolder>(this, rec.label, reply, jsc_value_get_context(value));
    Responder responder([this, holder](bool ok, nlohmann::json answer) {
      to_main([holder, ok, answer = std::move(answer)] { holder->answer(ok, answer); });
    });
    dispatch_call(*app_, std::move(call), std::move(responder));
  }

  static void on_local_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    guarded("embedded page request", [&] {
      const char* uri = webkit_uri_scheme_request_get_uri(request);
      auto page = self->app_ ? local_page(self->app_->context().pages, uri != nullptr ? uri : "")
                             : Result<std::string>(make_error("not found"));
      if (!page) {
        GErrorPtr error(g_error_new_literal(WEBKIT_NETWORK_ERROR,
                                            WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                                            page.error().message.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
      }
      const auto size = static_cast<gint64>(page->size());
      g_autoptr(GBytes) bytes = g_bytes_new(page->data(), page->size());
      auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
      webkit_uri_scheme_request_finish(request, stream.get(), size, "text/html");
    });
  }

  // ------------------------------------------------------------ downloads

  static void on_context_download_started(WebKitWebContext*, WebKitDownload* download,
                                          gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    guarded("download", [&] {
      auto owned = std::make_unique<DownloadInfo>();
      DownloadInfo* info = owned.get();
      info->self = self;
      WebKitURIRequest* request = webkit_download_get_request(download);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      info->url = uri != nullptr ? uri : "";
      WebKitWebView* owner = webkit_download_get_web_view(download);
      bool known = false;
      for (const auto& [label, rec] : self->views_) {
        if (WEBKIT_WEB_VIEW(rec->view.get()) == owner) {
          info->view = label;
          info->handler = rec->config.on_download;
          known = true;
          break;
        }
      }
      g_object_set_data_full(G_OBJECT(download), kDownloadKey, owned.release(),
                             [](gpointer p) { delete static_cast<DownloadInfo*>(p); });
      // Never replace a file that is already there.
      webkit_download_set_allow_overwrite(download, FALSE);
      if (!known) {
        // Not started by one of our views: nobody asked for it.
        info->reported = true;
        webkit_download_cancel(download);
        return;
      }
      g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination),
                       info);
      g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), info);
      g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), info);
    });
  }

  static gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested,
                                                 gpointer data) {
    auto* info = static_cast<DownloadInfo*>(data);
    guarded("download destination",
            [&] { info->self->decide_destination(download, suggested, *info); });
    return TRUE;
  }

  void decide_destination(WebKitDownload* download, const char* suggested, DownloadInfo& info) {
    auto cancel = [&] {
      info.reported = true;
      webkit_download_cancel(download);
    };
    auto home = home_dir();
    if (!home || !app_) {
      cancel();
      return;
    }
    const std::filesystem::path folder = *home / "Downloads";
    // Created when missing, private to the user as a new folder should be.
    g_mkdir_with_parents(folder.c_str(), 0700);
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = info.url;
    event.destination = unique_path_in(
        folder, safe_file_name(suggested != nullptr ? suggested : ""), pending_downloads_);
    if (info.handler && !info.handler(WebView(*app_, info.view), event)) {
      cancel();
      return;
    }
    if (!event.destination.is_absolute()) {
      cancel();
      return;
    }
    GCharPtr uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
    if (!uri) {
      cancel();
      return;
    }
    info.destination = event.destination;
    pending_downloads_.insert(event.destination);
    webkit_download_set_destination(download, uri.get());
  }

  static void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    auto* info = static_cast<DownloadInfo*>(data);
    guarded("download failed", [&] { info->self->finish_download(*info, false); });
  }

  static void on_download_finished(WebKitDownload*, gpointer data) {
    auto* info = static_cast<DownloadInfo*>(data);
    guarded("download finished", [&] { info->self->finish_download(*info, true); });
  }

  void finish_download(DownloadInfo& info, bool success) {
    if (!info.destination.empty()) pending_downloads_.erase(info.destination);
    if (info.reported) return;
    info.reported = true;
    if (!info.handler || !app_) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = info.url;
    event.success = success;
    if (success && !info.destination.empty()) event.path = info.destination;
    info.handler(WebView(*app_, info.view), event);
  }

  // ------------------------------------------------------------ tray menu

  static void on_menu_item_activate(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<TrayRec*>(data);
    guarded("tray menu choice", [&] {
      const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemIdKey));
      auto handler = tray->on_menu_event;
      if (id != nullptr && handler && tray->self->app_) handler(*tray->self->app_, std::string(id));
    });
  }

  friend struct ReplyHolder;
  void park_reply(const std::string& view, WebKitScriptMessageReply* reply) {
    auto it = views_.find(view);
    if (it == views_.end()) {
      webkit_script_message_reply_unref(reply);
      return;
    }
    it->second->parked.push_back(reply);
  }

  int& argc_;
  char**& argv_;
  std::atomic<std::thread::id> main_thread_;
  std::optional<App> app_;
  PluginSet plugins_;
  GObjectPtr<GtkApplication> gapp_;
  RunEventHandler on_run_event_;
  std::atomic<int> exit_code_{0};
  bool setup_done_ = false;
  guint signal_sources_[2] = {0, 0};

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::map<std::string, std::unique_ptr<ViewRec>> views_;
  std::map<std::string, std::unique_ptr<TrayRec>> trays_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::set<std::filesystem::path> pending_downloads_;
  unsigned icon_serial_ = 0;
};

ReplyHolder::~ReplyHolder() {
  auto* s = self;
  auto* r = reply;
  auto* c = context;
  const bool done = answered;
  post_to_loop([s, v = std::move(view), r, c, done] {
    if (done) {
      webkit_script_message_reply_unref(r);
    } else {
      s->park_reply(v, r);
    }
    if (c != nullptr) g_object_unref(c);
  });
}

}  // namespace

std::shared_ptr<Backend> make_backend(int& argc, char**& argv) {
  return std::make_shared<GtkBackend>(argc, argv);
}

}  // namespace velmora::shell::gtk
