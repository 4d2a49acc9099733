/*
 * Checks the main window, its web views and their layout on the in-memory backend. Setup creates
 * the window with the rail view and the service view. Layout places every view from the window's
 * physical size and scale. set_active picks the single visible view and tells the rail, and
 * navigate_service loads a service path and brings the window forward. placements reads the
 * backend's request log, so tests clear the log first when only later layouts matter.
 */
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

json bounds(double x, double y, double w, double h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// The last placement of each web view.
std::map<std::string, json> placements(const Program& p) {
  std::map<std::string, json> out;
  for (const auto& r : p.ops("webview.set_bounds")) {
    // Later requests overwrite earlier ones, so the map holds each label's last bounds.
    out[r["label"]] = bounds(r["x"], r["y"], r["width"], r["height"]);
  }
  return out;
}

TEST(Setup, CreatesWindowAndViews) {
  Program p;
  p.start();
  auto window = p.backend->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.title, "Velmora \u00b7 Tarnwell");
  EXPECT_EQ(window->config.inner_size, (shell::LogicalSize{1280, 820}));
  EXPECT_EQ(window->config.min_inner_size, (shell::LogicalSize{480, 560}));
  EXPECT_TRUE(window->config.visible);
  // The rail is added before the service view.
  EXPECT_EQ(window->webviews, (std::vector<std::string>{"rail", "velmora"}));

  auto rail = p.backend->webview("rail");
  ASSERT_TRUE(rail);
  EXPECT_EQ(rail->config.app_page, "rail.html");
  EXPECT_FALSE(rail->config.main_frame_init_script);
  EXPECT_TRUE(rail->config.on_navigation);  // its own page only

  auto service = p.backend->webview("velmora");
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->config.external_url);
  EXPECT_EQ(service->config.external_url->href(),
            "https://velmora.tarnwell.my/app?app=mac&appv=1.2.1");
  EXPECT_TRUE(service->config.main_frame_init_script);
  EXPECT_TRUE(service->config.on_navigation);
  EXPECT_TRUE(service->config.on_download);
  // The service view gets no new-window or title handlers.
  EXPECT_FALSE(service->config.on_new_window);
  EXPECT_FALSE(service->config.on_title_changed);

  // First layout: empty list, so the rail is 0 wide and the service fills the window.
  auto placed = placements(p);
  EXPECT_EQ(placed["rail"], bounds(0, 0, 0, 820));
  EXPECT_EQ(placed["velmora"], bounds(0, 0, 1280, 820));
}

TEST(Setup, StartUrlCarriesAppAndVersion) {
  EXPECT_EQ(start_url("h.example", "mac", "1.2.1"), "https://h.example/app?app=mac&appv=1.2.1");
}

TEST(Setup, HiddenOnlyForTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  } cases[] = {
      {{"velmora"}, true},
      {{"velmora", "--hidden"}, false},
      {{"--hidden"}, false},  // the program's own path is compared too
      {{"velmora", "x", "--hidden"}, false},
      {{"velmora", "--HIDDEN"}, true},
      {{"velmora", "-hidden"}, true},
      {{"velmora", "--hidden=1"}, true},
      {{"velmora", "--hidden "}, true},
      {{"velmora", std::string("--hidden\xff", 9)}, true},
  };
  // Any argument equal to "--hidden" byte for byte hides the window, at any position. A different
  // case, dash count, suffix or trailing byte does not.
  for (const auto& c : cases) {
    Program p(c.args);
    p.start();
    EXPECT_EQ(p.backend->window("main")->visible, c.visible) << ::testing::PrintToString(c.args);
  }
}

TEST(Setup, FailsWhenAStepFails) {
  for (const char* op :
       {"window.create", "window.inner_size", "window.scale_factor", "webview.add"}) {
    Program p;
    p.backend->fail_next(op);
    EXPECT_FALSE(p.backend->start_loop(*p.app, &on_run_event).ok()) << op;
  }
}

TEST(Layout, ScaleAndRailWidth) {
  Program p({"velmora"}, {2560, 1640}, 2.0);
  p.start();
  p.store_links({make_link(1)});
  p.add_link_view(1);
  p.backend->clear_requests();
  layout(*p.app);
  auto placed = placements(p);
  // The backend reports 2560 × 1640 physical at scale 2.0, which is 1280 × 820 logical. Once a
  // link is stored the rail is 64 wide, leaving 1280 − 64 = 1216 for each content view.
  EXPECT_EQ(placed["rail"], bounds(0, 0, 64, 820));
  EXPECT_EQ(placed["velmora"], bounds(64, 0, 1216, 820));
  EXPECT_EQ(placed["bm-1"], bounds(64, 0, 1216, 820));  // hidden views are placed too
}

TEST(Layout, NarrowWindowKeepsOnePixel) {
  for (std::uint32_t width : {65u, 64u, 10u, 0u}) {
    Program p({"velmora"}, {width, 600}, 1.0);
    p.start();
    p.store_links({make_link(1)});
    layout(*p.app);
    // Widths 65, 64, 10 and 0 leave 1, 0, −54 and −64 after the rail; the service width is held at
    // no less than 1, so all four give 1.
    EXPECT_EQ(placements(p)["velmora"], bounds(64, 0, std::max(width - 64.0, 1.0), 600)) << width;
  }
  Program empty({"velmora"}, {40, 600}, 1.0);
  empty.start();
  // With no links the rail takes no width, so a window narrower than the rail still gives its
  // whole width to the service view.
  EXPECT_EQ(placements(empty)["velmora"], bounds(0, 0, 40, 600));
}

