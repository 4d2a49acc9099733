#pragma once
// The web views: child views of the windows, their placement, the
// navigation, new-window, title, permission and notification hooks, and the web context
// with its data folders that every view shares.

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Windows;
class Bridge;
class LocalScheme;
class Downloads;
class Notifications;

class WebViews {
 public:
  // The rooms a view is wired to.
  struct Rooms {
    Windows& windows;
    Bridge& bridge;
    LocalScheme& local_scheme;
    Downloads& downloads;
    Notifications& notifications;
  };

  WebViews(Core& core, Rooms rooms) : core_(core), rooms_(rooms) {}
  WebViews(const WebViews&) = delete;
  WebViews& operator=(const WebViews&) = delete;

  // The Backend's web-view requests; any thread (done on the main one).
  Status add(const App& app, const std::string& window, const WebViewConfig& config,
             LogicalPosition position, LogicalSize size);
  bool has(const std::string& label);
  Status eval(const std::string& label, std::string script);
  Status navigate(const std::string& label, const url::Url& url);
  Status set_bounds(const std::string& label, LogicalPosition position, LogicalSize size);
  Status show(const std::string& label);
  Status hide(const std::string& label);
  Status set_focus(const std::string& label);
  Status close(const std::string& label);
  Status print(const std::string& label);
  Result<std::string> url(const std::string& label);

 private:
  struct Rec {
    WebViews* self = nullptr;
    std::string label;
    std::string window;
    GObjectPtr<GtkWidget> view;
    GObjectPtr<WebKitUserContentManager> content;
    WebViewConfig config;
    bool shown = true;      // as asked by show / hide
    bool has_area = true;   // neither 0 wide nor 0 high
    bool printing = false;  // its print dialog is open, or about to open
  };

  // Visible when shown and not empty.
  static void apply_visibility(Rec& v);

  template <class F>
  Status with_view(const std::string& label, F&& f) {
    return core_.on_main([&]() -> Status {
      auto it = views_.find(label);
      if (it == views_.end()) return not_found("web view", label);
      f(*it->second);
      return {};
    });
  }

  static WebKitWebView* web_view(const Rec& v) { return WEBKIT_WEB_VIEW(v.view.get()); }
  WebKitWebContext* web_context();
  void place(Rec& v, LogicalPosition position, LogicalSize size);
  void run_print_dialog(const std::string& label);

  static std::optional<url::Url> request_url(WebKitURIRequest* request);

  // A closed view on its way out (see retire()).
  struct Retired {
    GObjectPtr<GtkWidget> view;
    guint timer = 0;
  };
  static constexpr guint kRetireGraceMs = 1000;
  static constexpr guint kRetireLimitSeconds = 10;
  void forget(Rec& rec);
  static void retire(GObjectPtr<GtkWidget> view);
  static void on_retired_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_retired_timeout(gpointer data);

  static void on_print_operation_finished(WebKitPrintOperation* op, gpointer);
  static void on_webview_destroy(GtkWidget*, gpointer data);
  static void on_webview_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_webview_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*,
                                         gpointer data);
  static gboolean on_webview_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_webview_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                                gpointer);
  static gboolean on_webview_show_notification(WebKitWebView*, WebKitNotification* notification,
                                               gpointer data);
  static void on_web_context_initialize_notification_permissions(WebKitWebContext* context,
                                                                 gpointer);
  static GtkWidget* on_webview_create(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data);
  static void on_webview_notify_title(GObject* object, GParamSpec*, gpointer data);

  Core& core_;
  Rooms rooms_;
  // Main thread only.
  std::map<std::string, std::unique_ptr<Rec>> views_;
  GObjectPtr<WebKitWebContext> web_context_;
};

}  // namespace velmora::shell::gtk
