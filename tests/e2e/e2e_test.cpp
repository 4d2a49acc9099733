// The real program under Xvfb, in the sandbox of tests/standin/sandbox.sh: its
// window seen through the X server, its service view through what the service
// stand-in receives, its URL opener through the recorder that the sandbox made
// the desktop's default handler, its notifications through the notification
// stand-in, its downloads in the sandbox's $HOME/Downloads.
#include "tests/e2e/harness.h"

#include "shell/gtk/gobject_ptr.h"
#include "tests/standin/panel_client.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTitle = "Velmora \u00b7 Tarnwell";
const std::string kStartPath = "/app?app=mac&appv=1.2.1";
constexpr milliseconds kStartTimeout{20000};
constexpr milliseconds kTimeout{10000};

// Background and tile colours of the stand-in's start page.
constexpr unsigned kPageColour = 0x1f6f5c;
constexpr unsigned kTileColour = 0xf2c14e;

// One report that the stand-in's start page sent about itself.
struct Report {
  std::string event;
  std::string doc;  // differs for every document, so a reload shows
  int width = 0;
  int height = 0;
  json rects;
  json stored;  // the last notification id the service's origin has stored
  std::string href;
  std::string visibility;  // "visible" or "hidden", as the page saw it then
};

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> query;
  auto q = target.find('?');
  if (q == std::string::npos) return query;
  std::string rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    rest.erase(0, amp + 1);
  }
  return query;
}

std::optional<Report> as_report(const json& request) {
  const std::string path = request.value("path", "");
  if (path.rfind("/report?", 0) != 0) return std::nullopt;
  auto query = query_of(path);
  Report report{query["event"],
                query["doc"],
                std::atoi(query["w"].c_str()),
                std::atoi(query["h"].c_str()),
                {},
                {},
                {},
                query["vis"]};
  if (request.contains("body") && request["body"].is_object()) {
    report.rects = request["body"].value("rects", json());
    report.stored = request["body"].value("stored", json());
    report.href = request["body"].value("href", "");
  }
  return report;
}

// Requests a page would make while it stays where it is (its own reports, the
// feeds its script polls, the icon); anything else is a navigation.
bool is_page_load(const json& request) {
  const std::string path = request.value("path", "");
  for (const char* quiet :
       {"/report", "/links/feed", "/notifications/feed", "/favicon.ico", "/_control"}) {
    if (path.rfind(quiet, 0) == 0) return false;
  }
  return true;
}

// The one desktop entry that `cmake --install` writes for this build, installed
// into a folder of the sandbox: its id (the file name without ".desktop"), the
// window class it promises, its name and its icon.
struct InstalledEntry {
  std::string id;
  std::string wm_class;
  std::string name;
  std::string icon;
};
// The keys of a desktop entry as written (values not unescaped).
std::map<std::string, std::string> desktop_keys(const std::string& path) {
  std::map<std::string, std::string> keys;
  for (const auto& line : read_lines(path)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#' && line[0] != '[') {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return keys;
}

std::optional<InstalledEntry> install_desktop_entry(const std::string& prefix) {
  auto installed = run_tool({VELMORA_CMAKE_COMMAND, "--install", VELMORA_BUILD_DIR, "--prefix",
                             prefix, "--component", "desktop"});
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(fs::path(prefix) / "share/applications", ec)) {
    entries.push_back(file.path());
  }
  EXPECT_EQ(entries.size(), 1U) << "the install wrote no desktop entry or more than one";
  if (entries.size() != 1 || entries.front().extension() != ".desktop") return std::nullopt;
  InstalledEntry entry{entries.front().stem().string(), {}, {}, {}};
  const auto keys = desktop_keys(entries.front().string());
  auto value = [&](const std::string& key) {
    auto found = keys.find(key);
    return found == keys.end() ? std::string() : found->second;
  };
  entry.wm_class = value("StartupWMClass");
  entry.name = value("Name");
  entry.icon = value("Icon");
  return entry;
}

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = sandbox_env("SANDBOX_SERVICE_HOST");
    dir_ = sandbox_env("SANDBOX_DIR");
    standin_ = std::make_unique<StandinClient>(host_, sandbox_env("SANDBOX_CERT_FILE"));
  }
  static void TearDownTestSuite() { standin_.reset(); }

  void SetUp() override {
    // Each test starts from a signed-in user with no links and no notifications;
    // the stand-in's own defaults are there for people trying the program.
    ASSERT_TRUE(standin_->control(
        {{"reset", true}, {"links", json::array()}, {"notifications", json::array()}}))
        << "the service stand-in does not answer";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    log_path_ = dir_ + "/" + name + ".log";
    // The pointer stays where the previous test left it, which may be over a
    // rail button of the window this test opens: its tooltip would cover the
    // rail. The bottom right corner of the 1920x1080 screen is outside the window.
    auto moved = run_tool({"xdotool", "mousemove", "1919", "1079"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    requests_mark_ = requests_.mark();
    notes_mark_ = notes_.mark();
    opened_mark_ = read_lines(opened_log_).size();
  }

  void TearDown() override {
    programs_.clear();
    // GTK complains only when the program misuses it.
    for (const auto& line : gtk_complaints(log_path_)) ADD_FAILURE() << "GTK complained: " << line;
    if (HasFailure()) {
      auto lines = read_lines(log_path_);
      std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
      std::cerr << "--- end of the program's output (" << log_path_ << ")\n";
      for (std::size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
    }
  }

  Program& start(const std::vector<std::string>& args = {}, const EnvChanges& env = {}) {
    programs_.push_back(std::make_unique<Program>(program_file_, args, log_path_, env));
    return *programs_.back();
  }

  std::optional<json> wait_request(const std::string& path, milliseconds timeout = kTimeout) const {
    return requests_.wait_for(
        requests_mark_,
        [&](const json& r) {
          return r.value("method", "") == "GET" && r.value("path", "") == path;
        },
        timeout);
  }

  std::optional<Report> wait_report(const std::function<bool(const Report&)>& match,
                                    milliseconds timeout = kTimeout,
                                    std::size_t mark = SIZE_MAX) const {
    auto found = requests_.wait_for(
        mark == SIZE_MAX ? requests_mark_ : mark,
        [&](const json& r) {
          auto report = as_report(r);
          return report.has_value() && match(*report);
        },
        timeout);
    if (!found) return std::nullopt;
    return as_report(*found);
  }

  std::optional<Report> wait_load(milliseconds timeout = kStartTimeout) const {
    return wait_report([](const Report& r) { return r.event == "load"; }, timeout);
  }

  // The one mapped window of the program; a test fails when it has another.
  static std::optional<std::string> wait_mapped_window(Program& program,
                                                       milliseconds timeout = kStartTimeout) {
    std::vector<std::string> mapped;
    poll_until(
        [&] {
          mapped.clear();
          for (const auto& id : windows_of(program.pid())) {
            if (window_viewable(id)) mapped.push_back(id);
          }
          return !mapped.empty() || !program.running();
        },
        timeout);
    EXPECT_LE(mapped.size(), 1U) << "the program maps more than one window";
    if (mapped.empty()) return std::nullopt;
    return mapped.front();
  }

  // A started program with its window mapped and the start page loaded.
  struct Shown {
    Program* program;
    std::string window;
    Report load;
  };
  std::optional<Shown> start_shown(const EnvChanges& env = {}) {
    Program& program = start({}, env);
    auto window = wait_mapped_window(program);
    EXPECT_TRUE(window) << "no window of the program was mapped";
    auto load = wait_load();
    EXPECT_TRUE(load) << "the service page did not load";
    if (!window || !load) return std::nullopt;
    return Shown{&program, *window, *load};
  }

  // A started program with its window mapped, once the start page has sent the
  // service view on to the stand-in's probe page (which reports "probe").
  std::optional<Shown> start_probe() {
    Program& program = start();
    auto window = wait_mapped_window(program);
    EXPECT_TRUE(window) << "no window of the program was mapped";
    bool probed = poll_until(
        [&] {
          for (const auto& r : requests_.since(requests_mark_)) {
            if (r.value("path", "").rfind("/report?event=probe&", 0) == 0) return true;
          }
          return false;
        },
        kStartTimeout);
    EXPECT_TRUE(probed) << "the probe page did not load";
    if (!window || !probed) return std::nullopt;
    return Shown{&program, *window, Report{}};
  }

  // Clicks the middle of a tile of the start page like a user would; the
  // service view starts right of the rail.
  static void click_tile(const Shown& shown, const std::string& tile, int rail_width = 0) {
    ASSERT_TRUE(shown.load.rects.contains(tile)) << "the start page has no tile " << tile;
    const json& r = shown.load.rects[tile];
    int x = rail_width + static_cast<int>(r["x"].get<double>() + r["w"].get<double>() / 2);
    int y = static_cast<int>(r["y"].get<double>() + r["h"].get<double>() / 2);
    auto moved = run_tool({"xdotool", "mousemove", "--window", shown.window, std::to_string(x),
                           std::to_string(y), "click", "1"});
    ASSERT_EQ(moved.status, 0) << moved.err;
  }

  std::vector<std::string> opened_since_setup() const {
    auto lines = read_lines(opened_log_);
    if (opened_mark_ >= lines.size()) return {};
    return {lines.begin() + static_cast<std::ptrdiff_t>(opened_mark_), lines.end()};
  }

  static std::string downloads() { return sandbox_env("HOME") + "/Downloads"; }

  inline static std::string host_;
  inline static std::string dir_;
  inline static std::unique_ptr<StandinClient> standin_;

  JsonLines requests_{sandbox_env("SANDBOX_STANDIN_LOG")};
  JsonLines notes_{sandbox_env("SANDBOX_NOTIFY_LOG")};
  std::string opened_log_ = sandbox_env("SANDBOX_OPENED_LOG");
  std::size_t requests_mark_ = 0;
  std::size_t notes_mark_ = 0;
  std::size_t opened_mark_ = 0;
  std::string log_path_;
  std::vector<std::unique_ptr<Program>> programs_;
  std::string program_file_ = VELMORA_PROGRAM;
};

// --- Start-up and the window ------------------------------------------------------

TEST_F(ProgramTest, MainWindowIsMappedWithItsTitleAndTheServiceViewFillsIt) {
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(window_name(shown->window), kTitle);
  auto geometry = window_geometry(shown->window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1280);
  EXPECT_EQ(geometry->height, 820);

  auto start_page = wait_request(kStartPath);
  ASSERT_TRUE(start_page) << "the stand-in never saw " << kStartPath;
  EXPECT_EQ((*start_page)["host"], host_);

  // With no links the rail is 0 wide: the service page has the whole window.
  EXPECT_EQ(shown->load.width, geometry->width);
  EXPECT_EQ(shown->load.height, geometry->height);

  // The picture shows the service page: mostly its background, with its tiles.
  const std::string shot = std::string(VELMORA_E2E_OUTPUT_DIR) + "/velmora-main-window.png";
  std::optional<Pixels> pixels;
  bool painted = poll_until(
      [&] {
        if (run_tool({"import", "-window", shown->window, shot}).status != 0) return false;
        pixels = read_png(shot);
        return pixels && pixels->share_of(kPageColour) > 0.5 &&
               pixels->share_of(kTileColour) > 0.01;
      },
      kTimeout);
  ASSERT_TRUE(pixels) << "no screenshot could be taken";
  EXPECT_TRUE(painted) << "the screenshot " << shot
                       << " does not show the service page: " << pixels->share_of(kPageColour)
                       << " page colour, " << pixels->share_of(kTileColour) << " tile colour, "
                       << pixels->distinct_colours() << " colours";
  EXPECT_EQ(pixels->width, geometry->width);
  EXPECT_GT(pixels->distinct_colours(), 8U) << "the screenshot is nearly blank";
}

TEST_F(ProgramTest, HiddenStartMapsNoWindow) {
  Program& program = start({"--hidden"});
  // Set-up has run once the service view asks for its page.
  ASSERT_TRUE(wait_request(kStartPath, kStartTimeout))
      << "the program did not load the service page";
  bool mapped = poll_until(
      [&] {
        auto windows = windows_of(program.pid());
        return std::any_of(windows.begin(), windows.end(), window_viewable);
      },
      milliseconds(1500));
  EXPECT_FALSE(mapped) << "a window was mapped although the program started with --hidden";
  EXPECT_TRUE(program.running());
}

TEST_F(ProgramTest, SecondLaunchExitsWithZeroAndShowsTheFirst) {
  Program& first = start({"--hidden"});
  ASSERT_TRUE(wait_request(kStartPath, kStartTimeout))
      << "the first program did not load the service page";

  Program& second = start();
  auto status = second.wait_exit(kStartTimeout);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first.running());

  auto window = wait_mapped_window(first, kTimeout);
  ASSERT_TRUE(window) << "the first program's window was not mapped";
  EXPECT_EQ(window_name(*window), kTitle);
}

// Ctrl+W only hides the window; a second launch brings it back, each time.
TEST_F(ProgramTest, CtrlWHidesTheWindowAndASecondLaunchShowsItAgain) {
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  const std::string& window = shown->window;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The keys go through XTEST to the focused window, press and release
    // alike. `key --window` would not do: xdotool picks XTEST or a synthetic
    // event per key by the focus of the moment, and the window is gone by the
    // release, so the server would keep Ctrl+W held and its auto-repeat would
    // hide the window again as soon as it came back.
    auto focused = run_tool({"xdotool", "windowfocus", "--sync", window});
    ASSERT_EQ(focused.status, 0) << focused.err;
    auto pressed = run_tool({"xdotool", "key", "ctrl+w"});
    ASSERT_EQ(pressed.status, 0) << pressed.err;
    EXPECT_TRUE(poll_until([&] { return !window_viewable(window); }, kTimeout))
        << "Ctrl+W did not hide the window";
    ASSERT_TRUE(shown->program->running()) << "Ctrl+W ended the program";

    Program& second = start();
    auto status = second.wait_exit(kStartTimeout);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(poll_until([&] { return window_viewable(window); }, kTimeout))
        << "the second launch did not show the hidden window";
  }
}

