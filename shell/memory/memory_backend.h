#pragma once
// The in-memory backend: a real backend with no display. It keeps windows,
// web views, the tray and the plug-ins' state in memory, records every request
// in order with its arguments, lets a test raise every event the program
// handles, and can make any single request fail.
//
// Threads. The thread that calls `start` (or `run`) plays the main thread.
// Requests may come from any thread; they are carried out and recorded under
// one lock, in the order they arrive. Tasks from `spawn` run on real worker
// threads, the shell's fixed pool (shell/task_pool.h); `wait_idle` waits until
// none is pending or running.
//
// Records. Each request is one JSON object {"op": <name>, ...arguments}.
// Names: "window.create", "window.show", "window.hide", "window.unminimize",
// "window.set_focus", "window.inner_size", "window.scale_factor",
// "window.webviews", "webview.add", "webview.eval", "webview.navigate",
// "webview.set_bounds", "webview.show", "webview.hide", "webview.set_focus",
// "webview.close", "webview.print", "webview.url", "tray.create",
// "tray.set_menu", "tray.set_tooltip", "menu.item", "menu.new",
// "menu.append", "notify", "notify.close", "open_url", "autostart.is_enabled",
// "autostart.enable", "autostart.disable", "badge.set", "exit", "spawn",
// "plugins.start". Arguments are named as in the shell interface: "label",
// "window", "script", "url", "x", "y", "width", "height", "id", "text",
// "checked", "kind", "items", "title", "body", "tooltip", "count", "code".
// The shapes, beyond "op":
//   window.create      label, title, width, height, min_width, min_height,
//                      visible (sizes logical)
//   window.*           label
//   webview.add        window, label, url, x, y, width, height; url is the
//                      local address of an app page or the web address
//   webview.eval       label, script
//   webview.navigate   label, url (the serialization)
//   webview.set_bounds label, x, y, width, height
//   webview.*          label
//   tray.create        id, tooltip, menu_on_left_click, icon {width, height}
//   tray.set_menu      id, items
//   tray.set_tooltip   id, tooltip
//   menu.item          one item: kind ("item", "check", "separator"), id,
//                      text, enabled, checked, accelerator (text or null)
//   menu.new           items (a list of items as above)
//   menu.append        items (the menu before), item
//   notify             title, body
//   notify.close       page_id
//   open_url           url
//   autostart.*        nothing
//   badge.set          count (integer or null)
//   exit               code
//   spawn              nothing
//   plugins.start      order (the plug-in names in order)
// A failed request also carries "failed": true. Questions that are not
// requests (has_window, has_webview, has_tray, home_dir), the clock and its
// timers (now, call_after) are not recorded.
//
// Time. The clock that notifications are paced by stands still until a test
// moves it (`advance_clock`), which runs the timers that fall due meanwhile.
// The desktop answers a notification at once unless a test holds its answers.
//
// Defaults: initial scale 1.0; the home directory is "/home/test" until
// `set_home_dir` says otherwise (nullopt: the shell cannot tell).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/access.h"
#include "shell/shell.h"

namespace velmora::shell::memory {

class MemoryBackend : public Backend {
 public:
  MemoryBackend();
  ~MemoryBackend() override;

  // ---- test controls

  // The requests so far, in order; `ops` filters by name.
  [[nodiscard]] std::vector<nlohmann::json> requests() const;
  [[nodiscard]] std::vector<nlohmann::json> requests(const std::string& op) const;
  void clear_requests();

  // Makes the next request named `op` fail (with `times` repeats), or every
  // one while `fail_always` holds it. Failed requests are recorded too, with
  // "failed": true, and change nothing.
  void fail_next(const std::string& op, int times = 1);
  void fail_always(const std::string& op, bool on = true);

  // Runs the set-up step and sends Ready, as the loop's start does, and
  // returns; the test thread then plays the main thread. Returns the set-up
  // step's result.
  Status start_loop(const App& app, RunEventHandler on_run_event);
  // `run` (the Backend's) does the same, then stops the process with
  // "Failed to setup app: " and the error when the set-up step failed, as the
  // real shell does; otherwise it blocks until `exit` is asked for, sends
  // ExitRequested and Exit, and returns the code.

