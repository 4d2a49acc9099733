// A stand-in of the desktop notification service on the session bus: it owns
// org.freedesktop.Notifications and appends each notification it is sent as
// one JSON line to a log (with "t_ms", when it came, on the monotonic clock),
// so tests can see what the program showed, and each CloseNotification call
// as {"id", "t_ms"} to another. A second interface lets a test click a
// notification or dismiss it, as a user would on the desktop, or make the
// service slow to say what it can do (SlowCapabilities: each GetCapabilities
// answered that many milliseconds late; 0 for at once).
//
//   velmora_notification_standin --log FILE [--closed-log FILE] [--ready FILE] [--echo]
#include <gio/gio.h>
#include <glib-unix.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace velmora::embedded {
// The interface XML arrives as bytes with a separate size; on_bus_acquired copies them into a
// std::string so the parser gets NUL-terminated text whatever the last byte is.
extern const std::uint8_t standin_notifications_xml[];
extern const std::size_t standin_notifications_xml_size;
}  // namespace velmora::embedded

namespace {

using nlohmann::json;

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Exported at the same object path with the same vtable and Standin as the notifications
// interface, so on_notifications_method_call serves both by method name alone.
constexpr const char* kControlInterface = "org.velmora.test.NotificationsControl";

// g_get_monotonic_time counts microseconds, so 5,250,400 becomes 5250; only differences between
// "t_ms" values carry meaning, since the clock's origin is not fixed.
std::int64_t monotonic_ms() { return g_get_monotonic_time() / 1000; }

struct Standin {
  std::ofstream log;
  std::ofstream closed_log;
  std::string ready;
  bool echo = false;
  // Each Notify takes the next value, from 1 upward; replaces_id is only logged, so a replacing
  // notification still gets a new id.
  std::uint32_t next_id = 1;
  // Set by SlowCapabilities and kept for every later GetCapabilities until changed.
  std::uint32_t capabilities_delay_ms = 0;
  // Lets on_bus_name_lost tell a failure to own the name from losing it afterwards.
  bool owned = false;
  int status = 0;
  GMainLoop* loop = nullptr;
};

// Turns one Notify call into a log entry. The strings are borrowed from parameters ("&s"), so they
// are copied into the json at once. Each hint is printed with its type, e.g. a byte hint of 1
// shows as "byte 0x01", so tests can check types as well as values.
json notify_entry(GVariant* parameters, std::uint32_t id) {
  const char* app_name = nullptr;
  const char* app_icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  guint32 replaces_id = 0;
  gint32 expire_timeout = 0;
  g_autoptr(GVariantIter) actions = nullptr;
  g_autoptr(GVariantIter) hints = nullptr;
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                &body, &actions, &hints, &expire_timeout);
  json entry{{"id", id},
             {"app_name", app_name},
             {"replaces_id", replaces_id},
             {"app_icon", app_icon},
             {"summary", summary},
             {"body", body},
             {"expire_timeout", expire_timeout},
             {"t_ms", monotonic_ms()},
             {"actions", json::array()},
             {"hints", json::object()}};
  const char* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) entry["actions"].push_back(action);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
    // Each "v" from the iterator is a new reference; adopting it here drops it at the end of every
    // round.
    g_autoptr(GVariant) owned = value;
    g_autofree char* text = g_variant_print(owned, TRUE);
    entry["hints"][key] = text;
  }
  return entry;
}

void answer_capabilities(GDBusMethodInvocation* invocation) {
  const char* capabilities[] = {"body", "actions", nullptr};
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
}

// Runs once on the main loop; until then the invocation stays unanswered, so the caller waits the
// whole delay or hits its own timeout.
gboolean on_capabilities_delay_timeout(gpointer invocation) {
  answer_capabilities(static_cast<GDBusMethodInvocation*>(invocation));
  return G_SOURCE_REMOVE;
}

