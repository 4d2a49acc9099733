#include "shell/memory/memory_backend.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "shell/access.h"

namespace velmora::shell::memory {

using nlohmann::json;

namespace {

// Threads of spawned tasks. The threads share ownership of this object, so the
// backend may be destroyed by a task that drops the last application handle.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  void spawn(std::function<void()> task) {
    auto self = shared_from_this();
    std::lock_guard lock(mutex_);
    threads_.emplace_back([self, task = std::move(task)]() mutable {
      current() = self.get();
      task();
      // The captures go before the task counts as done: they may hold the
      // last handle of the application.
      task = nullptr;
      std::lock_guard done(self->mutex_);
      if (--self->busy_ == 0) self->idle_.notify_all();
    });
    ++busy_;  // under the lock, so the thread cannot finish first
  }

  void wait_idle() { wait_until_busy(0); }

  // Called by the backend's destructor, possibly from one of these threads.
  void shutdown() {
    if (current() == this) {
      wait_until_busy(1, /*detach_self=*/true);
    } else {
      wait_until_busy(0);
    }
  }

 private:
  static const Workers*& current() {
    thread_local const Workers* workers = nullptr;
    return workers;
  }

  void wait_until_busy(int busy, bool detach_self = false) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [&] { return busy_ <= busy; });
      threads.swap(threads_);
    }
    for (auto& thread : threads) {
      if (detach_self && thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int busy_ = 0;
  std::vector<std::thread> threads_;
};

const char* kind_name(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::Item:
      return "item";
    case MenuItem::Kind::Check:
      return "check";
    case MenuItem::Kind::Separator:
      return "separator";
  }
  return "item";
}

json item_json(const MenuItem& item) {
  return {{"kind", kind_name(item.kind)},
          {"id", item.id},
          {"text", item.text},
          {"enabled", item.enabled},
          {"checked", item.checked},
          {"accelerator", item.accelerator ? json(*item.accelerator) : json(nullptr)}};
}

json items_json(const std::vector<MenuItem>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(item_json(item));
  return list;
}

std::uint32_t scaled(double logical, double scale) {
  const double physical = std::round(logical * scale);
  if (!(physical > 0)) return 0;
  if (physical >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(physical);
}

}  // namespace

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

  // Weak: the application owns the backend.
  std::weak_ptr<AppCore> app;
  RunEventHandler run_handler;
  std::optional<int> exit_code;
  std::condition_variable exit_requested;

  std::shared_ptr<Workers> workers = std::make_shared<Workers>();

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

MemoryBackend::MemoryBackend() : impl_(std::make_unique<Impl>()) {}

MemoryBackend::~MemoryBackend() { impl_->workers->shutdown(); }

void MemoryBackend::shut_down() {
  wait_idle();
  std::map<std::string, WindowState> windows;
  std::map<std::string, WebViewState> webviews;
  std::map<std::string, TrayState> trays;
  RunEventHandler run_handler;
  {
    std::lock_guard lock(impl_->mutex);
    windows.swap(impl_->windows);
    webviews.swap(impl_->webviews);
    trays.swap(impl_->trays);
    run_handler.swap(impl_->run_handler);
  }
}

// ---------------------------------------------------------------- test controls

std::vector<json> MemoryBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<json> MemoryBackend::requests(const std::string& op) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<json> out;
  for (const auto& record : impl_->records) {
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

void MemoryBackend::resize(const std::string& window, PhysicalSize size) {
  std::optional<App> app;
  {
    std::lock_guard lock(impl_->mutex);
    auto* state = impl_->find_window(window);
    if (!state) return;
    state->inner_size = size;
    app = impl_->application();
  }
  if (!app || !app->core()->window_event_handler) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Resized;
  event.size = size;
  app->core()->window_event_handler(Window(*app, window), event);
}

void MemoryBackend::minimize(const std::string& window) {
  std::lock_guard lock(impl_->mutex);
  if (auto* state = impl_->find_window(window)) {
    state->minimized = true;
    state->focused = false;
  }
}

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
  if (!event.prevent_close) {
    std::lock_guard lock(impl_->mutex);
    impl_->destroy_window(window);
  }
  return event.prevent_close;
}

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
  if (!app || !app->core()->plugins.single_instance) return;
  // The single-instance listener calls back from a task of its own.
  impl_->workers->spawn([app = *app, args = std::move(args), cwd = std::move(cwd)]() mutable {
    (*app.core()->plugins.single_instance)(app, std::move(args), std::move(cwd));
  });
}