TEST(Layout, KeepsFractions) {
  Program p({"velmora"}, {1001, 701}, 1.5);
  p.start();
  auto placed = placements(p);
  // 1001 / 1.5 is about 667.33; logical bounds are not rounded to whole pixels.
  EXPECT_DOUBLE_EQ(placed["velmora"]["width"].get<double>(), 1001 / 1.5);
  EXPECT_DOUBLE_EQ(placed["velmora"]["height"].get<double>(), 701 / 1.5);
}

TEST(Layout, FollowsWindowEvents) {
  Program p;
  p.start();
  p.backend->clear_requests();
  p.backend->resize("main", {1000, 700});
  EXPECT_EQ(placements(p)["velmora"], bounds(0, 0, 1000, 700));
  p.backend->change_scale("main", 2.0);
  // Resize sizes are physical: the same 1000 × 700 becomes 500 × 350 once the scale is 2.0.
  EXPECT_EQ(placements(p)["velmora"], bounds(0, 0, 500, 350));
}

TEST(Layout, StopsQuietlyWhenReadsFail) {
  Program p;
  p.start();
  p.backend->clear_requests();
  p.backend->fail_next("window.scale_factor");
  layout(*p.app);
  // Without the scale nothing can be converted, so this layout places no view.
  EXPECT_TRUE(p.ops("webview.set_bounds").empty());
  // A failing placement does not stop the next one.
  p.backend->fail_next("webview.set_bounds");
  layout(*p.app);
  // Only the rail and service views exist, so two requests show that the second was still placed
  // after the first failed.
  EXPECT_EQ(p.ops("webview.set_bounds").size(), 2u);
}

TEST(Window, CloseRequestHidesAndReopenShowsSameView) {
  Program p;
  p.start();
  p.add_link_view(42);
  set_active(*p.app, "bm-42");
  EXPECT_TRUE(p.backend->request_close("main"));
  // Closing hides the window instead of ending the program; reopening shows it with the link view
  // still active instead of the service view.
  EXPECT_FALSE(p.backend->window("main")->visible);
  p.backend->reopen();
  EXPECT_TRUE(p.backend->window("main")->visible);
  EXPECT_TRUE(p.backend->webview("bm-42")->visible);
  EXPECT_FALSE(p.backend->webview("velmora")->visible);
}

TEST(SetActive, ShowsOneViewRecordsAndHighlights) {
  Program p;
  p.start();
  p.add_link_view(42);
  p.add_link_view(7);
  p.backend->clear_requests();
  set_active(*p.app, "bm-42");
  EXPECT_TRUE(p.backend->webview("bm-42")->visible);
  EXPECT_TRUE(p.backend->webview("bm-42")->focused);
  EXPECT_FALSE(p.backend->webview("bm-7")->visible);
  EXPECT_FALSE(p.backend->webview("velmora")->visible);
  EXPECT_TRUE(p.backend->webview("rail")->visible);
  EXPECT_EQ(p.active(), "bm-42");
  auto evals = p.backend->webview("rail")->evals;
  ASSERT_FALSE(evals.empty());
  // The rail gets the link id without its "bm-" prefix, and the call runs only if the page defines
  // railActive.
  EXPECT_EQ(evals.back(), "window.railActive && window.railActive(\"42\")");

  set_active(*p.app, "velmora");
  EXPECT_EQ(p.backend->webview("rail")->evals.back(),
            "window.railActive && window.railActive(\"velmora\")");
  set_active(*p.app, "bm-bm-5");
  EXPECT_EQ(p.backend->webview("rail")->evals.back(),
            "window.railActive && window.railActive(\"5\")");
}

TEST(SetActive, UnknownLabelHidesAllButStillRecords) {
  Program p;
  p.start();
  set_active(*p.app, "bm-99");
  // No view has this label, so every view is hidden, yet the label is still stored as active.
  EXPECT_FALSE(p.backend->webview("velmora")->visible);
  EXPECT_EQ(p.active(), "bm-99");
}

TEST(SetActive, WithoutWindowDoesNothing) {
  Program p;  // not started: no window yet
  set_active(*p.app, "bm-1");
  // Before start there is no window, so the active label keeps its default "velmora" and no script
  // runs.
  EXPECT_EQ(p.active(), "velmora");
  EXPECT_TRUE(p.ops("webview.eval").empty());
}

TEST(NavigateService, LoadsShowsAndBringsWindowForward) {
  Program p({"velmora", "--hidden"});
  p.start();
  p.add_link_view(3);
  set_active(*p.app, "bm-3");
  p.backend->clear_requests();
  navigate_service(*p.app, "/links?add=1");
  auto nav = p.ops("webview.navigate");
  ASSERT_EQ(nav.size(), 1u);
  // The path is appended to the service host, and the service view replaces the active link view.
  EXPECT_EQ(nav[0]["url"], "https://velmora.tarnwell.my/links?add=1");
  EXPECT_EQ(p.active(), "velmora");
  EXPECT_TRUE(p.backend->webview("velmora")->visible);
  EXPECT_TRUE(p.backend->window("main")->visible);
}

TEST(NavigateService, WithoutServiceViewStillShowsWindow) {
  Program p({"velmora", "--hidden"});
  p.start();
  ASSERT_TRUE(p.app->get_webview("velmora")->close().ok());
  set_active(*p.app, "bm-1");
  p.backend->clear_requests();
  navigate_service(*p.app, "/app");
  // With the service view closed there is nothing to load, yet the active label is reset and the
  // hidden window is shown.
  EXPECT_TRUE(p.ops("webview.navigate").empty());
  EXPECT_EQ(p.active(), "velmora");
  EXPECT_TRUE(p.backend->window("main")->visible);
}

}  // namespace
}  // namespace velmora::testing
