#pragma once
// The core of the GTK backend: the GtkApplication, the event loop, the main
// thread and the application handle. Every room of the backend (windows, web
// views, bridge, tray, ...) reaches the program only through this.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "shell/gtk/gobject_ptr.h"
#include "shell/shell.h"
#include "shell/task_pool.h"

namespace velmora::shell::gtk {

// No C++ exception may unwind through GLib's C frames.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    fatal(std::string(where) + ": " + e.what());
  } catch (...) {
    fatal(std::string(where) + ": unknown exception");
  }
}

template <class R, class F>
R guarded_value(const char* where, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    fatal(std::string(where) + ": " + e.what());
  } catch (...) {
    fatal(std::string(where) + ": unknown exception");
  }
}

// Queues `fn` on the default main context; the thread running the event loop
// carries it out. Any thread.
void post_to_loop(std::function<void()> fn);

// Queues `fn` on the default main context to run `delay` from now, or a
// little later, never sooner. Any thread.
void post_to_loop_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

Error not_found(const char* kind, const std::string& label);

// GTK works in whole logical pixels; values beyond any screen are clamped.
int to_px(double v);

class Core {
 public:
  Core(int& argc, char**& argv)
      : argc_(argc), argv_(argv), main_thread_(std::this_thread::get_id()) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ------------------------------------------------------------ threads

  // Makes the calling thread the main one (the one that runs the loop).
  void claim_main_thread() { main_thread_.store(std::this_thread::get_id()); }

  [[nodiscard]] bool on_main_thread() const {
    return std::this_thread::get_id() == main_thread_.load();
  }

  // Runs `f` on the main thread and returns its result; a worker waits.
  template <class F>
  auto on_main(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return f();
    std::promise<R> promise;
    auto future = promise.get_future();
    post_to_loop([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        promise.set_value();
      } else {
        promise.set_value(f());
      }
    });
    return future.get();
  }

  // Runs `fn` on the main thread without waiting (now, when already there).
  void to_main(std::function<void()> fn);

  // ------------------------------------------------------------ application

  void remember(const App& app) {
    if (!app_) app_.emplace(app);
  }
  // The application handle, once a request carried it. Main thread.
  [[nodiscard]] const std::optional<App>& app() const { return app_; }
  // The application identifier, or "velmora" before the application is known.
  [[nodiscard]] std::string app_id() const;

  void set_plugins(const PluginSet& plugins) { plugins_ = plugins; }
  [[nodiscard]] const PluginSet& plugins() const { return plugins_; }

  // Creates the GtkApplication under `id` (validated by the caller).
  void make_application(const std::string& id);
  [[nodiscard]] GtkApplication* gapp() const { return gapp_.get(); }
  [[nodiscard]] int& argc() const { return argc_; }
  [[nodiscard]] char**& argv() const { return argv_; }

  // ------------------------------------------------------------ loop

  // Runs the loop until `exit`; returns the exit code. Main thread.
  int run(RunEventHandler on_run_event);
  void exit(int code);
  // Queues `task` on the fixed pool of worker threads. Any thread.
  void spawn(std::function<void()> task);

  // ------------------------------------------------------------ events

  void send_window_event(const std::string& label, WindowEvent& event);
  void send_run_event(RunEvent event);

  [[nodiscard]] static std::optional<std::filesystem::path> home_dir();

 private:
  static gboolean on_loop_started(gpointer data);

  int& argc_;
  char**& argv_;
  std::atomic<std::thread::id> main_thread_;
  std::optional<App> app_;
  PluginSet plugins_;
  GObjectPtr<GtkApplication> gapp_;
  RunEventHandler on_run_event_;
  std::atomic<int> exit_code_{0};
  bool setup_done_ = false;
  // The async run time. Abandoned at the end: its tasks may wait for a main
  // loop that has ended, and nothing may delay the exit.
  TaskPool pool_{TaskPool::kDefaultThreads, "velmora-worker", TaskPool::OnDestroy::Abandon};
};

}  // namespace velmora::shell::gtk