void MemoryBackend::tray_icon_event(const std::string& tray, const TrayIconEvent& event) {
  std::optional<App> app;
  TrayIconHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    auto* state = impl_->find_tray(tray);
    if (!state) return;
    handler = state->config.on_icon_event;
    app = impl_->application();
  }
  if (app && handler) handler(*app, event);
}

void MemoryBackend::menu_choice(const std::string& tray, const std::string& item_id) {
  std::optional<App> app;
  TrayMenuHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    auto* state = impl_->find_tray(tray);
    if (!state) return;
    handler = state->config.on_menu_event;
    app = impl_->application();
  }
  if (app && handler) handler(*app, item_id);
}

void MemoryBackend::title_change(const std::string& webview, const std::string& title) {
  auto config = impl_->webview_config(webview);
  auto app = [&] {
    std::lock_guard lock(impl_->mutex);
    return impl_->application();
  }();
  if (!config || !app || !config->on_title_changed) return;
  config->on_title_changed(WebView(*app, webview), title);
}

bool MemoryBackend::navigation(const std::string& webview, const url::Url& url) {
  auto config = impl_->webview_config(webview);
  if (!config) return true;
  const bool allowed = !config->on_navigation || config->on_navigation(url);
  if (allowed) {
    std::lock_guard lock(impl_->mutex);
    if (auto* view = impl_->find_webview(webview)) view->url = url.href();
  }
  return allowed;
}

NewWindowResponse MemoryBackend::new_window(const std::string& webview, const url::Url& url,
                                            const WindowFeatures& features) {
  auto config = impl_->webview_config(webview);
  if (!config || !config->on_new_window) return NewWindowResponse::Allow;
  return config->on_new_window(url, features);
}

std::pair<bool, std::filesystem::path> MemoryBackend::download_requested(
    const std::string& webview, const std::string& url, std::filesystem::path proposed) {
  auto config = impl_->webview_config(webview);
  auto app = [&] {
    std::lock_guard lock(impl_->mutex);
    return impl_->application();
  }();
  if (!config || !app || !config->on_download) return {true, std::move(proposed)};
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = url;
  event.destination = std::move(proposed);
  const bool allowed = config->on_download(WebView(*app, webview), event);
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

MemoryBackend::Answer MemoryBackend::invoke(const std::string& webview, const std::string& page_url,
                                            const std::string& command, const json& args) {
  return invoke_text(webview, page_url, command, args.dump());
}

MemoryBackend::Answer MemoryBackend::invoke_text(const std::string& webview,
                                                 const std::string& page_url,
                                                 const std::string& command,
                                                 std::string args_json) {
  std::optional<App> app;
  std::string window;
  {
    std::lock_guard lock(impl_->mutex);
    auto* view = impl_->find_webview(webview);
    if (!view) return {};
    window = view->window;
    app = impl_->application();
  }
  if (!app) return {};

  struct Box {
    std::mutex mutex;
    Answer answer;
  };
  auto box = std::make_shared<Box>();
  Responder responder([box](bool ok, json value) {
    std::lock_guard lock(box->mutex);
    box->answer = Answer{true, ok, std::move(value)};
  });
  PageCall call{
      .command = command,
      .webview = webview,
      .window = window,
      .page_url = page_url,
      .invoke_key = invoke_key(),
      .args_json = std::move(args_json),
  };
  dispatch_call(*app, std::move(call), responder);
  // A command that runs as a task answers later.
  if (!responder.answered()) wait_idle();
  std::lock_guard lock(box->mutex);
  return box->answer;
}

std::optional<int> MemoryBackend::exit_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_code;
}

void MemoryBackend::wait_idle() { impl_->workers->wait_idle(); }

