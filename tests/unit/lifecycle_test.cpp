/*
 * Drives the whole program through the Program fixture and the in-memory backend. It covers the
 * start-up order of plug-ins and state, the hand-over when another instance is running, and exit
 * status 1 when the build fails. It also checks the three window requests behind showing the main
 * window, which run events bring the window back, and building the context on its own thread.
 */
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "program_fixture.h"

namespace velmora::testing {
namespace {

TEST(StartUp, RegistersPluginsAndStateInOrder) {
  Program p;
  auto started = p.ops("plugins.start");
  ASSERT_EQ(started.size(), 1u);
  // All plug-ins start through one plugins.start request, which lists them in this exact order.
  EXPECT_EQ(started[0]["order"],
            nlohmann::json({"single-instance", "notification", "opener", "autostart"}));
  const auto& plugins = p.app->core()->plugins;
  ASSERT_TRUE(plugins.autostart);
  EXPECT_EQ(plugins.autostart->args, std::vector<std::string>{"--hidden"});
  EXPECT_EQ(plugins.autostart->app_name, "Velmora");  // the package name
  EXPECT_TRUE(p.app->state<Links>().list.empty());
  // Before any link is opened, the active view is the service view labelled "velmora".
  EXPECT_EQ(p.active(), "velmora");
  // No window or tray before the set-up step.
  EXPECT_FALSE(p.app->get_window("main"));
  EXPECT_FALSE(p.app->has_tray("main"));
}

TEST(StartUp, SecondInstanceIsHandedOver) {
  auto backend = std::make_shared<shell::memory::MemoryBackend>();
  // When an instance is already running, the program hands over and returns 0 without ever
  // creating the main window.
  backend->set_running_instance(true);
  EXPECT_EQ(run_program(backend, {"velmora", "--hidden"}), 0);
  EXPECT_FALSE(backend->window("main"));
}

// The injected plugins.start failure must end the process with status 1 and a message that matches
// the pattern after the colon.
TEST(StartUpDeathTest, FailedBuildEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        auto backend = std::make_shared<shell::memory::MemoryBackend>();
        backend->fail_next("plugins.start");
        (void)start_up(backend, {"velmora"});
      },
      ::testing::ExitedWithCode(1), "Velmora failed to start: .+");
}

TEST(Lifecycle, ShowMainWindowMakesAllThreeRequests) {
  Program p({"velmora", "--hidden"});
  p.start();
  p.backend->clear_requests();
  // The unminimize request fails, yet show and set_focus are still requested, and the window ends
  // up visible.
  p.backend->fail_next("window.unminimize");
  show_main_window(*p.app);
  std::vector<std::string> ops;
  for (const auto& r : p.backend->requests()) ops.push_back(r["op"]);
  EXPECT_EQ(ops,
            (std::vector<std::string>{"window.unminimize", "window.show", "window.set_focus"}));
  EXPECT_TRUE(p.backend->window("main")->visible);
}

// Without a main window, show_main_window sends no request at all.
TEST(Lifecycle, ShowMainWindowWithoutWindowDoesNothing) {
  Program p;
  show_main_window(*p.app);
  EXPECT_TRUE(p.ops("window.show").empty());
}

TEST(Lifecycle, ReopenAndSecondLaunchBringTheWindowBack) {
  Program p({"velmora", "--hidden"});
  p.start();
  EXPECT_FALSE(p.backend->window("main")->visible);
  // The second-launch callback runs on a worker thread, so the test waits for idle before checking
  // the window.
  p.backend->second_launch({"velmora", "--hidden"}, "/tmp");
  p.backend->wait_idle();
  EXPECT_TRUE(p.backend->window("main")->visible);
  EXPECT_TRUE(p.backend->window("main")->focused);

  ASSERT_TRUE(p.app->get_window("main")->hide().ok());
  p.backend->reopen();
  EXPECT_TRUE(p.backend->window("main")->visible);
  // Reopen while visible still asks for all three.
  p.backend->clear_requests();
  p.backend->reopen();
  EXPECT_EQ(p.ops("window.unminimize").size(), 1u);
  EXPECT_EQ(p.ops("window.show").size(), 1u);
  EXPECT_EQ(p.ops("window.set_focus").size(), 1u);
}

TEST(Lifecycle, OtherRunEventsAreIgnored) {
  Program p({"velmora", "--hidden"});
  p.start();
  p.backend->clear_requests();
  // Ready, ExitRequested and Exit produce no backend requests.
  for (auto e : {shell::RunEvent::Ready, shell::RunEvent::ExitRequested, shell::RunEvent::Exit}) {
    on_run_event(*p.app, e);
  }
  EXPECT_TRUE(p.backend->requests().empty());
}

TEST(Context, BuiltOnItsOwnThread) {
  // The context is built on another thread; the parsed package version and the config's version
  // string must still agree.
  auto context = build_context_on_thread(config::embedded_pages());
  EXPECT_EQ(context.package.version.to_string(), "1.2.1");
  EXPECT_EQ(context.config.identity.version, "1.2.1");
}

}  // namespace
}  // namespace velmora::testing
