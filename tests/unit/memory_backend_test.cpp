// The in-memory shell: what it records, how it fails on demand, the state it
// keeps, its worker threads and the events it raises into the program.

#include "shell/memory/memory_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "shell/access.h"

namespace velmora::shell::memory {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Config for the "main" window: 1280 by 820 logical with a 480 by 560 minimum; each test chooses
// the visibility.
WindowConfig main_window(bool visible = true) {
  WindowConfig config;
  config.label = "main";
  config.title = "Velmora";
  config.inner_size = {1280, 820};
  config.min_inner_size = {480, 560};
  config.visible = visible;
  return config;
}

// A child web view that loads a local app page, rail.html unless another page is given.
WebViewConfig page_view(const std::string& label, const std::string& page = "rail.html") {
  WebViewConfig config;
  config.label = label;
  config.app_page = page;
  return config;
}

// Calls value() on the parse result, so it is used only with URLs that parse.
url::Url parse(const std::string& text) { return url::Url::parse(text).value(); }

// Reduces a Result<T> to a Status that keeps only the error, so requests that return values fit
// the Case table's std::function<Status()>.
template <class T>
Status status_of(const Result<T>& result) {
  if (result) return {};
  return result.error();
}

class MemoryBackendTest : public ::testing::Test {
 protected:
  // Builds the application; `configure` registers handlers and plug-ins.
  App build(const std::function<void(Builder&)>& configure = {}) {
    // Every build shares the fixture's backend, so the test can inspect the state and requests the
    // App causes.
    Builder builder(backend, {"/usr/bin/velmora"});
    if (configure) configure(builder);
    // build gives an error, an App, or no App when handed over to a running instance (see
    // StartReportsTheHandOver); this helper expects an App.
    auto built = builder.build(config::AppContext{});
    EXPECT_TRUE(built.ok());
    EXPECT_TRUE(built->has_value());
    return **built;
  }