// ---------------------------------------------------------------- test state

void MemoryBackend::set_home_dir(std::optional<std::filesystem::path> home) {
  std::lock_guard lock(impl_->mutex);
  impl_->home = std::move(home);
}

void MemoryBackend::set_initial_inner_size(PhysicalSize size) {
  std::lock_guard lock(impl_->mutex);
  impl_->initial_inner_size = size;
}

void MemoryBackend::set_initial_scale(double scale) {
  std::lock_guard lock(impl_->mutex);
  impl_->initial_scale = scale;
}

void MemoryBackend::set_autostart(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->autostart = enabled;
}

bool MemoryBackend::autostart() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->autostart;
}

void MemoryBackend::set_running_instance(bool running) {
  std::lock_guard lock(impl_->mutex);
  impl_->running_instance = running;
}

std::optional<MemoryBackend::WindowState> MemoryBackend::window(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return it->second;
}

std::optional<MemoryBackend::WebViewState> MemoryBackend::webview(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->webviews.find(label);
  if (it == impl_->webviews.end()) return std::nullopt;
  return it->second;
}

std::optional<MemoryBackend::TrayState> MemoryBackend::tray(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> MemoryBackend::badge() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->badge;
}

// ---------------------------------------------------------------- loop and tasks

Result<bool> MemoryBackend::start(const App& app, const PluginSet& plugins) {
  std::lock_guard lock(impl_->mutex);
  impl_->remember(app);
  Impl::Request request(*impl_, {{"op", "plugins.start"}, {"order", plugins.order}});
  if (auto error = request.injected()) return *error;
  return !impl_->running_instance;
}

int MemoryBackend::run(const App& app, RunEventHandler on_run_event) {
  auto status = start_loop(app, on_run_event);
  if (!status) fatal("Failed to setup app: " + status.error().message);
  int code = 0;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->exit_requested.wait(lock, [&] { return impl_->exit_code.has_value(); });
    code = *impl_->exit_code;
  }
  if (on_run_event) {
    on_run_event(app, RunEvent::ExitRequested);
    on_run_event(app, RunEvent::Exit);
  }
  return code;
}

void MemoryBackend::exit(int code) {
  std::lock_guard lock(impl_->mutex);
  Impl::Request request(*impl_, {{"op", "exit"}, {"code", code}});
  impl_->exit_code = code;
  impl_->exit_requested.notify_all();
}

void MemoryBackend::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    Impl::Request request(*impl_, {{"op", "spawn"}});
  }
  impl_->workers->spawn(std::move(task));
}

// ---------------------------------------------------------------- windows

Result<Window> MemoryBackend::create_window(const App& app, const WindowConfig& config) {
  std::lock_guard lock(impl_->mutex);
  impl_->remember(app);
  Impl::Request request(*impl_, {{"op", "window.create"},
                                 {"label", config.label},
                                 {"title", config.title},
                                 {"width", config.inner_size.width},
                                 {"height", config.inner_size.height},
                                 {"min_width", config.min_inner_size.width},
                                 {"min_height", config.min_inner_size.height},
                                 {"visible", config.visible}});
  if (auto error = request.injected()) return *error;
  if (impl_->windows.contains(config.label)) {
    return request.fail("window " + config.label + " already exists");
  }
  WindowState state;
  state.config = config;
  state.visible = config.visible;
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
  return (*window)->webviews;
}

Status MemoryBackend::add_webview(const App& app, const std::string& window,
                                  const WebViewConfig& config, LogicalPosition position,
                                  LogicalSize size) {
  std::lock_guard lock(impl_->mutex);
  impl_->remember(app);
  std::string url;
  if (config.app_page) {
    url = local_page_url(*config.app_page);
  } else if (config.external_url) {
    url = config.external_url->href();
  }
  Impl::Request request(*impl_, {{"op", "webview.add"},
                                 {"window", window},
                                 {"label", config.label},
                                 {"url", url},
                                 {"x", position.x},
                                 {"y", position.y},
                                 {"width", size.width},
                                 {"height", size.height}});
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
  state.position = position;
  state.size = size;
  impl_->webviews.emplace(config.label, std::move(state));
  parent->webviews.push_back(config.label);
  return {};
}

