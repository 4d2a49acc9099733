// Desktop notifications.

#include "shell/memory/impl.h"

namespace velmora::shell::memory {

Status MemoryBackend::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(impl_->mutex);
  return impl_->plain_request({{"op", "notify"}, {"title", title}, {"body", body}});
}

}  // namespace velmora::shell::memory
