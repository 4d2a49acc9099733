// The in-memory backend's core: request records, injected failures, the loop
// and tasks.

#include "shell/memory/memory_backend.h"

#include "shell/memory/impl.h"

namespace velmora::shell::memory {

MemoryBackend::MemoryBackend() : impl_(std::make_unique<Impl>()) {}

// The pool is reset explicitly here, so it goes before the other Impl members that the unique_ptr
// would otherwise destroy afterwards.
MemoryBackend::~MemoryBackend() { impl_->pool.reset(); }

// Spawned tasks are waited for first. The containers are then swapped into locals under the lock
// and destroyed only when this function returns, after the lock is released. Whatever the
// handlers' destructors do, such as dropping application handles, therefore runs without the
// backend's lock held.
void MemoryBackend::shut_down() {
  wait_idle();
  std::map<std::string, WindowState> windows;
  std::map<std::string, WebViewState> webviews;
  std::map<std::string, TrayState> trays;
  RunEventHandler run_handler;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    timers.swap(impl_->timers);
    windows.swap(impl_->windows);
    webviews.swap(impl_->webviews);
    trays.swap(impl_->trays);
    run_handler.swap(impl_->run_handler);
  }
}

// Returns a copy taken under the lock, so later requests do not change what the caller holds.
std::vector<json> MemoryBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<json> MemoryBackend::requests(const std::string& op) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<json> out;
  for (const auto& record : impl_->records) {
    // Every record carries "op" (see the header), and the const operator[] here relies on that.
    if (record["op"] == op) out.push_back(record);
  }
  return out;
}

void MemoryBackend::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

void MemoryBackend::fail_next(const std::string& op, int times) {
  std::lock_guard lock(impl_->mutex);
  // A count of zero or less cancels the pending failures for `op`. A positive count replaces any
  // earlier one rather than adding to it: fail_next("x", 2) followed by fail_next("x", 1) leaves
  // one.
  if (times <= 0) {
    impl_->fail_next.erase(op);
  } else {
    impl_->fail_next[op] = times;
  }
}

void MemoryBackend::fail_always(const std::string& op, bool on) {
  std::lock_guard lock(impl_->mutex);
  if (on) {
    impl_->fail_always.insert(op);
  } else {
    impl_->fail_always.erase(op);
  }
}

// The app and handler are stored under the lock. The set-up step and Ready run outside it, so they
// may make requests. When set-up fails, Ready is not sent, but the handler stays stored.
Status MemoryBackend::start_loop(const App& app, RunEventHandler on_run_event) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->remember(app);
    impl_->run_handler = on_run_event;
  }
  if (const auto& setup = app.core()->setup) {
    auto status = setup(app);
    if (!status) return status;
  }
  if (on_run_event) on_run_event(app, RunEvent::Ready);
  return {};
}

std::optional<int> MemoryBackend::exit_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_code;
}

void MemoryBackend::wait_idle() { impl_->pool->wait_idle(); }

void MemoryBackend::set_home_dir(std::optional<std::filesystem::path> home) {
  std::lock_guard lock(impl_->mutex);
  impl_->home = std::move(home);
}

int MemoryBackend::run(const App& app, RunEventHandler on_run_event) {
  auto status = start_loop(app, on_run_event);
  if (!status) fatal("Failed to setup app: " + status.error().message);
  int code = 0;
  {
    std::unique_lock lock(impl_->mutex);
    // The predicate is checked before waiting, so an exit asked for before `run` gets here returns
    // at once. It also guards against spurious wake-ups.
    impl_->exit_requested.wait(lock, [&] { return impl_->exit_code.has_value(); });
    code = *impl_->exit_code;
  }
  // Both events are sent after the lock is released, so the handler may still make requests.
  if (on_run_event) {
    on_run_event(app, RunEvent::ExitRequested);
    on_run_event(app, RunEvent::Exit);
  }
  return code;
}

void MemoryBackend::exit(int code) {
  std::lock_guard lock(impl_->mutex);
  Impl::Request request(*impl_, {{"op", "exit"}, {"code", code}});
  // A later call overwrites the code. Waiters see whichever code is set when they wake.
  impl_->exit_code = code;
  impl_->exit_requested.notify_all();
}

void MemoryBackend::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    Impl::Request request(*impl_, {{"op", "spawn"}});
  }
  // The task is posted outside the lock, so a worker that starts at once can make requests without
  // waiting on this thread.
  impl_->pool->post(std::move(task));
}

Status MemoryBackend::open_url(const std::string& url) {
  std::lock_guard lock(impl_->mutex);
  return impl_->plain_request({{"op", "open_url"}, {"url", url}});
}

std::optional<std::filesystem::path> MemoryBackend::home_dir() {
  std::lock_guard lock(impl_->mutex);
  return impl_->home;
}

}  // namespace velmora::shell::memory