// ---------------------------------------------------------------- web views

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
  for (auto& [name, other] : impl_->webviews) other.focused = false;
  (*view)->focused = true;
  return {};
}

Status MemoryBackend::webview_close(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.close"}, {"label", label}});
  if (!view) return view.error();
  if (auto* parent = impl_->find_window((*view)->window)) {
    std::erase(parent->webviews, label);
  }
  impl_->webviews.erase(label);
  return {};
}

Status MemoryBackend::webview_print(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.print"}, {"label", label}});
  if (!view) return view.error();
  return {};
}

Result<std::string> MemoryBackend::webview_url(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  auto view = impl_->webview_request({{"op", "webview.url"}, {"label", label}});
  if (!view) return view.error();
  return (*view)->url;
}

// ---------------------------------------------------------------- tray and menus

Status MemoryBackend::create_tray(const App& app, const TrayConfig& config) {
  std::lock_guard lock(impl_->mutex);
  impl_->remember(app);
  Impl::Request request(*impl_,
                        {{"op", "tray.create"},
                         {"id", config.id},
                         {"tooltip", config.tooltip},
                         {"menu_on_left_click", config.menu_on_left_click},
                         {"icon", {{"width", config.icon.width}, {"height", config.icon.height}}}});
  if (auto error = request.injected()) return *error;
  if (impl_->trays.contains(config.id)) {
    return request.fail("tray " + config.id + " already exists");
  }
  TrayState state;
  state.config = config;
  state.tooltip = config.tooltip;
  impl_->trays.emplace(config.id, std::move(state));
  return {};
}

bool MemoryBackend::has_tray(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  return impl_->trays.contains(id);
}

Status MemoryBackend::tray_set_menu(const std::string& id, const Menu& menu) {
  std::lock_guard lock(impl_->mutex);
  auto tray =
      impl_->tray_request({{"op", "tray.set_menu"}, {"id", id}, {"items", items_json(menu.items)}});
  if (!tray) return tray.error();
  (*tray)->menu = menu;
  return {};
}

Status MemoryBackend::tray_set_tooltip(const std::string& id, const std::string& tooltip) {
  std::lock_guard lock(impl_->mutex);
  auto tray = impl_->tray_request({{"op", "tray.set_tooltip"}, {"id", id}, {"tooltip", tooltip}});
  if (!tray) return tray.error();
  (*tray)->tooltip = tooltip;
  return {};
}

Result<MenuItem> MemoryBackend::menu_item(MenuItem item) {
  std::lock_guard lock(impl_->mutex);
  json record = item_json(item);
  record["op"] = "menu.item";
  if (auto status = impl_->plain_request(std::move(record)); !status) return status.error();
  return item;
}

Result<Menu> MemoryBackend::menu_with_items(std::vector<MenuItem> items) {
  std::lock_guard lock(impl_->mutex);
  auto status = impl_->plain_request({{"op", "menu.new"}, {"items", items_json(items)}});
  if (!status) return status.error();
  return Menu{std::move(items)};
}

Status MemoryBackend::menu_append(Menu& menu, MenuItem item) {
  std::lock_guard lock(impl_->mutex);
  auto status = impl_->plain_request(
      {{"op", "menu.append"}, {"items", items_json(menu.items)}, {"item", item_json(item)}});
  if (!status) return status;
  menu.items.push_back(std::move(item));
  return {};
}

// ---------------------------------------------------------------- plug-ins

Status MemoryBackend::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(impl_->mutex);
  return impl_->plain_request({{"op", "notify"}, {"title", title}, {"body", body}});
}

Status MemoryBackend::open_url(const std::string& url) {
  std::lock_guard lock(impl_->mutex);
  return impl_->plain_request({{"op", "open_url"}, {"url", url}});
}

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

std::optional<std::filesystem::path> MemoryBackend::home_dir() {
  std::lock_guard lock(impl_->mutex);
  return impl_->home;
}

}  // namespace velmora::shell::memory
