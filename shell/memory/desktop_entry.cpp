// Start at login and the launcher badge.

#include "shell/memory/impl.h"

namespace velmora::shell::memory {

// Sets the flag directly with no recorded request, unlike autostart_enable and autostart_disable.
void MemoryBackend::set_autostart(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->autostart = enabled;
}

bool MemoryBackend::autostart() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->autostart;
}

std::optional<std::int64_t> MemoryBackend::badge() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->badge;
}

// Records a request that can be made to fail; otherwise reports the stored flag.
Result<bool> MemoryBackend::autostart_is_enabled() {
  std::lock_guard lock(impl_->mutex);
  if (auto status = impl_->plain_request({{"op", "autostart.is_enabled"}}); !status) {
    return status.error();
  }
  return impl_->autostart;
}

Status MemoryBackend::autostart_enable() {
  std::lock_guard lock(impl_->mutex);
  auto status = impl_->plain_request({{"op", "autostart.enable"}});
  // The flag changes only when the request succeeds, so an injected failure leaves it as it was.
  if (status) impl_->autostart = true;
  return status;
}

Status MemoryBackend::autostart_disable() {
  std::lock_guard lock(impl_->mutex);
  auto status = impl_->plain_request({{"op", "autostart.disable"}});
  if (status) impl_->autostart = false;
  return status;
}

Status MemoryBackend::set_badge_count(std::optional<std::int64_t> count) {
  std::lock_guard lock(impl_->mutex);
  auto status =
      impl_->plain_request({{"op", "badge.set"}, {"count", count ? json(*count) : json(nullptr)}});
  if (status) impl_->badge = count;
  return status;
}

}  // namespace velmora::shell::memory