// Without a display the program cannot show anything: it says so in its own
// words and ends with status 1, unless it hands its launch to a running one.
struct NoDisplayCase {
  const char* name;
  bool another_runs;
  int status;
};

class NoDisplayTest : public ProgramTest, public ::testing::WithParamInterface<NoDisplayCase> {};

TEST_P(NoDisplayTest, EndsWithTheProgramsOwnMessage) {
  const NoDisplayCase& c = GetParam();
  Program* first = nullptr;
  if (c.another_runs) {
    first = &start({"--hidden"});
    ASSERT_TRUE(wait_request(kStartPath, kStartTimeout))
        << "the first program did not load the service page";
  }
  Program& program = start({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto status = program.wait_exit(kStartTimeout);
  ASSERT_TRUE(status) << "the program without a display did not end";
  EXPECT_EQ(*status, c.status);
  const auto lines = read_lines(log_path_);
  const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Velmora failed to start: ", 0) == 0 && line.size() > 25;
  });
  EXPECT_EQ(said, c.status != 0) << "the program's message is missing or out of place";
  if (first != nullptr) {
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(wait_mapped_window(*first, kStartTimeout))
        << "the running program's window was not shown";
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, NoDisplayTest,
                         ::testing::Values(NoDisplayCase{"Alone", false, 1},
                                           NoDisplayCase{"WhileOneRuns", true, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

// Web content runs confined: every web process in mount, PID and network
// namespaces of its own. Of the home folder it sees the few folders it is lent
// and nothing else: neither the user's files, nor other programs' caches, data
// and settings, nor the program's cookies, website cache and own caches.
TEST_F(ProgramTest, WebProcessesRunInNamespacesOfTheirOwn) {
  const std::string home = sandbox_env("HOME");
  const std::string cache = sandbox_env("XDG_CACHE_HOME");
  const std::string data = home + "/.local/share/" + VELMORA_E2E_IDENTIFIER;
  const std::string own_cache = cache + "/" + VELMORA_E2E_IDENTIFIER;
  // Other programs' files, there before the program starts. WebKit lends web
  // content the fontconfig cache of whatever cache home the program has.
  const std::vector<std::string> others = {
      cache + "/other-program/notes", cache + "/fontconfig/other.cache-9",
      home + "/.local/share/other-program/notes", home + "/.config/other-program/settings.ini"};
  for (const auto& file : others) {
    fs::create_directories(fs::path(file).parent_path());
    write_file(file, "another program's\n");
  }

  auto shown = start_shown();
  ASSERT_TRUE(shown);
  const pid_t ui = shown->program->pid();
  // The kernel keeps 15 characters of a process's name.
  std::vector<pid_t> web;
  ASSERT_TRUE(poll_until(
      [&] {
        web = descendants_named(ui, "WebKitWebProces");
        return !web.empty();
      },
      kTimeout))
      << "no web process found";
  auto ns = [](pid_t pid, const char* kind) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, ec).string();
  };
  auto cache_home_of = [](pid_t pid) {
    const std::string prefix = "XDG_CACHE_HOME=";
    std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      if (environ.compare(at, prefix.size(), prefix) == 0) {
        return environ.substr(at + prefix.size(), end - at - prefix.size());
      }
      at = end + 1;
    }
    return std::string();
  };
  ASSERT_TRUE(poll_until(
      [&] {
        return fs::exists(data + "/cookies.sqlite") && fs::exists(own_cache + "/WebKitCache");
      },
      kTimeout))
      << "no cookie store or website cache";
  std::vector<std::string> hidden = {home + "/Downloads", home + "/.config",
                                     data + "/cookies.sqlite", own_cache + "/WebKitCache"};
  hidden.insert(hidden.end(), others.begin(), others.end());
  for (pid_t p : web) {
    SCOPED_TRACE("web process " + std::to_string(p));
    for (const char* kind : {"mnt", "pid", "net"}) {
      ASSERT_FALSE(ns(p, kind).empty()) << kind;
      EXPECT_NE(ns(p, kind), ns(ui, kind))
          << "the web process shares the program's " << kind << " namespace";
    }
    const std::string root = "/proc/" + std::to_string(p) + "/root";
    std::error_code ec;
    for (const std::string& path : hidden) {
      EXPECT_FALSE(fs::exists(root + path, ec)) << path << " is visible to web content";
    }
    // It is told the cache home of the program's own processes, a folder of
    // the program's, and cannot reach it: their caches are not its to write.
    // (What it makes there lands in its own scratch root.)
    const std::string web_cache = cache_home_of(p);
    EXPECT_EQ(web_cache.rfind(own_cache + "/", 0), 0U)
        << "the web process's cache home is " << web_cache;
    EXPECT_FALSE(fs::exists(root + web_cache, ec) &&
                 fs::equivalent(root + web_cache, web_cache, ec))
        << "the program's cache home " << web_cache << " is visible to web content";
  }
}

// How the user or the system asks the program to end.
struct QuitCase {
  const char* name;
  int signal;  // 0: Ctrl+Q on the window
};

class QuitTest : public ProgramTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitTest, EndsWithStatusZero) {
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  std::string key_error;
  if (GetParam().signal == 0) {
    // Through XTEST to the focused window, release included (see the Ctrl+W
    // test): a release sent after the window is gone would leave Ctrl+Q held
    // for the programs that come after.
    auto focused = run_tool({"xdotool", "windowfocus", "--sync", shown->window});
    ASSERT_EQ(focused.status, 0) << focused.err;
    key_error = run_tool({"xdotool", "key", "ctrl+q"}).err;
  } else {
    shown->program->signal(GetParam().signal);
  }
  auto status = shown->program->wait_exit(kTimeout);
  ASSERT_TRUE(status) << "the program is still running " << key_error;
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitTest,
                         ::testing::Values(QuitCase{"CtrlQ", 0}, QuitCase{"Sigterm", SIGTERM},
                                           QuitCase{"Sigint", SIGINT}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Layout --------------------------------------------------------------------------

TEST_F(ProgramTest, ResizeLaysTheServiceViewOutAgain) {
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  const Geometry sizes[] = {{1000, 700}, {1600, 1000}, {480, 560}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    std::size_t mark = requests_.mark();
    auto resized = run_tool({"xdotool", "windowsize", shown->window, std::to_string(size.width),
                             std::to_string(size.height)});
    ASSERT_EQ(resized.status, 0) << resized.err;
    auto report = wait_report(
        [&](const Report& r) {
          return r.event == "resize" && r.width == size.width && r.height == size.height;
        },
        kTimeout, mark);
    EXPECT_TRUE(report) << "the service page never had the window's new size";
    if (report) {
      EXPECT_EQ(report->doc, shown->load.doc) << "the page was loaded again";
    }
  }
}

// --- Navigation ----------------------------------------------------------------------

// A click on a tile of the start page and where it must lead.
struct LinkCase {
  const char* name;
  const char* tile;
  const char* opened;     // what the desktop's default handler must get, or nullptr
  const char* requested;  // the page the service view must load instead, or nullptr
  bool cache_home_set;    // whether the program starts with XDG_CACHE_HOME set
};

class LinkTest : public ProgramTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, GoesWhereTheGuardSends) {
  const LinkCase& c = GetParam();
  EnvChanges env;
  if (!c.cache_home_set) env.emplace_back("XDG_CACHE_HOME", std::nullopt);
  auto shown = start_shown(env);
  ASSERT_TRUE(shown);
  std::size_t mark = requests_.mark();
  click_tile(*shown, c.tile);

  if (c.requested != nullptr) {
    EXPECT_TRUE(requests_.wait_for(
        mark, [&](const json& r) { return r.value("path", "") == c.requested; }, kTimeout))
        << "the service view did not load " << c.requested;
    EXPECT_TRUE(opened_since_setup().empty())
        << "the default handler got " << opened_since_setup().front();
    return;
  }

  ASSERT_TRUE(poll_until([&] { return !opened_since_setup().empty(); }, kTimeout))
      << "nothing reached the desktop's default handler";
  EXPECT_EQ(opened_since_setup(), std::vector<std::string>{c.opened});
  // The handler is the user's: it gets the cache home as the user has it, not
  // the one the program keeps for itself.
  const auto handler_env = read_lines(sandbox_env("SANDBOX_OPENED_ENV_LOG"));
  ASSERT_GT(handler_env.size(), opened_mark_);
  EXPECT_EQ(handler_env[opened_mark_],
            c.cache_home_set ? sandbox_env("XDG_CACHE_HOME") : std::string("(unset)"));

  // The view stays: the same document still answers a resize, and it never left.
  std::size_t resize_mark = requests_.mark();
  ASSERT_EQ(run_tool({"xdotool", "windowsize", shown->window, "1100", "760"}).status, 0);
  auto report = wait_report([](const Report& r) { return r.event == "resize" && r.width == 1100; },
                            kTimeout, resize_mark);
  ASSERT_TRUE(report) << "the service page no longer answers";
  EXPECT_EQ(report->doc, shown->load.doc) << "the service view loaded another document";
  for (const auto& request : requests_.since(mark)) {
    EXPECT_FALSE(is_page_load(request)) << "the service view navigated: " << request.dump();
    auto r = as_report(request);
    EXPECT_FALSE(r && r->event == "pagehide") << "the service page was left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, LinkTest,
    ::testing::Values(LinkCase{"OtherHost", "external",
                               "https://elsewhere.example/halaman?dari=velmora", nullptr, true},
                      LinkCase{"Mail", "mail", "mailto:pertanyaan@tarnwell.example?subject=Salam",
                               nullptr, false},
                      LinkCase{"ServicePath", "links", nullptr, "/links", true}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Downloads -----------------------------------------------------------------------

class DownloadTest : public ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DownloadTest, LandsInDownloadsUnderAFreshNameAndIsAnnounced) {
  const std::string folder = downloads();
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  const std::string existing = folder + "/laporan.pdf";
  write_file(existing, "a report the user already has\n");
  auto expected = standin_->get("/files/laporan.pdf");
  ASSERT_TRUE(expected);

  auto shown = start_shown();
  ASSERT_TRUE(shown);
  click_tile(*shown, GetParam());

  const std::string saved = folder + "/laporan (1).pdf";
  EXPECT_TRUE(poll_until([&] { return read_file(saved) == expected; }, kTimeout))
      << "no complete " << saved << " appeared";
  EXPECT_EQ(read_file(existing), "a report the user already has\n")
      << "the existing file was changed";

  auto note = notes_.wait_for(
      notes_mark_,
      [](const json& n) { return n.value("summary", "") == "Velmora \u00b7 Muat turun"; },
      kTimeout);
  ASSERT_TRUE(note) << "no download notification reached the desktop";
  EXPECT_EQ((*note)["body"], "Disimpan: " + saved);
  EXPECT_EQ(notes_.since(notes_mark_).size(), 1U)
      << "a download is announced once, when it has ended";

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"laporan (1).pdf", "laporan.pdf"}));
}

