#pragma once
// The link list update: the command through which the user's links arrive.

#include "shell/shell.h"
#include "src/json_value.h"
#include "src/links.h"

namespace velmora {

// The most links the program keeps.
inline constexpr std::size_t MAX_LINKS = 60;

// True for a url that begins with "https://" or "http://" (exact case).
bool is_usable_link(const Link& link);

// Stores the usable links of `links`, redraws the rail and, when the list
// changed, closes the link views it no longer keeps, lays the window out and
// rebuilds the tray menu. Worker thread.
void set_links(const shell::App& app, std::vector<Link> links);

}  // namespace velmora
