#include "shell/gtk/web_views.h"

#include <algorithm>

#include "config/build_settings.h"
#include "shell/access.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/cache_home.h"
#include "shell/gtk/downloads.h"
#include "shell/gtk/local_scheme.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/windows.h"

namespace velmora::embedded {
extern const std::uint8_t shell_notification_permission_js[];
extern const std::size_t shell_notification_permission_js_size;
}  // namespace velmora::embedded

namespace velmora::shell::gtk {

namespace {
// Service workers are off in every view. WebKitGTK shows a worker's
// notifications itself, and those a page shows through its worker's
// registration, with no signal to the program: they would pass around its
// pacing and its access table, in every view of the origin. Failing that,
// the program does not start.
void turn_off_service_workers(WebKitSettings* settings) {
  g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "ServiceWorkers") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      return;
    }
  }
  fatal("WebKit has no switch for service workers");
}
}  // namespace

Status WebViews::add(const App& app, const std::string& window, const WebViewConfig& config,
                     LogicalPosition position, LogicalSize size) {
  return core_.on_main([&]() -> Status {
    core_.remember(app);
    GtkLayout* layout = rooms_.windows.layout(window);
    if (layout == nullptr) return not_found("window", window);
    if (views_.contains(config.label)) {
      return make_error("a web view labelled " + config.label + " already exists");
    }
    if (config.app_page.has_value() == config.external_url.has_value()) {
      return make_error("a web view shows either an app page or an external URL");
    }
    WebKitWebContext* context = web_context();

    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (auto bridged = rooms_.bridge.add_to(content.get(), config.label, window); !bridged) {
      return bridged;
    }
    add_document_start_script(
        content.get(),
        std::string(reinterpret_cast<const char*>(embedded::shell_notification_permission_js),
                    embedded::shell_notification_permission_js_size),
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    if (config.main_frame_init_script) {
      add_document_start_script(content.get(), *config.main_frame_init_script,
                                WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    }

    auto rec = std::make_unique<Rec>();
    rec->self = this;
    rec->label = config.label;
    rec->window = window;
    rec->config = config;
    rec->content = std::move(content);
    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    turn_off_service_workers(settings.get());
    if (config.app_page) {
      // The program's own pages (the 64 pixel rail) are small and static. Composited
      // on the GPU, each costs its web process a GL context and the threads that
      // serve it, some 40 MB, for nothing. Web content keeps WebKit's default,
      // which scrolls smoothly on real hardware.
      webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    rec->view = GObjectPtr<GtkWidget>::ref(GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                     "user-content-manager", rec->content.get(), nullptr)));
    Rec* raw = rec.get();
    GtkWidget* view = raw->view.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_webview_decide_policy), raw);
    g_signal_connect(view, "create", G_CALLBACK(on_webview_create), raw);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_webview_notify_title), raw);
    g_signal_connect(view, "destroy", G_CALLBACK(on_webview_destroy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_webview_load_changed), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_webview_load_failed), raw);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_webview_permission_request), raw);
    g_signal_connect(view, "show-notification", G_CALLBACK(on_webview_show_notification), raw);
    rooms_.bridge.attach(config.label, window, raw->content.get(), web_view(*raw));

    views_.emplace(config.label, std::move(rec));
    rooms_.windows.add_view(window, config.label);
    gtk_layout_put(layout, view, 0, 0);
    place(*raw, position, size);

    const std::string uri =
        config.app_page ? local_page_url(*config.app_page) : config.external_url->href();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    return {};
  });
}

bool WebViews::has(const std::string& label) {
  return core_.on_main([&] { return views_.contains(label); });
}

Status WebViews::eval(const std::string& label, std::string script) {
  return with_view(label, [&](Rec& v) {
    // The result is not awaited: no callback.
    webkit_web_view_evaluate_javascript(web_view(v), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status WebViews::navigate(const std::string& label, const url::Url& url) {
  return with_view(label,
                   [&](Rec& v) { webkit_web_view_load_uri(web_view(v), url.href().c_str()); });
}

Status WebViews::set_bounds(const std::string& label, LogicalPosition position, LogicalSize size) {
  return with_view(label, [&](Rec& v) { place(v, position, size); });
}

Status WebViews::show(const std::string& label) {
  return with_view(label, [](Rec& v) {
    v.shown = true;
    apply_visibility(v);
  });
}

Status WebViews::hide(const std::string& label) {
  return with_view(label, [](Rec& v) {
    v.shown = false;
    apply_visibility(v);
  });
}

Status WebViews::set_focus(const std::string& label) {
  return with_view(label, [](Rec& v) { gtk_widget_grab_focus(v.view.get()); });
}

Status WebViews::close(const std::string& label) {
  return with_view(label, [this](Rec& v) {
    // Gone for the program at once: the label is free again and none of its
    // handlers runs for this view any more.
    auto view = GObjectPtr<GtkWidget>::ref(v.view.get());
    forget(v);
    retire(std::move(view));
  });
}

// A page may send a last request as it goes (a beacon on "pagehide"; many do).
// Destroyed together with its page, the view's web process ends while that
// request is under way, and WebKit's network process then keeps its connection
// to the dead process, and the thread that serves it, for good: one more for
// every closed view. So a closed view leaves its window at once but first
// unloads its page while its process still runs, and is destroyed a moment
// after the blank page has loaded, or after a longer while if it never does.
void WebViews::retire(GObjectPtr<GtkWidget> view) {
  auto* retired = new Retired{std::move(view), 0};
  GtkWidget* widget = retired->view.get();
  // Out of its window, which lists only the program's views; the reference
  // held here keeps it alive.
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  }
  g_signal_connect(widget, "load-changed", G_CALLBACK(on_retired_load_changed), retired);
  retired->timer = g_timeout_add_seconds(kRetireLimitSeconds, on_retired_timeout, retired);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget), "about:blank");
}

void WebViews::on_retired_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* retired = static_cast<Retired*>(data);
  g_signal_handlers_disconnect_by_data(view, retired);
  // The old page's last requests left as the blank page came; a moment more for them.
  g_source_remove(retired->timer);
  retired->timer = g_timeout_add(kRetireGraceMs, on_retired_timeout, retired);
}

