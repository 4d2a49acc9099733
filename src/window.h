#pragma once
// The window "main", its views, and keeping them in place.

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace velmora {

// The rail's width while the link list is not empty, in logical pixels.
inline constexpr double RAIL_WIDTH = 64.0;

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kRailView = "rail";
// The embedded page the rail view shows, and nothing else.
inline constexpr const char* kRailPage = "rail.html";
inline constexpr const char* kServiceView = "velmora";
inline constexpr const char* kTrayId = "main";

// "https://<host>/app?app=<app>&appv=<version>"
std::string start_url(std::string_view host, std::string_view app, std::string_view version);

// The set-up step: creates the window, its two views and the tray icon, and
// lays them out. Main thread, once.
Status setup_app(const shell::App& app);

// Keeps the layout in step with the window; a close request hides it.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// Places the rail and the content views in window "main". Any thread.
void layout(const shell::App& app);

// Runs `script` in the rail, if it exists; errors are dropped. Any thread.
void eval_in_rail(const shell::App& app, std::string script);

// Shows `n` on the rail button `id` (its id text, "velmora" for the service)
// and remembers it for a rail page that loads later. Any thread.
void set_rail_badge(const shell::App& app, const std::string& id, std::uint32_t n);

// Brings a rail page that has just loaded up to date: the stored links, the
// shown view and every count given so far. Main thread, from the rail's load.
void on_rail_loaded(const shell::App& app);

// Shows the content view `label`, hides the others, records it in Active and
// highlights it in the rail. Any thread.
void set_active(const shell::App& app, const std::string& label);

// Loads a service path (e.g. "/links?add=1") in the service view and shows it.
void navigate_service(const shell::App& app, const std::string& path);

}  // namespace velmora
