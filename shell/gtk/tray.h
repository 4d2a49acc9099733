#pragma once
// Tray icons: each is a StatusNotifierItem that this process exports on the
// session bus itself, with its menu exported by libdbusmenu. The item
// registers with the desktop's StatusNotifierWatcher, again whenever the
// watcher comes back (the panel restarts), and waits for one when there is
// none yet.

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <map>
#include <memory>
#include <string>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Tray {
 public:
  explicit Tray(Core& core) : core_(core) {}
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The Backend's tray requests; any thread (done on the main one).
  Status create(const App& app, const TrayConfig& config);
  bool has(const std::string& id);
  // Swaps the whole menu at once; hosts hear of it through the menu's
  // layout-updated signal.
  Status set_menu(const std::string& id, const Menu& menu);
  // Sets the item's tooltip and title; hosts hear of it through NewToolTip
  // and NewTitle.
  Status set_tooltip(const std::string& id, const std::string& tooltip);

 private:
  struct GVariantUnref {
    void operator()(GVariant* v) const {
      if (v != nullptr) g_variant_unref(v);
    }
  };
  using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

  struct Rec {
    Tray* self = nullptr;
    std::string id;
    std::string app_id;     // the item's Id
    std::string path;       // the item's object path
    std::string menu_path;  // the menu's object path
    std::string tooltip;
    GVariantPtr pixmap;  // IconPixmap, a(iiay)
    TrayMenuHandler on_menu_event;
    TrayIconHandler on_icon_event;
    guint registration = 0;  // the exported object
    guint watch = 0;         // the watcher's name
    GObjectPtr<DbusmenuServer> server;
    GObjectPtr<DbusmenuMenuitem> root;
  };

  void emit(const Rec& tray, const char* signal) const;
  void send_icon_event(const Rec& tray, TrayIconEvent::Button button) const;

  static GVariant* icon_pixmap(const Image& icon);
  static void on_item_method_call(GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar* interface, const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_item_get_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                        const gchar* interface, const gchar* property,
                                        GError** error, gpointer data);
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                                  gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer);
  static void on_menuitem_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer data);

  Core& core_;
  // Main thread only.
  GObjectPtr<GDBusConnection> bus_;
  GDBusNodeInfo* node_ = nullptr;
  std::map<std::string, std::unique_ptr<Rec>> trays_;
  unsigned serial_ = 0;
};

}  // namespace velmora::shell::gtk
