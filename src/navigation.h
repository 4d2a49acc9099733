#pragma once
// What the service view may load, and where downloads go.

#include <filesystem>
#include <optional>

#include "shell/shell.h"

namespace velmora {

// True: load the URL in the service view. False: refuse it; web, mail and
// telephone addresses go to the desktop's default handler instead.
bool guard_navigation(const shell::App& app, const url::Url& url);

// Sends requested downloads into ~/Downloads and reports finished ones with a
// notification. Always true.
bool handle_download(const shell::App& app, const shell::WebView& view,
                     shell::DownloadEvent& event);

// The last component of a path, as a file name; none for an empty path, a
// root, or a path that ends in "..".
std::optional<std::string> path_file_name(const std::filesystem::path& path);

}  // namespace velmora
