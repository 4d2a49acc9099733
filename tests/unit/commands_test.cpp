#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "program_fixture.h"
#include "shell/task_pool.h"
#include "src/commands.h"
#include "src/link_views.h"
#include "src/set_links.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

// Calls go straight to the program's dispatcher, as the shell passes admitted calls.
struct Commands : ::testing::Test {
  Program p{{"velmora"}};
  void SetUp() override { p.start(); }

  shell::memory::MemoryBackend::Answer call(const std::string& view, const std::string& command,
                                            const std::string& args_json) {
    shell::memory::MemoryBackend::Answer answer;
    std::mutex m;
    std::condition_variable cv;
    shell::Responder responder([&](bool ok, json value) {
      std::lock_guard lock(m);
      answer = {true, ok, std::move(value)};
      cv.notify_all();
    });
    shell::Invoke invoke{command, args_json, json::parse(args_json, nullptr, false),
                         std::make_shared<const shell::WebView>(*p.app, view), responder};
    const bool handled = invoke_handler(*p.app, invoke);
    EXPECT_TRUE(handled) << command;
    p.backend->wait_idle();
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return answer.answered; });
    return answer;
  }
  void expect_rejected(const std::string& command, const std::string& args,
                       const std::string& text) {
    auto a = call("velmora", command, args);
    EXPECT_TRUE(a.answered) << args;
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(a.value, json(text)) << args;
  }
  void expect_null(const std::string& view, const std::string& command, const std::string& args) {
    auto a = call(view, command, args);
    EXPECT_TRUE(a.answered && a.ok) << command << " " << args << " " << a.value;
    EXPECT_EQ(a.value, json(nullptr));
  }
};

TEST_F(Commands, UnknownNamesAreNotHandled) {
  for (const char* name : {"Set_links", "set_links ", "notify2", ""}) {
    shell::Invoke invoke{name, "{}", json::object(), nullptr, shell::Responder()};
    EXPECT_FALSE(invoke_handler(*p.app, invoke)) << name;
  }
}

TEST_F(Commands, Notify) {
  expect_null("velmora", "notify", R"({"title":"Hai","body":""})");
  auto shown = p.ops("notify");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "Hai");
  EXPECT_EQ(shown[0]["body"], "");
  p.backend->fail_next("notify");
  expect_null("velmora", "notify", R"({"title":"a","body":"b"})");

  expect_rejected(
      "notify", R"({"body":"b"})",
      "invalid args `title` for command `notify`: command notify missing required key title");
  expect_rejected(
      "notify", R"({"title":1})",
      "invalid args `title` for command `notify`: invalid type: integer `1`, expected a string");
  expect_rejected(
      "notify", R"({"title":"t"})",
      "invalid args `body` for command `notify`: command notify missing required key body");
  expect_rejected(
      "notify", "[]",
      "invalid args `title` for command `notify`: command notify missing required key title");
  EXPECT_EQ(p.ops("notify").size(), 2u);
}

TEST_F(Commands, SetUnread) {
  struct Case {
    std::uint32_t n;
    std::string tooltip;
    std::optional<std::int64_t> badge;
  } cases[] = {{150, "Velmora (150)", 150}, {1, "Velmora (1)", 1}, {0, "Velmora", std::nullopt}};
  for (const auto& c : cases) {
    expect_null("velmora", "set_unread", json{{"n", c.n}}.dump());
    EXPECT_EQ(p.backend->tray("main")->tooltip, c.tooltip);
    EXPECT_EQ(p.backend->badge(), c.badge);
    EXPECT_EQ(p.backend->webview("rail")->evals.back(),
              "window.setBadge && window.setBadge('velmora', " + std::to_string(c.n) + ")");
  }
  const std::string prefix = "invalid args `n` for command `set_unread`: ";
  expect_rejected("set_unread", R"({"n":-1})",
                  prefix + "invalid value: integer `-1`, expected u32");
  expect_rejected("set_unread", R"({"n":4294967296})",
                  prefix + "invalid value: integer `4294967296`, expected u32");
  expect_rejected("set_unread", R"({"n":2.5})",
                  prefix + "invalid type: floating point `2.5`, expected u32");
  expect_rejected("set_unread", R"({"n":"3"})",
                  prefix + "invalid type: string \"3\", expected u32");
  expect_rejected("set_unread", "{}", prefix + "command set_unread missing required key n");
  EXPECT_EQ(p.backend->badge(), std::nullopt);
}

