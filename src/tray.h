#pragma once
// The tray icon's menu and its handlers.

#include <string>
#include <vector>

#include "shell/shell.h"
#include "src/links.h"

namespace velmora {

// The most links the tray menu lists.
inline constexpr std::size_t MAX_TRAY_LINKS = 20;

// Creates the tray icon "main" (image, tooltip, handlers). Set-up step only.
Status create_tray_icon(const shell::App& app);

// Builds the menu and attaches it to tray icon "main" when it exists.
Status build_tray_menu(const shell::App& app);

// A copy of the link list, taken under its lock.
std::vector<Link> snapshot_links(const shell::App& app);

void on_tray_menu_event(const shell::App& app, const std::string& item_id);
void on_tray_icon_event(const shell::App& app, const shell::TrayIconEvent& event);

// Opens a link chosen in the menu, on a worker thread.
void open_link_task(const shell::App& app, std::string id);

}  // namespace velmora
