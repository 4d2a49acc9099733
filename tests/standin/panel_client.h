#pragma once
// What a desktop panel asks of a tray item over the session bus: the item's
// properties and its menu's layout, and calls on either, made the way a panel
// makes them. The tests read the tray through these, as a user's panel would.
//
// Every call connects to the session bus of the calling process and blocks the
// calling thread for the answer (at most 5 s); it runs no main loop, so it may
// be made from any thread but the one whose loop serves the item. A call that
// fails gives null or nothing and, when `on_failure` is set, passes it the
// method's name and the error's message.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

using CallFailure = std::function<void(const char* method, const char* message)>;

// Calls `method` of `interface` on the object `path` of the bus name `name`;
// `args` may be floating (it is consumed). The reply, or null.
Variant bus_call(const std::string& name, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const CallFailure& on_failure = {});

// One property of the StatusNotifierItem at `path`, unboxed; null when it fails.
Variant item_property(const std::string& name, const std::string& path, const char* property,
                      const CallFailure& on_failure = {});

// A top entry of a menu: its id and each property as text (strings bare,
// anything else as GVariant prints it).
struct MenuEntry {
  int id = 0;
  std::map<std::string, std::string> props;
  // The label as a panel shows it ("__" is one "_", any other "_" marks the
  // access key and is not shown), "---" for a separator, "?" for an entry
  // without a label. props["label"] keeps the label as exported.
  [[nodiscard]] std::string shown() const;
};

// The top entries of the dbusmenu at `path`; empty when the call fails.
std::vector<MenuEntry> menu_layout(const std::string& name, const std::string& path,
                                   const CallFailure& on_failure = {});

}  // namespace velmora::testing
