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
  // When each of the last sends went, at most kMaxNotificationsPerSecond.
  std::deque<std::chrono::steady_clock::time_point> sent;
  // The pages' sent notifications still open, oldest first.
  std::deque<std::uint64_t> open;
  bool wake_pending = false;
  bool flooding = false;

  // Whether the last second leaves room for one more at `now`; forgets the
  // sends older than that. Under `mutex`.
  bool room(std::chrono::steady_clock::time_point now) {
    while (!sent.empty() && now - sent.front() >= std::chrono::seconds(1)) sent.pop_front();
    return sent.size() < kMaxNotificationsPerSecond;
  }

  // Counts `n` as sent at `now`; returns the page's notification it pushes
  // past kMaxOpenPageNotifications, if any. Under `mutex`.
  std::optional<std::uint64_t> sending_now(const Notification& n,
                                           std::chrono::steady_clock::time_point now) {
    sent.push_back(now);
    if (n.page_id == 0) return std::nullopt;
    open.push_back(n.page_id);
    if (open.size() <= kMaxOpenPageNotifications) return std::nullopt;
    const auto oldest = open.front();
    open.pop_front();
    return oldest;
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
      if (!s.flooding) {
        s.flooding = true;
        std::fputs(kNotificationFloodReport, stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
      }
      return make_error("too many notifications are waiting: this one is dropped");
    }
    s.waiting.push_back(std::move(notification));
  }
  // Sent at once when the last second leaves room and none waited before it.
  pump(state_);
  return {};
}

// Sends what the last second leaves room for, then sets a timer for the
// next one, unless one is set. Called with `sending` held, or by the timer.
void NotificationQueue::pump(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    std::unique_lock lock(s.mutex);
    if (s.waiting.empty()) return;
    Backend& backend = *s.backend;
    const auto now = backend.now();
    if (!s.room(now)) {
      if (s.wake_pending) return;
      s.wake_pending = true;
      const auto delay = s.sent.front() + std::chrono::seconds(1) - now;
      lock.unlock();
      backend.call_after(delay, [weak = std::weak_ptr<State>(state)] {
        auto alive = weak.lock();
        if (!alive) return;
        std::lock_guard sending(alive->sending);
        {
          std::lock_guard inner(alive->mutex);
          alive->wake_pending = false;
        }
        pump(alive);
      });
      return;
    }
    Notification next = std::move(s.waiting.front());
    s.waiting.pop_front();
    const auto pushed_out = s.sending_now(next, now);
    // The flood is over once everything that waited has gone out.
    if (s.waiting.empty()) s.flooding = false;
    lock.unlock();
    backend.notify(next);
    if (pushed_out) backend.close_notification(*pushed_out);
  }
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
  waiting.erase(it);
  return true;
}

std::size_t NotificationQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace velmora::shell
