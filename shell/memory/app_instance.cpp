// Single instance: start, reopen and second launches.

#include "shell/memory/impl.h"

namespace velmora::shell::memory {

// The application and handler are copied under the lock and called after it is released, so the
// handler can call back into the backend without blocking on the non-recursive mutex.
void MemoryBackend::reopen() {
  std::optional<App> app;
  RunEventHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    app = impl_->application();
    handler = impl_->run_handler;
  }
  if (app && handler) handler(*app, RunEvent::Reopen);
}

void MemoryBackend::second_launch(std::vector<std::string> args, std::string cwd) {
  std::optional<App> app;
  {
    std::lock_guard lock(impl_->mutex);
    app = impl_->application();
  }
  // Nothing happens when the application is gone or no single-instance plugin is set.
  if (!app || !app->core()->plugins.single_instance) return;
  // The single-instance listener calls back from a task of its own.
  impl_->pool->post([app = *app, args = std::move(args), cwd = std::move(cwd)]() mutable {
    (*app.core()->plugins.single_instance)(app, std::move(args), std::move(cwd));
  });
}

void MemoryBackend::set_running_instance(bool running) {
  std::lock_guard lock(impl_->mutex);
  impl_->running_instance = running;
}

Result<bool> MemoryBackend::start(const App& app, const PluginSet& plugins) {
  std::lock_guard lock(impl_->mutex);
  impl_->remember(app);
  Impl::Request request(*impl_, {{"op", "plugins.start"}, {"order", plugins.order}});
  if (auto error = request.injected()) return *error;
  // True when no other instance is marked running; an injected failure returns the error instead,
  // and the request is recorded in both cases.
  return !impl_->running_instance;
}

}  // namespace velmora::shell::memory