TEST_F(Commands, SetUnreadWithoutTrayOrWindow) {
  Program bare;  // never started: no window, no tray, no rail
  shell::Invoke invoke{"set_unread", R"({"n":3})", json::object(), nullptr, shell::Responder()};
  EXPECT_TRUE(invoke_handler(*bare.app, invoke));
  EXPECT_TRUE(bare.ops("tray.set_tooltip").empty());
  EXPECT_TRUE(bare.ops("badge.set").empty());
}

TEST_F(Commands, PrintPrintsTheCallingView) {
  expect_null("velmora", "print_page", "{}");
  auto printed = p.ops("webview.print");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0]["label"], "velmora");
}

TEST_F(Commands, OpenLinkAndRailAction) {
  p.store_links({make_link(7)});
  expect_null("rail", "open_link", R"({"id":"7"})");
  EXPECT_EQ(p.active(), "bm-7");
  expect_null("rail", "open_link", R"({"id":"velmora"})");
  EXPECT_EQ(p.active(), "velmora");
  expect_rejected(
      "open_link", R"({"id":7})",
      "invalid args `id` for command `open_link`: invalid type: integer `7`, expected a string");

  p.backend->clear_requests();
  expect_null("rail", "rail_action", R"({"action":"add"})");
  expect_null("rail", "rail_action", R"({"action":"manage"})");
  expect_null("rail", "rail_action", R"({"action":"Add"})");
  expect_null("rail", "rail_action", R"({"action":""})");
  auto nav = p.ops("webview.navigate");
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[0]["url"], "https://velmora.tarnwell.my/links?add=1");
  EXPECT_EQ(nav[1]["url"], "https://velmora.tarnwell.my/links");
}

// ---- set_links

std::string links_arg(const std::vector<Link>& links) {
  return "{\"links\":" + links_to_json(links) + "}";
}

TEST_F(Commands, SetLinksStoresDrawsLaysOutAndRebuilds) {
  std::vector<Link> links{make_link(1), make_link(2, "HTTPS://upper.example/"),
                          make_link(3, "ftp://x.example/"), make_link(4, "http://")};
  expect_null("velmora", "set_links", links_arg(links));
  std::vector<Link> kept{links[0], links[3]};
  EXPECT_EQ(p.app->state<Links>().list, kept);
  EXPECT_EQ(p.backend->webview("rail")->evals.back(),
            "window.renderLinks && window.renderLinks(" + links_to_json(kept) + ")");
  EXPECT_EQ(p.backend->webview("rail")->size.width, 64.0);
  EXPECT_EQ(p.backend->tray("main")->menu->items[4].id, "bm:1");

  // The same list again only redraws the rail.
  p.backend->clear_requests();
  expect_null("velmora", "set_links", links_arg(links));
  EXPECT_EQ(p.ops("webview.eval").size(), 1u);
  EXPECT_TRUE(p.ops("webview.set_bounds").empty());
  EXPECT_TRUE(p.ops("tray.set_menu").empty());
}

TEST_F(Commands, SetLinksKeepsSixty) {
  std::vector<Link> links;
  for (int i = 0; i < 140; ++i)
    links.push_back(make_link(i, i % 2 == 0 ? "https://a/" : "gopher://a"));
  expect_null("velmora", "set_links", links_arg(links));
  const auto& stored = p.app->state<Links>().list;
  ASSERT_EQ(stored.size(), 60u);
  EXPECT_EQ(stored.front().id, 0);
  EXPECT_EQ(stored.back().id, 118);
}

TEST_F(Commands, SetLinksClosesViewsItNoLongerKeeps) {
  std::vector<Link> links{make_link(1), make_link(2), make_link(3, "https://x/", "tab")};
  expect_null("velmora", "set_links", links_arg(links));
  for (int id : {1, 2, 3}) open_link_by_id(*p.app, std::to_string(id));
  set_active(*p.app, "bm-2");

  // Renaming 1 keeps its view; 2 turns "browser" while shown; 3 ("tab") always closes.
  links[0].name = "Renamed";
  links[1].open_in = "browser";
  p.backend->clear_requests();
  expect_null("velmora", "set_links", links_arg(links));
  EXPECT_TRUE(p.backend->webview("bm-1"));
  EXPECT_FALSE(p.backend->webview("bm-2"));
  EXPECT_FALSE(p.backend->webview("bm-3"));
  EXPECT_EQ(p.active(), "velmora");
  EXPECT_TRUE(p.backend->webview("velmora")->visible);
  EXPECT_EQ(p.backend->tray("main")->menu->items[4].text, "Renamed");

  // Signing out: every link view closes, the rail loses its width, no link items.
  expect_null("velmora", "set_links", R"({"links":[]})");
  EXPECT_FALSE(p.backend->webview("bm-1"));
  EXPECT_EQ(p.backend->webview("rail")->size.width, 0.0);
  EXPECT_EQ(p.backend->tray("main")->menu->items[4].id, "links");
  EXPECT_EQ(p.backend->webview("rail")->evals.back(),
            "window.renderLinks && window.renderLinks([])");
}