// A link with a download attribute, and a plain link whose answer is an attachment.
INSTANTIATE_TEST_SUITE_P(Links, DownloadTest, ::testing::Values("download", "attachment"),
                         [](const auto& test) { return std::string(test.param); });

// A download the file system makes hard: it ends, at once, with a saved file
// or the failure notice, and the program still answers afterwards.
struct DownloadFault {
  const char* name;
  std::string suggested;  // the page's name for the file
  std::function<void(const fs::path& downloads)> prepare;
  EnvChanges env;
  std::string saved;  // the name it is saved under; empty: it fails
};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void ensure_folder(const fs::path& downloads) { fs::create_directories(downloads); }
void existing(const fs::path& downloads, const std::string& name) {
  fs::create_directories(downloads);
  write_file(downloads / name, "a file the user already has\n");
}

// What the page downloads: "hi\n".
const std::string kDownloaded = "hi\n";

std::vector<DownloadFault> download_faults() {
  const std::string x251 = repeat("x", 251) + ".pdf";  // 255 bytes
  const std::string w248 = repeat("w", 248) + ".pdf";  // 252 bytes
  return {
      // 300 bytes of two-byte characters, cut between characters, extension kept.
      {"NameOf300Bytes",
       repeat("\u00e9", 148) + ".pdf",
       ensure_folder,
       {},
       repeat("\u00e9", 125) + ".pdf"},
      {"SecondOf255Bytes",
       x251,
       [x251](const fs::path& d) { existing(d, x251); },
       {},
       repeat("x", 247) + " (1).pdf"},
      {"SecondOf252Bytes",
       w248,
       [w248](const fs::path& d) { existing(d, w248); },
       {},
       repeat("w", 247) + " (1).pdf"},
      {"DownloadsMissing", "catatan.txt", [](const fs::path&) {}, {}, "catatan.txt"},
      {"DownloadsIsAFile",
       "catatan.txt",
       [](const fs::path& d) { write_file(d, "not a folder\n"); },
       {},
       ""},
      {"DownloadsLinksToItself",
       "catatan.txt",
       [](const fs::path& d) { fs::create_symlink(d, d); },
       {},
       ""},
      // Root writes through any permission bits; a read-only mount stops it.
      {"DownloadsReadOnly",
       "catatan.txt",
       [](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_EQ(run_tool({"mount", "--bind", d, d}).status, 0);
         ASSERT_EQ(run_tool({"mount", "-o", "remount,bind,ro", d}).status, 0);
       },
       {},
       ""},
      {"HomeEmpty", "catatan.txt", ensure_folder, {{"HOME", ""}}, ""},
  };
}

class DownloadFaultTest : public ProgramTest, public ::testing::WithParamInterface<DownloadFault> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    reset_downloads();
  }
  void TearDown() override {
    ProgramTest::TearDown();
    reset_downloads();
    std::error_code ec;  // a name too long for any folder was never made
    fs::remove(fs::current_path() / GetParam().suggested, ec);
  }
  // An empty folder, whatever the test left there.
  static void reset_downloads() {
    const fs::path folder = downloads();
    while (run_tool({"mountpoint", "-q", folder}).status == 0) run_tool({"umount", folder});
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
};

TEST_P(DownloadFaultTest, EndsWithTheFileOrTheFailureNotice) {
  const DownloadFault& c = GetParam();
  const fs::path folder = downloads();
  fs::remove_all(folder);
  ASSERT_NO_FATAL_FAILURE(c.prepare(folder));
  const std::string before = read_file(folder).value_or("");
  // The page asks for the download as soon as it has loaded.
  ASSERT_TRUE(standin_->control(
      {{"onload",
        "if (location.pathname === '/app') { var a = document.createElement('a');"
        " a.href = 'data:application/octet-stream;base64,aGkK'; a.download = " +
            json(c.suggested).dump() + "; document.body.appendChild(a); a.click(); }"}}));
  auto shown = start_shown(c.env);
  ASSERT_TRUE(shown);

  auto note = notes_.wait_for(
      notes_mark_,
      [](const json& n) { return n.value("summary", "") == "Velmora \u00b7 Muat turun"; },
      kTimeout);
  ASSERT_TRUE(note) << "the download ended without a word to the user";
  if (c.saved.empty()) {
    EXPECT_EQ((*note)["body"], "Muat turun gagal.");
    EXPECT_EQ(read_file(folder).value_or(""), before)
        << "the regular file in the folder's place was changed";
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      EXPECT_TRUE(fs::is_empty(folder)) << "something was written to " << folder;
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / c.suggested))
        << "the file landed in the working folder";
  } else {
    const fs::path saved = folder / c.saved;
    EXPECT_EQ((*note)["body"], "Disimpan: " + saved.string());
    EXPECT_EQ(read_file(saved), kDownloaded);
    if (std::string(c.name) == "DownloadsMissing") {
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all)
          << "a Downloads folder made for the user is the user's alone";
    }
  }
  EXPECT_EQ(notes_.since(notes_mark_).size(), 1U) << "a download is announced once";

  // The program still answers: the page is told of a resize, and a quit request ends it.
  std::size_t mark = requests_.mark();
  ASSERT_EQ(run_tool({"xdotool", "windowsize", shown->window, "1100", "760"}).status, 0);
  EXPECT_TRUE(wait_report([](const Report& r) { return r.event == "resize" && r.width == 1100; },
                          kTimeout, mark))
      << "the program no longer lays its window out";
  shown->program->signal(SIGTERM);
  auto status = shown->program->wait_exit(kTimeout);
  ASSERT_TRUE(status) << "the program does not end on SIGTERM";
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DownloadFaultTest, ::testing::ValuesIn(download_faults()),
                         [](const auto& test) { return std::string(test.param.name); });

// --- The service's feeds, read by the program's script in the service view --------------

TEST_F(ProgramTest, LinksOfTheFeedOpenTheRailAndSigningOutClosesIt) {
  const json link = {{"id", 7},
                     {"name", "Jadual"},
                     {"url", "https://jadual.example/"},
                     {"color", "#336699"},
                     {"letter", "J"},
                     {"open_in", "browser"}};
  ASSERT_TRUE(standin_->control({{"links", json::array({link})}}));
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  auto narrowed = wait_report([](const Report& r) { return r.width == 1280 - 64; });
  ASSERT_TRUE(narrowed) << "the service view never made room for the 64 pixel rail";
  EXPECT_EQ(narrowed->height, 820);

  // Signed out, the next page's load empties the list and the rail goes away.
  ASSERT_TRUE(standin_->control({{"signed_out", true}}));
  std::size_t mark = requests_.mark();
  click_tile(*shown, "links", 64);
  auto widened = wait_report(
      [&](const Report& r) { return r.doc != shown->load.doc && r.width == 1280; }, kTimeout, mark);
  EXPECT_TRUE(widened) << "the rail stayed after the links feed answered 401";
}

json feed_item(int id, const char* title, const char* body) {
  return json{{"id", id}, {"title", title}, {"body", body}};
}

TEST_F(ProgramTest, NewNotificationOfTheFeedReachesTheDesktop) {
  // Start from nothing stored, whatever an earlier run left: the start page
  // clears the mark and loads itself again, so the service's script reads it afresh.
  const json seen = feed_item(5, "Lama", "sudah dibaca");
  ASSERT_TRUE(standin_->control(
      {{"notifications", json::array({seen})},
       {"onload",
        "if (location.pathname === '/app' && location.search.indexOf('fresh') < 0) {"
        "  localStorage.removeItem('velmora-desktop-last'); location.replace('/app?fresh=1'); "
        "}"}}));
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  auto fresh_load = wait_report(
      [](const Report& r) {
        return r.event == "load" && r.href.find("fresh=1") != std::string::npos;
      },
      kTimeout);
  ASSERT_TRUE(fresh_load) << "the start page did not load again";
  shown->load = *fresh_load;
  // The first answer only marks what is there. Resizing makes the page report
  // what it stored, until the mark is in.
  int step = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        std::size_t mark = requests_.mark();
        run_tool({"xdotool", "windowsize", shown->window, "1200", std::to_string(700 + ++step)});
        auto report = wait_report([](const Report& r) { return r.event == "resize"; },
                                  milliseconds(2000), mark);
        return report && report->stored == "5";
      },
      kTimeout))
      << "the service page never stored the newest notification id";

  const json fresh = feed_item(6, "Mesyuarat", "Bilik 2, pukul 3");
  ASSERT_TRUE(standin_->control({{"notifications", json::array({seen, fresh})}, {"unread", 1}}));
  click_tile(*shown, "links");  // the next page polls the feed again soon after it loads
  auto note = notes_.wait_for(
      notes_mark_, [](const json&) { return true; }, kTimeout);
  ASSERT_TRUE(note) << "no notification reached the desktop";
  EXPECT_EQ((*note)["summary"], "Mesyuarat");
  EXPECT_EQ((*note)["body"], "Bilik 2, pukul 3");
  EXPECT_EQ(notes_.since(notes_mark_).size(), 1U) << "a notification seen before was shown again";
  // The desktop knows the sender by its installed desktop entry.
  const auto entry = install_desktop_entry(dir_ + "/installed");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*note)["hints"].value("desktop-entry", ""), "'" + entry->id + "'");
  // And shows the icon that the entry installs.
  EXPECT_EQ((*note).value("app_icon", ""), entry->icon);
}

// --- The rail: the real bridge from the rail page to the program's commands ----------

// The rail page's geometry: a 64 pixel column of 42 pixel buttons, 12 pixels from
// the top and 10 apart; the service button, a 1 pixel separator, the link
// buttons, the add button.
constexpr int kRailWidth = 64;
constexpr int kButton = 42;
constexpr int kButtonLeft = (kRailWidth - kButton) / 2;
constexpr int kRailCentreX = kRailWidth / 2;
// Slot 0 is the service button, slot k the k-th link button, and slot n + 1 the
// add button after n links.
constexpr int button_top(int slot) {
  return slot == 0 ? 12 : 12 + kButton + 10 + 1 + 10 + (slot - 1) * (kButton + 10);
}
constexpr int button_centre_y(int slot) { return button_top(slot) + kButton / 2; }

constexpr unsigned kRailColour = 0x14201a;
constexpr unsigned kAccentColour = 0xa8e51c;  // the bar beside the shown view's button
constexpr unsigned kBadgeColour = 0xef4444;
// Colours drawn under a hover transform may be filtered a little.
constexpr int kTolerance = 12;

// Where a button's colour shows: left of its letter, clear of badge and favicon.
bool button_has_colour(const Pixels& p, int slot, unsigned rgb) {
  return colour_near(p.at(kButtonLeft + 4, button_centre_y(slot)), rgb, kTolerance);
}
// The accent bar sits at the rail's left edge, beside the highlighted button.
bool accent_beside(const Pixels& p, int slot) {
  return colour_near(p.at(1, button_centre_y(slot)), kAccentColour, kTolerance);
}
// Red pixels of the count badge on a button's top right corner.
std::size_t badge_pixels(const Pixels& p, int slot) {
  const int right = kButtonLeft + kButton;
  return p.count_near(kBadgeColour, right - 22, button_top(slot) - 8, right + 8,
                      button_top(slot) + 14, kTolerance);
}
// A badge of one digit is a 16 pixel disc; its plain red part is well above this.
constexpr std::size_t kBadgeShown = 60;

json link_json(int id, const std::string& url, const char* colour, const char* letter,
               const char* open_in) {
  return json{{"id", id},         {"name", std::string("Pautan ") + letter},
              {"url", url},       {"color", colour},
              {"letter", letter}, {"open_in", open_in}};
}

