/*
 * Decides what the service and rail views may load, and where downloads are saved.
 * guard_navigation lets the service host and in-app schemes load in the view. It refuses
 * everything else, and passes web, mail and phone addresses to the desktop only when the user
 * asked for them. guard_rail_navigation lets the rail load only its own embedded page.
 * handle_download is called once when a download is requested, to set the target, and once when it
 * ends, to post a notification.
 */
#include "src/navigation.h"

#include <string_view>

#include "config/build_settings.h"
#include "shell/access.h"
#include "src/window.h"

namespace velmora {

namespace {
constexpr const char* kDownloadTitle = "Velmora \u00b7 Muat turun";
}

bool guard_navigation(const shell::App& app, const shell::NavigationRequest& request) {
  const url::Url& url = request.url;
  // Only an exact host match passes; a subdomain of the service host falls through and is refused.
  if (url.has_host() && url.hostname() == config::service_host()) return true;
  const std::string scheme = url.scheme();
  // These schemes carry content to the view itself rather than leading to another site, so they
  // load in place.
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == shell::kLocalScheme) {
    return true;
  }
  // A page (or any of its frames) that navigates on its own opens nothing.
  if (request.user_gesture &&
      (scheme == "http" || scheme == "https" || scheme == "tel" || scheme == "mailto")) {
    // The view still refuses the load below; a failure to open is dropped.
    app.open_url(url.href()).ignore();
  }
  return false;
}

bool guard_rail_navigation(const shell::NavigationRequest& request) {
  const url::Url& url = request.url;
  const std::string path = url.pathname();
  // The path must equal "/" plus kRailPage exactly, so "/rail.html" passes and "/x/rail.html" does
  // not.
  return url.scheme() == shell::kLocalScheme && url.hostname() == shell::kLocalHost &&
         path.starts_with('/') && std::string_view(path).substr(1) == kRailPage;
}

// Splits on '/' by hand, skipping empty and "." parts, so "a/b/" gives "b" and "a/./" gives "a";
// the loop runs while start <= size so the text after the last slash is still read.
std::optional<std::string> path_file_name(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  // The name is joined below Downloads, where ".." would name the home folder itself.
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

bool handle_download(const shell::App& app, const shell::WebView& /*view*/,
                     shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::Requested) {
    if (auto home = app.home_dir()) {
      std::string name = path_file_name(event.destination).value_or("download");
      // When the home folder is unknown, the destination the view chose is kept.
      event.destination = *home / "Downloads" / name;
    }
    return true;
  }
  // A failure, a success with no reported path, and a success with its path each get their own
  // text.
  std::string body;
  if (!event.success) {
    body = "Muat turun gagal.";
  } else if (!event.path) {
    body = "Fail disimpan dalam folder Downloads.";
  } else {
    body = "Disimpan: " + event.path->string();
  }
  app.notify(kDownloadTitle, body).ignore();
  return true;
}

}  // namespace velmora
