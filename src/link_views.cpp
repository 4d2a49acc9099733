/*
 * Opens the user's links and keeps rail badges in step with link view titles. open_link_by_id
 * resolves an id to the service view or a stored Link. It opens the link in the system browser, or
 * in a child webview of the main window created on first use, then makes that view active and
 * shows the window. Each child view routes title changes through title_count into its rail badge,
 * new-window requests to the desktop opener, and downloads to handle_download. The UTF-8 helpers
 * let title parsing trim any Unicode space.
 */
#include "src/link_views.h"

#include <charconv>
#include <limits>

#include "src/lifecycle.h"
#include "src/links.h"
#include "src/navigation.h"
#include "src/window.h"

namespace velmora {

using shell::App;

std::optional<std::int64_t> parse_link_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // from_chars on an unsigned value rejects a second sign or a space, so "+-1" and " 7" fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is 2^63. 0 - 2^63 wraps to 2^63, and the cast gives
    // the i64 minimum. "-0" gives 0.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// Decodes one UTF-8 code point at `s[i]`; invalid bytes count as U+FFFD.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  // Lead bytes 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give lengths 1 to 4. Any other byte, or a
  // sequence cut off by the end, consumes one byte as U+FFFD.
  int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return 0xfffd;
  }
  // 0x7f >> n keeps the payload bits of the lead byte. For C3 A9, n = 2, and (0x03 << 6) | 0x29 =
  // 0xE9.
  char32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      length = 1;
      return 0xfffd;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  length = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  // The Unicode White_Space code points.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;  // end of the last non-space code point
  // Code points are decoded from the front, and end records the end of the last non-space one
  // seen.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, i, len))) end = i + len;
    i += len;
  }
  return s.substr(0, end);
}

}  // namespace

std::uint32_t title_count(std::string_view title) {
  std::string_view rest = trim_start(title);
  // For "( 12+ ) Inbox", the text inside the parentheses is " 12+ ". After trimming and dropping
  // trailing '+' it is "12", giving 12.
  if (rest.empty() || rest[0] != '(') return 0;
  rest.remove_prefix(1);
  // Without a ')', the whole rest is used. "(3 Inbox" then fails to parse and gives 0.
  if (auto close = rest.find(')'); close != std::string_view::npos) rest = rest.substr(0, close);
  rest = trim_end(trim_start(rest));
  while (!rest.empty() && rest.back() == '+') rest.remove_suffix(1);
  // Only one leading '+' is dropped, because from_chars does not accept one. "(+5)" gives 5, and
  // "(++5)" gives 0.
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint32_t count = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
  // A count above the u32 range makes from_chars fail, which gives 0.
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return count;
}

void on_link_title_changed(const App& app, const std::string& id, const std::string& title) {
  set_rail_badge(app, id, title_count(title));
}

shell::NewWindowResponse on_new_window(const App& app, const url::Url& url,
                                       const shell::WindowFeatures& /*features*/) {
  const std::string scheme = url.scheme();
  // Any other scheme is dropped. Every request is denied, so a link view never opens a window of
  // its own.
  if (scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto") {
    app.open_url(url.href()).ignore();
  }
  return shell::NewWindowResponse::Deny;
}

void open_link_by_id(const App& app, const std::string& id) {
  if (id.empty()) return;
  if (id == kServiceView) {
    set_active(app, kServiceView);
    show_main_window(app);
    return;
  }
  auto value = parse_link_id(id);
  // Any id that is neither the service label nor decimal text ends here.
  if (!value) return;

  std::optional<Link> link;
  {
    auto& links = app.state<Links>();
    std::lock_guard lock(links.mutex);
    for (const auto& l : links.list) {
      if (l.id == *value) {
        link = l;
        break;
      }
    }
  }
  if (!link) return;

  auto url = url::Url::parse(link->url);
  if (!url) return;
  // Only http and https go on, whether the link opens in the browser or in a view.
  if (url->scheme() != "https" && url->scheme() != "http") return;

  if (link->open_in == "browser") {
    app.open_url(link->url).ignore();
    return;
  }

  const std::string label = link_view_label(*value);
  // An existing view with this label is reused, and only activation and showing happen below.
  if (!app.get_webview(label)) {
    auto window = app.get_window(kMainWindow);
    if (!window) return;
    shell::WebViewConfig config;
    config.label = label;
    config.external_url = std::move(url).value();
    config.on_new_window = [app](const url::Url& u, const shell::WindowFeatures& f) {
      return on_new_window(app, u, f);
    };
    // id_text is the canonical decimal form, so ids given as "+7" or "007" both badge under "7".
    config.on_title_changed = [app, id_text = std::to_string(*value)](
                                  const shell::WebView& /*view*/, const std::string& title) {
      on_link_title_changed(app, id_text, title);
    };
    config.on_download = [app](const shell::WebView& view, shell::DownloadEvent& event) {
      return handle_download(app, view, event);
    };
    // The view starts beside the rail at 800x600. layout(app) then runs so that the new view takes
    // its place.
    if (!window->add_child(config, {RAIL_WIDTH, 0}, {800, 600})) return;
    layout(app);
  }
  // Reached for both new and reused views.
  set_active(app, label);
  show_main_window(app);
}

}  // namespace velmora
