#include "shell/gtk/notifications.h"

#include <unistd.h>

namespace velmora::shell::gtk {

namespace {
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
}  // namespace

Status Notifications::start(const std::string& product_name) {
  return core_.on_main([&]() -> Status {
    app_name_ = product_name;
    if (bus_) return {};
    GDBusConnection* bus = core_.gapp() != nullptr
                               ? g_application_get_dbus_connection(G_APPLICATION(core_.gapp()))
                               : nullptr;
    if (bus == nullptr) {
      ErrorOut error;
      bus_ = GObjectPtr<GDBusConnection>::adopt(
          g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    } else {
      bus_ = GObjectPtr<GDBusConnection>::ref(bus);
    }
    if (!bus_) return make_error("cannot start the notification service");
    return {};
  });
}

Status Notifications::notify(const std::string& title, const std::string& body) {
  core_.to_main([this, title, body] { send(title, body); });
  return {};
}

void Notifications::send(const std::string& title, const std::string& body) {
  if (!bus_ && !start(app_name_)) return;
  if (markup_ == Markup::Unknown || markup_ == Markup::Asked) {
    waiting_.emplace_back(title, body);
    ask_capabilities();
    return;
  }
  // Services that read markup in bodies would otherwise take a page's text as markup.
  std::string shown = body;
  if (markup_ == Markup::Yes) {
    g_autofree gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    shown = escaped;
  }
  // The desktop knows the sender by its desktop entry, as libnotify tells it.
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const char* id = core_.gapp() != nullptr
                       ? g_application_get_application_id(G_APPLICATION(core_.gapp()))
                       : nullptr;
  if (id != nullptr) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(id));
  }
  g_variant_builder_add(&hints, "{sv}", "sender-pid",
                        g_variant_new_int64(static_cast<gint64>(getpid())));
  GVariant* parameters = g_variant_new("(susss@asa{sv}i)", app_name_.c_str(), 0U, "", title.c_str(),
                                       shown.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1);
  g_dbus_connection_call(bus_.get(), kName, kPath, kInterface, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_done,
                         nullptr);
}

void Notifications::ask_capabilities() {
  if (markup_ == Markup::Asked) return;
  markup_ = Markup::Asked;
  g_dbus_connection_call(bus_.get(), kName, kPath, kInterface, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_capabilities, this);
}

void Notifications::on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Notifications*>(data);
  guarded("notification service capabilities", [&] {
    ErrorOut error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    bool markup = true;  // when the service does not say, escape
    if (reply != nullptr) {
      g_autoptr(GVariantIter) caps = nullptr;
      g_variant_get(reply, "(as)", &caps);
      markup = false;
      const gchar* cap = nullptr;
      while (g_variant_iter_next(caps, "&s", &cap)) {
        if (g_strcmp0(cap, "body-markup") == 0) markup = true;
      }
      g_variant_unref(reply);
    }
    self->markup_ = markup ? Markup::Yes : Markup::No;
    auto waiting = std::move(self->waiting_);
    self->waiting_.clear();
    for (auto& [title, body] : waiting) self->send(title, body);
  });
}

void Notifications::on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
  // Best effort: a notification the service refused is dropped.
  ErrorOut error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace velmora::shell::gtk
