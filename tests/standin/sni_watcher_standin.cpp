// A stand-in of the desktop's StatusNotifierWatcher (the panel's side of the
// tray) on the session bus, for tests: it owns the watcher's name, takes
// registrations and writes each one to a log as "<bus name> <object path>",
// after a first line "ready" once the name is owned. It ends on SIGTERM or
// SIGINT, giving the name up as a panel that quits does.
//
//   velmora_sni_watcher_standin --log FILE

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::embedded {
extern const std::uint8_t standin_status_notifier_watcher_xml[];
extern const std::size_t standin_status_notifier_watcher_xml_size;
}  // namespace velmora::embedded

namespace {

// Panels claim this name; with DO_NOT_QUEUE in main, a watcher already running makes this one fail
// instead of waiting.
constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

struct Watcher {
  std::string log_path;
  GDBusNodeInfo* node = nullptr;
  GMainLoop* loop = nullptr;
  // Every registration in order, as name and path joined with no separator, duplicates kept;
  // on_get_property reports them.
  std::vector<std::string> items;
};

// Opens, appends and closes for each line, so the line is in the file as soon as this returns and
// a test can read it while the watcher runs; if the file cannot be opened the line is dropped.
void log_line(const Watcher& w, const std::string& line) {
  if (FILE* f = std::fopen(w.log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Every method's first argument is read as a string; any method other than
// RegisterStatusNotifierItem is answered with no value.
void on_method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    // A path names an object of the caller; a name stands for its
    // "/StatusNotifierItem".
    std::string name = sender;
    std::string path = service;
    // E.g. sender ":1.42" registering "/tray/item" logs ":1.42 /tray/item", while registering
    // "com.example.App" logs "com.example.App /StatusNotifierItem". An empty argument takes the
    // second form with an empty name.
    if (path.empty() || path[0] != '/') {
      name = service;
      path = "/StatusNotifierItem";
    }
    w->items.push_back(name + path);
    // The caller is answered first and the log line written last, so once a test sees the line the
    // signal has already gone out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (name + path).c_str()), nullptr);
    log_line(*w, name + " " + path);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A host is always reported registered, so items act as if a panel were there; any other property
// gets the item list, e.g. [":1.42/tray/item"].
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const std::string_view name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& item : w->items) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

// Runs once connected and before the name is owned, so "ready" in the log means the object already
// answers.
void on_bus_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  GDBusInterfaceVTable vtable{};
  vtable.method_call = on_method_call;
  vtable.get_property = on_get_property;
  GError* error = nullptr;
  if (g_dbus_connection_register_object(bus, kPath, w->node->interfaces[0], &vtable, w, nullptr,
                                        &error) == 0) {
    std::fprintf(stderr, "cannot export the watcher: %s\n", error->message);
    g_error_free(error);
    g_main_loop_quit(w->loop);
  }
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  log_line(*static_cast<Watcher*>(data), "ready");
}

// Reached when the name is already taken or the connection drops; either ends the loop, and main
// still returns 0.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  std::fprintf(stderr, "the watcher's name is taken or the bus is gone\n");
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

gboolean on_unix_signal(gpointer data) {
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Watcher w;
  // The bound i + 1 < argc ignores a trailing "--log" with no value, and any other argument is
  // skipped silently; a missing path ends in the usage message.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--log") w.log_path = argv[++i];
  }
  if (w.log_path.empty()) {
    std::fprintf(stderr, "usage: %s --log FILE\n", argv[0]);
    return 2;
  }
  const std::string xml(
      reinterpret_cast<const char*>(velmora::embedded::standin_status_notifier_watcher_xml),
      velmora::embedded::standin_status_notifier_watcher_xml_size);
  GError* error = nullptr;
  // Parsed before touching the bus, so bad XML exits with 1 and never owns the name.
  w.node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (w.node == nullptr) {
    std::fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  w.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_unix_signal, &w);
  g_unix_signal_add(SIGINT, on_unix_signal, &w);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     on_bus_acquired, on_name_acquired, on_name_lost, &w, nullptr);
  g_main_loop_run(w.loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(w.loop);
  g_dbus_node_info_unref(w.node);
  return 0;
}
