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

// Gives the process a cache home of its own (see cache_home.h): points
// XDG_CACHE_HOME at <user cache home>/<id>/cache-home, made when missing and
// private to the user. Main thread, first thing in main: before any thread
// starts and before GLib reads the variable (it keeps its first answer).
// Failing to make the folder leaves the variable pointed there all the same:
// caches then go unwritten, and the user's cache home stays out of reach.
void use_own_cache_home(std::string_view id);

}  // namespace velmora::shell::gtk
