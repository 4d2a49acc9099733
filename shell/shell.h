#pragma once
// The desktop shell as the program sees it.
//
// The program's logic talks only to this interface. A backend (the in-memory
// one for tests, the GTK + WebKitGTK one for real use) carries the requests
// out. Everything here is plain records and small handle types over the
// application handle `App`.
//
// Threads. There is one main thread: the one that calls `App::run`. Every
// handler that the program registers (set-up step, command dispatcher, window,
// run, tray, navigation, new-window, title, load and download handlers) is called on
// it, except the second-launch callback and tasks started with `App::spawn`,
// which run on a small fixed pool of worker threads (shell/task_pool.h). Every request below may be
// made from any thread: a window, web-view, tray or menu request made on a worker is carried out on
// the main thread, and the worker waits for its outcome.
//
// Failures. Every request that can fail returns a `Result`; the error's
// message is the whole description. Callers may drop it (`.ignore()`).
//
// Ownership. `App`, `Window`, `WebView` and `Tray` are cheap copyable handles;
// the backend owns the objects they name. A handle whose object has gone
// (a closed web view) makes every request fail with a "not found" error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "shell/notification_queue.h"
#include "shell/page_input.h"
#include "shell/result.h"
#include "shell/url.h"

namespace velmora::shell {

// ---------------------------------------------------------------- geometry

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// Straight-alpha RGBA pixels, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG picture into straight RGBA. Any thread. Fails on bytes that
// are not a PNG the decoder can read.
Result<Image> decode_png(std::span<const std::uint8_t> png);

class App;
class Window;
class WebView;

// ---------------------------------------------------------------- events

enum class RunEvent {
  Ready,          // the loop has started (after the set-up step)
  Reopen,         // the user activated the running program
  ExitRequested,  // the loop is about to end; nothing may prevent it
  Exit,           // the loop has ended
};

struct WindowEvent {
  enum class Kind { Resized, ScaleFactorChanged, CloseRequested, Focused, Moved, Other };
  Kind kind = Kind::Other;
  PhysicalSize size;   // Resized: the new inner size
  double scale = 1.0;  // ScaleFactorChanged: the new factor
  // CloseRequested: set to keep the window open.
  bool prevent_close = false;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

// A download as the web view reports it.
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // Requested: the destination the shell proposes; the handler may replace it.
  std::filesystem::path destination;
  // Finished: the saved file, when the shell reports one, and the outcome.
  std::optional<std::filesystem::path> path;
  bool success = false;
};

struct WindowFeatures {
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
};

enum class NewWindowResponse { Allow, Deny };

// ---------------------------------------------------------------- handlers

using SetupHandler = std::function<Status(const App&)>;
using RunEventHandler = std::function<void(const App&, RunEvent)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SecondInstanceHandler =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;
// A navigation that a view is about to make, in its top document or a frame.
struct NavigationRequest {
  url::Url url;
  // Whether a user's action (a click, a key) started it; a navigation that a
  // page starts on its own, from a script or on load, has none.
  bool user_gesture = false;
};
// Returns true to let the navigation go on.
using NavigationHandler = std::function<bool(const NavigationRequest&)>;
// Returns true to let a requested download go on; ignored for finished ones.
using DownloadHandler = std::function<bool(const WebView&, DownloadEvent&)>;
using NewWindowHandler = std::function<NewWindowResponse(const url::Url&, const WindowFeatures&)>;
using TitleHandler = std::function<void(const WebView&, const std::string& title)>;
using LoadHandler = std::function<void(const WebView&)>;
using TrayMenuHandler = std::function<void(const App&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(const App&, const TrayIconEvent&)>;

// ---------------------------------------------------------------- commands

// The answer channel of one page call. Copies share one answer: the first
// `resolve` or `reject` is delivered, later ones are ignored. Any thread.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, nlohmann::json value)>;
  Responder() = default;
  explicit Responder(Deliver deliver);
  void resolve(nlohmann::json value) const;
  void reject(nlohmann::json value) const;
  [[nodiscard]] bool answered() const;

 private:
  void answer(bool ok, nlohmann::json value) const;
  struct State;
  std::shared_ptr<State> state_;
};

// One admitted page call, as the dispatcher receives it.
struct Invoke {
  std::string command;
  std::string args_json;  // the page's argument value as JSON text (normally an object)
  nlohmann::json args;    // the same, parsed (null when it does not parse)
  std::shared_ptr<const WebView> webview;  // the calling web view
  Responder responder;
};

// Returns true when the command was handled (answered now or later).
using InvokeHandler = std::function<bool(const App&, Invoke&)>;

// ---------------------------------------------------------------- records

struct WindowConfig {
  std::string label;
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool visible = true;
};

struct WebViewConfig {
  std::string label;
  // Exactly one of these: an embedded page by path ("rail.html"), served
  // through the shell's local scheme, or an address of the web.
  std::optional<std::string> app_page;
  std::optional<url::Url> external_url;
  // Script run at document start in the top frame only.
  std::optional<std::string> main_frame_init_script;
  NavigationHandler on_navigation;
  DownloadHandler on_download;
  NewWindowHandler on_new_window;
  TitleHandler on_title_changed;
  // Called each time the view has finished loading a page in its top frame
  // (also when the load failed): the page's own scripts have run by then.
  LoadHandler on_load_finished;
};

struct MenuItem {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct TrayConfig {
  std::string id;
  Image icon;
  std::string tooltip;
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

// ---------------------------------------------------------------- plug-ins

struct AutostartConfig {
  std::vector<std::string> args;        // passed to the program at login
  std::optional<std::string> app_name;  // unset: the package name
};

struct PluginSet {
  std::optional<SecondInstanceHandler> single_instance;
  bool notifications = false;
  bool opener = false;
  std::optional<AutostartConfig> autostart;
  std::vector<std::string> order;  // names in the order of registration
};

// ---------------------------------------------------------------- backend

class Backend;

// State registry: one instance per type, registered before the application
// is built and living until the process ends.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

struct AppCore;

// The application handle. Cheap to copy; every copy names the one application.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The application context handed over when the application was built.
  [[nodiscard]] const config::AppContext& context() const;
  // The process arguments, the program's own path first.
  [[nodiscard]] const std::vector<std::string>& args() const;

