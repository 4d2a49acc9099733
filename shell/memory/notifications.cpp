// Desktop notifications, and the clock and timers that pace them.

#include "shell/memory/impl.h"

namespace velmora::shell::memory {

// The request's status is ignored, so even an injected failure still leads to an answer, whether
// held or given now. A held answer is queued under the lock. An immediate one runs after the lock
// is released, so `sent` may make requests.
void MemoryBackend::notify(const Notification& notification, NotificationSent sent) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_
        ->plain_request(
            {{"op", "notify"}, {"title", notification.title}, {"body", notification.body}})
        .ignore();
    if (impl_->holding_notifications) {
      impl_->unanswered.push_back(std::move(sent));
      return;
    }
  }
  // The desktop answers at once.
  sent(true);
}

void MemoryBackend::hold_notifications(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->holding_notifications = on;
}

void MemoryBackend::answer_notifications() {
  std::vector<NotificationSent> answers;
  {
    std::lock_guard lock(impl_->mutex);
    // Answers are swapped out under the lock and called outside it. Notifications held while they
    // run wait for the next call.
    answers.swap(impl_->unanswered);
  }
  for (auto& sent : answers) sent(true);
}

void MemoryBackend::close_notification(std::uint64_t page_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->plain_request({{"op", "notify.close"}, {"page_id", page_id}}).ignore();
}

std::chrono::steady_clock::time_point MemoryBackend::now() {
  std::lock_guard lock(impl_->mutex);
  return impl_->clock;
}

void MemoryBackend::call_after(std::chrono::steady_clock::duration delay,
                               std::function<void()> fn) {
  std::lock_guard lock(impl_->mutex);
  // Negative delays are clamped to zero, so such a timer is due at the current clock. Timers due
  // at the same time stay in the order they were set, because the multimap inserts equal keys at
  // the end of their range.
  impl_->timers.emplace(impl_->clock + std::max(delay, std::chrono::steady_clock::duration::zero()),
                        std::move(fn));
}

// Example: the clock is at 0, timers are set at 5 and 20, and `by` is 10. The timer at 5 runs with
// the clock at 5. If it sets a timer with delay 3, that one falls due at 8 and runs in the same
// call. The one at 20 stays, and the clock ends at 10.
void MemoryBackend::advance_clock(std::chrono::steady_clock::duration by) {
  std::unique_lock lock(impl_->mutex);
  const auto until = impl_->clock + by;
  // A timer may set another that falls due before `until`: take one at a time.
  while (!impl_->timers.empty() && impl_->timers.begin()->first <= until) {
    auto due = impl_->timers.begin();
    impl_->clock = std::max(impl_->clock, due->first);
    auto fn = std::move(due->second);
    impl_->timers.erase(due);
    // The timer runs unlocked, so it may call now, call_after or make requests without
    // deadlocking.
    lock.unlock();
    fn();
    lock.lock();
  }
  impl_->clock = until;
}

std::size_t MemoryBackend::pending_timers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->timers.size();
}

}  // namespace velmora::shell::memory
