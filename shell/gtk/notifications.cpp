#include "shell/gtk/notifications.h"

#include <unistd.h>

#include <memory>

#include "shell/page_input.h"

namespace velmora::shell::gtk {

namespace {
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action the service invokes when the notification itself is clicked.
constexpr const char* kDefaultAction = "default";

// What the answer to one Notify call is for.
struct Sent {
  Notifications* self;
  std::uint64_t page_id;
  NotificationSent sent;
};
}  // namespace

Notifications::~Notifications() {
  if (bus_ && signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), signals_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  for (auto& [id, page] : pages_) {
    if (page.note) g_signal_handlers_disconnect_by_data(page.note.get(), this);
  }
}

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
    signals_ = g_dbus_connection_signal_subscribe(bus_.get(), kName, kInterface, nullptr, kPath,
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  on_service_signal, this, nullptr);
    watch_ =
        g_bus_watch_name_on_connection(bus_.get(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_service_appeared, on_service_vanished, this, nullptr);
    return {};
  });
}

void Notifications::notify(const Notification& notification, NotificationSent sent) {
  // Always through the loop, also from the main thread, so notifications
  // leave in the order the queue hands them over.
  post_to_loop([this, notification, sent = std::move(sent)]() mutable {
    send(notification, std::move(sent));
  });
}

void Notifications::send(const Notification& notification, NotificationSent sent) {
  if (!bus_ && !start(app_name_)) {
    sent(false);
    return;
  }
  if (markup_ == Markup::Unknown || markup_ == Markup::Asked) {
    waiting_.push_back({notification, std::move(sent)});
    ask_capabilities();
    return;
  }
  const bool from_page = notification.page_id != 0;
  if (from_page) {
    // The page may have closed it since the queue let it go.
    auto page = pages_.find(notification.page_id);
    if (page == pages_.end()) {
      sent(false);
      return;
    }
    page->second.sending = true;
  }
  // Services that read markup in bodies would otherwise take a page's text as markup.
  std::string shown = notification.body;
  if (markup_ == Markup::Yes) {
    g_autofree gchar* escaped = g_markup_escape_text(notification.body.c_str(), -1);
    shown = escaped;
  }
  // The desktop knows the sender by its desktop entry, as libnotify tells it,
  // and shows the installed icon, named after the application.
  const std::string app_id = core_.app_id();
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
  g_variant_builder_add(&hints, "{sv}", "sender-pid",
                        g_variant_new_int64(static_cast<gint64>(getpid())));
  // Only a page's notification is clicked for: the page hears of it.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (from_page) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "Buka");
  }
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0U, app_id.c_str(),
                    notification.title.c_str(), shown.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus_.get(), kName, kPath, kInterface, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_done,
                         new Sent{this, notification.page_id, std::move(sent)});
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
    for (auto& [notification, sent] : waiting) self->send(notification, std::move(sent));
  });
}

void Notifications::on_notify_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
  guarded("notification sent", [&] {
    // Answered: the desktop has it (or refused it), and the queue counts it
    // from now.
    sent->sent(true);
    // Best effort: a notification the service refused is dropped.
    ErrorOut error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    std::optional<guint32> id;
    if (reply != nullptr) {
      guint32 value = 0;
      g_variant_get(reply, "(u)", &value);
      id = value;
      g_variant_unref(reply);
    }
    if (sent->page_id != 0) sent->self->desktop_note_sent(sent->page_id, id);
  });
}

std::optional<std::uint64_t> Notifications::page_id_of(WebKitNotification* notification) const {
  for (const auto& [id, page] : pages_) {
    if (page.note.get() == notification) return id;
  }
  return std::nullopt;
}

void Notifications::show_page_notification(WebKitNotification* notification) {
  if (page_id_of(notification)) return;  // shown again: it is on its way already
  const auto& app = core_.app();
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  const char* tag = webkit_notification_get_tag(notification);
  const std::string_view title_text = title != nullptr ? title : "";
  const std::string_view body_text = body != nullptr ? body : "";
  const std::string_view tag_text = tag != nullptr ? tag : "";
  // WebKit keeps every field whole while the program holds the notification:
  // longer texts than the bound are refused, so what each held one takes of
  // what the program can see stays small whatever a page sends; the queue
  // bounds how many are held.
  if (!app || utf16_length(title_text) + utf16_length(body_text) + utf16_length(tag_text) >
                  kMaxPageNotificationLength) {
    close_for_page(notification);
    return;
  }
  const std::uint64_t page_id = ++last_page_id_;
  PageNote page;
  page.note = GObjectPtr<WebKitNotification>::ref(notification);
  g_signal_connect(notification, "closed", G_CALLBACK(on_notification_closed), this);
  pages_.emplace(page_id, std::move(page));
  auto queued = app->core()->notifications.push(
      Notification{std::string(title_text), std::string(body_text), page_id});
  // Dropped in a flood: closed for the page, which lets WebKit free it.
  if (!queued) {
    if (auto dropped = take(page_id)) close_for_page(dropped->note.get());
  }
}