  // Registered state of type T; a missing registration is a fatal error.
  template <class T>
  [[nodiscard]] T& state() const {
    auto p = states().template get<T>();
    if (!p) fatal_missing_state(typeid(T).name());
    return *p;
  }

  // --- windows and web views (found by label)
  // A handle of the window `label`, or nullopt when there is none. Any thread.
  [[nodiscard]] std::optional<Window> get_window(const std::string& label) const;
  // Creates a window; the backend owns it until it is closed. Fails when the
  // label is taken or the platform refuses. Any thread (done on the main one).
  Result<Window> create_window(const WindowConfig& config) const;
  // A handle of the web view `label` in any window, or nullopt. Any thread.
  [[nodiscard]] std::optional<WebView> get_webview(const std::string& label) const;

  // --- tray (found by id) and menus
  // Creates a tray icon; the backend keeps it (the caller keeps no handle).
  // Fails when the id is taken or the platform refuses. Any thread.
  Status create_tray(const TrayConfig& config) const;
  // Whether the tray icon `id` exists. Any thread.
  [[nodiscard]] bool has_tray(const std::string& id) const;
  // Replaces the icon's menu with a copy of `menu`. Fails when there is no
  // such icon; the previous menu then stays. Any thread.
  Status tray_set_menu(const std::string& id, const Menu& menu) const;
  // Sets the icon's tooltip, shown as plain text. Fails when there is no such
  // icon. Any thread.
  Status tray_set_tooltip(const std::string& id, const std::string& tooltip) const;
  // Menu entries and menus are records the caller owns; the backend checks
  // and returns them, and may refuse them (an error). An entry's text is shown
  // exactly as given: no character of it marks an access key or markup. Any
  // thread.
  Result<MenuItem> menu_item(const std::string& id, const std::string& text, bool enabled,
                             std::optional<std::string> accelerator) const;
  Result<MenuItem> check_menu_item(const std::string& id, const std::string& text, bool enabled,
                                   bool checked, std::optional<std::string> accelerator) const;
  Result<MenuItem> separator() const;
  Result<Menu> menu_with_items(std::vector<MenuItem> items) const;
  Status menu_append(Menu& menu, MenuItem item) const;

