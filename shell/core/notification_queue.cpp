#include "shell/notification_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/page_input.h"
#include "shell/shell.h"

namespace velmora::shell {

struct NotificationQueue::State {
  // Held while one notification is chosen and handed over, so notifications
  // reach the backend in the order they were queued, whatever the thread.
  std::mutex sending;
  mutable std::mutex mutex;
  Backend* backend = nullptr;
  std::deque<Notification> waiting;
  std::size_t waiting_pages = 0;  // of `waiting`, a page's
  // When each of the last sends went, at most kMaxNotificationsPerSecond.
  std::deque<std::chrono::steady_clock::time_point> sent;
  // Handed over, not yet sent: counted with `sent`, so that those held up on
  // their way (the desktop slow to answer, the loop busy) never go out
  // together with the next second's.
  std::size_t handed = 0;
  // The pages' sent notifications still open, oldest first.
  std::deque<std::uint64_t> open;
  bool wake_pending = false;
  bool pumping = false;
  // When the last notification was dropped, while a flood lasts.
  std::optional<std::chrono::steady_clock::time_point> last_drop;

  // Whether the last second leaves room for one more at `now`; forgets the
  // sends older than that. Under `mutex`.
  bool room(std::chrono::steady_clock::time_point now) {
    while (!sent.empty() && now - sent.front() >= std::chrono::seconds(1)) sent.pop_front();
    return sent.size() + handed < kMaxNotificationsPerSecond;
  }

  // Counts `n` as handed over; returns the page's notification it pushes
  // past kMaxOpenPageNotifications, if any. Under `mutex`.
  std::optional<std::uint64_t> handing(const Notification& n) {
    ++handed;
    if (n.page_id == 0) return std::nullopt;
    open.push_back(n.page_id);
    if (open.size() <= kMaxOpenPageNotifications) return std::nullopt;
    const auto oldest = open.front();
    open.pop_front();
    return oldest;
  }

  // Says once per flood that notifications are dropped. A flood lasts until
  // none has been dropped for kFloodQuiet: how soon the queue empties depends
  // on how fast the sender and the desktop happen to be, so a steady flood
  // would otherwise be reported again and again. Under `mutex`.
  void report_flood() {
    const auto now = backend->now();
    const bool ongoing = last_drop && now - *last_drop < kFloodQuiet;
    last_drop = now;
    if (ongoing) return;
    std::fputs(kNotificationFloodReport, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
};

NotificationQueue::NotificationQueue() : state_(std::make_shared<State>()) {}

void NotificationQueue::connect(Backend& backend) {
  std::lock_guard lock(state_->mutex);
  state_->backend = &backend;
}

Status NotificationQueue::push(Notification notification) {
  notification.title = notification_text(notification.title);
  notification.body = notification_text(notification.body);
  State& s = *state_;
  std::lock_guard sending(s.sending);
  {
    std::lock_guard lock(s.mutex);
    if (s.backend == nullptr) return make_error("notifications are not started");
    if (s.waiting.size() >= kMaxWaitingNotifications) {
      s.report_flood();
      return make_error("too many notifications are waiting: this one is dropped");
    }
    if (notification.page_id != 0) {
      if (s.waiting_pages >= kMaxWaitingPageNotifications) {
        s.report_flood();
        return make_error("too many of a page's notifications are waiting: this one is dropped");
      }
      ++s.waiting_pages;
    }
    s.waiting.push_back(std::move(notification));
  }
  // Handed over at once when the last second leaves room and none waited before it.
  pump(state_);
  return {};
}

// Hands over what the last second leaves room for. When none is left, a timer
// wakes it for the next once the oldest send is a second old, unless one is
// set; while those handed over are still on their way, their `done` wakes it.
// Called with `sending` held, or by the timer.
void NotificationQueue::pump(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    std::unique_lock lock(s.mutex);
    s.pumping = true;
    if (s.waiting.empty()) {
      s.pumping = false;
      return;
    }
    Backend& backend = *s.backend;
    const auto now = backend.now();
    if (!s.room(now)) {
      s.pumping = false;
      if (s.wake_pending || s.sent.size() < kMaxNotificationsPerSecond) return;
      s.wake_pending = true;
      const auto delay = s.sent.front() + std::chrono::seconds(1) - now;
      lock.unlock();
      wake(state, delay);
      return;
    }
    Notification next = std::move(s.waiting.front());
    s.waiting.pop_front();
    if (next.page_id != 0) --s.waiting_pages;
    const auto pushed_out = s.handing(next);
    lock.unlock();
    backend.notify(next, [weak = std::weak_ptr<State>(state)](bool shown) {
      if (auto alive = weak.lock()) done(alive, shown);
    });
    if (pushed_out) backend.close_notification(*pushed_out);
  }
}

void NotificationQueue::wake(const std::shared_ptr<State>& state,
                             std::chrono::steady_clock::duration delay) {
  state->backend->call_after(delay, [weak = std::weak_ptr<State>(state)] {
    auto alive = weak.lock();
    if (!alive) return;
    std::lock_guard sending(alive->sending);
    {
      std::lock_guard inner(alive->mutex);
      alive->wake_pending = false;
    }
    pump(alive);
  });
}

void NotificationQueue::done(const std::shared_ptr<State>& state, bool shown) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  if (s.handed > 0) --s.handed;
  if (shown) {
    // Sends are kept in the order of their times; the clock never goes back.
    const auto now = s.backend->now();
    s.sent.push_back(s.sent.empty() ? now : std::max(now, s.sent.back()));
  }
  // A pump under way sees the room this leaves; otherwise one is woken, now
  // or once the last second leaves room. Never from here: `done` may be
  // called from within the backend's notify, with `sending` held.
  if (s.waiting.empty() || s.wake_pending || s.pumping) return;
  s.wake_pending = true;
  const auto now = s.backend->now();
  std::chrono::steady_clock::duration delay{0};
  if (!s.room(now) && s.sent.size() >= kMaxNotificationsPerSecond) {
    delay = s.sent.front() + std::chrono::seconds(1) - now;
  }
  lock.unlock();
  wake(state, delay);
}

bool NotificationQueue::withdraw(std::uint64_t page_id) {
  if (page_id == 0) return false;
  std::lock_guard lock(state_->mutex);
  auto& waiting = state_->waiting;
  auto it = std::find_if(waiting.begin(), waiting.end(),
                         [&](const Notification& n) { return n.page_id == page_id; });
  if (it == waiting.end()) {
    auto& open = state_->open;
    open.erase(std::remove(open.begin(), open.end(), page_id), open.end());
    return false;
  }
  if (it->page_id != 0) --state_->waiting_pages;
  waiting.erase(it);
  return true;
}

std::size_t NotificationQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace velmora::shell
