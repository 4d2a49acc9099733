/*
 * Sets the program up and runs it. start_up registers plugins, four shared state objects and the
 * command, setup and window callbacks with the shell builder. It then builds the application
 * context on a large-stack thread and hands it to builder.build. run_program starts the event loop
 * on the built app. Second launches and reopen events both lead to show_main_window.
 */
#include "src/lifecycle.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "src/commands.h"
#include "src/links.h"
#include "src/set_links.h"
#include "src/window.h"

namespace velmora {

using shell::App;

void show_main_window(const App& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  // Each step's result is ignored, so a failure in one does not stop the next.
  window->unminimize().ignore();
  window->show().ignore();
  window->set_focus().ignore();
}

void on_second_instance(const App& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  show_main_window(app);
}

void on_run_event(const App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Reopen) show_main_window(app);
}

namespace {

constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;

struct ContextJob {
  config::PageTable pages;
  std::optional<config::AppContext> context;
};

void* build_context_thread(void* arg) {
  // job lives in the caller's frame, and the caller joins before returning, so the pointer stays
  // valid. An exception from building becomes a fatal exit with its message.
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = config::build_app_context(std::move(job->pages));
  } catch (const std::exception& e) {
    shell::fatal(e.what());
  }
  return nullptr;
}

}  // namespace

config::AppContext build_context_on_thread(config::PageTable pages) {
  ContextJob job{std::move(pages), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If the stack size cannot be set, no thread is created and rc carries that error into the fatal
  // message.
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  pthread_setname_np(thread, "app-context");
  // Joining before job.context is read makes sure the thread has finished writing it.
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

std::optional<App> start_up(std::shared_ptr<shell::Backend> backend,
                            std::vector<std::string> args) {
  shell::Builder builder(std::move(backend), std::move(args));
  builder.plugin_single_instance(&on_second_instance)
      .plugin_notifications()
      .plugin_opener()
      .plugin_autostart(shell::AutostartConfig{{"--hidden"}, std::nullopt});
  // These are the objects that app.state<...>() returns to the other parts, such as the Links list
  // read by open_link_by_id.
  builder.manage_shared(std::make_shared<Links>());
  builder.manage_shared(std::make_shared<Active>());
  builder.manage_shared(std::make_shared<LinkUpdates>());
  builder.manage_shared(std::make_shared<RailBadges>());
  builder.invoke_handler(&invoke_handler).setup(&setup_app).on_window_event(&on_window_event);

  // The context must exist before build, which takes it by value.
  config::AppContext context = build_context_on_thread(config::embedded_pages());

  auto app = builder.build(std::move(context));
  // Not a crash (no display, say): the message and status 1.
  if (!app) shell::exit_with_message("Velmora failed to start: " + app.error().message, 1);
  return std::move(app).value();
}

int run_program(std::shared_ptr<shell::Backend> backend, std::vector<std::string> args) {
  auto app = start_up(std::move(backend), std::move(args));
  // A nullopt from start_up ends the program with status 0 and no event loop.
  if (!app) return 0;
  return app->run(&on_run_event);
}

}  // namespace velmora