gboolean WebViews::on_retired_timeout(gpointer data) {
  std::unique_ptr<Retired> retired(static_cast<Retired*>(data));
  g_signal_handlers_disconnect_by_data(retired->view.get(), retired.get());
  gtk_widget_destroy(retired->view.get());
  return G_SOURCE_REMOVE;
}

void WebViews::forget(Rec& rec) {
  auto it = views_.find(rec.label);
  if (it == views_.end() || it->second.get() != &rec) return;
  auto owned = std::move(it->second);
  views_.erase(it);
  rooms_.windows.remove_view(owned->window, owned->label);
  g_signal_handlers_disconnect_by_data(owned->view.get(), owned.get());
  rooms_.bridge.detach(owned->label);
}

Status WebViews::print(const std::string& label) {
  return with_view(label, [this, label](Rec& v) {
    // One dialog per view at a time: asking again while it is open (or about
    // to open) does nothing.
    if (v.printing) return;
    v.printing = true;
    // The dialog runs a loop of its own; start it from the loop, not from
    // inside the caller (often a page-call handler).
    post_to_loop([this, label] { run_print_dialog(label); });
  });
}

Result<std::string> WebViews::url(const std::string& label) {
  return core_.on_main([&]() -> Result<std::string> {
    auto it = views_.find(label);
    if (it == views_.end()) return not_found("web view", label);
    const char* uri = webkit_web_view_get_uri(web_view(*it->second));
    return std::string(uri != nullptr ? uri : "");
  });
}

// Logical pixels are GTK's units. Edges are rounded, not sizes, so views
// that touch in logical pixels touch on screen too.
void WebViews::place(Rec& v, LogicalPosition position, LogicalSize size) {
  GtkLayout* layout = rooms_.windows.layout(v.window);
  if (layout == nullptr) return;
  const int left = to_px(position.x);
  const int top = to_px(position.y);
  const int width = std::max(0, to_px(position.x + size.width) - left);
  const int height = std::max(0, to_px(position.y + size.height) - top);
  gtk_layout_move(layout, v.view.get(), left, top);
  gtk_widget_set_size_request(v.view.get(), width, height);
  // GTK gives every child at least one pixel; an empty view must not show
  // at all. It is hidden, not made child-invisible: a layout maps every
  // visible child when it is mapped itself, which GTK refuses for those.
  v.has_area = width > 0 && height > 0;
  apply_visibility(v);
}

void WebViews::apply_visibility(Rec& v) {
  gtk_widget_set_visible(v.view.get(), v.shown && v.has_area ? TRUE : FALSE);
}

WebKitWebContext* WebViews::web_context() {
  if (web_context_) return web_context_.get();
  const std::string id = core_.app_id();
  // Persistent data, cookies included, so the service stays signed in.
  // Both absolute, whatever HOME is (see cache_home.h). The website data
  // manager lends web processes <data_dir>/mediakeys/v1, made fresh at start.
  const std::string data_dir = (user_data_home() / id).string();
  // The program's folder in the user's cache home, which is never lent: the
  // website cache is the network process's alone.
  const std::string cache_dir = (user_cache_home() / id).string();
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* context = web_context_.get();
  // Web content runs confined (bubblewrap): namespaces of its own and a
  // read-only view of the system, none of the user's files. It needs no path
  // of ours: website data, cookies, the cache and downloads are the network
  // process's, the embedded pages come from this process and the test
  // certificate is handed over in memory. Of the home folder it is lent, read-
  // write, a folder for the media plug-ins' cache (see cache_home.h) and
  // WebKit's media keys folder, nothing that is looked up later.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  const std::string cookies = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // The service page's web notifications are granted before it asks, as its
  // calls to the shell's notification functions are; WebKit asks for this
  // before each web process starts.
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(on_web_context_initialize_notification_permissions), nullptr);
  rooms_.local_scheme.register_on(context);
  rooms_.downloads.attach(context, [this](WebKitWebView* owner) -> std::optional<Downloads::Owner> {
    for (const auto& [label, rec] : views_) {
      if (web_view(*rec) == owner) return Downloads::Owner{label, rec->config.on_download};
    }
    return std::nullopt;
  });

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