  // Events. Each calls the program's handler on the calling thread (never
  // under the backend's lock, so handlers may make requests). An event for a
  // window, web view or tray that does not exist does nothing.
  void resize(const std::string& window, PhysicalSize size);
  // The user minimizes the window (no handler runs; nothing is recorded).
  void minimize(const std::string& window);
  void change_scale(const std::string& window, double scale);
  // Returns whether the close was prevented; when it was not, the window
  // and its web views are destroyed, as a real shell does.
  bool request_close(const std::string& window);
  void reopen();
  void second_launch(std::vector<std::string> args, std::string cwd);  // on a worker thread
  void tray_icon_event(const std::string& tray, const TrayIconEvent& event);
  void menu_choice(const std::string& tray, const std::string& item_id);
  void title_change(const std::string& webview, const std::string& title);
  // The view has finished loading its page (this shell loads no pages, so a
  // test says when).
  void load_finished(const std::string& webview);
  // Returns the navigation handler's answer (true when there is none); an
  // allowed navigation becomes the view's URL and commits at once (a new
  // document). `user_gesture`: whether the user started it.
  bool navigation(const std::string& webview, const url::Url& url, bool user_gesture = true);
  // The same in two steps, as a real view loads: the guard and the new URL
  // now, while the old document still runs and its calls are refused ...
  bool start_load(const std::string& webview, const url::Url& url, bool user_gesture = true);
  // ... and the commit of the new document (a load the program asked for with
  // WebView::navigate also waits for this).
  void commit_load(const std::string& webview);
  // The user (or the program at its end) closes the view's print dialog.
  void close_print_dialog(const std::string& webview);
  NewWindowResponse new_window(const std::string& webview, const url::Url& url,
                               const WindowFeatures& features = {});
  // Returns the handler's answer and the destination it left.
  std::pair<bool, std::filesystem::path> download_requested(const std::string& webview,
                                                            const std::string& url,
                                                            std::filesystem::path proposed);
  void download_finished(const std::string& webview, const std::string& url,
                         std::optional<std::filesystem::path> path, bool success);
  // A page call from `webview` whose document is at `page_url`: applies the
  // shell's access check (when the context carries access data) and the
  // program's dispatcher; returns the answer once given (waiting for tasks).
  // A call from a web view that does not exist is never answered.
  struct Answer {
    bool answered = false;
    bool ok = false;
    nlohmann::json value;
  };
  Answer invoke(const std::string& webview, const std::string& page_url, const std::string& command,
                const nlohmann::json& args);
  // The same with the argument object as raw JSON text (e.g. with a key given twice).
  Answer invoke_text(const std::string& webview, const std::string& page_url,
                     const std::string& command, std::string args_json);
  // A page message as the bridge posts it (JSON text with "cmd", "key", "args"
  // and "doc"), judged by the view's document record as the GTK backend does:
  // a malformed one is answered with an error; one with a wrong key is left
  // unanswered up to PageDocument::kMaxParked per document, then answered
  // with an error, and reported on stderr once per document.
  Answer post_message(const std::string& webview, const std::string& text);
  // Moves the backend's clock on by `by`, running each timer that falls due on
  // the way at its own time, in time order, on the calling thread (which plays
  // the main thread). Not from inside a timer.
  void advance_clock(std::chrono::steady_clock::duration by);
  // How many timers are set and have not run.
  [[nodiscard]] std::size_t pending_timers() const;
  // The desktop answers each notification at once, unless a test holds the
  // answers: then they wait until `answer_notifications`, on the calling thread.
  void hold_notifications(bool on);
  void answer_notifications();
  // The exit code once the program asked to exit.
  [[nodiscard]] std::optional<int> exit_code() const;
  // Waits until no spawned task is pending or running, tasks started by tasks
  // included. Not from inside a task (it would wait for itself).
  void wait_idle();
  // Waits for pending tasks, then drops every window, web view and tray. Their
  // handlers hold application handles and the application holds this backend,
  // so a test ends with this to let both go.
  void shut_down();

