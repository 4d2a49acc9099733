/*
 * Builds and maintains window "main": a rail view at the left, and content views (the service view
 * and "bm-" link views) in the rest. setup_app creates everything once. layout computes the bounds
 * from the window's size and scale, and from whether any links exist; it runs on resize, on scale
 * change and when links change. The shown view and the badge counts are kept in shared state under
 * their mutexes, so on_rail_loaded can replay them to a rail page that loads late. Each rail
 * script first checks that the page function exists.
 */
#include "src/window.h"

#include <algorithm>
#include <map>
#include <vector>

#include "config/build_settings.h"
#include "src/lifecycle.h"
#include "src/links.h"
#include "src/navigation.h"
#include "src/service_page.h"
#include "src/tray.h"

namespace velmora {

using shell::App;
using shell::LogicalPosition;
using shell::LogicalSize;

std::string start_url(std::string_view host, std::string_view app, std::string_view version) {
  std::string url = "https://";
  url += host;
  url += "/app?app=";
  url += app;
  url += "&appv=";
  url += version;
  return url;
}

namespace {

bool started_hidden(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

// Strips every leading "bm-", so "bm-11" gives "11", the rail's button id; the service label is
// kept as it is.
std::string rail_id(const std::string& label) {
  if (label == kServiceView) return label;
  std::string_view id = label;
  while (id.starts_with("bm-")) id.remove_prefix(3);
  return std::string(id);
}

}  // namespace

Status setup_app(const App& app) {
  const std::string version = app.context().package.version.to_string();
  const std::string url_text = start_url(config::service_host(), "mac", version);

  shell::WindowConfig window_config;
  window_config.label = kMainWindow;
  window_config.title = "Velmora \u00b7 Tarnwell";
  window_config.inner_size = {1280, 820};
  window_config.min_inner_size = {480, 560};
  // "--hidden" anywhere in the arguments starts the window unmapped; the tray can show it later.
  window_config.visible = !started_hidden(app.args());
  auto window = app.create_window(window_config);
  if (!window) return window.error();

  auto size = window->inner_size();
  if (!size) return size.error();
  auto scale = window->scale_factor();
  if (!scale) return scale.error();
  // Physical pixels divided by the scale give logical pixels: 2560 by 1640 at scale 2 gives 1280
  // by 820.
  const double width = size->width / *scale;
  const double height = size->height / *scale;

  shell::WebViewConfig rail;
  rail.label = kRailView;
  rail.app_page = kRailPage;
  rail.on_navigation = &guard_rail_navigation;
  rail.on_load_finished = [app](const shell::WebView&) { on_rail_loaded(app); };
  // The rail starts zero wide; layout widens it once links exist.
  if (auto added = window->add_child(rail, {0, 0}, {0, height}); !added) return added.error();

  auto parsed = url::Url::parse(url_text);
  if (!parsed) return parsed.error();

  shell::WebViewConfig service;
  service.label = kServiceView;
  service.external_url = std::move(parsed).value();
  service.main_frame_init_script = service_page_script(config::service_host());
  service.on_navigation = [app](const shell::NavigationRequest& request) {
    return guard_navigation(app, request);
  };
  service.on_download = [app](const shell::WebView& view, shell::DownloadEvent& event) {
    return handle_download(app, view, event);
  };
  if (auto added = window->add_child(service, {0, 0}, {width, height}); !added) {
    return added.error();
  }

  // The icon must exist before the menu is built, or build_tray_menu drops the menu.
  if (auto tray = create_tray_icon(app); !tray) return tray;
  if (auto menu = build_tray_menu(app); !menu) return menu;

  // Replaces the provisional bounds given above with ones that account for the rail.
  layout(app);
  return {};
}

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::Resized:
    case shell::WindowEvent::Kind::ScaleFactorChanged:
      layout(window.app());
      break;
    case shell::WindowEvent::Kind::CloseRequested:
      // Closing only hides the window; the program keeps running with its tray, and the menu's
      // quit ends it.
      window.hide().ignore();
      event.prevent_close = true;
      break;
    default:
      break;
  }
}

