#pragma once
// The real shell backend: GTK 3, WebKitGTK 4.1, a StatusNotifierItem with a
// libdbusmenu menu for the tray and the desktop notification service over D-Bus.

#include <memory>
#include <string_view>

#include "shell/shell.h"

namespace velmora::shell::gtk {

// Call on the main thread before anything else of GTK. `argc` and `argv` are
// the process's own; they are handed to a running instance on a second
// launch and must outlive the backend.
std::shared_ptr<Backend> make_backend(int& argc, char**& argv);

// Gives the process its own cache folders (see cache_home.h): checks and
// repairs them, empties what web processes are lent when no other instance
// runs, and points XDG_CACHE_HOME and GST_REGISTRY there. Main thread, first
// thing in main: before any thread starts and before GLib reads the cache
// home (it keeps its first answer). Writes a line on stderr for a folder web
// processes then go without. Fails, with the reason, when there is no
// absolute home folder or a folder cannot be made safe; the caller ends the
// program then.
[[nodiscard]] Status use_own_cache_home(std::string_view id);

}  // namespace velmora::shell::gtk