class RailTest : public ProgramTest {
 protected:
  static constexpr const char* kAppColour = "#2563eb";
  static constexpr unsigned kAppRgb = 0x2563eb;
  static constexpr const char* kBrowserColour = "#9333ea";
  static constexpr unsigned kBrowserRgb = 0x9333ea;
  static constexpr const char* kBrowserUrl = "https://dokumen.example/laporan?bulan=3";
  static constexpr unsigned kServiceRgb = 0xa8e51c;      // the service button's ground
  static constexpr unsigned kLinkPageColour = 0x2b4c7e;  // background of the stand-in's link pages

  // One link for the app, on a page of the stand-in, and one for the browser.
  json two_links() const {
    return json::array(
        {link_json(11, "https://" + host_ + "/pautan/jadual", kAppColour, "J", "app"),
         link_json(12, kBrowserUrl, kBrowserColour, "D", "browser")});
  }

  // Takes pictures of the window until one satisfies `match`; the last one, if any, in `last`.
  bool wait_picture(const std::string& window, const std::function<bool(const Pixels&)>& match,
                    std::optional<Pixels>& last, milliseconds timeout = kTimeout) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string shot = std::string(VELMORA_E2E_OUTPUT_DIR) + "/" + name + ".png";
    return poll_until(
        [&] {
          if (run_tool({"import", "-window", window, shot}).status != 0) return false;
          last = read_png(shot);
          return last && match(*last);
        },
        timeout);
  }

  // Starts the program with the stand-in's links and waits until the rail is
  // 64 pixels wide and shows the first link buttons in their colours.
  std::optional<Shown> start_with_rail(const std::vector<unsigned>& colours) {
    auto shown = start_shown();
    if (!shown) return std::nullopt;
    auto narrowed = wait_report([](const Report& r) { return r.width == 1280 - kRailWidth; });
    EXPECT_TRUE(narrowed) << "the service view never made room for the 64 pixel rail";
    // The pointer may rest where an earlier test left it, over the rail, whose
    // tooltip would then cover a button.
    EXPECT_EQ(run_tool({"xdotool", "mousemove", "--window", shown->window, "640", "780"}).status,
              0);
    std::optional<Pixels> picture;
    bool drawn = wait_picture(
        shown->window,
        [&](const Pixels& p) {
          for (std::size_t i = 0; i < colours.size(); ++i) {
            if (!button_has_colour(p, static_cast<int>(i) + 1, colours[i])) return false;
          }
          return colour_near(p.at(kRailWidth / 2, 820 - 4), kRailColour, 0) && accent_beside(p, 0);
        },
        picture);
    // A list that reaches the rail before its page has loaded comes back once it
    // has (ListThatComesBeforeTheRailPageIsShownOnceItHasLoaded).
    EXPECT_TRUE(drawn) << "the rail never showed the link buttons with the service highlighted";
    if (!narrowed || !drawn) return std::nullopt;
    return shown;
  }

  // Clicks in the rail like a user. The tooltip of a button hovered before may
  // still cover the spot, so the pointer leaves the rail first and the click
  // waits until the spot shows `colour_there` (what the rail draws there).
  void click_rail(const Shown& shown, int y, unsigned colour_there, int button = 1) const {
    ASSERT_EQ(run_tool({"xdotool", "mousemove", "--window", shown.window, "640", "780"}).status, 0);
    std::optional<Pixels> picture;
    ASSERT_TRUE(wait_picture(
        shown.window,
        [&](const Pixels& p) {
          return colour_near(p.at(kButtonLeft + 4, y), colour_there, kTolerance);
        },
        picture, milliseconds(3000)))
        << "the rail does not show what it should at y " << y;
    auto clicked =
        run_tool({"xdotool", "mousemove", "--window", shown.window, std::to_string(kRailCentreX),
                  std::to_string(y), "click", std::to_string(button)});
    ASSERT_EQ(clicked.status, 0) << clicked.err;
  }

  std::size_t link_page_requests(std::size_t mark) const {
    std::size_t count = 0;
    for (const auto& r : requests_.since(mark)) {
      if (r.value("path", "").rfind("/pautan/", 0) == 0) ++count;
    }
    return count;
  }
};

TEST_F(RailTest, ButtonsOpenLinkViewsTheBrowserAndTheServiceAgain) {
  ASSERT_TRUE(standin_->control({{"links", two_links()}}));
  auto shown = start_with_rail({kAppRgb, kBrowserRgb});
  ASSERT_TRUE(shown);
  const std::string service_doc = shown->load.doc;
  auto is_link_page = [](const Report& r) {
    return r.href.find("/pautan/jadual") != std::string::npos;
  };

  // The app link opens its own view beside the rail, over the service view.
  std::size_t mark = requests_.mark();
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, button_centre_y(1), kAppRgb));
  auto link_load = wait_report(
      [&](const Report& r) { return r.event == "load" && is_link_page(r); }, kTimeout, mark);
  ASSERT_TRUE(link_load) << "the link view never loaded the link's page";
  EXPECT_EQ(link_load->width, 1280 - kRailWidth);
  EXPECT_EQ(link_load->height, 820);
  auto request = wait_request("/pautan/jadual", milliseconds(0));
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["host"], host_);
  EXPECT_TRUE(wait_report(
      [&](const Report& r) { return r.event == "hidden" && r.doc == service_doc; }, kTimeout, mark))
      << "the service view stayed shown under the link view";
  // The link's page fills the window beside the rail, the rail highlights the
  // link, and the count in the link page's title becomes the badge of its button.
  std::optional<Pixels> picture;
  EXPECT_TRUE(wait_picture(
      shown->window,
      [](const Pixels& p) {
        return p.share_of(kLinkPageColour) > 0.5 && accent_beside(p, 1) && !accent_beside(p, 0) &&
               badge_pixels(p, 1) >= kBadgeShown;
      },
      picture))
      << "the window does not show the link's page with its button highlighted and the count of "
         "its title: "
      << (picture ? picture->share_of(kLinkPageColour) : 0) << " link page colour";

  // The browser link goes to the desktop's default handler; no view opens for it.
  mark = requests_.mark();
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, button_centre_y(2), kBrowserRgb));
  ASSERT_TRUE(poll_until([&] { return !opened_since_setup().empty(); }, kTimeout))
      << "nothing reached the desktop's default handler";
  EXPECT_EQ(opened_since_setup(), std::vector<std::string>{kBrowserUrl});

  // The service button shows the service page again, the same document; the link view is hidden.
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, button_centre_y(0), kServiceRgb));
  auto visible =
      wait_report([&](const Report& r) { return r.event == "visible" && r.doc == service_doc; },
                  kTimeout, mark);
  EXPECT_TRUE(visible) << "the service page was not shown again";
  EXPECT_TRUE(wait_report([&](const Report& r) { return r.event == "hidden" && is_link_page(r); },
                          kTimeout, mark))
      << "the link view stayed shown";
  EXPECT_TRUE(wait_picture(
      shown->window, [](const Pixels& p) { return accent_beside(p, 0) && !accent_beside(p, 1); },
      picture))
      << "the rail does not highlight the service again";

  // Opening the link again shows its view as it was, without loading it again.
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, button_centre_y(1), kAppRgb));
  auto again = wait_report([&](const Report& r) { return r.event == "visible" && is_link_page(r); },
                           kTimeout, mark);
  ASSERT_TRUE(again) << "the link view was not shown again";
  EXPECT_EQ(again->doc, link_load->doc) << "the link's page was loaded again";
  EXPECT_EQ(link_page_requests(mark), 0U);
  for (const auto& r : requests_.since(mark)) {
    EXPECT_FALSE(is_page_load(r)) << "a view navigated: " << r.dump();
  }
}

// A click in the rail that asks the service view for a page of the service.
struct RailClickCase {
  const char* name;
  int slot;    // the button clicked; -1 for the empty rail below the buttons
  int button;  // 1 left, 3 right
  const char* path;
};

class RailClickTest : public RailTest, public ::testing::WithParamInterface<RailClickCase> {};

TEST_P(RailClickTest, LoadsTheServicePage) {
  const RailClickCase& c = GetParam();
  ASSERT_TRUE(standin_->control({{"links", two_links()}}));
  auto shown = start_with_rail({kAppRgb, kBrowserRgb});
  ASSERT_TRUE(shown);

  std::size_t mark = requests_.mark();
  const unsigned there = c.slot == 1 ? kAppRgb : kRailColour;  // the add button is see-through
  ASSERT_NO_FATAL_FAILURE(
      click_rail(*shown, c.slot < 0 ? 700 : button_centre_y(c.slot), there, c.button));
  const std::string wanted = std::string("https://") + host_ + c.path;
  auto load = wait_report([&](const Report& r) { return r.event == "load" && r.href == wanted; },
                          kTimeout, mark);
  ASSERT_TRUE(load) << "the service view did not load " << c.path;
  EXPECT_EQ(load->width, 1280 - kRailWidth);
  EXPECT_EQ(load->visibility, "visible");
  // The page answered its own path, and a right click never opens the link under it.
  EXPECT_TRUE(wait_request(c.path, milliseconds(0)));
  EXPECT_EQ(link_page_requests(mark), 0U) << "a link view was opened";
  EXPECT_TRUE(opened_since_setup().empty())
      << "the default handler got " << opened_since_setup().front();
}

