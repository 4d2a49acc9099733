#pragma once
// The in-memory backend's shared state: one lock, the request records and
// the records of each concern. Each concern's requests and events live in a
// file of its own (windows.cpp, web_views.cpp, tray.cpp, ...).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/memory/memory_backend.h"
#include "shell/task_pool.h"

namespace velmora::shell::memory {

using nlohmann::json;

struct MemoryBackend::Impl {
  mutable std::mutex mutex;
  std::vector<json> records;
  std::map<std::string, int> fail_next;
  std::set<std::string> fail_always;

  std::map<std::string, WindowState> windows;
  std::map<std::string, WebViewState> webviews;
  std::map<std::string, TrayState> trays;
  bool autostart = false;
  std::optional<std::int64_t> badge;
  std::optional<std::filesystem::path> home = std::filesystem::path("/home/test");
  std::optional<PhysicalSize> initial_inner_size;
  double initial_scale = 1.0;
  bool running_instance = false;

  // The backend's clock, and its timers by due time (in the order set when
  // two fall due at once).
  std::chrono::steady_clock::time_point clock =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  // While held, the desktop answers no notification until a test says so.
  bool holding_notifications = false;
  std::vector<NotificationSent> unanswered;

  // Weak: the application owns the backend.
  std::weak_ptr<AppCore> app;
  RunEventHandler run_handler;
  std::optional<int> exit_code;
  std::condition_variable exit_requested;

  // Tasks run on a fixed pool like the real shell's. Its destructor runs what
  // is queued, and may run on one of its own threads (a task that drops the
  // last application handle).
  std::unique_ptr<TaskPool> pool = std::make_unique<TaskPool>(
      TaskPool::kDefaultThreads, "velmora-worker", TaskPool::OnDestroy::Finish);

  // One request in progress; the caller holds `mutex`.
  class Request {
   public:
    Request(Impl& impl, json record) : impl_(impl), index_(impl.records.size()) {
      impl.records.push_back(std::move(record));
    }
    // The injected failure, when this request is to fail.
    [[nodiscard]] std::optional<Error> injected() {
      const std::string op = impl_.records[index_]["op"];
      auto it = impl_.fail_next.find(op);
      if (it != impl_.fail_next.end()) {
        if (--it->second <= 0) impl_.fail_next.erase(it);
        return fail(op + " failed");
      }
      if (impl_.fail_always.contains(op)) return fail(op + " failed");
      return std::nullopt;
    }
    Error fail(std::string message) {
      impl_.records[index_]["failed"] = true;
      return make_error(std::move(message));
    }

   private:
    Impl& impl_;
    std::size_t index_;
  };

  void remember(const App& handle) { app = handle.core(); }

  [[nodiscard]] std::optional<App> application() const {
    auto core = app.lock();
    if (!core) return std::nullopt;
    return App(std::move(core));
  }

  static std::string window_missing(const std::string& label) {
    return "window " + label + " not found";
  }
  static std::string webview_missing(const std::string& label) {
    return "web view " + label + " not found";
  }
  static std::string tray_missing(const std::string& id) { return "tray " + id + " not found"; }

  WindowState* find_window(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  WebViewState* find_webview(const std::string& label) {
    auto it = webviews.find(label);
    return it == webviews.end() ? nullptr : &it->second;
  }
  TrayState* find_tray(const std::string& id) {
    auto it = trays.find(id);
    return it == trays.end() ? nullptr : &it->second;
  }

  // A request on one window: records it, then finds the window or fails.
  Result<WindowState*> window_request(const char* op, const std::string& label) {
    Request request(*this, {{"op", op}, {"label", label}});
    if (auto error = request.injected()) return *error;
    auto* window = find_window(label);
    if (!window) return request.fail(window_missing(label));
    return window;
  }
  Result<WebViewState*> webview_request(json record) {
    const std::string label = record["label"];
    Request request(*this, std::move(record));
    if (auto error = request.injected()) return *error;
    auto* view = find_webview(label);
    if (!view) return request.fail(webview_missing(label));
    return view;
  }
  Result<TrayState*> tray_request(json record) {
    const std::string id = record["id"];
    Request request(*this, std::move(record));
    if (auto error = request.injected()) return *error;
    auto* tray = find_tray(id);
    if (!tray) return request.fail(tray_missing(id));
    return tray;
  }
  // A request on no object.
  Status plain_request(json record) {
    Request request(*this, std::move(record));
    if (auto error = request.injected()) return *error;
    return {};
  }

  // Destroys a window and its web views.
  void destroy_window(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    for (const auto& view : it->second.webviews) webviews.erase(view);
    windows.erase(it);
  }

  // The handlers of a web view, copied out so they run without the lock.
  std::optional<WebViewConfig> webview_config(const std::string& label) {
    std::lock_guard lock(mutex);
    auto* view = find_webview(label);
    if (!view) return std::nullopt;
    return view->config;
  }
};

}  // namespace velmora::shell::memory