  // A new backend for each test; it holds the recorded requests and the window, view, tray and
  // badge state.
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
};

TEST_F(MemoryBackendTest, RecordsEveryRequestInOrderWithItsArguments) {
  // Plug-ins are registered in this order, which reappears as the "order" of the plugins.start
  // record.
  App app = build([](Builder& b) { b.plugin_single_instance([](auto&&...) {}).plugin_opener(); });
  auto window = app.create_window(main_window(false));
  ASSERT_TRUE(window.ok());
  LogicalPosition at{64, 0};
  LogicalSize size{1216.5, 820.25};
  auto view = window->add_child(page_view("rail"), at, size);
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(view->eval("window.renderLinks([])").ok());
  // Fractional logical values such as 1216.5 and 63.75 are recorded as doubles without rounding.
  ASSERT_TRUE(view->set_bounds({0.5, 0}, {63.75, 820}).ok());
  ASSERT_TRUE(view->navigate(parse("https://example.com/a?b#c")).ok());
  TrayConfig tray;
  tray.id = "main";
  tray.tooltip = "Velmora";
  tray.menu_on_left_click = false;
  // A 2 by 1 RGBA image needs 8 bytes; the tray.create record keeps only the width and height.
  tray.icon = Image{2, 1, std::vector<std::uint8_t>(8, 0)};
  ASSERT_TRUE(app.create_tray(tray).ok());
  // The arguments are the id, text, enabled, checked and an empty accelerator, which is recorded
  // as null.
  auto item = app.check_menu_item("autostart", "Mula", true, true, std::nullopt);
  ASSERT_TRUE(item.ok());
  auto menu = app.menu_with_items({*item});
  ASSERT_TRUE(menu.ok());
  ASSERT_TRUE(app.menu_append(*menu, *app.separator()).ok());
  ASSERT_TRUE(app.tray_set_menu("main", *menu).ok());
  ASSERT_TRUE(app.set_badge_count(std::nullopt).ok());
  ASSERT_TRUE(app.notify("Tajuk", "Isi").ok());
  app.exit(0);

  const json check = {{"kind", "check"}, {"id", "autostart"}, {"text", "Mula"},
                      {"enabled", true}, {"checked", true},   {"accelerator", nullptr}};
  const json separator = {{"kind", "separator"}, {"id", ""},         {"text", ""},
                          {"enabled", true},     {"checked", false}, {"accelerator", nullptr}};
  // A menu.item record is the item's own fields plus the op.
  json menu_item_record = check;
  menu_item_record["op"] = "menu.item";
  json separator_record = separator;
  separator_record["op"] = "menu.item";
  // The menu.new record lists the new menu's items. menu.append lists the items before the append
  // plus the added item. tray.set_menu lists the whole final menu. A request that succeeds carries
  // no "failed" key.
  const std::vector<json> expected = {
      {{"op", "plugins.start"}, {"order", {"single-instance", "opener"}}},
      {{"op", "window.create"},
       {"label", "main"},
       {"title", "Velmora"},
       {"width", 1280.0},
       {"height", 820.0},
       {"min_width", 480.0},
       {"min_height", 560.0},
       {"visible", false}},
      {{"op", "webview.add"},
       {"window", "main"},
       {"label", "rail"},
       {"url", local_page_url("rail.html")},
       {"x", 64.0},
       {"y", 0.0},
       {"width", 1216.5},
       {"height", 820.25}},
      {{"op", "webview.eval"}, {"label", "rail"}, {"script", "window.renderLinks([])"}},
      {{"op", "webview.set_bounds"},
       {"label", "rail"},
       {"x", 0.5},
       {"y", 0.0},
       {"width", 63.75},
       {"height", 820.0}},
      {{"op", "webview.navigate"}, {"label", "rail"}, {"url", "https://example.com/a?b#c"}},
      {{"op", "tray.create"},
       {"id", "main"},
       {"tooltip", "Velmora"},
       {"menu_on_left_click", false},
       {"icon", {{"width", 2}, {"height", 1}}}},
      menu_item_record,
      {{"op", "menu.new"}, {"items", {check}}},
      separator_record,
      {{"op", "menu.append"}, {"items", {check}}, {"item", separator}},
      {{"op", "tray.set_menu"}, {"id", "main"}, {"items", {check, separator}}},
      {{"op", "badge.set"}, {"count", nullptr}},
      {{"op", "notify"}, {"title", "Tajuk"}, {"body", "Isi"}},
      {{"op", "exit"}, {"code", 0}},
  };
  EXPECT_EQ(backend->requests(), expected);
  // requests(op) returns only the records with that op.
  EXPECT_EQ(backend->requests("webview.eval").size(), 1U);
  EXPECT_EQ(backend->exit_code(), 0);

  // The state follows the requests.
  auto rail = backend->webview("rail");
  ASSERT_TRUE(rail);
  EXPECT_EQ(rail->window, "main");
  EXPECT_EQ(rail->url, "https://example.com/a?b#c");
  // The stored bounds are those of the last set_bounds, not of the add.
  EXPECT_EQ(rail->position, (LogicalPosition{0.5, 0}));
  EXPECT_EQ(rail->size, (LogicalSize{63.75, 820}));
  EXPECT_EQ(rail->evals, std::vector<std::string>{"window.renderLinks([])"});
  ASSERT_TRUE(backend->tray("main"));
  ASSERT_TRUE(backend->tray("main")->menu);
  EXPECT_EQ(backend->tray("main")->menu->items.size(), 2U);
  // The window was created hidden, and nothing in this test showed it.
  EXPECT_FALSE(backend->window("main")->visible);

  backend->clear_requests();
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(MemoryBackendTest, InnerSizeFollowsScaleUnlessSetForTheTest) {
  App app = build();
  // The scale applies to windows created after it is set.
  backend->set_initial_scale(1.5);
  WindowConfig odd = main_window();
  odd.label = "odd";
  odd.inner_size = {100.5, 33.3};  // 150.75 and 49.95 physical: rounded
  ASSERT_TRUE(app.create_window(odd).ok());
  EXPECT_EQ(backend->window("odd")->inner_size, (PhysicalSize{151, 50}));
  EXPECT_EQ(*app.get_window("odd")->scale_factor(), 1.5);

  // A fixed initial inner size overrides the scaled config size for later windows: 640 by 480
  // instead of 1280 by 820.
  backend->set_initial_inner_size({640, 480});
  ASSERT_TRUE(app.create_window(main_window()).ok());
  EXPECT_EQ(*app.get_window("main")->inner_size(), (PhysicalSize{640, 480}));
}

TEST_F(MemoryBackendTest, MissingObjectsFailWithTheirNameAndAreRecorded) {
  App app = build();
  ASSERT_TRUE(app.create_window(main_window()).ok());
  ASSERT_TRUE(app.get_window("main")->add_child(page_view("rail"), {}, {}).ok());
  // Handles can be made for labels that do not exist; every request through them then fails.
  Window ghost(app, "ghost");
  WebView gone(app, "gone");
  struct Case {
    std::string op;
    std::function<Status()> request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"window.show", [&] { return ghost.show(); }, "window ghost not found"},
      {"window.inner_size", [&] { return status_of(ghost.inner_size()); },
       "window ghost not found"},
      {"webview.add", [&] { return status_of(ghost.add_child(page_view("x"), {}, {})); },
       "window ghost not found"},
      {"webview.url", [&] { return status_of(gone.url()); }, "web view gone not found"},
      {"webview.eval", [&] { return gone.eval("1"); }, "web view gone not found"},
      {"webview.close", [&] { return gone.close(); }, "web view gone not found"},
      {"tray.set_tooltip", [&] { return app.tray_set_tooltip("nope", "t"); },
       "tray nope not found"},
      {"tray.set_menu", [&] { return app.tray_set_menu("nope", Menu{}); }, "tray nope not found"},
  };
  // Each failing request is recorded exactly once with failed true, and its message reads "<kind>
  // <label> not found".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    backend->clear_requests();
    Status status = c.request();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.message);
    auto records = backend->requests();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["op"], c.op);
    EXPECT_EQ(records[0]["failed"], true);
  }
  // The failed add on ghost left main's list of views unchanged.
  EXPECT_FALSE(app.get_window("ghost"));
  EXPECT_FALSE(app.get_webview("gone"));
  EXPECT_EQ(backend->window("main")->webviews, std::vector<std::string>{"rail"});
}