TEST_F(Commands, SetLinksOrderCountsAsChange) {
  std::vector<Link> links{make_link(1), make_link(2)};
  expect_null("velmora", "set_links", links_arg(links));
  std::swap(links[0], links[1]);
  p.backend->clear_requests();
  expect_null("velmora", "set_links", links_arg(links));
  EXPECT_FALSE(p.ops("tray.set_menu").empty());
}

TEST_F(Commands, SetLinksRejectsAndChangesNothing) {
  expect_null("velmora", "set_links", links_arg({make_link(1)}));
  p.backend->clear_requests();
  const std::string prefix = "invalid args `links` for command `set_links`: ";
  expect_rejected("set_links", R"({"links":{}})",
                  prefix + "invalid type: map, expected a sequence");
  expect_rejected("set_links", "{}", prefix + "command set_links missing required key links");
  expect_rejected("set_links", R"({"links":[{"id":1,"id":1}]})", prefix + "duplicate field `id`");
  expect_rejected("set_links", R"({"links":[[1,"n","u","c","l"]]})",
                  prefix + "invalid length 5, expected struct Link with 7 elements");
  EXPECT_EQ(p.app->state<Links>().list.size(), 1u);
  EXPECT_TRUE(p.backend->requests("webview.eval").empty());
}

// ---- bursts of set_links

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Calls dispatched one after another without waiting, as a page that sends
// many calls does; each answer is kept under the index of its call.
struct Burst {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<std::pair<bool, json>>> answers;
  std::size_t answered = 0;

  void dispatch(const shell::App& app, const std::string& args_json) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = answers.size();
      answers.emplace_back();
    }
    shell::Responder responder([this, index](bool ok, json value) {
      std::lock_guard lock(mutex);
      answers[index] = std::make_pair(ok, std::move(value));
      ++answered;
      cv.notify_all();
    });
    shell::Invoke invoke{"set_links", args_json, json::parse(args_json, nullptr, false),
                         std::make_shared<const shell::WebView>(app, "velmora"), responder};
    ASSERT_TRUE(invoke_handler(app, invoke));
  }
  bool all_answered() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered == answers.size(); });
  }
};

// Keeps every worker of the task pool busy until released, so that the calls
// made meanwhile queue up the way a burst does on a busy machine.
struct BusyPool {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t waiting = 0;
  bool released = false;

