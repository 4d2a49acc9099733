/*
 * Implements the header's calls on one blocking helper: bus_call makes the call on the shared
 * session connection and reports failures, item_property reads one property through the standard
 * Properties interface and unboxes it, and menu_layout asks for the whole dbusmenu tree but keeps
 * only its top level, as MenuEntry values with every property turned to text.
 */
#include "tests/standin/panel_client.h"

namespace velmora::testing {

Variant bus_call(const std::string& name, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const CallFailure& on_failure) {
  // g_bus_get_sync returns the process's shared session connection with a new reference, which
  // g_autoptr drops on return.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    // The call would have consumed the arguments.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  g_autoptr(GError) error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // A failed call leaves reply null, so the caller gets an empty Variant; on_failure runs only
  // when set.
  if (error != nullptr && on_failure) on_failure(method, error->message);
  return Variant(reply);
}

Variant item_property(const std::string& name, const std::string& path, const char* property,
                      const CallFailure& on_failure) {
  auto reply = bus_call(name, path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), on_failure);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

std::string MenuEntry::shown() const {
  auto type = props.find("type");
  if (type != props.end() && type->second == "separator") return "---";
  auto label = props.find("label");
  if (label == props.end()) return "?";
  std::string text;
  const std::string& exported = label->second;
  // Example: "_Open __file_" gives "Open _file": the first "_" is dropped, "__" becomes "_", and a
  // lone "_" at the end is dropped too.
  for (std::size_t i = 0; i < exported.size(); ++i) {
    if (exported[i] != '_') {
      text.push_back(exported[i]);
    } else if (i + 1 < exported.size() && exported[i + 1] == '_') {
      text.push_back('_');
      ++i;
    }
  }
  return text;
}

std::vector<MenuEntry> menu_layout(const std::string& name, const std::string& path,
                                   const CallFailure& on_failure) {
  std::vector<MenuEntry> entries;
  auto reply =
      bus_call(name, path, "com.canonical.dbusmenu", "GetLayout",
               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), on_failure);
  if (!reply) return entries;
  // Child 1 of the reply is the root item (id, properties, children); its child 2 holds the boxed
  // top entries. Deeper levels are not read.
  g_autoptr(GVariant) root = g_variant_get_child_value(reply.get(), 1);
  g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
    g_autoptr(GVariant) child = g_variant_get_variant(boxed);
    MenuEntry entry;
    g_autoptr(GVariant) props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        entry.props[key] = g_variant_get_string(value, nullptr);
      } else {
        g_autofree gchar* text = g_variant_print(value, FALSE);
        entry.props[key] = text;
      }
      // Each "v" from the iterator is a new reference; it is dropped once its text is copied.
      g_variant_unref(value);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velmora::testing
