#pragma once
// The program's folders in the user's cache home, and the few of them that
// sandboxed web processes are lent.
//
// WebKit's sandbox launcher runs in this process and names, from what GLib
// here answers for the cache home and from GST_REGISTRY, the folders it lends
// every web process read-write: <cache home>/fontconfig and the registry's
// folder (the whole cache home when GST_REGISTRY is unset); the website data
// manager adds <data folder>/mediakeys/v1. A web process can put anything in
// what it is lent, so nothing lent may hold a path that WebKit, or a library
// in this or the network process, looks up later. The layout, under
// <user cache home>/<id>:
//
//   .               the website cache (the network process's); never lent
//   cache-home/     XDG_CACHE_HOME of this and the network process
//                   (fontconfig, Mesa, GLib); never lent. Web processes are
//                   told it too, but cannot reach it: they run with no disk
//                   cache of their own for fonts or shaders.
//   web/            what GLib in this process answers for the cache home, so
//                   the folder the launcher names from; never lent itself.
//   web/gstreamer-1.0/   GST_REGISTRY's folder: the one cache web processes
//                   are lent, read-write.
//
// Before use, every folder is checked without following links: a link, a
// file or someone else's folder in its place is cleared away (they are
// caches) and a folder of mode 0700 made. cache-home/ holding anything but
// folders and plain files is emptied. What web processes write to (web/ and
// mediakeys/v1) is emptied at each start of a first instance, so nothing
// planted survives into a later launch. No path the launcher reads lies in
// anything lent, so web processes WebKit starts later (link views) are lent
// the same folders.

#include <gio/gio.h>

#include <filesystem>

namespace velmora::shell::gtk {

// use_own_cache_home(), called first thing in main, is declared in
// gtk_backend.h, which main includes.

// The user's cache home, as this process was started with it; always an
// absolute path. Any thread.
[[nodiscard]] std::filesystem::path user_cache_home();

// The user's data home (XDG_DATA_HOME, else ~/.local/share); always an
// absolute path. Any thread.
[[nodiscard]] std::filesystem::path user_data_home();

// Gives a program started for the user (the URL opener's handler) the cache
// home and GStreamer registry as the user had them. Does nothing unless
// use_own_cache_home() ran. Any thread; `context` is borrowed.
void give_back_user_cache_home(GAppLaunchContext* context);

}  // namespace velmora::shell::gtk