INSTANTIATE_TEST_SUITE_P(Clicks, RailClickTest,
                         ::testing::Values(RailClickCase{"AddButton", 3, 1, "/links?add=1"},
                                           RailClickCase{"RightOnALink", 1, 3, "/links"},
                                           RailClickCase{"RightOnTheAddButton", 3, 3, "/links"},
                                           RailClickCase{"RightBelowTheButtons", -1, 3, "/links"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(RailTest, UnreadCountOfTheFeedShowsAndClearsTheServiceBadge) {
  ASSERT_TRUE(standin_->control({{"links", two_links()}, {"unread", 3}}));
  auto shown = start_with_rail({kAppRgb, kBrowserRgb});
  ASSERT_TRUE(shown);
  std::optional<Pixels> picture;
  EXPECT_TRUE(wait_picture(
      shown->window, [](const Pixels& p) { return badge_pixels(p, 0) >= kBadgeShown; }, picture))
      << "the service button shows no unread badge: " << (picture ? badge_pixels(*picture, 0) : 0)
      << " red pixels";
  ASSERT_TRUE(picture);
  EXPECT_EQ(badge_pixels(*picture, 1), 0U) << "the badge is on a link button";

  // All read: the next page's poll takes the badge away.
  ASSERT_TRUE(standin_->control({{"unread", 0}}));
  std::size_t mark = requests_.mark();
  click_tile(*shown, "links", kRailWidth);
  ASSERT_TRUE(requests_.wait_for(
      mark, [](const json& r) { return r.value("path", "").rfind("/notifications/feed", 0) == 0; },
      kTimeout))
      << "the next page did not poll the notification feed";
  EXPECT_TRUE(wait_picture(
      shown->window, [](const Pixels& p) { return badge_pixels(p, 0) == 0; }, picture))
      << "the badge stayed after the unread count fell to 0";
  ASSERT_TRUE(picture);
  EXPECT_TRUE(button_has_colour(*picture, 1, kAppRgb)) << "the rail lost its links";
}

// What the stand-in shows a person who runs the program without a test: a
// signed-in user with links in the rail and unread notifications.
TEST_F(RailTest, StandinDefaultsFillTheRailAndItsBadge) {
  ASSERT_TRUE(standin_->control({{"reset", true}}));
  auto settings = standin_->get("/_control");
  ASSERT_TRUE(settings);
  const json defaults = json::parse(*settings);
  std::vector<unsigned> colours;
  for (const auto& link : defaults.at("links")) {
    colours.push_back(static_cast<unsigned>(
        std::stoul(link.at("color").get<std::string>().substr(1), nullptr, 16)));
  }
  ASSERT_GE(colours.size(), 2U);
  ASSERT_GT(defaults.at("notifications").size(), 0U);

  auto shown = start_with_rail(colours);
  ASSERT_TRUE(shown);
  std::optional<Pixels> picture;
  EXPECT_TRUE(wait_picture(
      shown->window, [](const Pixels& p) { return badge_pixels(p, 0) >= kBadgeShown; }, picture))
      << "the service button shows no unread badge";
}

// ---------------------------------------------------------------- the tray, as a panel sees it

using testing::bus_call;
using testing::item_property;
using testing::menu_layout;
using testing::MenuEntry;

std::string tooltip_title(const std::string& name, const std::string& path) {
  auto tooltip = item_property(name, path, "ToolTip");
  if (!tooltip || !g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)"))) return "";
  const gchar* title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  return title;
}

class TrayTest : public RailTest {
 protected:
  // A panel's watcher, started (or restarted) now; its log lists registrations.
  void start_watcher() {
    watcher_.reset();
    watcher_log_ = log_path_ + ".watcher-" + std::to_string(++watchers_);
    watcher_ = std::make_unique<Program>(VELMORA_SNI_WATCHER,
                                         std::vector<std::string>{"--log", watcher_log_},
                                         log_path_ + ".watcher-output");
  }
  // "<bus name> <object path>" of the first registration with the current watcher.
  std::optional<std::pair<std::string, std::string>> wait_registration() const {
    std::optional<std::pair<std::string, std::string>> found;
    poll_until(
        [&] {
          for (const auto& line : read_lines(watcher_log_)) {
            auto space = line.find(' ');
            if (line != "ready" && space != std::string::npos) {
              found = std::pair(line.substr(0, space), line.substr(space + 1));
              return true;
            }
          }
          return false;
        },
        kTimeout);
    return found;
  }
  // The program started hidden, as a panel that starts after it sees it.
  struct HiddenInPanel {
    Program* program = nullptr;
    std::string name;  // the item's bus name
    std::string path;  // the item's object path
    std::string menu;  // the object path of the item's menu
  };
  // Starts the program hidden and waits for its service page, then starts the
  // watcher and waits for the icon to register; fills `out` as it goes.
  void start_hidden_in_panel(HiddenInPanel& out) {
    out.program = &start({"--hidden"});
    ASSERT_TRUE(wait_request(kStartPath, kStartTimeout))
        << "the program did not load the service page";
    start_watcher();
    auto item = wait_registration();
    ASSERT_TRUE(item) << "the tray icon never registered with the watcher";
    std::tie(out.name, out.path) = *item;
    auto menu_path = item_property(out.name, out.path, "Menu");
    ASSERT_TRUE(menu_path);
    out.menu = g_variant_get_string(menu_path.get(), nullptr);
  }
  void TearDown() override {
    watcher_.reset();
    RailTest::TearDown();
  }

  std::unique_ptr<Program> watcher_;
  std::string watcher_log_;
  int watchers_ = 0;
};

TEST_F(TrayTest, PanelClicksShowTheWindowFollowTheCountAndQuit) {
  // Names with what a panel or a host might read as marks: shown as stored.
  json links = two_links();
  links[0]["name"] = "Dok_Saya";
  links[1]["name"] = "<b>x</b> &amp; 100%";
  ASSERT_TRUE(standin_->control({{"links", links}, {"unread", 3}}));
  // The panel starts after the program: the icon registers then.
  HiddenInPanel item;
  ASSERT_NO_FATAL_FAILURE(start_hidden_in_panel(item));
  Program& program = *item.program;
  const std::string& name = item.name;
  const std::string& path = item.path;
  const std::string& menu = item.menu;
  auto is_menu = item_property(name, path, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()))
      << "a panel would open the menu on a left click";
  EXPECT_TRUE(poll_until([&] { return tooltip_title(name, path) == "Velmora (3)"; }, kTimeout))
      << "tooltip: " << tooltip_title(name, path);

  // The menu, once the links are in.
  const std::vector<std::string> wanted = {"Buka Velmora",
                                           "Hari Ini",
                                           "Notifikasi",
                                           "---",
                                           "Dok_Saya",
                                           "<b>x</b> &amp; 100%",
                                           "Urus Pautan Saya",
                                           "---",
                                           "Mula bila komputer dibuka",
                                           "Muat turun versi terkini",
                                           "---",
                                           "Keluar"};
  std::vector<MenuEntry> layout;
  std::vector<std::string> shown;
  poll_until(
      [&] {
        layout = menu_layout(name, menu);
        shown.clear();
        for (const auto& entry : layout) shown.push_back(entry.shown());
        return shown == wanted;
      },
      kTimeout);
  ASSERT_EQ(shown, wanted);
  EXPECT_EQ(layout[4].props["label"], "Dok__Saya") << "a lone _ marks the access key";
  EXPECT_EQ(layout[8].props["toggle-type"], "checkmark");
  EXPECT_EQ(layout[8].props["toggle-state"], "0") << "start at login is off in a fresh home";
  EXPECT_EQ(layout[0].props.count("toggle-type"), 0U);

  // A left click in the panel shows the hidden window.
  ASSERT_TRUE(bus_call(name, path, "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 10, 10)));
  auto window = wait_mapped_window(program, kTimeout);
  ASSERT_TRUE(window) << "Activate did not show the window";
  EXPECT_EQ(window_name(*window), kTitle);

  // All read: the next page of the service (chosen in the menu) clears the count.
  ASSERT_TRUE(standin_->control({{"unread", 0}}));
  auto click = [&](const MenuEntry& entry) {
    return bus_call(name, menu, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0U));
  };
  ASSERT_TRUE(click(layout[1]));
  EXPECT_TRUE(poll_until([&] { return tooltip_title(name, path) == "Velmora"; }, kTimeout))
      << "tooltip: " << tooltip_title(name, path);

  // The panel restarts: the icon registers again, with its menu and tooltip.
  start_watcher();
  auto again = wait_registration();
  ASSERT_TRUE(again) << "the tray icon did not register with the new watcher";
  EXPECT_EQ(*again, std::pair(name, path));
  EXPECT_EQ(tooltip_title(name, path), "Velmora");
  EXPECT_EQ(menu_layout(name, menu).size(), wanted.size());

  // "Keluar" ends the program with status 0.
  ASSERT_TRUE(click(layout[11]));
  auto status = program.wait_exit(kTimeout);
  ASSERT_TRUE(status) << "Keluar did not end the program";
  EXPECT_EQ(*status, 0);
}

// --- The desktop entry that the install writes ---------------------------------------

// The quoted texts of one property of a window, as xprop shows them.
std::vector<std::string> window_texts(const std::string& window, const std::string& property) {
  auto shown = run_tool({"xprop", "-id", window, property});
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<std::string> texts;
  for (std::size_t open = shown.out.find('"'); open != std::string::npos;
       open = shown.out.find('"', open)) {
    const std::size_t close = shown.out.find('"', open + 1);
    if (close == std::string::npos) break;
    texts.push_back(shown.out.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return texts;
}

// The launcher-entry updates that go over the session bus while it lives.
class LauncherEntryUpdates {
 public:
  LauncherEntryUpdates() {
    shell::gtk::ErrorOut error;
    bus_ = shell::gtk::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus_) {
      ADD_FAILURE() << "no session bus: " << error.message();
      return;
    }
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_bus_update, this, nullptr);
  }
  LauncherEntryUpdates(const LauncherEntryUpdates&) = delete;
  LauncherEntryUpdates& operator=(const LauncherEntryUpdates&) = delete;
  ~LauncherEntryUpdates() {
    if (bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  }

  struct Update {
    std::string uri;
    std::int64_t count = -1;
    bool count_visible = false;
  };
  // Waits, taking the bus's messages, until an update satisfies `match`.
  bool wait_for(const std::function<bool(const Update&)>& match, milliseconds timeout) {
    return poll_until(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
          }
          return std::any_of(updates_.begin(), updates_.end(), match);
        },
        timeout);
  }
  [[nodiscard]] const std::vector<Update>& updates() const { return updates_; }

 private:
  static void on_bus_update(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                            const gchar* /*path*/, const gchar* /*interface*/,
                            const gchar* /*signal*/, GVariant* parameters, gpointer self) {
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})")) == FALSE) return;
    const gchar* uri = nullptr;
    GVariant* got = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &got);
    const std::unique_ptr<GVariant, decltype(&g_variant_unref)> properties(got, &g_variant_unref);
    Update update{uri, -1, false};
    g_variant_lookup(properties.get(), "count", "x", &update.count);
    gboolean visible = FALSE;
    if (g_variant_lookup(properties.get(), "count-visible", "b", &visible) != FALSE) {
      update.count_visible = visible != FALSE;
    }
    static_cast<LauncherEntryUpdates*>(self)->updates_.push_back(std::move(update));
  }

  shell::gtk::GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
  std::vector<Update> updates_;
};

// The desktop finds the program's launcher by the window's class and its
// application id, and the unread count reaches the launcher by the entry's
// URI: all three must name the entry that the install wrote.
class DesktopEntryTest : public TrayTest {};

TEST_F(DesktopEntryTest, WindowAndUnreadCountNameTheInstalledEntry) {
  const auto entry = install_desktop_entry(dir_ + "/installed");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->wm_class, entry->id);

  LauncherEntryUpdates updates;
  ASSERT_TRUE(standin_->control({{"unread", 3}}));
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  // WM_CLASS is a name and a class; desktops match either against StartupWMClass.
  EXPECT_EQ(window_texts(shown->window, "WM_CLASS"),
            (std::vector<std::string>{entry->wm_class, entry->wm_class}));
  EXPECT_EQ(window_texts(shown->window, "_GTK_APPLICATION_ID"),
            std::vector<std::string>{entry->id});

  const std::string uri = "application://" + entry->id + ".desktop";
  EXPECT_TRUE(updates.wait_for([](const auto& u) { return u.count == 3 && u.count_visible; },
                               kStartTimeout))
      << "no launcher-entry update with the unread count 3 went over the session bus";
  for (const auto& update : updates.updates()) {
    EXPECT_EQ(update.uri, uri) << "a launcher-entry update for another entry";
  }
}