TEST_F(MemoryBackendTest, InjectedFailuresChangeNothing) {
  App app = build();
  backend->clear_requests();
  // The next two window.create requests fail; the third goes through.
  backend->fail_next("window.create", 2);
  EXPECT_FALSE(app.create_window(main_window()).ok());
  EXPECT_FALSE(app.create_window(main_window()).ok());
  // A failed create leaves no window behind.
  EXPECT_FALSE(backend->window("main"));
  ASSERT_TRUE(app.create_window(main_window(false)).ok());
  Window main = *app.get_window("main");

  backend->fail_next("window.show");
  auto shown = main.show();
  ASSERT_FALSE(shown.ok());
  // An injected failure's message is the op followed by " failed".
  EXPECT_EQ(shown.error().message, "window.show failed");
  EXPECT_FALSE(backend->window("main")->visible);
  ASSERT_TRUE(main.show().ok());
  EXPECT_TRUE(backend->window("main")->visible);

  // fail_always lasts until it is turned off with false, unlike fail_next, which is used up.
  backend->fail_always("webview.add");
  EXPECT_FALSE(main.add_child(page_view("rail"), {}, {}).ok());
  EXPECT_FALSE(main.add_child(page_view("rail"), {}, {}).ok());
  EXPECT_FALSE(app.get_webview("rail"));
  EXPECT_TRUE(backend->window("main")->webviews.empty());
  backend->fail_always("webview.add", false);
  ASSERT_TRUE(main.add_child(page_view("rail"), {}, {}).ok());

  // set_autostart sets the backend's state directly and, like fail_next and fail_always, adds no
  // record.
  backend->set_autostart(false);
  backend->fail_next("autostart.enable");
  EXPECT_FALSE(app.autostart_enable().ok());
  EXPECT_FALSE(backend->autostart());
  backend->fail_next("badge.set");
  EXPECT_FALSE(app.set_badge_count(5).ok());
  EXPECT_EQ(backend->badge(), std::nullopt);
  Menu menu;
  backend->fail_next("menu.append");
  // A failed append leaves the caller's Menu unchanged.
  EXPECT_FALSE(app.menu_append(menu, MenuItem{}).ok());
  EXPECT_TRUE(menu.items.empty());

  std::vector<bool> failed;
  for (const auto& record : backend->requests()) failed.push_back(record.contains("failed"));
  // Trace: create fails, create fails, create succeeds; show fails, show succeeds; add fails, add
  // fails, add succeeds; then autostart, badge and append all fail. That gives these eleven
  // records.
  EXPECT_EQ(failed, (std::vector<bool>{true, true, false, true, false, true, true, false, true,
                                       true, true}));
}

