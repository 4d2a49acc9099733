#pragma once
// The one road of every desktop notification: the program's own, the
// download notices and a page's web notifications. Texts are cut, then sent
// in order, so that the desktop receives at most kMaxNotificationsPerSecond
// in any second: a notification counts from when the backend says it is sent
// (the desktop has answered), not from when it is handed over, and at most
// that many are handed over and not yet sent. What a burst brings beyond that
// waits its turn; only a flood beyond kMaxWaitingNotifications waiting ones
// (kMaxWaitingPageNotifications of a page's) is dropped, with one line on
// stderr per flood (it lasts until none has been dropped for kFloodQuiet).
// Of a page's sent ones, the oldest past kMaxOpenPageNotifications is closed.
//
// Both backends share this, so the in-memory one paces exactly as the GTK one;
// a backend lends only its clock, a timer, the sending and the closing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/result.h"

namespace velmora::shell {

// At most this many notifications are sent in any one second; the rest of a
// burst waits.
inline constexpr std::size_t kMaxNotificationsPerSecond = 10;
// At most this many wait at once: ten seconds of sending, and with texts cut
// to kMaxNotificationTextBytes under a megabyte. A feed brings tens at most.
inline constexpr std::size_t kMaxWaitingNotifications = 100;
// Of those waiting, at most this many are a page's: WebKit keeps each of a
// page's notifications whole (its language, icon address and data too, which
// the program cannot see) until the program closes it.
inline constexpr std::size_t kMaxWaitingPageNotifications = 10;
// At most this many of the pages' sent notifications are kept open: a desktop
// that keeps notifications in a tray may never say one is closed, and WebKit
// keeps each open one whole. Past the bound the oldest is closed, as a
// desktop's list lets its oldest go.
inline constexpr std::size_t kMaxOpenPageNotifications = 10;
// A flood ends once no notification has been dropped for this long: the time
// a full queue takes to go out.
inline constexpr std::chrono::seconds kFloodQuiet{kMaxWaitingNotifications /
                                                  kMaxNotificationsPerSecond};
// The line written once per flood, when the first notification is dropped.
inline constexpr const char* kNotificationFloodReport =
    "dropping notifications: too many are waiting to be shown";

// One notification as the backend sends it (texts already cut).
struct Notification {
  std::string title;
  std::string body;
  // A page's web notification: the backend's own nonzero number for it, by
  // which it can still be withdrawn while it waits. 0 for the program's own.
  std::uint64_t page_id = 0;
};

// Told by the backend once a notification it was handed has gone to the
// desktop (true: the desktop has answered the call that shows it) or has been
// let go unsent (false). Exactly once; any thread, also from within the
// backend's notify.
using NotificationSent = std::function<void(bool shown)>;

class Backend;

class NotificationQueue {
 public:
  NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Wires the queue to the backend that paces and sends its notifications
  // (its clock, timers, notify and close_notification); before this, every
  // push is dropped. The backend must outlive the queue.
  void connect(Backend& backend);

  // Cuts the texts, then hands the notification over at once when the last
  // second leaves room and none waits, else queues it behind the others.
  // Fails only when it is dropped: the queue is full, or holds as many of a
  // page's as it may. Returns at once. Any thread.
  Status push(Notification notification);

  // Forgets the notification of a page with `page_id`, closed by the page or
  // the desktop: takes it out of the queue while it waits, else out of the
  // open ones. Returns true only when it waited (so it is never sent). Any
  // thread.
  bool withdraw(std::uint64_t page_id);

  // How many wait. Any thread.
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct State;
  static void pump(const std::shared_ptr<State>& state);
  // Sets the timer that pumps after `delay`.
  static void wake(const std::shared_ptr<State>& state, std::chrono::steady_clock::duration delay);
  // The backend has sent a notification it was handed (`shown`), or let it
  // go unsent.
  static void done(const std::shared_ptr<State>& state, bool shown);
  std::shared_ptr<State> state_;
};

}  // namespace velmora::shell
