/*
 * Tests how links are opened. parse_link_id accepts only a signed decimal that fits in 64 bits,
 * and title_count reads a leading count in parentheses from a page title. open_link_by_id turns a
 * stored link into a child web view beside the rail, a desktop open, or nothing at all. The
 * LinkViews fixture starts the program hidden and stores links with a duplicate id, a browser
 * link, a bad scheme, a host containing a space, a tab link and a negative id. It then clears the
 * request log, so each test sees only its own requests.
 */
#include <gtest/gtest.h>

#include "program_fixture.h"
#include "src/link_views.h"

namespace velmora::testing {
namespace {

TEST(LinkId, ReadsSignedDecimalOnly) {
  EXPECT_EQ(parse_link_id("7"), 7);
  EXPECT_EQ(parse_link_id("+7"), 7);
  // A single leading '+' and leading zeros are accepted, and the value is unchanged.
  EXPECT_EQ(parse_link_id("007"), 7);
  EXPECT_EQ(parse_link_id("-3"), -3);
  EXPECT_EQ(parse_link_id("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_link_id("-9223372036854775808"), INT64_MIN);
  // Spaces, doubled or mixed signs, hex, non-ASCII bytes, and values one past either 64-bit limit
  // all give no value.
  for (const char* bad : {"", "-", "+", " 7", "7 ", "7a", "+-7", "--7", "9223372036854775808",
                          "-9223372036854775809", "99999999999999999999999", "0x10", "\xd9\xa7"}) {
    EXPECT_FALSE(parse_link_id(bad)) << bad;
  }
}

TEST(TitleCount, ReadsALeadingCountInParentheses) {
  struct Case {
    const char* title;
    std::uint32_t count;
  } cases[] = {
      {"(3) Inbox", 3},
      {"(12+) Inbox", 12},
      {"( 99+ ) Inbox", 99},
      {"(5) Mail", 5},
      {"Mail", 0},
      {"(5", 5},
      {"", 0},
      {"   ", 0},
      {"\xe2\x80\x83(4) x", 4},
      {"(+5)", 5},
      {"(++5)", 0},
      {"(5++)", 5},
      {"(-1)", 0},
      {"(1 2)", 0},
      {"()", 0},
      {"(+)", 0},
      {"(4294967295)", 4294967295u},
      {"(4294967296)", 0},
      {"Inbox (3)", 0},
      {"(\xc2\xa0 7 )", 7},
  };
  // Worked cases: "( 99+ ) Inbox" gives 99 because spaces and pluses after the digits are skipped.
  // "(++5)" gives 0 while "(+5)" gives 5. "(4294967296)" does not fit in 32 bits and gives 0. A
  // count that is not at the start, as in "Inbox (3)", gives 0. A missing ')' as in "(5" still
  // gives 5.
  for (const auto& c : cases) EXPECT_EQ(title_count(c.title), c.count) << c.title;
}

struct LinkViews : ::testing::Test {
  Program p{{"velmora", "--hidden"}};
  void SetUp() override {
    p.start();
    p.store_links({make_link(7), make_link(7, "https://second.example/"),
                   make_link(8, "https://b.example/", "browser"), make_link(9, "ftp://x.example/"),
                   make_link(10, "https://exa mple/"), make_link(11, "https://c.example/", "tab"),
                   make_link(-4, "http://d.example/", "App")});
    p.backend->clear_requests();
  }
};

TEST_F(LinkViews, OpensInAViewBesideTheRail) {
  open_link_by_id(*p.app, "+7");
  auto view = p.backend->webview("bm-7");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->config.external_url->href(), "https://example.org/");  // the first link with id 7
  EXPECT_TRUE(view->config.on_new_window);
  EXPECT_TRUE(view->config.on_title_changed);
  EXPECT_TRUE(view->config.on_download);
  // Only the new-window, title and download handlers are set, so navigation is not filtered and no
  // script is injected into the main frame.
  EXPECT_FALSE(view->config.on_navigation);
  EXPECT_FALSE(view->config.main_frame_init_script);
  auto added = p.ops("webview.add");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["x"], 64.0);
  EXPECT_EQ(added[0]["width"], 800.0);
  EXPECT_EQ(p.active(), "bm-7");
  EXPECT_TRUE(p.backend->window("main")->visible);
  EXPECT_TRUE(view->visible);
  EXPECT_FALSE(p.backend->webview("velmora")->visible);
  // Because of the `&&` guard, the script does nothing if the rail page has not defined
  // railActive.
  EXPECT_EQ(p.backend->webview("rail")->evals.back(),
            "window.railActive && window.railActive(\"7\")");

  // Opening it again shows the same view without loading it again.
  p.backend->clear_requests();
  // "007" parses to 7 and maps to the existing bm-7 view, which is shown again without a new add
  // or navigate.
  open_link_by_id(*p.app, "007");
  EXPECT_TRUE(p.ops("webview.add").empty());
  EXPECT_TRUE(p.ops("webview.navigate").empty());
}

TEST_F(LinkViews, OtherOpenInValuesAndNegativeIds) {
  open_link_by_id(*p.app, "11");
  EXPECT_TRUE(p.backend->webview("bm-11"));
  open_link_by_id(*p.app, "-4");
  // The label is "bm-" followed by the decimal id, so -4 gives "bm--4".
  EXPECT_TRUE(p.backend->webview("bm--4"));
  EXPECT_EQ(p.active(), "bm--4");
}

TEST_F(LinkViews, BrowserLinksGoToTheDesktop) {
  // Even after add_link_view(8), a browser link goes to open_url; the window is not shown and the
  // active view stays on the service view.
  p.add_link_view(8);
  p.backend->clear_requests();
  open_link_by_id(*p.app, "8");
  auto opened = p.ops("open_url");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["url"], "https://b.example/");
  EXPECT_TRUE(p.ops("window.show").empty());
  EXPECT_EQ(p.active(), "velmora");
}

TEST_F(LinkViews, NothingOpensForBadIdsOrAddresses) {
  // Unparsable ids, an unknown id (12345), the ftp link (9) and the link whose host contains a
  // space (10) all produce no request.
  for (const char* id : {"", "-", "+", " 7", "7a", "99999999999999999999", "12345", "9", "10"}) {
    open_link_by_id(*p.app, id);
  }
  EXPECT_TRUE(p.backend->requests().empty());
}

TEST_F(LinkViews, VelmoraShowsTheService) {
  // The non-numeric id "velmora" is handled apart from links: it shows the service view.
  open_link_by_id(*p.app, "velmora");
  EXPECT_EQ(p.active(), "velmora");
  EXPECT_TRUE(p.backend->window("main")->visible);
}

TEST_F(LinkViews, FailedCreationStopsQuietly) {
  // When webview.add fails, nothing changes: there is no view, the active view is unchanged and
  // the window stays hidden.
  p.backend->fail_next("webview.add");
  open_link_by_id(*p.app, "7");
  EXPECT_FALSE(p.backend->webview("bm-7"));
  EXPECT_EQ(p.active(), "velmora");
  EXPECT_FALSE(p.backend->window("main")->visible);
}

TEST_F(LinkViews, TitleSetsTheRailBadge) {
  open_link_by_id(*p.app, "+7");
  for (auto [title, script] : std::vector<std::pair<std::string, std::string>>{
           {"(5) Mail", "window.setBadge && window.setBadge(\"7\", 5)"},
           {"Mail", "window.setBadge && window.setBadge(\"7\", 0)"}}) {
    // The title's leading count becomes the badge, and a title without one resets the badge to 0.
    p.backend->title_change("bm-7", title);
    EXPECT_EQ(p.backend->webview("rail")->evals.back(), script);
  }
}

TEST_F(LinkViews, NewWindowsGoToTheDesktopOnly) {
  open_link_by_id(*p.app, "7");
  p.backend->clear_requests();
  for (const char* u :
       {"https://x.example/a", "mailto:a@b.example", "tel:123", "http://y.example/"}) {
    // Every pop-up is denied inside the view. The http(s), mailto and tel targets still reach
    // open_url, which accounts for the count of 4; javascript, about and ftp targets are dropped.
    EXPECT_EQ(p.backend->new_window("bm-7", *url::Url::parse(u)), shell::NewWindowResponse::Deny);
  }
  for (const char* u : {"javascript:void(0)", "about:blank", "ftp://x.example/"}) {
    EXPECT_EQ(p.backend->new_window("bm-7", *url::Url::parse(u)), shell::NewWindowResponse::Deny);
  }
  EXPECT_EQ(p.ops("open_url").size(), 4u);
  EXPECT_EQ(p.backend->webview("bm-7")->url, "https://example.org/");
}

}  // namespace
}  // namespace velmora::testing