TEST_F(MemoryBackendTest, LabelsAreUniqueAndViewsKeepTheirOrder) {
  App app = build();
  ASSERT_TRUE(app.create_window(main_window()).ok());
  // A window label can be used only once.
  auto again = app.create_window(main_window());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "window main already exists");
  WindowConfig other = main_window();
  other.label = "other";
  ASSERT_TRUE(app.create_window(other).ok());

  Window main = *app.get_window("main");
  for (const char* label : {"rail", "velmora", "bm-2", "bm-1"}) {
    ASSERT_TRUE(main.add_child(page_view(label), {}, {}).ok()) << label;
  }
  // A view label is taken across windows too.
  auto twin = app.get_window("other")->add_child(page_view("bm-2"), {}, {});
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.error().message, "web view bm-2 already exists");
  EXPECT_EQ(backend->webview("bm-2")->window, "main");

  // Closing a view removes it; webviews() lists the rest in the order they were added.
  ASSERT_TRUE(app.get_webview("bm-2")->close().ok());
  EXPECT_FALSE(app.get_webview("bm-2"));
  std::vector<std::string> labels;
  auto views = main.webviews();
  ASSERT_TRUE(views.ok());
  for (const auto& view : *views) labels.push_back(view.label());
  EXPECT_EQ(labels, (std::vector<std::string>{"rail", "velmora", "bm-1"}));
  // Once closed, the label is free again and goes to the end.
  ASSERT_TRUE(main.add_child(page_view("bm-2"), {}, {}).ok());
  EXPECT_EQ(backend->window("main")->webviews,
            (std::vector<std::string>{"rail", "velmora", "bm-1", "bm-2"}));
}

TEST_F(MemoryBackendTest, WaitIdleWaitsForTasksStartedByTasks) {
  App app = build();
  std::atomic<int> done{0};
  std::atomic<bool> off_main{true};
  const auto main_id = std::this_thread::get_id();
  // Each call sleeps, spawns two children while depth is above 0, then counts itself. If any call
  // runs on the test's thread, off_main is cleared.
  std::function<void(int)> fan_out = [&](int depth) {
    if (std::this_thread::get_id() == main_id) off_main = false;
    std::this_thread::sleep_for(5ms);
    if (depth > 0) {
      // depth is captured by value because each task needs its own level. fan_out, done and
      // off_main are captured by reference, so they must outlive every task, which wait_idle
      // ensures.
      app.spawn([&, depth] { fan_out(depth - 1); });
      app.spawn([&, depth] { fan_out(depth - 1); });
    }
    ++done;
  };
  app.spawn([&] { fan_out(3); });
  // wait_idle must also wait for tasks spawned by running tasks; returning after the first task
  // would see done below 15.
  backend->wait_idle();
  EXPECT_EQ(done.load(), 15);  // 1 + 2 + 4 + 8
  EXPECT_TRUE(off_main.load());
  // Every spawn is recorded, one for each of the 15 calls.
  EXPECT_EQ(backend->requests("spawn").size(), 15U);
  backend->wait_idle();  // nothing pending: returns at once
}

