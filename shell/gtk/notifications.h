#pragma once
// Desktop notifications, sent to the freedesktop notification service over
// D-Bus without waiting for it: the main thread never blocks on the service.
// (libnotify only offers calls that wait for the answer.)
//
// A page's web notifications (WebKit's "show-notification") go through the
// program's notification queue like every other. Each is tied to its desktop
// notification both ways: the page closing it withdraws it from the queue or
// closes it on the desktop, and the desktop's click ("default" action) and
// close reach the page.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "shell/gtk/core.h"

namespace velmora::shell::gtk {

// The longest title, body and tag of a page's notification together, in
// UTF-16 code units, that the program takes. WebKit keeps them whole while
// the program holds the notification (the desktop shows at most
// kMaxNotificationTextBytes of title and body); a tag only names it.
inline constexpr std::size_t kMaxPageNotificationLength = 65536;

class Notifications {
 public:
  explicit Notifications(Core& core) : core_(core) {}
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Takes the session bus of the application and the product name as the
  // notifications' application name, and listens for the service's clicks
  // and closes. Main thread.
  Status start(const std::string& product_name);
  // Sends one notification; the texts are plain text (the caller has cut
  // them). Any thread; returns at once, without waiting for the service, and
  // a notification the service does not take is dropped. `sent` hears when
  // the service has answered, or that it was not sent (the page closed it).
  void notify(const Notification& notification, NotificationSent sent);
  // Closes a page's sent notification on the desktop and for the page, and
  // forgets it; nothing when it is closed already. Any thread; returns at once.
  void close(std::uint64_t page_id);
  // Takes a page's web notification into the program's queue (the caller has
  // checked that the page may show one). One the queue drops, and one whose
  // title, body and tag together are longer than kMaxPageNotificationLength,
  // is closed for the page at once. Main thread.
  void show_page_notification(WebKitNotification* notification);
  // Closes a page's notification that the program does not show, once WebKit
  // has finished showing it. Main thread.
  static void close_for_page(WebKitNotification* notification);

 private:
  // A page's notification while the program holds it.
  struct PageNote {
    GObjectPtr<WebKitNotification> note;
    // The service's id, once it has answered the Notify call.
    std::optional<guint32> desktop_id;
    bool sending = false;      // the Notify call is under way
    bool page_closed = false;  // closed by the page while under way
  };

  void send(const Notification& notification, NotificationSent sent);
  void ask_capabilities();
  // The number of a page's notification the program holds, if it holds it.
  [[nodiscard]] std::optional<std::uint64_t> page_id_of(WebKitNotification* notification) const;
  // Forgets the page's notification, here and in the queue, without telling
  // the page.
  std::optional<PageNote> take(std::uint64_t page_id);
  void close_on_desktop(guint32 desktop_id);
  // Closes on the desktop a page's notification taken from `pages_`, or once
  // the service has answered when it has not yet.
  void close_taken_on_desktop(std::uint64_t page_id, PageNote page);
  void page_note_closed(std::uint64_t page_id);
  void desktop_note_sent(std::uint64_t page_id, std::optional<guint32> desktop_id);
  void desktop_signal(const gchar* sender, const gchar* signal, GVariant* parameters);

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data);
  static void on_notify_done(GObject* source, GAsyncResult* result, gpointer data);
  static void on_notification_closed(WebKitNotification* notification, gpointer data);
  static void on_service_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* signal, GVariant* parameters, gpointer data);
  static void on_service_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer data);
  static void on_service_vanished(GDBusConnection*, const gchar*, gpointer data);

  Core& core_;
  // Main thread only.
  GObjectPtr<GDBusConnection> bus_;
  std::string app_name_ = "Velmora";
  // Whether the service reads markup in bodies, once it has said; until then
  // notifications wait here (the program's queue sends at most a second's worth).
  enum class Markup { Unknown, Asked, Yes, No } markup_ = Markup::Unknown;
  std::deque<std::pair<Notification, NotificationSent>> waiting_;
  // The page's notifications the program holds, by their number in the queue,
  // and the sent ones by their desktop id.
  std::uint64_t last_page_id_ = 0;
  std::map<std::uint64_t, PageNote> pages_;
  std::map<guint32, std::uint64_t> by_desktop_id_;
  // Signals are taken only from the service's current owner: a well-known
  // name alone would let any peer on the bus click or close for it.
  std::string owner_;
  guint signals_ = 0;
  guint watch_ = 0;
};

}  // namespace velmora::shell::gtk