  // ---- state a test may set or read
  void set_home_dir(std::optional<std::filesystem::path> home);
  void set_initial_inner_size(PhysicalSize size);  // for windows created later
  void set_initial_scale(double scale);
  void set_autostart(bool enabled);
  [[nodiscard]] bool autostart() const;
  // Whether a second process would be handed over at start (`start` returns false).
  void set_running_instance(bool running);

  struct WebViewState {
    std::string label;
    std::string window;
    WebViewConfig config;
    std::string url;
    LogicalPosition position;
    LogicalSize size;
    bool visible = true;
    bool focused = false;
    std::vector<std::string> evals;
    // The bridge's record of the view's top document.
    PageDocument document;
    std::size_t parked_calls = 0;  // of the current document
    bool print_dialog_open = false;
  };
  struct WindowState {
    WindowConfig config;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    PhysicalSize inner_size;
    double scale = 1.0;
    std::vector<std::string> webviews;  // in the order added
  };
  struct TrayState {
    TrayConfig config;
    std::optional<Menu> menu;
    std::string tooltip;
  };
  [[nodiscard]] std::optional<WindowState> window(const std::string& label) const;
  [[nodiscard]] std::optional<WebViewState> webview(const std::string& label) const;
  [[nodiscard]] std::optional<TrayState> tray(const std::string& id) const;
  [[nodiscard]] std::optional<std::int64_t> badge() const;

  // ---- Backend
  Result<bool> start(const App& app, const PluginSet& plugins) override;
  int run(const App& app, RunEventHandler on_run_event) override;
  void exit(int code) override;
  void spawn(std::function<void()> task) override;
  Result<Window> create_window(const App& app, const WindowConfig& config) override;
  bool has_window(const std::string& label) override;
  Status window_show(const std::string& label) override;
  Status window_hide(const std::string& label) override;
  Status window_unminimize(const std::string& label) override;
  Status window_set_focus(const std::string& label) override;
  Result<PhysicalSize> window_inner_size(const std::string& label) override;
  Result<double> window_scale_factor(const std::string& label) override;
  Result<std::vector<std::string>> window_webviews(const std::string& label) override;
  Status add_webview(const App& app, const std::string& window, const WebViewConfig& config,
                     LogicalPosition position, LogicalSize size) override;
  bool has_webview(const std::string& label) override;
  Status webview_eval(const std::string& label, std::string script) override;
  Status webview_navigate(const std::string& label, const url::Url& url) override;
  Status webview_set_bounds(const std::string& label, LogicalPosition position,
                            LogicalSize size) override;
  Status webview_show(const std::string& label) override;
  Status webview_hide(const std::string& label) override;
  Status webview_set_focus(const std::string& label) override;
  Status webview_close(const std::string& label) override;
  Status webview_print(const std::string& label) override;
  Result<std::string> webview_url(const std::string& label) override;
  Status create_tray(const App& app, const TrayConfig& config) override;
  bool has_tray(const std::string& id) override;
  Status tray_set_menu(const std::string& id, const Menu& menu) override;
  Status tray_set_tooltip(const std::string& id, const std::string& tooltip) override;
  Result<MenuItem> menu_item(MenuItem item) override;
  Result<Menu> menu_with_items(std::vector<MenuItem> items) override;
  Status menu_append(Menu& menu, MenuItem item) override;
  void notify(const Notification& notification, NotificationSent sent) override;
  void close_notification(std::uint64_t page_id) override;
  std::chrono::steady_clock::time_point now() override;
  void call_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) override;
  Status open_url(const std::string& url) override;
  Result<bool> autostart_is_enabled() override;
  Status autostart_enable() override;
  Status autostart_disable() override;
  Status set_badge_count(std::optional<std::int64_t> count) override;
  std::optional<std::filesystem::path> home_dir() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::shell::memory