void Notifications::close_for_page(WebKitNotification* notification) {
  // After WebKit has finished showing it, so the page hears "show" then "close".
  g_object_ref(notification);
  post_to_loop([notification] {
    webkit_notification_close(notification);
    g_object_unref(notification);
  });
}

std::optional<Notifications::PageNote> Notifications::take(std::uint64_t page_id) {
  auto it = pages_.find(page_id);
  if (it == pages_.end()) return std::nullopt;
  if (const auto& app = core_.app()) app->core()->notifications.withdraw(page_id);
  PageNote page = std::move(it->second);
  pages_.erase(it);
  if (page.desktop_id) by_desktop_id_.erase(*page.desktop_id);
  if (page.note) g_signal_handlers_disconnect_by_data(page.note.get(), this);
  return page;
}

void Notifications::close_on_desktop(guint32 desktop_id) {
  g_dbus_connection_call(bus_.get(), kName, kPath, kInterface, "CloseNotification",
                         g_variant_new("(u)", desktop_id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

void Notifications::close_taken_on_desktop(std::uint64_t page_id, PageNote page) {
  if (page.desktop_id) {
    close_on_desktop(*page.desktop_id);
  } else if (page.sending) {
    // The service has not answered yet: closed on the desktop once it has.
    page.note.reset();
    page.page_closed = true;
    pages_.emplace(page_id, std::move(page));
  }
}

// The page closed its notification (or WebKit did for it: a page that went,
// a newer one with the same tag).
void Notifications::page_note_closed(std::uint64_t page_id) {
  auto page = take(page_id);
  if (page) close_taken_on_desktop(page_id, std::move(*page));
}

void Notifications::close(std::uint64_t page_id) {
  // Through the loop, after the notify that pushed it out.
  post_to_loop([this, page_id] {
    auto page = take(page_id);
    if (!page) return;
    auto note = std::move(page->note);
    close_taken_on_desktop(page_id, std::move(*page));
    // The page hears "close", and WebKit lets the notification go.
    if (note) webkit_notification_close(note.get());
  });
}

void Notifications::desktop_note_sent(std::uint64_t page_id, std::optional<guint32> desktop_id) {
  auto it = pages_.find(page_id);
  if (it == pages_.end()) return;
  PageNote& page = it->second;
  page.sending = false;
  if (page.page_closed || !desktop_id) {
    auto gone = take(page_id);
    if (desktop_id) {
      close_on_desktop(*desktop_id);
    } else if (gone && gone->note) {
      // The service refused it: closed for the page, as the desktop would.
      webkit_notification_close(gone->note.get());
    }
    return;
  }
  page.desktop_id = desktop_id;
  by_desktop_id_[*desktop_id] = page_id;
}

void Notifications::desktop_signal(const gchar* sender, const gchar* signal, GVariant* parameters) {
  if (owner_.empty() || g_strcmp0(sender, owner_.c_str()) != 0) return;
  if (g_strcmp0(signal, "NotificationClosed") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto it = by_desktop_id_.find(id);
    if (it == by_desktop_id_.end()) return;
    if (auto page = take(it->second)) webkit_notification_close(page->note.get());
  } else if (g_strcmp0(signal, "ActionInvoked") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (g_strcmp0(action, kDefaultAction) != 0) return;
    auto it = by_desktop_id_.find(id);
    if (it == by_desktop_id_.end()) return;
    auto page = pages_.find(it->second);
    if (page != pages_.end() && page->second.note) {
      // A copy: the page's click handler may close it at once.
      auto note = GObjectPtr<WebKitNotification>::ref(page->second.note.get());
      webkit_notification_clicked(note.get());
    }
  }
}

void Notifications::on_notification_closed(WebKitNotification* notification, gpointer data) {
  auto* self = static_cast<Notifications*>(data);
  guarded("page notification closed", [&] {
    if (auto id = self->page_id_of(notification)) self->page_note_closed(*id);
  });
}

void Notifications::on_service_signal(GDBusConnection*, const gchar* sender, const gchar*,
                                      const gchar*, const gchar* signal, GVariant* parameters,
                                      gpointer data) {
  auto* self = static_cast<Notifications*>(data);
  guarded("notification service signal", [&] { self->desktop_signal(sender, signal, parameters); });
}

void Notifications::on_service_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                        gpointer data) {
  auto* self = static_cast<Notifications*>(data);
  guarded("notification service appeared", [&] { self->owner_ = owner != nullptr ? owner : ""; });
}

void Notifications::on_service_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<Notifications*>(data);
  guarded("notification service vanished", [&] { self->owner_.clear(); });
}

}  // namespace velmora::shell::gtk