void layout(const App& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  auto size = window->inner_size();
  if (!size) return;
  auto scale = window->scale_factor();
  if (!scale) return;
  double rail = 0;
  {
    auto& links = app.state<Links>();
    std::lock_guard lock(links.mutex);
    // With no links the rail is zero wide, and content fills the window.
    rail = links.list.empty() ? 0 : RAIL_WIDTH;
  }
  const double height = size->height / *scale;
  // Content keeps at least one logical pixel: a 50-pixel window with a 64-pixel rail gives -14,
  // clamped to 1.
  const double content = std::max(size->width / *scale - rail, 1.0);
  auto views = window->webviews();
  if (!views) return;
  for (const auto& view : *views) {
    if (view.label() == kRailView) {
      view.set_bounds(LogicalPosition{0, 0}, LogicalSize{rail, height}).ignore();
    } else {
      // Every content view gets the same bounds; set_active decides which one is visible.
      view.set_bounds(LogicalPosition{rail, 0}, LogicalSize{content, height}).ignore();
    }
  }
}

void eval_in_rail(const App& app, std::string script) {
  // Nothing is done when the rail view does not exist.
  if (auto rail = app.get_webview(kRailView)) rail->eval(std::move(script)).ignore();
}

void set_rail_badge(const App& app, const std::string& id, std::uint32_t n) {
  {
    auto& badges = app.state<RailBadges>();
    std::lock_guard lock(badges.mutex);
    // The count is stored before it is sent, so a rail that loads later receives it from
    // on_rail_loaded.
    badges.counts[id] = n;
  }
  // The service's id is written as a quoted literal; other ids are escaped with json_string.
  const std::string id_text = id == kServiceView ? "'velmora'" : json_string(id);
  eval_in_rail(app,
               "window.setBadge && window.setBadge(" + id_text + ", " + std::to_string(n) + ")");
}

void on_rail_loaded(const App& app) {
  // Whatever reached the rail before its page had defined its functions was
  // dropped there. Each writer stores before it sends, and this runs on the
  // main thread, where every later send is carried out after these.
  const std::vector<Link> links = snapshot_links(app);
  std::string active;
  {
    auto& state = app.state<Active>();
    std::lock_guard lock(state.mutex);
    active = state.label;
  }
  std::map<std::string, std::uint32_t> counts;
  {
    auto& badges = app.state<RailBadges>();
    std::lock_guard lock(badges.mutex);
    counts = badges.counts;
  }
  eval_in_rail(app, "window.renderLinks && window.renderLinks(" + links_to_json(links) + ")");
  // The stored label is turned into the rail button's id, as in set_active.
  eval_in_rail(app, "window.railActive && window.railActive(" + json_string(rail_id(active)) + ")");
  // Counts are replayed in key order, one script each.
  for (const auto& [id, n] : counts) {
    eval_in_rail(app, "window.setBadge && window.setBadge(" + json_string(id) + ", " +
                          std::to_string(n) + ")");
  }
}

void set_active(const App& app, const std::string& label) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  if (auto views = window->webviews()) {
    for (const auto& view : *views) {
      // The rail is never hidden.
      if (view.label() == kRailView) continue;
      // When no view has this label, every content view is hidden, but the label is still
      // recorded.
      if (view.label() == label) {
        view.show().ignore();
        view.set_focus().ignore();
      } else {
        view.hide().ignore();
      }
    }
  }
  {
    auto& active = app.state<Active>();
    std::lock_guard lock(active.mutex);
    active.label = label;
  }
  eval_in_rail(app, "window.railActive && window.railActive(" + json_string(rail_id(label)) + ")");
}

void navigate_service(const App& app, const std::string& path) {
  if (auto view = app.get_webview(kServiceView)) {
    std::string text = "https://";
    text += config::service_host();
    text += path;
    // A path that does not parse leaves the page as it is, but the service view is still shown.
    if (auto url = url::Url::parse(text)) view->navigate(*url).ignore();
  }
  set_active(app, kServiceView);
  show_main_window(app);
}

}  // namespace velmora
