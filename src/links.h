#pragma once
// The user's own links and the two pieces of state the shell's parts share.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/result.h"
#include "src/json_value.h"

namespace velmora {

struct Link {
  std::int64_t id = 0;
  std::string name;
  std::string url;
  std::string color;
  std::string letter;
  std::string open_in;  // "browser": the system browser; anything else: a link view
  bool shared = false;
  friend bool operator==(const Link&, const Link&) = default;
};

// The current list, in the order the service sent it. Replaced whole by
// set_links only; holders keep the lock only to copy, compare or replace.
struct Links {
  std::mutex mutex;
  std::vector<Link> list;
};

// The label of the content view that is shown ("velmora" or "bm-<id>").
struct Active {
  std::mutex mutex;
  std::string label = "velmora";
};

// The last count the rail was given for each button id ("velmora" or a
// link's id), so that a rail page that loads again shows them all.
struct RailBadges {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> counts;
};

// Reads a list of links (a JSON array of objects or arrays). The error is the
// reader's message for the first problem found.
Result<std::vector<Link>> read_links(const JsonValue& value);
Result<Link> read_link(const JsonValue& value);

// Compact JSON text of a list, for the rail page.
std::string links_to_json(const std::vector<Link>& links);

// A text as a JSON string literal, with the escapes links_to_json uses.
std::string json_string(const std::string& text);

// "bm-" + id, the label of a link's view.
std::string link_view_label(std::int64_t id);

}  // namespace velmora
