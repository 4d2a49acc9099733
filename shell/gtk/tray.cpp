/*
 * Exports each tray icon as a StatusNotifierItem object on the session bus, with its menu served
 * by a libdbusmenu server at a child path. The public calls run on the main thread through
 * core_.on_main. create builds a Rec, exports it with a vtable whose callbacks get that Rec as
 * data, and watches the watcher's name so the item registers whenever the name has an owner. Host
 * method calls become icon events, and property reads are answered from the Rec's fields. set_menu
 * and set_tooltip change a Rec and tell hosts, and the destructor drops each watch and export
 * before the records go.
 */
#include "shell/gtk/tray.h"

#include <string>
#include <vector>

namespace velmora::embedded {
// Introspection XML for the item interface, parsed once into node_ by the first create.
extern const std::uint8_t shell_status_notifier_item_xml[];
extern const std::size_t shell_status_notifier_item_xml_size;
}  // namespace velmora::embedded

namespace velmora::shell::gtk {

namespace {

// Looked up in node_ by this name when exporting, and used as the interface of every signal emit
// sends, so it must match the embedded XML.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Serves as both the watched bus name and the interface name of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Each menu item carries its caller-given id under this key, read back when the item is activated.
constexpr const char* kMenuItemIdKey = "velmora-menu-item-id";

// A panel reads "_" in a dbusmenu label as the access-key mark and "__" as
// one "_": doubling each one shows the text exactly as given.
std::string dbusmenu_label(const std::string& text) {
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    // Example: "Save_as" becomes "Save__as", which a panel shows as "Save_as".
    if (c == '_') label.push_back('_');
    label.push_back(c);
  }
  return label;
}

}  // namespace

Tray::~Tray() {
  // The bus outlives the backend: nothing may call into records that are gone.
  for (auto& [id, tray] : trays_) {
    // Unwatching first keeps on_watcher_appeared from firing later with a Rec that is about to be
    // freed.
    if (tray->watch != 0) g_bus_unwatch_name(tray->watch);
    if (bus_ && tray->registration != 0)
      g_dbus_connection_unregister_object(bus_.get(), tray->registration);
  }
  // node_ is shared by every item, so it is released once, after all of them.
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

// Each 4-byte pixel is rotated from RGBA to ARGB: bytes (10, 20, 30, 255) become (255, 10, 20,
// 30). create has already checked that the buffer holds exactly width * height * 4 bytes.
GVariant* Tray::icon_pixmap(const Image& icon) {
  // ARGB32 in network byte order, from straight RGBA.
  std::vector<std::uint8_t> argb(icon.rgba.size());
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  // GLib copies the elements, which is needed because argb is freed when this returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                              sizeof(std::uint8_t));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon.width),
                        static_cast<gint32>(icon.height), bytes);
  // Sinking the floating result gives Rec::pixmap a full reference; on_item_get_property hands out
  // extra references to this one value.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

Status Tray::create(const App& app, const TrayConfig& config) {
  return core_.on_main([&]() -> Status {
    core_.remember(app);
    // A duplicate id is refused before anything is built or exported.
    if (trays_.contains(config.id))
      return make_error("a tray icon with id " + config.id + " already exists");
    const Image& icon = config.icon;
    // Example: a 2 by 2 icon needs exactly 16 bytes; 15 or 17 is refused, as is a zero width or
    // height.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return make_error("the tray icon image is empty or malformed");
    }
    // Parsed on first use only; a parse failure is fatal because the XML is built into the
    // program.
    if (node_ == nullptr) {
      const std::string xml(reinterpret_cast<const char*>(embedded::shell_status_notifier_item_xml),
                            embedded::shell_status_notifier_item_xml_size);
      ErrorOut error;
      node_ = g_dbus_node_info_new_for_xml(xml.c_str(), error.out());
      if (node_ == nullptr) fatal(std::string("tray interface: ") + error.message());
    }
    if (!bus_) {
      // Without a session bus there is no tray host either: the icon is kept
      // as a record and nothing is shown.
      bus_ =
          GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    }

    // A record is built and kept even without a bus, so has() and set_menu still work.
    auto rec = std::make_unique<Rec>();
    rec->self = this;
    rec->id = config.id;
    rec->app_id = app.context().config.identity.identifier;
    // serial_ only grows, so paths never repeat: the first item is /StatusNotifierItem/1 with its
    // menu at /StatusNotifierItem/1/Menu.
    rec->path = "/StatusNotifierItem/" + std::to_string(++serial_);
    rec->menu_path = rec->path + "/Menu";
    rec->tooltip = config.tooltip;
    rec->pixmap = GVariantPtr(icon_pixmap(icon));
    rec->on_menu_event = config.on_menu_event;
    rec->on_icon_event = config.on_icon_event;
    rec->root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    // The Rec sits on the heap, so raw stays valid after rec moves into trays_; every bus and menu
    // callback gets this pointer.
    Rec* raw = rec.get();

    if (bus_) {
      GDBusInterfaceVTable vtable{};
      vtable.method_call = on_item_method_call;
      vtable.get_property = on_item_get_property;
      ErrorOut error;
      raw->registration = g_dbus_connection_register_object(
          bus_.get(), raw->path.c_str(), g_dbus_node_info_lookup_interface(node_, kItemInterface),
          &vtable, raw, nullptr, error.out());
      // On failure rec is dropped on return and nothing is stored, so the id can be tried again.
      if (raw->registration == 0) {
        return make_error(std::string("cannot export the tray icon: ") + error.message());
      }
      // A server exists only when there is a bus, which is why set_menu checks tray.server before
      // swapping.
      raw->server = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(raw->menu_path.c_str()));
      dbusmenu_server_set_root(raw->server.get(), raw->root.get());
      // Registers now when a watcher is there, and again each time one
      // comes (back).
      raw->watch =
          g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         on_watcher_appeared, on_watcher_vanished, raw, nullptr);
    }
    // Stored only after every step has succeeded.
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
    // The new tree is built apart from the shown one and only swapped in at the end.
    auto root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    for (const auto& item : menu.items) {
      auto entry = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
      DbusmenuMenuitem* mi = entry.get();
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
          break;
        case MenuItem::Kind::Check:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL,
                                         dbusmenu_label(item.text).c_str());
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             item.checked
                                                 ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
          break;
        case MenuItem::Kind::Item:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL,
                                         dbusmenu_label(item.text).c_str());
          break;
      }
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED,
                                          item.enabled ? TRUE : FALSE);
      // Separators get no id and no handler, so choosing one reports nothing.
      if (item.kind != MenuItem::Kind::Separator) {
        // The copied id is freed with the menu item, so a replaced menu takes its ids with it.
        g_object_set_data_full(G_OBJECT(mi), kMenuItemIdKey, g_strdup(item.id.c_str()), g_free);
        // The Rec's address is stable inside trays_, so the handler can keep it.
        g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(on_menuitem_item_activated), &tray);
      }
      dbusmenu_menuitem_child_append(root.get(), mi);
    }
    // One swap: hosts never see a half-built menu.
    if (tray.server) dbusmenu_server_set_root(tray.server.get(), root.get());
    // The old root is released only after the server already holds the new one.
    tray.root = std::move(root);
    return {};
  });
}

