#pragma once
// File-name and desktop-entry helpers of the GTK backend. No GTK here, so the
// rules can be checked without a display.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "shell/result.h"

namespace velmora::shell::gtk {

// The page's suggested file name reduced to one safe component: the text
// after the last "/", never "", "." or ".."; "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// How many numbered names `unique_path_in` tries before it gives up.
inline constexpr unsigned kMaxNameAttempts = 1000;

// `folder` / `name`, or the first of "stem (1).ext", "stem (2).ext", ... that
// names no existing entry (a dangling link counts as existing) and is not in
// `taken` (destinations of downloads still running). Each name is shortened
// to the folder's file-name limit (bytes), cut between UTF-8 characters, with
// the extension kept. `name` must come from `safe_file_name`.
// Fails, without trying further, when the folder is not a searchable
// directory, when an entry cannot be inspected, or after kMaxNameAttempts
// numbered names.
Result<std::filesystem::path> unique_path_in(const std::filesystem::path& folder,
                                             const std::string& name,
                                             const std::set<std::filesystem::path>& taken);

// The text of a per-user autostart entry that runs `exe` with `args`, under
// the name and icon (a theme icon name) of the installed desktop entry, and
// that a runner skips when `exe` is gone (TryExec). Values are escaped as the
// desktop-entry format asks: each argument is quoted, with the quoting rule
// applied inside the string-value escapes. GLib looks for the first word of
// Exec before it expands "%%", so a path with "%" is started through /bin/sh.
std::string autostart_entry(const std::string& name, const std::string& icon,
                            const std::string& exe, const std::vector<std::string>& args);

// The program that an autostart entry's Exec value starts, as a runner reads
// it (field codes expanded, split into words, a bare name searched in PATH,
// the /bin/sh form that autostart_entry writes seen through); nothing when
// Exec cannot be read.
std::optional<std::filesystem::path> exec_program(const std::string& exec);

// The path that starts the running program, from `link_text` (what
// /proc/self/exe reads) and `running`, the running file's status (stat of
// /proc/self/exe). When the file was replaced while it runs (a package
// upgrade), the kernel reads "<path> (deleted)": then <path>, where the new
// version is, provided it is an executable file. Fails when neither names an
// executable file.
Result<std::filesystem::path> program_path_from(const std::string& link_text,
                                                const struct stat& running);

// The embedded page that a local-scheme address names, decompressed:
// "velmora://localhost/<path>" where "/<path>" is an entry of `pages` (a
// query or fragment is ignored). Any other address is an error.
Result<std::string> local_page(const config::PageTable& pages, std::string_view uri);

}  // namespace velmora::shell::gtk
