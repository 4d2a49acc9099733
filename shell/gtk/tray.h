#pragma once
// Tray icons and their menus.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class Tray {
 public:
  explicit Tray(Core& core) : core_(core) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The Backend's tray requests; any thread (done on the main one).
  Status create(const App& app, const TrayConfig& config);
  bool has(const std::string& id);
  Status set_menu(const std::string& id, const Menu& menu);
  Status set_tooltip(const std::string& id, const std::string& tooltip);

 private:
  struct Rec {
    Tray* self = nullptr;
    std::string id;
    GObjectPtr<AppIndicator> indicator;
    GObjectPtr<GtkWidget> menu;
    TrayMenuHandler on_menu_event;
  };

  Result<std::filesystem::path> write_icon(const std::string& id, const Image& icon);
  static void add_icon_search_path(const std::string& dir);
  static void on_menu_item_activate(GtkMenuItem* item, gpointer data);

  Core& core_;
  // Main thread only.
  std::map<std::string, std::unique_ptr<Rec>> trays_;
  unsigned icon_serial_ = 0;
};

}  // namespace velmora::shell::gtk