Status Tray::set_tooltip(const std::string& id, const std::string& tooltip) {
  return core_.on_main([&]() -> Status {
    auto it = trays_.find(id);
    if (it == trays_.end()) return not_found("tray icon", id);
    it->second->tooltip = tooltip;
    // Both signals are sent because Title and ToolTip are each read from the same tooltip text.
    emit(*it->second, "NewToolTip");
    emit(*it->second, "NewTitle");
    return {};
  });
}

void Tray::emit(const Rec& tray, const char* signal) const {
  // Without a bus or an exported object there is no one to tell. The signals carry no arguments,
  // so hosts read the properties again.
  if (!bus_ || tray.registration == 0) return;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, tray.path.c_str(), kItemInterface, signal,
                                nullptr, nullptr);
}

void Tray::send_icon_event(const Rec& tray, TrayIconEvent::Button button) const {
  // Copied so the call does not use the Rec's own handler while it runs.
  auto handler = tray.on_icon_event;
  const auto& app = core_.app();
  // Nothing is reported when no handler is set or no app has been remembered yet.
  if (!handler || !app) return;
  // A host reports a click when the button is released.
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  event.button = button;
  event.state = TrayIconEvent::State::Up;
  handler(*app, event);
}

void Tray::on_item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                               gpointer data) {
  auto* tray = static_cast<Rec*>(data);
  // Answered first: the handler may end the program.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  guarded("tray icon event", [&] {
    const std::string name = method;
    // Activate maps to Left, SecondaryActivate to Middle and ContextMenu to Right; any other
    // method is answered but reports nothing.
    if (name == "Activate") {
      tray->self->send_icon_event(*tray, TrayIconEvent::Button::Left);
    } else if (name == "SecondaryActivate") {
      tray->self->send_icon_event(*tray, TrayIconEvent::Button::Middle);
    } else if (name == "ContextMenu") {
      tray->self->send_icon_event(*tray, TrayIconEvent::Button::Right);
    }
    // Scroll: the tray's events have no wheel; nothing to report.
  });
}

GVariant* Tray::on_item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data) {
  auto* tray = static_cast<Rec*>(data);
  // Each answer is built from the Rec's current fields, so a changed tooltip shows on the next
  // read.
  return guarded_value<GVariant*>("tray property", [&]() -> GVariant* {
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(tray->app_id.c_str());
    if (name == "Title") return g_variant_new_string(tray->tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // Returns a new reference, because the caller takes over the one returned and the Rec keeps
    // its own.
    if (name == "IconPixmap") return g_variant_ref(tray->pixmap.get());
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(tray->menu_path.c_str());
    if (name == "ToolTip") {
      // Hosts read markup only in the description, which stays empty: the
      // title is plain text, shown as given.
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tray->tooltip.c_str(), "");
    }
    // Empty names make hosts rely on IconPixmap alone.
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    // Any name not handled above becomes an unknown-property error for the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  });
}

// Runs whenever the watcher's name gains an owner, including at once when the watch starts and a
// watcher already runs.
void Tray::on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto* tray = static_cast<Rec*>(data);
  // The object path names the item; the watcher takes the sender as its
  // bus name.
  g_dbus_connection_call(
      bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", tray->path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // The error is not collected, and no retry is made until the name appears again.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // A refused registration leaves the icon unseen; it
        // is tried again when the watcher comes back.
        if (reply != nullptr) g_variant_unref(reply);
      },
      nullptr);
}

void Tray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  // Nothing to undo: the next watcher gets a new registration.
}

void Tray::on_menuitem_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* tray = static_cast<Rec*>(data);
  guarded("tray menu choice", [&] {
    // Only non-separator items carry an id, and the check below skips any item without one.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuItemIdKey));
    auto handler = tray->on_menu_event;
    const auto& app = tray->self->core_.app();
    // The handler gets the remembered app and the caller's id for the chosen item.
    if (id != nullptr && handler && app) handler(*app, std::string(id));
  });
}

}  // namespace velmora::shell::gtk