  explicit BusyPool(const shell::App& app) {
    for (std::size_t i = 0; i < shell::TaskPool::kDefaultThreads; ++i) {
      app.spawn([this] {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      });
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return waiting == shell::TaskPool::kDefaultThreads; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

std::vector<std::string> rail_renders(const Program& p) {
  std::vector<std::string> out;
  for (const auto& r : p.ops("webview.eval")) {
    const std::string script = r["script"];
    if (r["label"] == "rail" && script.starts_with("window.renderLinks")) out.push_back(script);
  }
  return out;
}

TEST_F(Commands, SetLinksBurstRunsOnThePoolAndTheLastListWinsOnce) {
  expect_null("velmora", "set_links", links_arg({make_link(1)}));
  const std::size_t threads_before = thread_count();
  BusyPool busy(*p.app);
  p.backend->clear_requests();

  // 5,000 calls, each list different, a few malformed ones among them, and a
  // malformed one last: the newest list that reads well wins.
  const std::vector<Link> last{make_link(500, "https://last.example/"), make_link(501)};
  Burst burst;
  std::set<std::size_t> malformed;
  for (std::size_t i = 0; i < 5000; ++i) {
    if (i % 1000 == 999) {
      malformed.insert(i);
      burst.dispatch(*p.app, R"({"links":{}})");
    } else if (i == 4998) {
      burst.dispatch(*p.app, links_arg(last));
    } else {
      Link changing = make_link(static_cast<std::int64_t>(i % 7) + 2);
      changing.name = "Pautan " + std::to_string(i);
      burst.dispatch(*p.app, links_arg({changing, make_link(1)}));
    }
  }
  EXPECT_LE(thread_count(), threads_before + shell::TaskPool::kDefaultThreads);
  busy.release();
  ASSERT_TRUE(burst.all_answered());
  p.backend->wait_idle();
  EXPECT_LE(thread_count(), threads_before + shell::TaskPool::kDefaultThreads);

  for (std::size_t i = 0; i < burst.answers.size(); ++i) {
    const auto& [ok, value] = *burst.answers[i];
    if (malformed.contains(i)) {
      EXPECT_FALSE(ok) << i;
      EXPECT_EQ(value,
                "invalid args `links` for command `set_links`: invalid type: map, "
                "expected a sequence");
    } else {
      EXPECT_TRUE(ok && value.is_null()) << i << " " << value;
    }
  }
  EXPECT_EQ(p.app->state<Links>().list, last);
  EXPECT_EQ(rail_renders(p), std::vector<std::string>{"window.renderLinks && window.renderLinks(" +
                                                      links_to_json(last) + ")"});
  ASSERT_EQ(p.ops("tray.set_menu").size(), 1u);
  EXPECT_EQ(p.backend->tray("main")->menu->items[4].id, "bm:500");
  EXPECT_EQ(p.backend->tray("main")->menu->items[5].id, "bm:501");
}

TEST_F(Commands, SetLinksBurstComparesTheListThatWinsWithTheStoredOne) {
  const std::vector<Link> stored{make_link(1), make_link(2)};
  expect_null("velmora", "set_links", links_arg(stored));
  open_link_by_id(*p.app, "1");
  BusyPool busy(*p.app);
  p.backend->clear_requests();

  // The lists in between would close the view of link 1; the last one is the
  // stored list again, so nothing changed and only the rail is drawn again.
  Burst burst;
  burst.dispatch(*p.app, links_arg({make_link(2)}));
  burst.dispatch(*p.app, R"({"links":[]})");
  burst.dispatch(*p.app, links_arg(stored));
  busy.release();
  ASSERT_TRUE(burst.all_answered());
  p.backend->wait_idle();

  EXPECT_TRUE(p.backend->webview("bm-1"));
  EXPECT_EQ(p.active(), "bm-1");
  EXPECT_EQ(p.app->state<Links>().list, stored);
  EXPECT_TRUE(p.ops("tray.set_menu").empty());
  EXPECT_TRUE(p.ops("webview.close").empty());
  EXPECT_TRUE(p.ops("webview.set_bounds").empty());
  EXPECT_EQ(rail_renders(p), std::vector<std::string>{"window.renderLinks && window.renderLinks(" +
                                                      links_to_json(stored) + ")"});
}

// ---- a rail page that loads after what it should show

TEST_F(Commands, RailPageThatLoadsLateShowsTheLinksTheShownViewAndTheCounts) {
  // Nothing sent yet: the page shows the service highlighted and no links.
  p.backend->clear_requests();
  p.backend->load_finished("rail");
  auto scripts = [&] {
    std::vector<std::string> out;
    for (const auto& r : p.ops("webview.eval")) {
      if (r["label"] == "rail") out.push_back(r["script"]);
    }
    return out;
  };
  EXPECT_EQ(scripts(),
            (std::vector<std::string>{"window.renderLinks && window.renderLinks([])",
                                      "window.railActive && window.railActive(\"velmora\")"}));

  // Everything below reaches a rail whose page is loading again (its
  // functions are not there), and comes back once it has loaded.
  const std::vector<Link> links{make_link(1), make_link(-2)};
  expect_null("velmora", "set_links", links_arg(links));
  open_link_by_id(*p.app, "-2");
  expect_null("velmora", "set_unread", R"({"n":150})");
  p.backend->title_change("bm--2", "(4) Peti masuk");
  expect_null("velmora", "set_unread", R"({"n":7})");
  p.backend->clear_requests();
  p.backend->load_finished("rail");
  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           "window.renderLinks && window.renderLinks(" + links_to_json(links) + ")",
                           "window.railActive && window.railActive(\"-2\")",
                           "window.setBadge && window.setBadge(\"-2\", 4)",
                           "window.setBadge && window.setBadge(\"velmora\", 7)"}));

  // Another view's load is not the rail's.
  p.backend->clear_requests();
  p.backend->load_finished("velmora");
  EXPECT_TRUE(scripts().empty());
}

TEST_F(Commands, SetLinksWithoutWindowStillRebuildsTheTray) {
  Program bare;
  set_links(*bare.app, {make_link(5)});
  EXPECT_EQ(bare.app->state<Links>().list.size(), 1u);
  EXPECT_EQ(bare.ops("menu.new").size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
