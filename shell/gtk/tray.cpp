#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

namespace velmora::shell::gtk {

namespace {
constexpr const char* kMenuItemIdKey = "velmora-menu-item-id";
}  // namespace

Status Tray::create(const App& app, const TrayConfig& config) {
  return core_.on_main([&]() -> Status {
    core_.remember(app);
    if (trays_.contains(config.id))
      return make_error("a tray icon with id " + config.id + " already exists");
    auto icon = write_icon(config.id, config.icon);
    if (!icon) return icon.error();
    auto rec = std::make_unique<Rec>();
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

bool Tray::has(const std::string& id) {
  return core_.on_main([&] { return trays_.contains(id); });
}

Status Tray::set_menu(const std::string& id, const Menu& menu) {
  return core_.on_main([&]() -> Status {
    auto it = trays_.find(id);
    if (it == trays_.end()) return not_found("tray icon", id);
    Rec& tray = *it->second;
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
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
          break;
        case MenuItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (item.kind != MenuItem::Kind::Separator) {
        g_object_set_data_full(G_OBJECT(widget), kMenuItemIdKey, g_strdup(item.id.c_str()), g_free);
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

Status Tray::set_tooltip(const std::string& id, const std::string& tooltip) {
  return core_.on_main([&]() -> Status {
    auto it = trays_.find(id);
    if (it == trays_.end()) return not_found("tray icon", id);
    app_indicator_set_title(it->second->indicator.get(), tooltip.c_str());
    return {};
  });
}

void Tray::add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  g_auto(GStrv) paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  for (gint i = 0; i < count; ++i) {
    if (dir == paths[i]) return;
  }
  gtk_icon_theme_append_search_path(theme, dir.c_str());
}

Result<std::filesystem::path> Tray::write_icon(const std::string& id, const Image& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return make_error("the tray icon image is empty or malformed");
  }
  const char* runtime = g_get_user_runtime_dir();
  const std::filesystem::path dir = std::filesystem::path(runtime) / core_.app_id();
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

void Tray::on_menu_item_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Rec*>(data);
  guarded("tray menu choice", [&] {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemIdKey));
    auto handler = tray->on_menu_event;
    const auto& app = tray->self->core_.app();
    if (id != nullptr && handler && app) handler(*app, std::string(id));
  });
}

}  // namespace velmora::shell::gtk