  // --- plug-ins (any thread)
  // Shows a desktop notification. The texts are shown as plain text, each cut
  // to kMaxNotificationTextBytes on a character boundary. It goes the one road
  // of every notification (shell/notification_queue.h): in order, at most
  // kMaxNotificationsPerSecond in any second, the rest of a burst waiting its
  // turn. Returns at once; fails only when it is dropped because
  // kMaxWaitingNotifications already wait. A notification the service later
  // refuses is dropped without a word.
  Status notify(const std::string& title, const std::string& body) const;
  // Hands `url` to the desktop's default handler for its scheme; fails when
  // there is none or it cannot be started.
  Status open_url(const std::string& url) const;
  // Start at login: whether it is on (an error when that cannot be told),
  // switch it on (with the plug-in's arguments), switch it off.
  Result<bool> autostart_is_enabled() const;
  Status autostart_enable() const;
  Status autostart_disable() const;
  // The launcher-entry count of the application; nullopt removes it.
  Status set_badge_count(std::optional<std::int64_t> count) const;

  // --- environment
  // The user's home directory, when it can be determined.
  [[nodiscard]] std::optional<std::filesystem::path> home_dir() const;

  // --- loop and tasks
  // Asks the event loop to end with `code`. Returns at once.
  void exit(int code) const;
  // Queues `task` for the async run time's fixed pool of worker threads;
  // tasks start in the order they were queued. Returns at once. Any thread.
  void spawn(std::function<void()> task) const;
  // Runs the event loop; returns the exit code when it ends. Main thread only.
  int run(RunEventHandler on_run_event) const;

  [[nodiscard]] Backend& backend() const;
  [[nodiscard]] const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  [[nodiscard]] const StateRegistry& states() const;
  [[noreturn]] static void fatal_missing_state(const char* type);
  std::shared_ptr<AppCore> core_;
};

class Window {
 public:
  Window(App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] const App& app() const { return app_; }

  // Each request fails with a "not found" error when the window has gone.
  // Any thread (done on the main one).
  Status show() const;
  Status hide() const;  // hidden windows keep their views and their places
  Status unminimize() const;
  Status set_focus() const;
  // The size of the window's content area, in physical pixels.
  Result<PhysicalSize> inner_size() const;
  // Physical pixels per logical pixel.
  Result<double> scale_factor() const;
  // The web views of this window, in the order they were added.
  Result<std::vector<WebView>> webviews() const;
  // Adds a child web view at a logical position and size. Fails when the
  // label is taken or the backend refuses.
  Result<WebView> add_child(const WebViewConfig& config, LogicalPosition position,
                            LogicalSize size) const;

 private:
  App app_;
  std::string label_;
};

class WebView {
 public:
  WebView(App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] const App& app() const { return app_; }

  // Each request fails with a "not found" error when the view has gone.
  // Any thread (done on the main one).

  // Evaluates `script` in the top frame; the result is not awaited, so only
  // a failure to start it is reported.
  Status eval(std::string script) const;
  // Loads `url` in the view.
  Status navigate(const url::Url& url) const;
  // Position and size in logical pixels, in one request.
  Status set_bounds(LogicalPosition position, LogicalSize size) const;
  Status show() const;
  Status hide() const;  // a hidden view keeps its page and its place
  Status set_focus() const;
  // Destroys the view with its page; its label becomes free again.
  Status close() const;
  // Opens the system's print dialog for the view's page.
  Status print() const;
  // The address of the view's current page.
  Result<std::string> url() const;

 private:
  App app_;
  std::string label_;
};

// Operations every backend implements. Labels name windows and web views.
// Called by the handle types above, from any thread; see the notes at the top.
class Backend {
 public:
  virtual ~Backend() = default;

  // Build step: initialise plug-ins. Returns false when this process handed
  // its launch to a running instance (the caller then exits with status 0).
  virtual Result<bool> start(const App& app, const PluginSet& plugins) = 0;
  virtual int run(const App& app, RunEventHandler on_run_event) = 0;
  virtual void exit(int code) = 0;
  virtual void spawn(std::function<void()> task) = 0;

