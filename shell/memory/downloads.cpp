// Downloads: the events a web view reports.

#include "shell/memory/impl.h"

namespace velmora::shell::memory {

std::pair<bool, std::filesystem::path> MemoryBackend::download_requested(
    const std::string& webview, const std::string& url, std::filesystem::path proposed) {
  // webview_config takes the lock itself and returns a copy, so the handler below runs with the
  // lock released.
  auto config = impl_->webview_config(webview);
  auto app = [&] {
    std::lock_guard lock(impl_->mutex);
    return impl_->application();
  }();
  // With no web view, application or handler, the download is allowed to the proposed path.
  if (!config || !app || !config->on_download) return {true, std::move(proposed)};
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = url;
  event.destination = std::move(proposed);
  const bool allowed = config->on_download(WebView(*app, webview), event);
  // The handler may change event.destination, and the returned path carries that change.
  return {allowed, std::move(event.destination)};
}

void MemoryBackend::download_finished(const std::string& webview, const std::string& url,
                                      std::optional<std::filesystem::path> path, bool success) {
  auto config = impl_->webview_config(webview);
  auto app = [&] {
    std::lock_guard lock(impl_->mutex);
    return impl_->application();
  }();
  if (!config || !app || !config->on_download) return;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = url;
  event.path = std::move(path);
  event.success = success;
  // The answer only counts for requested downloads.
  static_cast<void>(config->on_download(WebView(*app, webview), event));
}

}  // namespace velmora::shell::memory