TEST(MemoryBackendLifetime, LastHandleDroppedByATask) {
  // The weak_ptr observes the backend without keeping it alive.
  std::weak_ptr<MemoryBackend> watch;
  // Shared, not on this stack: the worker outlives the test's view of it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    auto backend = std::make_shared<MemoryBackend>();
    watch = backend;
    auto built = Builder(backend, {}).build(config::AppContext{});
    ASSERT_TRUE(built.ok() && built->has_value());
    App app = **built;
    // The task's copy of app and the shared flag keep it running after the block ends; at that
    // point it is the last owner of the backend.
    app.spawn([app, release] {
      while (!*release) std::this_thread::sleep_for(1ms);
    });
  }
  // The task holds the only handle; the backend goes with it, on the worker,
  // without waiting for itself.
  EXPECT_FALSE(watch.expired());
  *release = true;
  // Polls for up to about two seconds for the backend to be destroyed on the worker once the task
  // ends.
  for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST_F(MemoryBackendTest, StartReportsTheHandOver) {
  // With an instance running, build succeeds but gives no App; plugins.start is still recorded
  // with the registered order.
  backend->set_running_instance(true);
  auto built = Builder(backend, {}).plugin_notifications().build(config::AppContext{});
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE(built->has_value());
  EXPECT_EQ(backend->requests("plugins.start").at(0)["order"], json({"notification"}));

  backend->set_running_instance(false);
  // A plugins.start failure makes build itself fail with the injected message.
  backend->fail_next("plugins.start");
  auto failed = Builder(backend, {}).build(config::AppContext{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "plugins.start failed");
}

TEST_F(MemoryBackendTest, LoopStartRunsSetUpBeforeReady) {
  std::vector<std::string> seen;
  App app = build([&](Builder& b) {
    // The set-up step runs inside start_loop before Ready, and an error it returns becomes
    // start_loop's result.
    b.setup([&](const App& a) {
      seen.push_back("setup");
      auto window = a.create_window(main_window());
      if (!window) return Status(window.error());
      return Status();
    });
  });
  auto on_run = [&](const App&, RunEvent event) {
    seen.push_back(event == RunEvent::Ready    ? "ready"
                   : event == RunEvent::Reopen ? "reopen"
                                               : "other");
  };
  // start_loop runs set-up, then delivers Ready; the later reopen delivers Reopen to the same
  // handler.
  ASSERT_TRUE(backend->start_loop(app, on_run).ok());
  backend->reopen();
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "reopen"}));

  // A failing set-up step: its error, and no Ready.
  auto other = std::make_shared<MemoryBackend>();
  // A separate backend, so this build does not see the first app's window or records.
  auto built = Builder(other, {})
                   .setup([](const App&) { return Status(make_error("no window")); })
                   .build(config::AppContext{});
  ASSERT_TRUE(built.ok() && built->has_value());
  seen.clear();
  auto status = other->start_loop(**built, on_run);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "no window");
  // A failing set-up step stops start_loop before Ready, so the handler is never called.
  EXPECT_TRUE(seen.empty());
}

