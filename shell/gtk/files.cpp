#include "shell/gtk/files.h"

#include <unistd.h>

#include <climits>
#include <system_error>

#include "shell/access.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/url.h"

namespace velmora::shell::gtk {

std::string safe_file_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of('/'); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  if (suggested.empty() || suggested == "." || suggested == "..") return "download";
  return std::string(suggested);
}

namespace {

// The first `max` bytes of `text` at most, never cutting a UTF-8 character.
std::string utf8_prefix(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  // Back up over continuation bytes (10xxxxxx) to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return text.substr(0, cut);
}

// The longest file name a folder takes, in bytes.
std::size_t name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

}  // namespace

Result<std::filesystem::path> unique_path_in(const std::filesystem::path& folder,
                                             const std::string& name,
                                             const std::set<std::filesystem::path>& taken) {
  std::error_code ec;
  const auto folder_status = std::filesystem::status(folder, ec);
  if (ec) return make_error("cannot use " + folder.string() + ": " + ec.message());
  if (!std::filesystem::is_directory(folder_status)) {
    return make_error(folder.string() + " is not a folder");
  }

  // The number goes before the extension; a leading dot starts no extension,
  // and an "extension" too long to leave room for a name is none either.
  const std::size_t limit = name_limit(folder);
  const auto dot = name.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot != 0 && name.size() - dot <= limit / 4;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();

  for (unsigned n = 0; n <= kMaxNameAttempts; ++n) {
    const std::string number = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
    const std::size_t fixed = number.size() + ext.size();
    const std::filesystem::path candidate =
        folder / (utf8_prefix(stem, limit > fixed ? limit - fixed : 0) + number + ext);
    const auto status = std::filesystem::symlink_status(candidate, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      if (!taken.contains(candidate)) return candidate;
    } else if (ec) {
      // Never number on past an error: it would recur for every name.
      return make_error("cannot inspect " + candidate.string() + ": " + ec.message());
    }
  }
  return make_error("no free name for " + name + " in " + folder.string());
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

// The shell form of Exec for a path with "%": GLib looks for Exec's first word
// before it turns "%%" into "%", and would find no program. The shell's own
// path has none; it runs its first argument ($0) with the rest.
constexpr const char* kShell = "/bin/sh";
constexpr const char* kShellRun = "exec \"$0\" \"$@\"";

}  // namespace

std::string autostart_entry(const std::string& name, const std::string& icon,
                            const std::string& exe, const std::vector<std::string>& args) {
  std::string exec;
  if (exe.find('%') != std::string::npos) {
    exec = quote_exec_arg(kShell);
    exec += " \"-c\" ";
    exec += quote_exec_arg(kShellRun);
    exec += ' ';
  }
  exec += quote_exec_arg(exe);
  // Appended in two steps: GCC 12 at -O3 takes `" " + temporary` for an
  // overlapping copy (-Wrestrict).
  for (const auto& a : args) {
    exec += ' ';
    exec += quote_exec_arg(a);
  }
  // GLib writes the escapes of string values (line breaks, backslashes, a
  // leading blank), so no value can end its line or start a key of its own.
  const GKeyFilePtr file(g_key_file_new());
  const auto set = [&](const char* key, const std::string& value) {
    g_key_file_set_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, key, value.c_str());
  };
  set(G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  set(G_KEY_FILE_DESKTOP_KEY_NAME, name);
  set(G_KEY_FILE_DESKTOP_KEY_ICON, icon);
  set(G_KEY_FILE_DESKTOP_KEY_EXEC, exec);
  // A runner skips the entry once the program is gone (the package removed)
  // instead of failing to start it at every login.
  set(G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, exe);
  g_key_file_set_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TERMINAL,
                         FALSE);
  g_key_file_set_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  const GCharPtr text(g_key_file_to_data(file.get(), &length, nullptr));
  return {text.get(), length};
}

std::optional<std::filesystem::path> exec_program(const std::string& exec) {
  // Field codes first, as GLib expands them before it splits the words: "%%"
  // is "%"; the others stand for files and names, never for the program.
  std::string expanded;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%') {
      expanded.push_back(exec[i]);
    } else if (i + 1 < exec.size()) {
      if (exec[i + 1] == '%') expanded.push_back('%');
      ++i;
    }
  }
  g_auto(GStrv) words = nullptr;
  if (g_shell_parse_argv(expanded.c_str(), nullptr, &words, nullptr) == FALSE) {
    return std::nullopt;
  }
  std::vector<std::string> argv;
  for (gchar** w = words; *w != nullptr; ++w) argv.emplace_back(*w);
  std::string program = argv.front();
  if (argv.size() >= 4 && argv[0] == kShell && argv[1] == "-c" && argv[2] == kShellRun) {
    program = argv[3];
  }
  if (program.find('/') == std::string::npos) {
    const GCharPtr found(g_find_program_in_path(program.c_str()));
    if (!found) return std::nullopt;
    program = found.get();
  }
  return program;
}

Result<std::filesystem::path> program_path_from(const std::string& link_text,
                                                const struct stat& running) {
  struct stat seen {};
  if (::stat(link_text.c_str(), &seen) == 0 && seen.st_dev == running.st_dev &&
      seen.st_ino == running.st_ino) {
    return std::filesystem::path(link_text);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (link_text.ends_with(kDeleted)) {
    const std::string installed = link_text.substr(0, link_text.size() - kDeleted.size());
    if (::stat(installed.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
        ::access(installed.c_str(), X_OK) == 0) {
      return std::filesystem::path(installed);
    }
  }
  return make_error("the program's file is gone: " + link_text);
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
