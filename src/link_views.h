#pragma once
// Opening the user's links: in the browser, or in a link view beside the rail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace velmora {

// Opens the link whose id is `id` (decimal text; "velmora" is the service).
// Worker threads; every failure ends it silently.
void open_link_by_id(const shell::App& app, const std::string& id);

// A link view's title changed: its leading "(count)" becomes the rail badge.
void on_link_title_changed(const shell::App& app, const std::string& id, const std::string& title);

// A link view asked for a new window: web, mail and telephone addresses go
// to the desktop; no window is ever made.
shell::NewWindowResponse on_new_window(const shell::App& app, const url::Url& url,
                                       const shell::WindowFeatures& features);

// "+7", "007", "-3": an optional sign and ASCII digits, in the i64 range.
std::optional<std::int64_t> parse_link_id(std::string_view text);

// The count a page title starts with: "(3) Inbox" gives 3; no count gives 0.
std::uint32_t title_count(std::string_view title);

}  // namespace velmora
