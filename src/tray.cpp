/*
 * Creates the tray icon, builds its menu and handles clicks on both. The menu holds fixed items
 * plus up to MAX_TRAY_LINKS stored links, read through snapshot_links. build_tray_menu rebuilds
 * and replaces the whole menu each time it runs, for example after autostart is toggled. Item ids
 * link the builder to on_tray_menu_event: each is either a fixed word or "bm:" followed by a link
 * id.
 */
#include "src/tray.h"

#include "config/build_settings.h"
#include "src/lifecycle.h"
#include "src/link_views.h"
#include "src/window.h"

namespace velmora {

using shell::App;

Status create_tray_icon(const App& app) {
  auto image = shell::decode_png(config::tray_icon_png());
  // A decode failure returns before any tray exists.
  if (!image) return image.error();
  shell::TrayConfig tray;
  tray.id = kTrayId;
  tray.icon = std::move(image).value();
  tray.tooltip = "Velmora";
  // A left click shows the window through on_tray_icon_event instead of opening the menu.
  tray.menu_on_left_click = false;
  tray.on_menu_event = &on_tray_menu_event;
  tray.on_icon_event = &on_tray_icon_event;
  return app.create_tray(tray);
}

std::vector<Link> snapshot_links(const App& app) {
  auto& links = app.state<Links>();
  std::lock_guard lock(links.mutex);
  // The list is returned by value, so callers work on it without holding the lock.
  return links.list;
}

Status build_tray_menu(const App& app) {
  auto open = app.menu_item("open", "Buka Velmora", true, std::nullopt);
  if (!open) return open.error();
  auto today = app.menu_item("today", "Hari Ini", true, std::nullopt);
  if (!today) return today.error();
  auto notes = app.menu_item("notes", "Notifikasi", true, std::nullopt);
  if (!notes) return notes.error();
  auto enabled = app.autostart_is_enabled();
  // When the autostart state cannot be read, the item shows unchecked.
  const bool checked = enabled.ok() && *enabled;
  auto autostart =
      app.check_menu_item("autostart", "Mula bila komputer dibuka", true, checked, std::nullopt);
  if (!autostart) return autostart.error();
  auto links = app.menu_item("links", "Urus Pautan Saya", true, std::nullopt);
  if (!links) return links.error();
  auto site = app.menu_item("site", "Muat turun versi terkini", true, std::nullopt);
  if (!site) return site.error();
  auto quit = app.menu_item("quit", "Keluar", true, std::nullopt);
  if (!quit) return quit.error();
  auto separator = app.separator();
  if (!separator) return separator.error();

  // Final order: open, today, notifications, separator, the links, manage links, separator,
  // autostart, download site, separator, quit.
  auto menu = app.menu_with_items({*open, *today, *notes, *separator});
  if (!menu) return menu.error();

  const auto list = snapshot_links(app);
  // With 25 stored links, only the first 20 get items.
  for (std::size_t i = 0; i < list.size() && i < MAX_TRAY_LINKS; ++i) {
    // The numeric id after "bm:" is what on_tray_menu_event hands on, once its prefix is stripped.
    auto item = app.menu_item("bm:" + std::to_string(list[i].id), list[i].name, true, std::nullopt);
    if (!item) return item.error();
    if (auto s = app.menu_append(*menu, *item); !s) return s;
  }

  if (auto s = app.menu_append(*menu, *links); !s) return s;
  auto separator2 = app.separator();
  if (!separator2) return separator2.error();
  if (auto s = app.menu_append(*menu, *separator2); !s) return s;
  if (auto s = app.menu_append(*menu, *autostart); !s) return s;
  if (auto s = app.menu_append(*menu, *site); !s) return s;
  auto separator3 = app.separator();
  if (!separator3) return separator3.error();
  if (auto s = app.menu_append(*menu, *separator3); !s) return s;
  if (auto s = app.menu_append(*menu, *quit); !s) return s;

  // With no tray icon yet, the menu is dropped and success is returned; setup_app therefore
  // creates the icon first.
  if (!app.has_tray(kTrayId)) return {};
  return app.tray_set_menu(kTrayId, *menu);
}

void open_link_task(const App& app, std::string id) {
  app.spawn([app, id = std::move(id)] { open_link_by_id(app, id); });
}

void on_tray_menu_event(const App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "today") {
    navigate_service(app, "/app");
  } else if (item_id == "notes") {
    navigate_service(app, "/notifications");
  } else if (item_id == "links") {
    navigate_service(app, "/links");
  } else if (item_id == "site") {
    app.open_url("https://" + std::string(config::service_host()) + "/muat-turun").ignore();
  } else if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "autostart") {
    auto enabled = app.autostart_is_enabled();
    // The toggle follows the current reading; a failed reading counts as disabled, so the click
    // enables.
    if (enabled.ok() && *enabled) {
      app.autostart_disable().ignore();
    } else {
      app.autostart_enable().ignore();
    }
    // The menu is rebuilt so the check mark matches the new setting.
    build_tray_menu(app).ignore();
  } else if (item_id.starts_with("bm:")) {
    open_link_task(app, item_id.substr(3));
  }
}

void on_tray_icon_event(const App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::Click &&
      event.button == shell::TrayIconEvent::Button::Left &&
      event.state == shell::TrayIconEvent::State::Up) {
    show_main_window(app);
  }
}

}  // namespace velmora
