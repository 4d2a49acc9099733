// Web views: requests and the navigation, new-window and title events.

#include "shell/memory/impl.h"

#include "shell/access.h"

namespace velmora::shell::memory {

void MemoryBackend::title_change(const std::string& webview, const std::string& title) {
  // The config is fetched first, then the app under the lock. The handler runs with no lock held,
  // so it may make requests on the WebView it is given. A missing view, app or handler does
  // nothing.
  auto config = impl_->webview_config(webview);
  auto app = [&] {
    std::lock_guard lock(impl_->mutex);
    return impl_->application();
  }();
  if (!config || !app || !config->on_title_changed) return;
  config->on_title_changed(WebView(*app, webview), title);
}

void MemoryBackend::load_finished(const std::string& webview) {
  auto config = impl_->webview_config(webview);
  auto app = [&] {
    std::lock_guard lock(impl_->mutex);
    return impl_->application();
  }();
  if (!config || !app || !config->on_load_finished) return;
  config->on_load_finished(WebView(*app, webview));
}

// A refused navigation is never committed, so the view keeps its URL and document.
bool MemoryBackend::navigation(const std::string& webview, const url::Url& url, bool user_gesture) {
  const bool allowed = start_load(webview, url, user_gesture);
  if (allowed) commit_load(webview);
  return allowed;
}

bool MemoryBackend::start_load(const std::string& webview, const url::Url& url, bool user_gesture) {
  auto config = impl_->webview_config(webview);
  // A view that does not exist allows the navigation and changes nothing. Without a navigation
  // handler, every navigation is allowed.
  if (!config) return true;
  const bool allowed =
      !config->on_navigation || config->on_navigation(NavigationRequest{url, user_gesture});
  if (allowed) {
    // The handler ran unlocked and may have closed the view, so it is looked up again here.
    std::lock_guard lock(impl_->mutex);
    if (auto* view = impl_->find_webview(webview)) {
      // As a real view reports it: the new address before the new document.
      view->url = url.href();
      view->document.load_started();
    }
  }
  return allowed;
}

void MemoryBackend::commit_load(const std::string& webview) {
  std::lock_guard lock(impl_->mutex);
  if (auto* view = impl_->find_webview(webview)) {
    // The commit's result is discarded. The parked-call count starts again at zero for the new
    // document.
    static_cast<void>(view->document.committed(view->url));
    view->parked_calls = 0;
  }
}

void MemoryBackend::close_print_dialog(const std::string& webview) {
  std::lock_guard lock(impl_->mutex);
  // Once the dialog is closed, the next webview_print opens and records a new one.
  if (auto* view = impl_->find_webview(webview)) view->print_dialog_open = false;
}

NewWindowResponse MemoryBackend::new_window(const std::string& webview, const url::Url& url,
                                            const WindowFeatures& features) {
  auto config = impl_->webview_config(webview);
  // With no view or no new-window handler, the answer is Allow.
  if (!config || !config->on_new_window) return NewWindowResponse::Allow;
  return config->on_new_window(url, features);
}

std::optional<MemoryBackend::WebViewState> MemoryBackend::webview(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->webviews.find(label);
  if (it == impl_->webviews.end()) return std::nullopt;
  return it->second;
}

Status MemoryBackend::add_webview(const App& app, const std::string& window,
                                  const WebViewConfig& config, LogicalPosition position,
                                  LogicalSize size) {
  std::lock_guard lock(impl_->mutex);
  impl_->remember(app);
  // An app page takes precedence over an external URL. With neither, the URL stays empty.
  std::string url;
  if (config.app_page) {
    url = local_page_url(*config.app_page);
  } else if (config.external_url) {
    url = config.external_url->href();
  }
  // The record is made before any check, so a rejected attempt is still recorded with its URL. If
  // a view has both an app page and an external URL, the app page's address is recorded and the
  // request then fails for needing exactly one page.
  Impl::Request request(*impl_, {{"op", "webview.add"},
                                 {"window", window},
                                 {"label", config.label},
                                 {"url", url},
                                 {"x", position.x},
                                 {"y", position.y},
                                 {"width", size.width},
                                 {"height", size.height}});
  // Order of checks: injected failure, missing parent window, duplicate label, then exactly one
  // page.
  if (auto error = request.injected()) return *error;
  auto* parent = impl_->find_window(window);
  if (!parent) return request.fail(Impl::window_missing(window));
  if (impl_->webviews.contains(config.label)) {
    return request.fail("web view " + config.label + " already exists");
  }
  if (config.app_page.has_value() == config.external_url.has_value()) {
    return request.fail("web view " + config.label + " needs exactly one page");
  }
  WebViewState state;
  state.label = config.label;
  state.window = window;
  state.config = config;
  state.url = std::move(url);
  // The initial page is committed at creation, so the view starts with a current document and
  // needs no commit_load.
  static_cast<void>(state.document.committed(state.url));
  state.position = position;
  state.size = size;
  impl_->webviews.emplace(config.label, std::move(state));
  // The parent's list keeps views in the order added, which is the order window_webviews reports.
  parent->webviews.push_back(config.label);
  return {};
}

bool MemoryBackend::has_webview(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  return impl_->webviews.contains(label);
}

Status MemoryBackend::webview_eval(const std::string& label, std::string script) {
  std::lock_guard lock(impl_->mutex);
  auto view =
      impl_->webview_request({{"op", "webview.eval"}, {"label", label}, {"script", script}});
  if (!view) return view.error();
  (*view)->evals.push_back(std::move(script));
  return {};
}

Status MemoryBackend::webview_navigate(const std::string& label, const url::Url& url) {
  std::lock_guard lock(impl_->mutex);
  auto view =
      impl_->webview_request({{"op", "webview.navigate"}, {"label", label}, {"url", url.href()}});
  if (!view) return view.error();
  (*view)->url = url.href();
  // The old document runs on until the new one commits (commit_load).
  (*view)->document.load_started();
  return {};
}

Status MemoryBackend::webview_set_bounds(const std::string& label, LogicalPosition position,
                                         LogicalSize size) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.set_bounds"},
                                      {"label", label},
                                      {"x", position.x},
                                      {"y", position.y},
                                      {"width", size.width},
                                      {"height", size.height}});
  if (!view) return view.error();
  (*view)->position = position;
  (*view)->size = size;
  return {};
}

