#include "shell/gtk/files.h"

#include <system_error>

#include "shell/access.h"
#include "shell/url.h"

namespace velmora::shell::gtk {

std::string safe_file_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of('/'); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  if (suggested.empty() || suggested == "." || suggested == "..") return "download";
  return std::string(suggested);
}

std::filesystem::path unique_path_in(const std::filesystem::path& folder, const std::string& name,
                                     const std::set<std::filesystem::path>& taken) {
  auto free = [&](const std::filesystem::path& p) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(p, ec);
    // An entry we cannot inspect is treated as taken: never risk overwriting.
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    return !std::filesystem::exists(status) && !taken.contains(p);
  };
  std::filesystem::path candidate = folder / name;
  if (free(candidate)) return candidate;

  // The number goes before the extension; a leading dot starts no extension.
  const auto dot = name.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (unsigned long n = 1;; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (free(candidate)) return candidate;
  }
}

namespace {

// Quoting rule of the Exec key: every argument in double quotes, with `"`,
// backquote, `$` and backslash escaped; `%` doubled (field codes).
std::string quote_exec_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The escapes of a string value, applied after the quoting rule.
std::string escape_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string autostart_entry(const std::string& name, const std::string& icon,
                            const std::string& exe, const std::vector<std::string>& args) {
  std::string exec = quote_exec_arg(exe);
  // Appended in two steps: GCC 12 at -O3 takes `" " + temporary` for an
  // overlapping copy (-Wrestrict).
  for (const auto& a : args) {
    exec += ' ';
    exec += quote_exec_arg(a);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         escape_value(name) +
         "\n"
         "Icon=" +
         escape_value(icon) +
         "\n"
         "Exec=" +
         escape_value(exec) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::string> local_page(const config::PageTable& pages, std::string_view uri) {
  auto not_found = [&] { return make_error("not found: " + std::string(uri)); };
  auto parsed = url::Url::parse(uri);
  if (!parsed || parsed->scheme() != kLocalScheme || parsed->hostname() != kLocalHost ||
      !parsed->port().empty() || !parsed->username().empty() || !parsed->password().empty()) {
    return not_found();
  }
  auto stored = pages.find(parsed->pathname());
  if (!stored) return not_found();
  return config::decompress_page(*stored);
}

}  // namespace velmora::shell::gtk