TEST_F(MemoryBackendTest, RunReturnsTheExitCodeAfterTheExitEvents) {
  std::vector<RunEvent> events;
  App app = build();
  // run blocks until exit. A task spawned on Ready calls exit(3), ExitRequested and Exit follow,
  // and run returns 3.
  const int code = app.run([&](const App& a, RunEvent event) {
    events.push_back(event);
    if (event == RunEvent::Ready) a.spawn([a] { a.exit(3); });
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(events,
            (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST_F(MemoryBackendTest, WindowEventsReachTheHandlerWhichMayMakeRequests) {
  std::vector<WindowEvent> events;
  // Decides whether the close-request handler cancels the close.
  bool prevent = true;
  App app = build([&](Builder& b) {
    b.on_window_event([&](const Window& window, WindowEvent& event) {
      events.push_back(event);
      // Requests from inside the handler: the backend holds no lock here.
      EXPECT_TRUE(window.inner_size().ok());
      if (event.kind == WindowEvent::Kind::CloseRequested) {
        // The handler hides the window and sets prevent_close; with prevent true, the window
        // stays, hidden.
        window.hide().ignore();
        event.prevent_close = prevent;
      }
    });
  });
  ASSERT_TRUE(app.create_window(main_window()).ok());
  ASSERT_TRUE(app.get_window("main")->add_child(page_view("rail"), {}, {}).ok());

  // resize updates the stored size and delivers a Resized event with the new physical size before
  // it returns.
  backend->resize("main", {2560, 1640});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].kind, WindowEvent::Kind::Resized);
  EXPECT_EQ(events[0].size, (PhysicalSize{2560, 1640}));
  EXPECT_EQ(backend->window("main")->inner_size, (PhysicalSize{2560, 1640}));

  // change_scale updates the scale that scale_factor() later reports and delivers
  // ScaleFactorChanged.
  backend->change_scale("main", 2.0);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].kind, WindowEvent::Kind::ScaleFactorChanged);
  EXPECT_EQ(events[1].scale, 2.0);
  EXPECT_EQ(*app.get_window("main")->scale_factor(), 2.0);

  backend->minimize("main");
  EXPECT_TRUE(backend->window("main")->minimized);
  ASSERT_TRUE(app.get_window("main")->unminimize().ok());
  EXPECT_FALSE(backend->window("main")->minimized);

  // request_close returns true when the close was prevented; the window and its rail view remain.
  EXPECT_TRUE(backend->request_close("main"));
  EXPECT_FALSE(backend->window("main")->visible);
  EXPECT_TRUE(app.get_webview("rail"));

  prevent = false;
  // Without prevention, the close goes through: it returns false and removes the window along with
  // its child views.
  EXPECT_FALSE(backend->request_close("main"));
  EXPECT_FALSE(app.get_window("main"));
  EXPECT_FALSE(app.get_webview("rail"));

  // Events for windows that do not exist reach nobody.
  const auto before = events.size();
  // Neither event reaches the handler, because main no longer exists.
  backend->resize("main", {1, 1});
  EXPECT_FALSE(backend->request_close("main"));
  EXPECT_EQ(events.size(), before);
}

TEST_F(MemoryBackendTest, SecondLaunchCallsBackOnAWorker) {
  std::atomic<bool> called{false};
  std::thread::id caller;
  std::vector<std::string> got_args;
  std::string got_cwd;
  App app = build([&](Builder& b) {
    b.plugin_single_instance([&](const App&, std::vector<std::string> args, std::string cwd) {
      // The delay makes the callback finish well after second_launch returns, so the checks depend
      // on wait_idle.
      std::this_thread::sleep_for(10ms);
      caller = std::this_thread::get_id();
      got_args = std::move(args);
      got_cwd = std::move(cwd);
      called = true;
    });
  });
  backend->second_launch({"velmora", "--hidden"}, "/tmp");
  backend->wait_idle();
  ASSERT_TRUE(called.load());
  // The callback ran on a worker, not on the test's thread.
  EXPECT_NE(caller, std::this_thread::get_id());
  EXPECT_EQ(got_args, (std::vector<std::string>{"velmora", "--hidden"}));
  EXPECT_EQ(got_cwd, "/tmp");
}

TEST_F(MemoryBackendTest, TrayAndWebViewEventsReachTheirHandlers) {
  App app = build();
  std::vector<std::string> seen;
  TrayConfig tray;
  tray.id = "main";
  tray.on_menu_event = [&](const App&, const std::string& id) { seen.push_back("menu " + id); };
  tray.on_icon_event = [&](const App& a, const TrayIconEvent& event) {
    seen.push_back(event.button == TrayIconEvent::Button::Left ? "left" : "other");
    // Handlers may make requests; the tooltip change is visible in the tray state below.
    a.tray_set_tooltip("main", "clicked").ignore();
  };
  ASSERT_TRUE(app.create_tray(tray).ok());
  backend->menu_choice("main", "quit");
  // A default TrayIconEvent has the Left button, which is why "left" is seen.
  backend->tray_icon_event("main", TrayIconEvent{});
  // A choice for a tray that does not exist reaches no handler.
  backend->menu_choice("ghost", "quit");
  EXPECT_EQ(seen, (std::vector<std::string>{"menu quit", "left"}));
  EXPECT_EQ(backend->tray("main")->tooltip, "clicked");

  ASSERT_TRUE(app.create_window(main_window()).ok());
  WebViewConfig service;
  service.label = "velmora";
  service.external_url = parse("https://service.example/app");
  // Navigation is allowed only within service.example.
  service.on_navigation = [](const NavigationRequest& to) {
    return to.url.hostname() == "service.example";
  };
  // The handler records the event kind, suggests a destination, and allows only URLs ending in
  // .pdf.
  service.on_download = [&](const WebView& view, DownloadEvent& event) {
    seen.push_back(view.label() +
                   (event.kind == DownloadEvent::Kind::Requested ? " requested" : " finished"));
    event.destination = "/home/test/Downloads/a.pdf";
    return event.url.ends_with(".pdf");
  };
  service.on_title_changed = [&](const WebView& view, const std::string& title) {
    seen.push_back(view.label() + " title " + title);
  };
  ASSERT_TRUE(app.get_window("main")->add_child(service, {}, {}).ok());
  ASSERT_TRUE(app.get_window("main")->add_child(page_view("rail"), {}, {}).ok());
  seen.clear();

  // A denied navigation keeps the old URL; an allowed one replaces it.
  EXPECT_FALSE(backend->navigation("velmora", parse("https://elsewhere.example/")));
  EXPECT_EQ(backend->webview("velmora")->url, "https://service.example/app");
  EXPECT_TRUE(backend->navigation("velmora", parse("https://service.example/links")));
  EXPECT_EQ(backend->webview("velmora")->url, "https://service.example/links");
  // No handler: the shell's defaults.
  EXPECT_TRUE(backend->navigation("rail", parse("https://anywhere.example/")));
  // The service view has no new-window handler, so the default Allow applies.
  EXPECT_EQ(backend->new_window("velmora", parse("https://x.example/")), NewWindowResponse::Allow);
  // The rail has no download handler, so the download goes ahead to the suggested path.
  auto [go, where] = backend->download_requested("rail", "https://x/a.pdf", "/tmp/a.pdf");
  EXPECT_TRUE(go);
  EXPECT_EQ(where, "/tmp/a.pdf");

  auto [allowed, destination] =
      backend->download_requested("velmora", "https://service.example/a.pdf", "/tmp/a.pdf");
  EXPECT_TRUE(allowed);
  EXPECT_EQ(destination, "/home/test/Downloads/a.pdf");
  // The finish goes to the same download handler with the Finished kind.
  backend->download_finished("velmora", "https://service.example/a.pdf", destination, true);
  backend->title_change("velmora", "Peti masuk");
  EXPECT_EQ(seen, (std::vector<std::string>{"velmora requested", "velmora finished",
                                            "velmora title Peti masuk"}));
  // The memory backend reports /home/test as the home directory.
  EXPECT_EQ(app.home_dir(), std::filesystem::path("/home/test"));
}

TEST_F(MemoryBackendTest, InvokeWaitsForAnAnswerGivenByATask) {
  App app = build([](Builder& b) {
    // Returning true claims the command. The task answers later through the captured responder,
    // adding one to n.
    b.invoke_handler([](const App& a, Invoke& call) {
      if (call.command != "later") return false;
      a.spawn([responder = call.responder, args = call.args] {
        std::this_thread::sleep_for(20ms);
        responder.resolve(args["n"].get<int>() + 1);
      });
      return true;
    });
  });
  ASSERT_TRUE(app.create_window(main_window()).ok());
  ASSERT_TRUE(app.get_window("main")->add_child(page_view("rail"), {}, {}).ok());

  // invoke blocks until the task resolves: n 41 comes back as 42.
  auto answer = backend->invoke("rail", local_page_url("rail.html"), "later", {{"n", 41}});
  EXPECT_TRUE(answer.answered);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, 42);

  // A view that does not exist cannot call anything.
  EXPECT_FALSE(backend->invoke("ghost", local_page_url("rail.html"), "later", {{"n", 1}}).answered);
}

}  // namespace
}  // namespace velmora::shell::memory