Status MemoryBackend::webview_show(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.show"}, {"label", label}});
  if (!view) return view.error();
  (*view)->visible = true;
  return {};
}

Status MemoryBackend::webview_hide(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.hide"}, {"label", label}});
  if (!view) return view.error();
  (*view)->visible = false;
  (*view)->focused = false;
  return {};
}

Status MemoryBackend::webview_set_focus(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.set_focus"}, {"label", label}});
  if (!view) return view.error();
  // Focus is exclusive across every view in every window, not only the views in the same window.
  for (auto& [name, other] : impl_->webviews) other.focused = false;
  (*view)->focused = true;
  return {};
}

Status MemoryBackend::webview_close(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.close"}, {"label", label}});
  if (!view) return view.error();
  // The label leaves its parent's list, then the view's whole state is erased, including its
  // document and any open print dialog.
  if (auto* parent = impl_->find_window((*view)->window)) {
    std::erase(parent->webviews, label);
  }
  impl_->webviews.erase(label);
  return {};
}

Status MemoryBackend::webview_print(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  // One dialog per view at a time, as the GTK backend keeps it: asking again
  // while it is open does nothing (and is not recorded).
  if (auto* open = impl_->find_webview(label); open != nullptr && open->print_dialog_open) {
    return {};
  }
  auto view = impl_->webview_request({{"op", "webview.print"}, {"label", label}});
  if (!view) return view.error();
  (*view)->print_dialog_open = true;
  return {};
}

Result<std::string> MemoryBackend::webview_url(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.url"}, {"label", label}});
  if (!view) return view.error();
  // After start_load or webview_navigate, this is already the new address, even before the commit.
  return (*view)->url;
}

}  // namespace velmora::shell::memory
