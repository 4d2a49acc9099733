#pragma once
// The program's entries with the desktop: the autostart entry (start at
// login) and the launcher entry's count badge.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

class DesktopEntry {
 public:
  explicit DesktopEntry(Core& core) : core_(core) {}
  DesktopEntry(const DesktopEntry&) = delete;
  DesktopEntry& operator=(const DesktopEntry&) = delete;

  // The Backend's requests of the same names; any thread.
  Result<bool> autostart_is_enabled();
  Status autostart_enable();
  Status autostart_disable();
  Status set_badge_count(std::optional<std::int64_t> count);

 private:
  [[nodiscard]] Result<std::filesystem::path> autostart_path() const;
  // The path that starts the running program, also after its file was
  // replaced (program_path_from).
  static Result<std::filesystem::path> program_path();

  Core& core_;
};

}  // namespace velmora::shell::gtk
