#pragma once
// What the service view may load, and where downloads go.

#include <filesystem>
#include <optional>

#include "shell/shell.h"

namespace velmora {

// True: load the URL in the service view. False: refuse it; web, mail and
// telephone addresses go to the desktop's default handler instead, but only
// when the user asked for it (a page cannot open them on its own).
bool guard_navigation(const shell::App& app, const shell::NavigationRequest& request);

// True only for the rail's own embedded page: the rail view loads nothing else
// (a dropped link, a page's own navigation), and nothing is opened elsewhere.
bool guard_rail_navigation(const shell::NavigationRequest& request);

// Sends requested downloads into ~/Downloads and reports finished ones with a
// notification. Always true.
bool handle_download(const shell::App& app, const shell::WebView& view,
                     shell::DownloadEvent& event);

// The last component of a path, as a file name; none for an empty path, a
// root, or a path that ends in "..".
std::optional<std::string> path_file_name(const std::filesystem::path& path);

}  // namespace velmora