// Each branch answers the invocation, except a delayed GetCapabilities, which leaves that to the
// timer. A C++ exception, such as one from the json code, becomes a D-Bus error instead of
// unwinding into GLib's C frames.
void on_notifications_method_call(GDBusConnection* connection, const char* /*sender*/,
                                  const char* /*path*/, const char* /*interface*/,
                                  const char* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer user_data) {
  auto& standin = *static_cast<Standin*>(user_data);
  const std::string_view name = method;
  try {
    if (name == "Notify") {
      std::uint32_t id = standin.next_id++;
      json entry = notify_entry(parameters, id);
      // With error_handler_t::replace, invalid UTF-8 in a string is written as U+FFFD instead of
      // throwing, so any notification still makes a line.
      std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace);
      standin.log << line << '\n';
      standin.log.flush();
      if (standin.echo) std::cout << "notification: " << line << std::endl;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      if (standin.closed_log.is_open()) {
        standin.closed_log << json{{"id", id}, {"t_ms", monotonic_ms()}}.dump() << '\n';
        standin.closed_log.flush();
      }
      // A null destination broadcasts to every listener. The reason here is 3 and Dismiss sends 2,
      // so a client can tell a close it asked for from a user's dismissal.
      g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterface,
                                    "NotificationClosed", g_variant_new("(uu)", id, 3U), nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
      if (standin.capabilities_delay_ms == 0) {
        answer_capabilities(invocation);
      } else {
        // Each call gets its own timer, so two calls under a 300 ms setting are each answered
        // about 300 ms after they arrived.
        g_timeout_add(standin.capabilities_delay_ms, on_capabilities_delay_timeout, invocation);
      }
    } else if (name == "SlowCapabilities") {
      // A new delay applies to GetCapabilities calls that come later, not to ones already waiting
      // on a timer.
      g_variant_get(parameters, "(u)", &standin.capabilities_delay_ms);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(ssss)", "velmora-notification-standin", "Velmora tests", "1", "1.2"));
    } else if (name == "Invoke") {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      // No record of sent notifications is kept, so any id and action the test names is signalled
      // as given.
      g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterface, "ActionInvoked",
                                    g_variant_new("(us)", id, action), nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Dismiss") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterface,
                                    "NotificationClosed", g_variant_new("(uu)", id, 2U), nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "unknown method %s", method);
    }
  } catch (const std::exception& e) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s",
                                          e.what());
  }
}

const GDBusInterfaceVTable kVTable = {on_notifications_method_call, nullptr, nullptr, {}};

// GDBus calls this once connected and before the name is acquired, so both interfaces are exported
// before any client can find the name. The notifications interface is the first in the XML; the
// control one is looked up by name. A failure ends the loop with status 1.
void on_bus_acquired(GDBusConnection* connection, const char* /*name*/, gpointer user_data) {
  auto& standin = *static_cast<Standin*>(user_data);
  std::string xml(reinterpret_cast<const char*>(velmora::embedded::standin_notifications_xml),
                  velmora::embedded::standin_notifications_xml_size);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (node == nullptr ||
      g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0], &kVTable,
                                        &standin, nullptr, &error) == 0 ||
      g_dbus_connection_register_object(connection, kObjectPath,
                                        g_dbus_node_info_lookup_interface(node, kControlInterface),
                                        &kVTable, &standin, nullptr, &error) == 0) {
    std::cerr << "velmora_notification_standin: "
              << (error != nullptr ? error->message : "no interface") << "\n";
    standin.status = 1;
    g_main_loop_quit(standin.loop);
  }
}

// The ready file is written only once the objects are exported and the name owned, so a test that
// waits for it can call at once.
void on_bus_name_acquired(GDBusConnection* /*connection*/, const char* /*name*/,
                          gpointer user_data) {
  auto& standin = *static_cast<Standin*>(user_data);
  standin.owned = true;
  g_autoptr(GError) error = nullptr;
  if (!standin.ready.empty() &&
      !g_file_set_contents(standin.ready.c_str(), "ready\n", -1, &error)) {
    std::cerr << "velmora_notification_standin: " << error->message << "\n";
    standin.status = 1;
    g_main_loop_quit(standin.loop);
  }
}

// With DO_NOT_QUEUE a name already owned elsewhere fails at once instead of waiting, and arrives
// here with owned still false.
void on_bus_name_lost(GDBusConnection* /*connection*/, const char* /*name*/, gpointer user_data) {
  auto& standin = *static_cast<Standin*>(user_data);
  // Losing the name after owning it means the bus went away: the sandbox is ending.
  if (!standin.owned) {
    std::cerr << "velmora_notification_standin: could not own " << kBusName
              << " on the session bus\n";
    standin.status = 1;
  }
  g_main_loop_quit(standin.loop);
}

gboolean on_process_quit_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

[[noreturn]] void usage() {
  std::cerr << "usage: velmora_notification_standin --log FILE [--closed-log FILE] [--ready FILE] "
               "[--echo]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Standin standin;
  std::string log_path;
  std::string closed_path;
  // --log and --ready share a branch, where the conditional picks which string gets the value. A
  // flag without a value, or anything unknown, exits through usage with status 2.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--echo") {
      standin.echo = true;
    } else if ((arg == "--log" || arg == "--ready") && i + 1 < argc) {
      (arg == "--log" ? log_path : standin.ready) = argv[++i];
    } else if (arg == "--closed-log" && i + 1 < argc) {
      closed_path = argv[++i];
    } else {
      usage();
    }
  }
  if (log_path.empty()) usage();
  // Append mode keeps lines already in the files, so several runs can share a log.
  standin.log.open(log_path, std::ios::app);
  if (!closed_path.empty()) standin.closed_log.open(closed_path, std::ios::app);
  if (!standin.log || (!closed_path.empty() && !standin.closed_log)) {
    std::cerr << "velmora_notification_standin: cannot write " << log_path << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  standin.loop = loop;
  guint owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                     on_bus_acquired, on_bus_name_acquired, on_bus_name_lost, &standin, nullptr);
  g_unix_signal_add(SIGTERM, on_process_quit_signal, loop);
  g_unix_signal_add(SIGINT, on_process_quit_signal, loop);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  return standin.status;
}
