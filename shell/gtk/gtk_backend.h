#pragma once
// The real shell backend: GTK 3, WebKitGTK 4.1, a StatusNotifierItem with a
// libdbusmenu menu for the tray and the desktop notification service over D-Bus.

#include <memory>

#include "shell/shell.h"

namespace velmora::shell::gtk {

// Call on the main thread before anything else of GTK. `argc` and `argv` are
// the process's own; they are handed to a running instance on a second
// launch and must outlive the backend.
std::shared_ptr<Backend> make_backend(int& argc, char**& argv);

}  // namespace velmora::shell::gtk
