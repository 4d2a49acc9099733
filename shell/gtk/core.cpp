#include "shell/gtk/core.h"

#include <algorithm>
#include <cmath>

namespace velmora::shell::gtk {

namespace {

// Runs `fn` once on the main loop from `source`, which it attaches.
void attach_once(GSource* source, std::function<void()> fn, const char* what) {
  struct Task {
    std::function<void()> fn;
    const char* what;
  };
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* task = static_cast<Task*>(data);
        guarded(task->what, [&] { task->fn(); });
        return G_SOURCE_REMOVE;
      },
      new Task{std::move(fn), what}, [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, nullptr);
}

}  // namespace

// An idle source is used rather than g_main_context_invoke so the work never
// runs on the caller's thread when nobody owns the context.
void post_to_loop(std::function<void()> fn) {
  g_autoptr(GSource) source = g_idle_source_new();
  attach_once(source, std::move(fn), "main-thread task");
}

void post_to_loop_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  // Whole milliseconds, rounded up: the work never runs before its time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  const auto interval = static_cast<guint>(std::clamp<std::int64_t>(ms, 0, G_MAXINT));
  g_autoptr(GSource) source = g_timeout_source_new(interval);
  attach_once(source, std::move(fn), "main-thread timer");
}

Error not_found(const char* kind, const std::string& label) {
  return make_error(std::string(kind) + " not found: " + label);
}

int to_px(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -1.0e6, 1.0e6)));
}

void Core::to_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_loop(std::move(fn));
  }
}

std::string Core::app_id() const {
  return app_ ? app_->context().config.identity.identifier : "velmora";
}

void Core::make_application(const std::string& id) {
  gapp_ = GObjectPtr<GtkApplication>::adopt(
      gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
}

int Core::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  if (!gapp_) fatal("the GTK backend was run before it was started");

  g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, this, nullptr);
  // The loop stays up without windows; only exit() and the quit paths end it.
  g_application_hold(G_APPLICATION(gapp_.get()));
  g_application_run(G_APPLICATION(gapp_.get()), argc_, argv_);
  return exit_code_.load();
}

void Core::exit(int code) {
  exit_code_.store(code);
  to_main([this] {
    // A modal dialog (printing) runs a loop of its own inside the main one,
    // which could not end before it: cancel it.
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next) {
      if (GTK_IS_DIALOG(t->data)) gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(tops);
    if (gapp_) g_application_quit(G_APPLICATION(gapp_.get()));
  });
}

void Core::spawn(std::function<void()> task) { pool_.post(std::move(task)); }

void Core::send_window_event(const std::string& label, WindowEvent& event) {
  if (!app_) return;
  auto handler = app_->core()->window_event_handler;
  if (handler) handler(Window(*app_, label), event);
}

void Core::send_run_event(RunEvent event) {
  auto handler = on_run_event_;
  if (handler && app_) handler(*app_, event);
}

std::optional<std::filesystem::path> Core::home_dir() {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

gboolean Core::on_loop_started(gpointer data) {
  auto* self = static_cast<Core*>(data);
  guarded("start of the event loop", [&] {
    if (self->setup_done_) return;
    self->setup_done_ = true;
    if (self->app_) {
      auto setup = self->app_->core()->setup;
      if (setup) {
        Status status = setup(*self->app_);
        if (!status) fatal("Failed to setup app: " + status.error().message);
      }
    }
    self->send_run_event(RunEvent::Ready);
  });
  return G_SOURCE_REMOVE;
}

}  // namespace velmora::shell::gtk