  virtual Result<Window> create_window(const App& app, const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Status window_show(const std::string& label) = 0;
  virtual Status window_hide(const std::string& label) = 0;
  virtual Status window_unminimize(const std::string& label) = 0;
  virtual Status window_set_focus(const std::string& label) = 0;
  virtual Result<PhysicalSize> window_inner_size(const std::string& label) = 0;
  virtual Result<double> window_scale_factor(const std::string& label) = 0;
  virtual Result<std::vector<std::string>> window_webviews(const std::string& label) = 0;
  virtual Status add_webview(const App& app, const std::string& window, const WebViewConfig& config,
                             LogicalPosition position, LogicalSize size) = 0;

  virtual bool has_webview(const std::string& label) = 0;
  virtual Status webview_eval(const std::string& label, std::string script) = 0;
  virtual Status webview_navigate(const std::string& label, const url::Url& url) = 0;
  virtual Status webview_set_bounds(const std::string& label, LogicalPosition position,
                                    LogicalSize size) = 0;
  virtual Status webview_show(const std::string& label) = 0;
  virtual Status webview_hide(const std::string& label) = 0;
  virtual Status webview_set_focus(const std::string& label) = 0;
  virtual Status webview_close(const std::string& label) = 0;
  virtual Status webview_print(const std::string& label) = 0;
  virtual Result<std::string> webview_url(const std::string& label) = 0;

  virtual Status create_tray(const App& app, const TrayConfig& config) = 0;
  virtual bool has_tray(const std::string& id) = 0;
  virtual Status tray_set_menu(const std::string& id, const Menu& menu) = 0;
  virtual Status tray_set_tooltip(const std::string& id, const std::string& tooltip) = 0;
  virtual Result<MenuItem> menu_item(MenuItem item) = 0;
  virtual Result<Menu> menu_with_items(std::vector<MenuItem> items) = 0;
  virtual Status menu_append(Menu& menu, MenuItem item) = 0;

  // Hands one notification to the notification service (the texts are cut
  // already), and calls `sent` once the service has answered, or once the
  // backend has let it go unsent; the queue paces by those calls. Called by
  // the notification queue in its order, on any thread; returns at once and
  // must not call back into the queue, but for `sent`.
  virtual void notify(const Notification& notification, NotificationSent sent) = 0;
  // Closes a page's notification sent before, on the desktop and for the page,
  // and forgets it; nothing when it is closed already. Called by the
  // notification queue after the notify that pushes it past the bound, on any
  // thread; returns at once and must not call back into the queue.
  virtual void close_notification(std::uint64_t page_id) = 0;
  // The clock that notifications are paced by. Any thread.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Runs `fn` once on the main thread, `delay` (or a little more) from now.
  // Any thread; returns at once.
  virtual void call_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual Result<bool> autostart_is_enabled() = 0;
  virtual Status autostart_enable() = 0;
  virtual Status autostart_disable() = 0;
  virtual Status set_badge_count(std::optional<std::int64_t> count) = 0;
  virtual std::optional<std::filesystem::path> home_dir() = 0;
};

// Everything the application handle shares.
struct AppCore {
  std::shared_ptr<Backend> backend;
  config::AppContext context;
  std::vector<std::string> args;
  StateRegistry states;
  PluginSet plugins;
  // The one road of every notification; the GTK backend queues a page's own
  // web notifications here too.
  NotificationQueue notifications;
  InvokeHandler invoke_handler;
  SetupHandler setup;
  WindowEventHandler window_event_handler;
};

// Assembles the application; mirrors the order of the start-up.
class Builder {
 public:
  Builder(std::shared_ptr<Backend> backend, std::vector<std::string> args);

  Builder& plugin_single_instance(SecondInstanceHandler on_second_instance);
  Builder& plugin_notifications();
  Builder& plugin_opener();
  Builder& plugin_autostart(AutostartConfig config);
  template <class T>
  Builder& manage(T value) {
    core_->states.manage(std::make_shared<T>(std::move(value)));
    return *this;
  }
  template <class T>
  Builder& manage_shared(std::shared_ptr<T> value) {
    core_->states.manage(std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);

  // Builds the application with `context`. Returns nullopt when a running
  // instance took this launch over (exit with status 0); an error when a
  // plug-in or the backend failed.
  Result<std::optional<App>> build(config::AppContext context);

 private:
  std::shared_ptr<AppCore> core_;
};

// Writes `message` and a newline to standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message);

// Writes `message` and a newline to standard error and ends the process at
// once with `status`, like `fatal` but without a crash: nothing is unwound
// and no exit handler runs. For a start that cannot go on.
[[noreturn]] void exit_with_message(std::string_view message, int status);

}  // namespace velmora::shell
