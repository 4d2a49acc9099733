#pragma once
// The cache home of the program and of the processes WebKit starts for it.
//
// WebKit lends every sandboxed web process, read-write, the folder that holds
// the GStreamer registry's folder; with the default registry that is the whole
// cache home, every other program's cache included. So the program gives
// itself a cache home of its own inside its own cache folder, as sandboxed
// application runtimes do: GLib, fontconfig, Mesa and GStreamer keep their
// caches there, here and in the web processes, and a web process sees that
// folder and nothing else of the user's cache home. The website cache stays
// beside it, where web content does not reach.

#include <gio/gio.h>

#include <filesystem>

namespace velmora::shell::gtk {

// use_own_cache_home(), called first thing in main, is declared in
// gtk_backend.h, which main includes.

// The user's cache home, as this process was started with it. Any thread.
[[nodiscard]] std::filesystem::path user_cache_home();

// Gives a program started for the user (the URL opener's handler) the
// environment's cache home as the user had it. Does nothing unless
// use_own_cache_home() ran. Any thread; `context` is borrowed.
void give_back_user_cache_home(GAppLaunchContext* context);

}  // namespace velmora::shell::gtk