// Start at login, switched on from the tray menu as a user does, after the
// program's file was replaced while it runs (a package upgrade) and from a
// folder whose name the Exec key must quote: the autostart entry starts the
// program at its path, hidden, under the installed entry's name and icon, and
// only while that program is there; the menu's tick says so.
TEST_F(DesktopEntryTest, AutostartFromTheTrayUsesTheInstalledNameAndIcon) {
  const auto entry = install_desktop_entry(dir_ + "/installed");
  ASSERT_TRUE(entry);
  const fs::path folder = dir_ + "/bin 100% \"q\" 'a'";
  fs::create_directories(folder);
  program_file_ = (folder / "velmora").string();
  fs::copy_file(VELMORA_PROGRAM, program_file_, fs::copy_options::overwrite_existing);
  HiddenInPanel item;
  ASSERT_NO_FATAL_FAILURE(start_hidden_in_panel(item));
  Program& program = *item.program;
  const std::string& name = item.name;
  const std::string& menu = item.menu;
  // The upgrade: a new file renamed over the running one.
  fs::copy_file(VELMORA_PROGRAM, folder / "velmora.new");
  fs::rename(folder / "velmora.new", program_file_);
  const auto autostart_item = [&]() -> std::optional<MenuEntry> {
    for (const auto& e : menu_layout(name, menu)) {
      if (e.shown() == "Mula bila komputer dibuka") return e;
    }
    return std::nullopt;
  };
  std::optional<MenuEntry> autostart;
  poll_until([&] { return (autostart = autostart_item()).has_value(); }, kTimeout);
  ASSERT_TRUE(autostart) << "the tray menu has no start-at-login item";
  EXPECT_EQ(autostart->props["toggle-state"], "0");

  const fs::path file =
      fs::path(sandbox_env("XDG_CONFIG_HOME")) / "autostart" / (entry->id + ".desktop");
  ASSERT_FALSE(fs::exists(file));
  ASSERT_TRUE(
      bus_call(name, menu, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", autostart->id, "clicked", g_variant_new_int32(0), 0U)));
  ASSERT_TRUE(poll_until([&] { return fs::exists(file); }, kTimeout))
      << "no autostart entry was written at " << file;
  const auto keys = desktop_keys(file.string());
  EXPECT_EQ(keys.count("Name") ? keys.at("Name") : "", entry->name);
  EXPECT_EQ(keys.count("Icon") ? keys.at("Icon") : "", entry->icon);
  // Once the program is gone (the package removed), a runner skips the entry.
  EXPECT_EQ(keys.count("TryExec") ? keys.at("TryExec") : "", program_file_);
  const std::string exec = keys.count("Exec") ? keys.at("Exec") : "";
  EXPECT_EQ(exec.find("(deleted)"), std::string::npos) << exec;
  EXPECT_NE(exec.find("\"--hidden\""), std::string::npos) << exec;
  // GLib's reader, as a session's, takes it (it looks for Exec's program).
  EXPECT_TRUE(shell::gtk::GObjectPtr<GDesktopAppInfo>::adopt(
      g_desktop_app_info_new_from_filename(file.c_str())))
      << "GLib refuses the entry: " << exec;
  EXPECT_TRUE(poll_until(
      [&] {
        autostart = autostart_item();
        return autostart && autostart->props["toggle-state"] == "1";
      },
      kTimeout))
      << "the menu does not tick start at login";
  EXPECT_TRUE(program.running());
}

// The rail page loads late (a test build's delay of its embedded pages) and the
// links feed answers at once: the list and the unread count reach the rail
// before its page has loaded. Once loaded, it shows what it would had it loaded first.
TEST_F(RailTest, ListThatComesBeforeTheRailPageIsShownOnceItHasLoaded) {
  ASSERT_TRUE(
      standin_->control({{"links", two_links()}, {"unread", 3}, {"links_feed_delay_ms", 0}}));
  // Late enough for the first notification poll (2.5 s after the service page's start).
  ASSERT_EQ(setenv("VELMORA_TEST_PAGE_DELAY_MS", "6000", 1), 0);
  Program& program = start();
  unsetenv("VELMORA_TEST_PAGE_DELAY_MS");
  auto window = wait_mapped_window(program);
  ASSERT_TRUE(window);
  ASSERT_TRUE(
      wait_report([](const Report& r) { return r.width == 1280 - kRailWidth; }, kStartTimeout))
      << "the service view never made room for the 64 pixel rail";
  ASSERT_TRUE(requests_.wait_for(
      requests_mark_,
      [](const json& r) { return r.value("path", "").rfind("/notifications/feed", 0) == 0; },
      kStartTimeout))
      << "the unread count was never read";
  std::optional<Pixels> picture;
  EXPECT_TRUE(wait_picture(
      *window,
      [](const Pixels& p) {
        return button_has_colour(p, 1, kAppRgb) && button_has_colour(p, 2, kBrowserRgb) &&
               accent_beside(p, 0) && badge_pixels(p, 0) >= kBadgeShown;
      },
      picture, kStartTimeout))
      << "the rail lost what reached it before its page had loaded";
}

// --- Load: a burst of link lists from the service page --------------------------------

// The program's threads by name, and its resident memory, from /proc.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto comm = read_file(entry.path().string() + "/comm");
    if (!comm) continue;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    names.push_back(*comm);
  }
  return names;
}

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

constexpr const char* kWorkerThread = "velmora-worker";
constexpr std::size_t kWorkerThreads = 4;  // the size of the program's task pool

TEST_F(RailTest, BurstOfChangingListsRunsOnThePoolFreesItsMemoryAndShowsTheLastList) {
  // The feed gives the page nothing to send: the page itself sends the burst,
  // 4,999 lists that all differ (one link, its name counting up), then the last.
  ASSERT_TRUE(standin_->control({{"links_feed", {{"ok", false}}}}));
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  const pid_t pid = shown->program->pid();
  // Settled: the page's first notification poll comes 2.5 s after its start.
  ASSERT_TRUE(requests_.wait_for(
      requests_mark_,
      [](const json& r) { return r.value("path", "").rfind("/notifications/feed", 0) == 0; },
      kTimeout));
  const long before_kib = resident_kib(pid);
  const std::size_t threads_before = thread_names(pid).size();
  ASSERT_GT(before_kib, 0);

  const std::string burst =
      "if (location.pathname === '/links') {"
      "  var inv = window.__SHELL_BRIDGE__.invoke, calls = [];"
      "  for (var i = 0; i < 4999; i++) {"
      "    calls.push(inv('set_links', {links: [{id: i % 7 + 1, name: 'Pautan ' + i, url: "
      "'https://a.example/',"
      "                                          color: '#ff00ff', letter: 'X', open_in: "
      "'app'}]}));"
      "  }"
      "  calls.push(inv('set_links', {links: " +
      two_links().dump() +
      "}));"
      "  Promise.allSettled(calls).then(function (all) {"
      "    var ok = all.filter(function (r) { return r.status === 'fulfilled' && r.value === null; "
      "}).length;"
      "    fetch('/report?event=burst&w=' + ok + '&h=' + all.length, {method: 'POST'});"
      "  });"
      "}";
  ASSERT_TRUE(standin_->control({{"onload", burst}}));

  // Watch the threads while the burst runs.
  std::atomic<bool> watching{true};
  std::size_t most_workers = 0;
  std::size_t most_threads = 0;
  std::thread watcher([&] {
    while (watching) {
      auto names = thread_names(pid);
      most_threads = std::max(most_threads, names.size());
      most_workers = std::max<std::size_t>(most_workers,
                                           std::count(names.begin(), names.end(), kWorkerThread));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::size_t mark = requests_.mark();
  click_tile(*shown, "links");
  auto done =
      wait_report([](const Report& r) { return r.event == "burst"; }, milliseconds(120000), mark);
  watching = false;
  watcher.join();
  ASSERT_TRUE(done) << "the burst's calls were not all answered";
  EXPECT_EQ(done->width, 5000) << "calls answered with null";
  EXPECT_EQ(done->height, 5000);
  EXPECT_GT(most_workers, 0U) << "no task thread named " << kWorkerThread << " was seen";
  EXPECT_LE(most_workers, kWorkerThreads);
  // WebKit starts threads of its own as the page loads (its collector's
  // helpers, one per core); a thread per call would be thousands.
  EXPECT_LE(most_threads,
            threads_before + kWorkerThreads + std::thread::hardware_concurrency() + 16);

  // The last list is the one in the rail: its two buttons, then the add button.
  std::optional<Pixels> picture;
  EXPECT_TRUE(wait_picture(
      shown->window,
      [](const Pixels& p) {
        return button_has_colour(p, 1, kAppRgb) && button_has_colour(p, 2, kBrowserRgb) &&
               button_has_colour(p, 3, kRailColour);
      },
      picture))
      << "the rail does not show the last list";

  long after_kib = 0;
  const bool freed = poll_until(
      [&] {
        after_kib = resident_kib(pid);
        return after_kib <= before_kib + before_kib / 10;
      },
      kTimeout);
  std::cout << "burst: resident " << before_kib << " KiB before, " << after_kib
            << " KiB after; threads " << threads_before << " before, at most " << most_threads
            << " during, at most " << most_workers << " task threads\n";
  EXPECT_TRUE(freed) << "resident memory stayed at " << after_kib << " KiB after " << before_kib
                     << " KiB before";
}

// --- Page calls: judged by the page that sent them, reachable only where granted -----

// The onload script that sends the service view from the start page to the probe.
std::string onload_to_probe(const std::string& query) {
  return "if (location.pathname === '/app') location.href = '/_uji/probe?" + query + "';";
}

std::string url_component(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An http page of the service host (which the guard loads in the service view)
// calls notify and set_links every 5 ms while the program loads the next service
// page in that view: none of its calls is admitted, before or after the switch.
TEST_F(RailTest, AnOldPageIsNeverJudgedAsTheNextOne) {
  ASSERT_TRUE(standin_->control({{"links", two_links()}}));
  auto shown = start_with_rail({kAppRgb, kBrowserRgb});
  ASSERT_TRUE(shown);
  const std::string probe = "http://" + host_ + "/_uji/probe?spam=1";
  // The first /links leaves at once for the http page; the second stays and
  // shows one notification of its own.
  ASSERT_TRUE(standin_->control({{"onload",
                                  "if (location.pathname === '/links') {"
                                  "  if (!sessionStorage.getItem('sekali')) {"
                                  "    sessionStorage.setItem('sekali', '1'); location.replace(" +
                                      json(probe).dump() +
                                      ");"
                                      "  } else { window.__SHELL_BRIDGE__.invoke('notify', {title: "
                                      "'baru', body: ''}); } }"}}));

  std::size_t mark = requests_.mark();
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, 700, kRailColour, 3));  // "manage": /links
  ASSERT_TRUE(requests_.wait_for(
      mark,
      [](const json& r) {
        return r.value("path", "").rfind("/report?event=spam&", 0) == 0 && r.contains("body") &&
               r["body"].value("sent", 0) >= 20;
      },
      kTimeout))
      << "the http page never called";
  // The program loads /links again while the old page keeps calling.
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, 700, kRailColour, 3));
  ASSERT_TRUE(notes_.wait_for(
      notes_mark_, [](const json& n) { return n.value("summary", "") == "baru"; }, kTimeout))
      << "the next service page could not notify";

  for (const auto& n : notes_.since(notes_mark_)) {
    EXPECT_NE(n.value("summary", ""), "lama")
        << "a call of the old page was admitted: " << n.dump();
  }
  const auto probes = probe_reports(requests_, mark, "probe");
  ASSERT_FALSE(probes.empty());
  EXPECT_FALSE(probes.front().value("handler", true)) << "the page can reach the message handler";
  const auto spam = probe_reports(requests_, mark, "spam");
  ASSERT_FALSE(spam.empty());
  for (const auto& s : spam) {
    EXPECT_EQ(s.value("resolved", -1), 0) << "a call was admitted: " << s.dump();
  }
  // Calls of both kinds interleave, so the last refusal may name either.
  const std::string last = spam.back().value("last", "");
  EXPECT_TRUE(last == "Command set_links not allowed by ACL" ||
              last == "Command notify not allowed by ACL")
      << spam.back().dump();
}

// Cross-origin frames of a service page find neither bridge nor handler, and the
// web addresses they leave for on their own open nothing; a click in a frame does.
TEST_F(ProgramTest, FramesReachNoBridgeAndOpenNothingOnTheirOwn) {
  // Another port of the service host is another origin.
  const std::string other = "https://" + host_ + ":8443/_uji/probe?";
  const std::string away = other + "go=" + url_component("https://elsewhere.example/bingkai");
  const std::string click = other + "out=" + url_component("https://elsewhere.example/klik");
  ASSERT_TRUE(standin_->control({{"onload", onload_to_probe("frames=20&src=" + url_component(away) +
                                                            "&click=" + url_component(click))}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);

  std::vector<json> frames;
  ASSERT_TRUE(poll_until(
      [&] {
        frames.clear();
        for (const auto& p : probe_reports(requests_, requests_mark_, "probe")) {
          if (p.value("frame", false)) frames.push_back(p);
        }
        return frames.size() >= 21 &&
               probe_reports(requests_, requests_mark_, "going").size() >= 20;
      },
      kStartTimeout))
      << "the frames did not all load and leave: " << frames.size();
  for (const auto& f : frames) {
    EXPECT_EQ(f.value("bridge", ""), "undefined") << f.dump();
    EXPECT_FALSE(f.value("handler", true)) << f.dump();
  }
  for (const auto& top : probe_reports(requests_, requests_mark_, "probe")) {
    if (top.value("frame", true)) continue;
    EXPECT_EQ(top.value("bridge", ""), "object") << "the service page lost its bridge";
    EXPECT_FALSE(top.value("handler", true)) << "the service page's own scripts reach the handler";
  }

  // The first frame sits at the top left; a click on its link is the user's.
  auto clicked =
      run_tool({"xdotool", "mousemove", "--window", shown->window, "100", "50", "click", "1"});
  ASSERT_EQ(clicked.status, 0) << clicked.err;
  ASSERT_TRUE(poll_until([&] { return !opened_since_setup().empty(); }, kTimeout))
      << "the click in the frame opened nothing";
  EXPECT_EQ(opened_since_setup(), std::vector<std::string>{"https://elsewhere.example/klik"});
}

// A page in a link view finds no bridge and no handler.
TEST_F(RailTest, ALinkViewsPageFindsNoBridge) {
  ASSERT_TRUE(standin_->control(
      {{"links", json::array({link_json(11, "https://" + host_ + "/_uji/probe?wrongkey=1000",
                                        kAppColour, "J", "app"),
                              link_json(12, kBrowserUrl, kBrowserColour, "D", "browser")})}}));
  auto shown = start_with_rail({kAppRgb, kBrowserRgb});
  ASSERT_TRUE(shown);
  std::size_t mark = requests_.mark();
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, button_centre_y(1), kAppRgb));
  ASSERT_TRUE(
      poll_until([&] { return !probe_reports(requests_, mark, "wrongkey").empty(); }, kTimeout))
      << "the link view never loaded the probe";
  const auto probe = probe_reports(requests_, mark, "probe");
  ASSERT_EQ(probe.size(), 1U);
  EXPECT_EQ(probe[0].value("bridge", ""), "undefined");
  EXPECT_FALSE(probe[0].value("handler", true));
  EXPECT_EQ(probe_reports(requests_, mark, "wrongkey")[0].value("posted", -1), 0);
}