void WebViews::run_print_dialog(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return;
  // The view stays alive while its dialog runs, whatever the loop does meanwhile.
  auto view = GObjectPtr<GtkWidget>::ref(it->second->view.get());
  GtkWidget* toplevel = gtk_widget_get_toplevel(view.get());
  WebKitPrintOperation* op = webkit_print_operation_new(WEBKIT_WEB_VIEW(view.get()));
  // The operation lives until printing ends ("finished"), or is dropped
  // now when the user cancels the dialog.
  g_signal_connect(op, "finished", G_CALLBACK(on_print_operation_finished), nullptr);
  const auto response = webkit_print_operation_run_dialog(
      op, GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr);
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) g_object_unref(op);
  // The view may have gone while the dialog was open.
  if (auto again = views_.find(label);
      again != views_.end() && again->second->view.get() == view.get()) {
    again->second->printing = false;
  }
}

void WebViews::on_print_operation_finished(WebKitPrintOperation* op, gpointer) {
  g_object_unref(op);
}

void WebViews::on_webview_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("web view destroyed", [&] { rec->self->forget(*rec); });
}

// The bridge keeps its own record of the committed address: until a load
// commits, webkit_web_view_get_uri() already names the next page while the
// old one still runs.
void WebViews::on_webview_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("load change", [&] {
    Bridge& bridge = rec->self->rooms_.bridge;
    if (event == WEBKIT_LOAD_STARTED) {
      bridge.load_started(rec->label);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      bridge.page_committed(rec->label, uri != nullptr ? uri : "");
    }
  });
  if (event != WEBKIT_LOAD_FINISHED) return;
  guarded("load finished", [&] {
    auto handler = rec->config.on_load_finished;
    const auto& app = rec->self->core_.app();
    if (!handler || !app) return;
    handler(WebView(*app, rec->label));
  });
}

gboolean WebViews::on_webview_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*,
                                          gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  // Before the commit, the page that was there stays (a download, a refused
  // or stopped load); after it, the new page is the one there.
  if (event != WEBKIT_LOAD_COMMITTED) {
    guarded("load failure", [&] { rec->self->rooms_.bridge.load_failed(rec->label); });
  }
  return FALSE;
}

gboolean WebViews::on_webview_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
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
        const NavigationRequest request{std::move(url).value(),
                                        webkit_navigation_action_is_user_gesture(action) != FALSE};
        if (guard && !guard(request)) {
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

// The service page has its web notifications from the start (see
// "initialize-notification-permissions"), so a page that still asks for them
// is of another origin, and is refused, as is every other permission a page
// asks for. (The request does not say which frame asks: judging it by the
// view's document would grant a foreign frame of the service page.)
gboolean WebViews::on_webview_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                                 gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Every web notification is handled here, never by WebKit's own: one the
// access table admits for the view's document joins the program's queue, any
// other is closed unseen.
gboolean WebViews::on_webview_show_notification(WebKitWebView*, WebKitNotification* notification,
                                                gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("page notification", [&] {
    WebViews& self = *rec->self;
    if (self.rooms_.bridge.admits_notifications(rec->label)) {
      self.rooms_.notifications.show_page_notification(notification);
    } else {
      Notifications::close_for_page(notification);
    }
  });
  return TRUE;
}

void WebViews::on_web_context_initialize_notification_permissions(WebKitWebContext* context,
                                                                  gpointer) {
  guarded("notification permissions", [&] {
    const std::string host(config::service_host());
    WebKitSecurityOrigin* service = webkit_security_origin_new("https", host.c_str(), 0);
    GList* allowed = g_list_append(nullptr, service);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(service);
  });
}

// window.open and the like: the handler hears of it; no view is created.
GtkWidget* WebViews::on_webview_create(WebKitWebView*, WebKitNavigationAction* action,
                                       gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("new-window request", [&] {
    auto url = request_url(webkit_navigation_action_get_request(action));
    auto handler = rec->config.on_new_window;
    if (url && handler) handler(*url, WindowFeatures{});
  });
  return nullptr;
}

void WebViews::on_webview_notify_title(GObject* object, GParamSpec*, gpointer data) {
  auto* rec = static_cast<Rec*>(data);
  guarded("title change", [&] {
    auto handler = rec->config.on_title_changed;
    const auto& app = rec->self->core_.app();
    if (!handler || !app) return;
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    handler(WebView(*app, rec->label), std::string(title != nullptr ? title : ""));
  });
}

std::optional<url::Url> WebViews::request_url(WebKitURIRequest* request) {
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return std::nullopt;
  auto parsed = url::Url::parse(uri);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace velmora::shell::gtk
