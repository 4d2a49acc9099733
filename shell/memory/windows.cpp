// Windows: requests and the events a user raises on them.

#include "shell/memory/impl.h"

#include <cmath>

namespace velmora::shell::memory {

namespace {

// Rounds logical times scale to whole pixels: 400 at 1.25 gives 500, and 0.4 at 1.0 rounds to 0. A
// NaN product fails the `> 0` test, so NaN and zero or negative results all give 0, and anything
// at or above the largest uint32 value is held there.
std::uint32_t scaled(double logical, double scale) {
  const double physical = std::round(logical * scale);
  if (!(physical > 0)) return 0;
  if (physical >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(physical);
}

}  // namespace

// The new size is stored under the lock and the application handle copied out. The Resized handler
// runs only after the lock is released, so a request it makes to this backend does not run while
// the mutex is still held.
void MemoryBackend::resize(const std::string& window, PhysicalSize size) {
  std::optional<App> app;
  {
    std::lock_guard lock(impl_->mutex);
    auto* state = impl_->find_window(window);
    if (!state) return;
    state->inner_size = size;
    app = impl_->application();
  }
  // When no application is known or no window handler is registered, the size still changes but no
  // event is raised.
  if (!app || !app->core()->window_event_handler) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Resized;
  event.size = size;
  app->core()->window_event_handler(Window(*app, window), event);
}

// Raises no event, and does nothing for an unknown label; a minimized window also loses focus.
void MemoryBackend::minimize(const std::string& window) {
  std::lock_guard lock(impl_->mutex);
  if (auto* state = impl_->find_window(window)) {
    state->minimized = true;
    state->focused = false;
  }
}

// Works like resize: the scale is stored under the lock, then ScaleFactorChanged is raised outside
// it.
void MemoryBackend::change_scale(const std::string& window, double scale) {
  std::optional<App> app;
  {
    std::lock_guard lock(impl_->mutex);
    auto* state = impl_->find_window(window);
    if (!state) return;
    state->scale = scale;
    app = impl_->application();
  }
  if (!app || !app->core()->window_event_handler) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::ScaleFactorChanged;
  event.scale = scale;
  app->core()->window_event_handler(Window(*app, window), event);
}

// Returns true only when a handler set prevent_close and the window stays. It returns false both
// for an unknown label and for a window it destroyed.
bool MemoryBackend::request_close(const std::string& window) {
  std::optional<App> app;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->find_window(window)) return false;
    app = impl_->application();
  }
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  if (app && app->core()->window_event_handler) {
    app->core()->window_event_handler(Window(*app, window), event);
  }
  // With no handler, prevent_close stays false, so the window is destroyed. The lock is taken
  // again here because the handler ran without it.
  if (!event.prevent_close) {
    std::lock_guard lock(impl_->mutex);
    impl_->destroy_window(window);
  }
  return event.prevent_close;
}

// Applies only to windows created afterwards, and replaces the size that would be scaled from
// their config.
void MemoryBackend::set_initial_inner_size(PhysicalSize size) {
  std::lock_guard lock(impl_->mutex);
  impl_->initial_inner_size = size;
}

void MemoryBackend::set_initial_scale(double scale) {
  std::lock_guard lock(impl_->mutex);
  impl_->initial_scale = scale;
}

// Returns the window's state by value, so the caller holds a copy that later changes do not touch.
std::optional<MemoryBackend::WindowState> MemoryBackend::window(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return it->second;
}

Result<Window> MemoryBackend::create_window(const App& app, const WindowConfig& config) {
  std::lock_guard lock(impl_->mutex);
  // Kept so that resize, change_scale and request_close can reach the window handler later.
  impl_->remember(app);
  Impl::Request request(*impl_, {{"op", "window.create"},
                                 {"label", config.label},
                                 {"title", config.title},
                                 {"width", config.inner_size.width},
                                 {"height", config.inner_size.height},
                                 {"min_width", config.min_inner_size.width},
                                 {"min_height", config.min_inner_size.height},
                                 {"visible", config.visible}});
  // An error this request carries is returned before the label is checked or any state is made.
  if (auto error = request.injected()) return *error;
  if (impl_->windows.contains(config.label)) {
    return request.fail("window " + config.label + " already exists");
  }
  WindowState state;
  state.config = config;
  state.visible = config.visible;
  // With a config of 400×300 and an initial scale of 2, the window starts at 800×600 unless
  // set_initial_inner_size gave a size.
  state.scale = impl_->initial_scale;
  state.inner_size = impl_->initial_inner_size.value_or(PhysicalSize{
      scaled(config.inner_size.width, state.scale), scaled(config.inner_size.height, state.scale)});
  impl_->windows.emplace(config.label, std::move(state));
  return Window(app, config.label);
}

bool MemoryBackend::has_window(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  return impl_->windows.contains(label);
}

Status MemoryBackend::window_show(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  // Fails for an unknown label; the window's state is changed only on success.
  auto window = impl_->window_request("window.show", label);
  if (!window) return window.error();
  (*window)->visible = true;
  return {};
}

Status MemoryBackend::window_hide(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto window = impl_->window_request("window.hide", label);
  if (!window) return window.error();
  (*window)->visible = false;
  (*window)->focused = false;
  return {};
}

Status MemoryBackend::window_unminimize(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto window = impl_->window_request("window.unminimize", label);
  if (!window) return window.error();
  (*window)->minimized = false;
  return {};
}

Status MemoryBackend::window_set_focus(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto window = impl_->window_request("window.set_focus", label);
  if (!window) return window.error();
  // Focus is cleared on every window first, so after this call only this one is focused.
  for (auto& [name, other] : impl_->windows) other.focused = false;
  (*window)->focused = true;
  return {};
}

Result<PhysicalSize> MemoryBackend::window_inner_size(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto window = impl_->window_request("window.inner_size", label);
  if (!window) return window.error();
  return (*window)->inner_size;
}

Result<double> MemoryBackend::window_scale_factor(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto window = impl_->window_request("window.scale_factor", label);
  if (!window) return window.error();
  return (*window)->scale;
}

Result<std::vector<std::string>> MemoryBackend::window_webviews(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto window = impl_->window_request("window.webviews", label);
  if (!window) return window.error();
  // Returns a copy of the labels held for this window.
  return (*window)->webviews;
}

}  // namespace velmora::shell::memory