// 100,000 calls posted with a made-up key from the service page: the program
// does not grow, and writes at most one line.
TEST_F(ProgramTest, WrongKeyCallsLeaveTheProgramAsItWas) {
  // The calls start well after the page's own start-up calls, so that the
  // program's start-up is not counted as growth.
  ASSERT_TRUE(standin_->control({{"onload", onload_to_probe("wrongkey=100000&wait=5000")}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(requests_.wait_for(
      requests_mark_,
      [](const json& r) { return r.value("path", "").rfind("/notifications/feed", 0) == 0; },
      kTimeout))
      << "the service script never asked for notifications";
  const long before = resident_kib(shown->program->pid());
  ASSERT_GT(before, 0);
  ASSERT_TRUE(poll_until(
      [&] { return !probe_reports(requests_, requests_mark_, "wrongkey").empty(); }, kTimeout))
      << "the probe did not run";
  const long after = resident_kib(shown->program->pid());
  ASSERT_GT(after, 0);
  EXPECT_LT(after - before, 8 * 1024)
      << "the program grew from " << before << " KiB to " << after << " KiB";
  EXPECT_LE(count_lines_with(log_path_, "invoke key does not match"), 1U);
}

long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// An http page of the service host (the guard loads it, the table admits
// nothing from it) makes 16 notify calls of 64 MiB each at once. They are
// refused at once with a clear text, the program answers on the bus from its
// main loop all the while, stays small, and ends promptly when asked.
TEST_F(ProgramTest, LongCallsAreRefusedAndLeaveTheProgramAnswering) {
  const std::string page = "http://" + host_ + "/_uji/probe?big=16&mib=64&wait=1000";
  ASSERT_TRUE(standin_->control({{"onload", "if (location.pathname === '/app') location.href = " +
                                                json(page).dump() + ";"}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  const pid_t pid = shown->program->pid();

  // The application's own object on the bus answers from the main loop.
  const std::string name = VELMORA_E2E_IDENTIFIER;
  std::string path = "/" + name;
  std::replace(path.begin(), path.end(), '.', '/');
  std::atomic<bool> watching{true};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::atomic<long> slowest_ms{0};
  std::thread watcher([&] {
    while (watching) {
      const auto sent = Clock::now();
      auto reply = testing::bus_call(name, path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.gtk.Application", "Busy"));
      const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
      ++(reply ? answered : failed);
      if (ms > slowest_ms) slowest_ms = ms;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::vector<json> big;
  const bool refused =
      poll_until([&] { return !(big = probe_reports(requests_, requests_mark_, "big")).empty(); },
                 kStartTimeout);
  // A few more answers once the calls are over.
  const int seen = answered;
  poll_until([&] { return answered >= seen + 5; }, kTimeout);
  watching = false;
  watcher.join();
  const long peak_kib = peak_resident_kib(pid);

  const auto asked = Clock::now();
  shown->program->signal(SIGTERM);
  const auto status = shown->program->wait_exit(kTimeout);
  const long end_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
  std::cout << "long calls: slowest bus answer " << slowest_ms << " ms (" << answered
            << " answered, " << failed << " failed), peak resident " << peak_kib / 1024
            << " MiB, ended " << end_ms << " ms after SIGTERM\n";

  ASSERT_TRUE(refused) << "the long calls were not all answered";
  EXPECT_EQ(big[0].value("calls", 0), 16);
  EXPECT_EQ(big[0].value("refused", 0), 16);
  EXPECT_EQ(big[0].value("last", ""), "page call longer than 1048576 characters");
  EXPECT_GT(answered, 5);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest_ms, 2000);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 600 * 1024);
  ASSERT_TRUE(status) << "the program did not end after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(end_ms, 5000);
}

// 300 print_page calls open one print dialog; every call still answers null,
// and the program ends as asked while the dialog is open.
TEST_F(ProgramTest, ManyPrintCallsOpenOneDialog) {
  ASSERT_TRUE(standin_->control({{"onload", onload_to_probe("print=300")}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(poll_until(
      [&] { return !probe_reports(requests_, requests_mark_, "printed").empty(); }, kStartTimeout))
      << "the print calls were not all answered";
  const auto printed = probe_reports(requests_, requests_mark_, "printed")[0];
  EXPECT_EQ(printed.value("calls", 0), 300);
  EXPECT_EQ(printed.value("nulls", 0), 300);
  auto dialogs = [&] {
    std::size_t n = 0;
    for (const auto& id : windows_of(shown->program->pid())) {
      if (window_viewable(id) && window_name(id) != kTitle) ++n;
    }
    return n;
  };
  ASSERT_TRUE(poll_until([&] { return dialogs() >= 1; }, kTimeout)) << "no print dialog was shown";
  EXPECT_EQ(dialogs(), 1U);
  shown->program->signal(SIGTERM);
  auto status = shown->program->wait_exit(kTimeout);
  ASSERT_TRUE(status) << "the program did not end with its print dialog open";
  EXPECT_EQ(*status, 0);
}

// The notifications of the test's program that reached the desktop, in order,
// whose summary begins with `prefix`.
std::vector<json> notes_titled(const JsonLines& notes, std::size_t mark,
                               const std::string& prefix) {
  std::vector<json> out;
  for (const auto& n : notes.since(mark)) {
    if (n.value("summary", "").rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

// The numbers after `prefix` in the summaries, in the order they came.
std::vector<int> numbers_of(const std::vector<json>& notes, const std::string& prefix) {
  std::vector<int> out;
  for (const auto& n : notes) {
    out.push_back(std::atoi(n.value("summary", "").substr(prefix.size()).c_str()));
  }
  return out;
}

std::vector<int> count_up(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Each text as the program cuts it: at most 4,096 bytes, on a character boundary.
void expect_cut(const json& note) {
  for (const std::string& text :
       {note.value("summary", std::string()), note.value("body", std::string())}) {
    EXPECT_LE(text.size(), 4096U);
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "cut inside a character";
  }
  EXPECT_GT(note.value("body", std::string()).size(), 4000U);
}

constexpr std::size_t kShownAtOnce = 10;  // notifications in any one second
constexpr std::size_t kMaxWaiting = 100;  // notifications that may wait their turn

// A flood of 1,000 notify calls: each answers at once; what reaches the desktop
// comes in order, ten a second, each text cut on a character boundary. The
// first ten and the hundred that may wait are never lost; after them only what
// finds the queue full is dropped (more room opens each second while the calls
// still come in), with one line.
TEST_F(ProgramTest, AFloodOfNotificationsIsPacedAndLosesOnlyTheExcess) {
  ASSERT_TRUE(standin_->control({{"onload", onload_to_probe("burst=1000")}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(poll_until([&] { return !probe_reports(requests_, requests_mark_, "burst").empty(); },
                         kStartTimeout))
      << "the burst was not answered";
  const auto burst = probe_reports(requests_, requests_mark_, "burst")[0];
  EXPECT_EQ(burst.value("nulls", 0), 1000) << "every call answers, shown or dropped";
  // The page's later calls wait behind the flood, at ten a second.
  ASSERT_TRUE(notes_.wait_for(
      notes_mark_, [](const json& n) { return n.value("summary", "") == "akhir"; },
      milliseconds(60000)))
      << "no notification passed after the flood";
  const auto all = notes_.since(notes_mark_);
  const auto first_later = std::find_if(
      all.begin(), all.end(), [](const json& n) { return n.value("summary", "") == "akhir"; });
  EXPECT_TRUE(std::none_of(first_later, all.end(), [](const json& n) {
    return n.value("summary", "").rfind("ledakan ", 0) == 0;
  })) << "a call of the flood came after a later one";
  const auto flood = notes_titled(notes_, notes_mark_, "ledakan ");
  const auto numbers = numbers_of(flood, "ledakan ");
  const std::size_t kept = kShownAtOnce + kMaxWaiting;
  ASSERT_GE(numbers.size(), kept);
  EXPECT_LT(numbers.size(), 1000U) << "nothing of the flood was dropped";
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + kept), count_up(0, kept));
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) ==
              numbers.end())
      << "out of order";
  for (const auto& n : flood) expect_cut(n);
  // Ten a second: the n-th went (n - 1) / 10 seconds after the first. Measured
  // where they arrive, so with a second's room for a slow desktop.
  const auto t = [&](std::size_t i) { return flood[i].value("t_ms", 0L); };
  const long seconds = static_cast<long>((flood.size() - 1) / kShownAtOnce);
  EXPECT_GE(t(flood.size() - 1) - t(0), (seconds - 1) * 1000)
      << flood.size() << " came faster than ten a second";
  EXPECT_EQ(count_lines_with(log_path_, "dropping notifications"), 1U) << "one line per flood";
}

// The service page's own web notifications: granted before it asks, without a
// click; shown through the same road, cut, paced and with the program's icon;
// a click and a dismissal on the desktop reach the page, and the page closing
// one closes it there or keeps it from being shown. One whose title and body
// are longer together than 65,536 characters is closed for the page unseen;
// one just within is shown. A frame of another origin is refused.
TEST_F(ProgramTest, TheServicePagesOwnNotificationsAreGrantedAndGoTheSameRoad) {
  const std::string frame = "https://" + host_ + ":8443/_uji/probe?web=1";
  ASSERT_TRUE(standin_->control(
      {{"onload", onload_to_probe("web=13&webclose=11&webedge=65536&frames=1&src=" +
                                  url_component(frame))}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  std::vector<json> asked;
  ASSERT_TRUE(poll_until(
      [&] {
        asked = probe_reports(requests_, requests_mark_, "webperm");
        return asked.size() >= 2;
      },
      kStartTimeout))
      << "the page and its frame did not both ask";
  for (const auto& a : asked) {
    if (a.value("frame", true)) {
      EXPECT_NE(a.value("asked", ""), "granted") << "a frame of another origin: " << a.dump();
    } else {
      EXPECT_EQ(a.value("before", ""), "granted") << a.dump();
      EXPECT_EQ(a.value("asked", ""), "granted") << a.dump();
    }
  }

  ASSERT_TRUE(notes_.wait_for(
      notes_mark_, [](const json& n) { return n.value("summary", "") == "web 13"; },
      milliseconds(20000)))
      << "the page's notifications did not all reach the desktop";
  const auto web = notes_titled(notes_, notes_mark_, "web ");
  auto expected = count_up(0, 14);        // 14 is too long
  expected.erase(expected.begin() + 11);  // closed by the page while it waited
  EXPECT_EQ(numbers_of(web, "web "), expected);
  EXPECT_TRUE(notes_titled(notes_, notes_mark_, "bingkai ").empty()) << "the frame's was shown";
  for (const auto& n : web) {
    expect_cut(n);
    EXPECT_EQ(n.value("app_icon", ""), VELMORA_E2E_IDENTIFIER);
    EXPECT_EQ(n.value("actions", json::array()), json::array({"default", "Buka"}));
  }
  ASSERT_GE(web.size(), kShownAtOnce + 1);
  EXPECT_GE(web[kShownAtOnce].value("t_ms", 0L) - web[0].value("t_ms", 0L), 500)
      << "the eleventh came with the first ten";

  // The user clicks the newest on the desktop (the oldest sent are closed past
  // the ten kept open): the page hears it and closes it, which closes it on
  // the desktop.
  const std::string service = "org.freedesktop.Notifications";
  const std::string path = "/org/freedesktop/Notifications";
  const char* control = "org.velmora.test.NotificationsControl";
  const auto page_heard = [&](int i, const std::string& event) {
    return poll_until(
        [&] {
          for (const auto& r : probe_reports(requests_, requests_mark_, "webnote")) {
            if (r.value("i", -1) == i && r.value("event", "") == event) return true;
          }
          return false;
        },
        kTimeout);
  };
  const auto newest_id = web[web.size() - 1].value("id", 0U);
  ASSERT_TRUE(
      bus_call(service, path, control, "Invoke", g_variant_new("(us)", newest_id, "default")));
  EXPECT_TRUE(page_heard(13, "click")) << "the click did not reach the page";
  JsonLines closed(sandbox_env("SANDBOX_NOTIFY_CLOSED_LOG"));
  EXPECT_TRUE(closed.wait_for(
      0, [&](const json& c) { return c.value("id", 0U) == newest_id; }, kTimeout))
      << "the page closed it, the desktop still shows it";
  // The user dismisses the one before: the page hears it closed.
  ASSERT_TRUE(bus_call(service, path, control, "Dismiss",
                       g_variant_new("(u)", web[web.size() - 2].value("id", 0U))));
  EXPECT_TRUE(page_heard(12, "close")) << "the dismissal did not reach the page";
  EXPECT_TRUE(page_heard(14, "show") && page_heard(14, "close"))
      << "the one too long was not closed for the page";
  for (const auto& n : notes_titled(notes_, notes_mark_, "web ")) {
    EXPECT_NE(n.value("summary", ""), "web 14") << "the one too long reached the desktop";
  }
}

// The notifications that reached the desktop since `mark` whose summary begins
// with one of `prefixes`.
std::vector<json> notes_titled_any(const JsonLines& notes, std::size_t mark,
                                   const std::vector<std::string>& prefixes) {
  std::vector<json> out;
  for (const auto& prefix : prefixes) {
    auto some = notes_titled(notes, mark, prefix);
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

// The service page tries the road around the program: a service worker that
// shows fifty notifications with 8 MiB bodies, and fifty more shown through
// its registration. WebKit would show those itself, unpaced; the program has
// service workers off, so none reaches the desktop, while the page's own
// notification still goes the program's road.
TEST_F(ProgramTest, AServiceWorkerShowsNoNotifications) {
  ASSERT_TRUE(standin_->control({{"onload", onload_to_probe("sw=50&web=1")}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  std::vector<json> sw;
  ASSERT_TRUE(
      poll_until([&] { return !(sw = probe_reports(requests_, requests_mark_, "sw")).empty(); },
                 kStartTimeout))
      << "the page never said how its worker fared";
  std::cout << "service worker: " << sw[0].dump() << "\n";
  EXPECT_FALSE(sw[0].value("registered", true)) << sw[0].dump();
  ASSERT_TRUE(notes_.wait_for(
      notes_mark_, [](const json& n) { return n.value("summary", "") == "web 0"; }, kTimeout))
      << "the page's own notification did not reach the desktop";
  // A worker's notifications come within a second of its registration.
  std::this_thread::sleep_for(milliseconds(1500));
  const auto around = notes_titled_any(notes_, notes_mark_, {"pekerja ", "daftar "});
  EXPECT_TRUE(around.empty()) << around.size() << " reached the desktop around the program";
}

// The same from a page of the service's origin in a link view, where the
// access table admits no notification at all: nothing reaches the desktop.
TEST_F(RailTest, AServicePageInALinkViewShowsNoNotificationsThroughAWorker) {
  const std::string probe = "https://" + host_ + "/_uji/probe?sw=20&web=1";
  ASSERT_TRUE(
      standin_->control({{"links", json::array({link_json(21, probe, kAppColour, "W", "app")})}}));
  auto shown = start_with_rail({kAppRgb});
  ASSERT_TRUE(shown);
  ASSERT_NO_FATAL_FAILURE(click_rail(*shown, button_centre_y(1), kAppRgb));
  std::vector<json> sw;
  ASSERT_TRUE(
      poll_until([&] { return !(sw = probe_reports(requests_, requests_mark_, "sw")).empty(); },
                 kStartTimeout))
      << "the link view's page never said how its worker fared";
  EXPECT_FALSE(sw[0].value("registered", true)) << sw[0].dump();
  std::this_thread::sleep_for(milliseconds(1500));
  const auto shown_notes = notes_titled_any(notes_, notes_mark_, {"pekerja ", "daftar ", "web "});
  EXPECT_TRUE(shown_notes.empty()) << shown_notes.size() << " reached the desktop from a link view";
}

// 40 of the page's own notifications with small texts, but a tag of 4 Mi
// characters, a language and an icon address of 1 Mi each and 16 MiB of data:
// some 900 MiB that WebKit holds whole as each arrives, before the program
// sees it (the peak is WebKit's). Each is refused for its tag and closed for
// the page at once, so WebKit lets it go, and the program settles under
// 400 MiB within ten seconds of the flood's end. (Forty, not hundreds: the
// page's own process needs as much again, and a slow machine minutes.)
TEST_F(ProgramTest, NotificationsWithHugeFieldsLeaveTheProgramSmall) {
  constexpr int kMade = 40;
  ASSERT_TRUE(standin_->control(
      {{"onload", onload_to_probe("web=" + std::to_string(kMade) +
                                  "&websize=10&webtag=4194304&weblang=1048576&webicon=1048576"
                                  "&webdata=16&webquiet=250")}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  const pid_t pid = shown->program->pid();
  // The flood has ended for the program once the page has made every one and
  // hears no more of them shown (WebKit may drop the odd event).
  json counts;
  int seen = -1;
  auto last_change = Clock::now();
  ASSERT_TRUE(poll_until(
      [&] {
        auto reports = probe_reports(requests_, requests_mark_, "webcount");
        if (reports.empty()) return false;
        counts = reports.back();
        if (counts.value("show", 0) != seen) {
          seen = counts.value("show", 0);
          last_change = Clock::now();
        }
        return counts.value("made", 0) == kMade &&
               (seen == kMade || (seen > 0 && Clock::now() - last_change > milliseconds(5000)));
      },
      milliseconds(90000)))
      << "the flood did not end: " << counts.dump();
  const auto ended = last_change;
  long settled_kib = resident_kib(pid);
  const bool settled = poll_until(
      [&] {
        settled_kib = resident_kib(pid);
        return settled_kib > 0 && settled_kib < 400 * 1024;
      },
      milliseconds(10000));
  const long settle_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - ended).count();
  const int closed = probe_reports(requests_, requests_mark_, "webcount").back().value("close", 0);
  std::cout << "huge fields: " << closed << " closed for the page, peak resident "
            << peak_resident_kib(pid) / 1024 << " MiB, " << settled_kib / 1024 << " MiB "
            << settle_ms << " ms after the flood\n";
  EXPECT_TRUE(settled) << "still " << settled_kib / 1024 << " MiB ten seconds after the flood";
  EXPECT_EQ(counts.value("error", 0), 0) << counts.dump();
  EXPECT_TRUE(notes_titled(notes_, notes_mark_, "web ").empty()) << "one reached the desktop";
}

// The desktop is slow to say what it can do, so the first notifications wait
// in the program for its answer: counted from when the desktop has them, not
// from when they were handed over, at most ten arrive in any one second.
TEST_F(ProgramTest, TheDesktopReceivesAtMostTenInAnySecond) {
  const std::string service = "org.freedesktop.Notifications";
  const std::string path = "/org/freedesktop/Notifications";
  const char* control = "org.velmora.test.NotificationsControl";
  ASSERT_TRUE(bus_call(service, path, control, "SlowCapabilities", g_variant_new("(u)", 700U)));
  struct Quick {
    const std::string& service;
    const std::string& path;
    const char* control;
    ~Quick() { bus_call(service, path, control, "SlowCapabilities", g_variant_new("(u)", 0U)); }
  } quick{service, path, control};
  ASSERT_TRUE(standin_->control({{"onload", onload_to_probe("burst=45")}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(notes_.wait_for(
      notes_mark_, [](const json& n) { return n.value("summary", "") == "akhir"; },
      milliseconds(20000)))
      << "the burst did not reach the desktop";
  const auto all = notes_.since(notes_mark_);
  ASSERT_GE(all.size(), 46U);
  EXPECT_EQ(notes_titled(notes_, notes_mark_, "ledakan ").size(), 45U) << "none may be lost";
  long fastest = 1000000;
  for (std::size_t i = 0; i + kShownAtOnce < all.size(); ++i) {
    const long apart = all[i + kShownAtOnce].value("t_ms", 0L) - all[i].value("t_ms", 0L);
    fastest = std::min(fastest, apart);
    EXPECT_GE(apart, 1000) << "notifications " << i << " to " << i + kShownAtOnce
                           << " reached the desktop within one second";
  }
  std::cout << "arrivals: eleven within " << fastest << " ms at the fastest\n";
}

// A flood of the page's own notifications: each is shown to the page at once;
// those beyond the ones sent and the ten of a page's that may wait are closed
// for the page at once (so WebKit lets them go) and never reach the desktop.
// Of those sent, ten stay open (the desktop stand-in never closes one):
// each sent past them closes the oldest, on the desktop and for the page.
TEST_F(ProgramTest, AFloodOfThePagesOwnNotificationsIsClosedBeyondTheBound) {
  // One every 10 ms, ten times as fast as they are sent: most find the
  // page's share of the queue full, and over the seconds the flood lasts more
  // are sent than stay open. A machine four times slower still drops half.
  constexpr int kMade = 300;
  ASSERT_TRUE(standin_->control(
      {{"onload", onload_to_probe("web=" + std::to_string(kMade) + "&webevery=10&webquiet=250")}}));
  auto shown = start_probe();
  ASSERT_TRUE(shown);
  json counts;
  EXPECT_TRUE(poll_until(
      [&] {
        auto reports = probe_reports(requests_, requests_mark_, "webcount");
        if (reports.empty()) return false;
        counts = reports.back();
        return counts.value("show", 0) == kMade;
      },
      kStartTimeout))
      << "the page's flood was not all shown to the page: " << counts.dump();
  EXPECT_EQ(counts.value("error", 0), 0) << counts.dump();
  const auto numbers = numbers_of(notes_titled(notes_, notes_mark_, "web "), "web ");
  ASSERT_GE(numbers.size(), kShownAtOnce);
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + kShownAtOnce),
            count_up(0, kShownAtOnce));
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) ==
              numbers.end())
      << "out of order";
  EXPECT_EQ(count_lines_with(log_path_, "dropping notifications"), 1U) << "one line per flood";

  // Once all that waited is sent, every one but the ten newest sent is
  // closed for the page, dropped or pushed out; on the desktop, the oldest
  // sent are closed in order.
  constexpr std::size_t kOpen = 10;
  JsonLines closed_log(sandbox_env("SANDBOX_NOTIFY_CLOSED_LOG"));
  std::vector<json> sent;
  std::vector<unsigned> closed;
  const bool settled = poll_until(
      [&] {
        auto reports = probe_reports(requests_, requests_mark_, "webcount");
        counts = reports.back();
        sent = notes_titled(notes_, notes_mark_, "web ");
        std::set<unsigned> ids;
        for (const auto& n : sent) ids.insert(n.value("id", 0U));
        closed.clear();
        for (const auto& c : closed_log.all()) {
          if (ids.count(c.value("id", 0U)) != 0) closed.push_back(c.value("id", 0U));
        }
        return counts.value("close", 0) == kMade - static_cast<int>(kOpen) && sent.size() > kOpen &&
               closed.size() == sent.size() - kOpen;
      },
      milliseconds(30000));
  ASSERT_TRUE(settled) << sent.size() << " sent, " << closed.size()
                       << " closed on the desktop: " << counts.dump();
  EXPECT_LE(sent.size(), static_cast<std::size_t>(kMade / 2)) << "too few were dropped";
  std::vector<unsigned> oldest;
  for (std::size_t i = 0; i < closed.size(); ++i) oldest.push_back(sent[i].value("id", 0U));
  EXPECT_EQ(closed, oldest) << "not the oldest were closed";
  EXPECT_EQ(counts.value("error", 0), 0) << counts.dump();
}

}  // namespace
}  // namespace velmora::e2e
