// The real program under Xvfb, in the sandbox of tests/standin/sandbox.sh: its
// window seen through the X server, its service view through what the service
// stand-in receives, its URL opener through the recorder that the sandbox made
// the desktop's default handler, its notifications through the notification
// stand-in, its downloads in the sandbox's $HOME/Downloads.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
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
  Report report{query["event"], query["doc"], std::atoi(query["w"].c_str()), std::atoi(query["h"].c_str()), {}, {}, {}};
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
  for (const char* quiet : {"/report", "/links/feed", "/notifications/feed", "/favicon.ico", "/_control"}) {
    if (path.rfind(quiet, 0) == 0) return false;
  }
  return true;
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
    ASSERT_TRUE(standin_->control({{"reset", true}})) << "the service stand-in does not answer";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    log_path_ = dir_ + "/" + name + ".log";
    requests_mark_ = requests_.mark();
    notes_mark_ = notes_.mark();
    opened_mark_ = read_lines(opened_log_).size();
  }

  void TearDown() override {
    programs_.clear();
    if (HasFailure()) {
      auto lines = read_lines(log_path_);
      std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
      std::cerr << "--- end of the program's output (" << log_path_ << ")\n";
      for (std::size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
    }
  }

  Program& start(const std::vector<std::string>& args = {}) {
    programs_.push_back(std::make_unique<Program>(VELMORA_PROGRAM, args, log_path_));
    return *programs_.back();
  }

  std::optional<json> wait_request(const std::string& path, milliseconds timeout = kTimeout) const {
    return requests_.wait_for(
        requests_mark_, [&](const json& r) { return r.value("method", "") == "GET" && r.value("path", "") == path; },
        timeout);
  }

  std::optional<Report> wait_report(const std::function<bool(const Report&)>& match, milliseconds timeout = kTimeout,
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
  static std::optional<std::string> wait_mapped_window(Program& program, milliseconds timeout = kStartTimeout) {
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
  std::optional<Shown> start_shown() {
    Program& program = start();
    auto window = wait_mapped_window(program);
    EXPECT_TRUE(window) << "no window of the program was mapped";
    auto load = wait_load();
    EXPECT_TRUE(load) << "the service page did not load";
    if (!window || !load) return std::nullopt;
    return Shown{&program, *window, *load};
  }

  // Clicks the middle of a tile of the start page like a user would; the
  // service view starts right of the rail.
  static void click_tile(const Shown& shown, const std::string& tile, int rail_width = 0) {
    ASSERT_TRUE(shown.load.rects.contains(tile)) << "the start page has no tile " << tile;
    const json& r = shown.load.rects[tile];
    int x = rail_width + static_cast<int>(r["x"].get<double>() + r["w"].get<double>() / 2);
    int y = static_cast<int>(r["y"].get<double>() + r["h"].get<double>() / 2);
    auto moved = run_tool({"xdotool", "mousemove", "--window", shown.window, std::to_string(x), std::to_string(y),
                           "click", "1"});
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
        return pixels && pixels->share_of(kPageColour) > 0.5 && pixels->share_of(kTileColour) > 0.01;
      },
      kTimeout);
  ASSERT_TRUE(pixels) << "no screenshot could be taken";
  EXPECT_TRUE(painted) << "the screenshot " << shot << " does not show the service page: "
                       << pixels->share_of(kPageColour) << " page colour, " << pixels->share_of(kTileColour)
                       << " tile colour, " << pixels->distinct_colours() << " colours";
  EXPECT_EQ(pixels->width, geometry->width);
  EXPECT_GT(pixels->distinct_colours(), 8U) << "the screenshot is nearly blank";
}

TEST_F(ProgramTest, HiddenStartMapsNoWindow) {
  Program& program = start({"--hidden"});
  // Set-up has run once the service view asks for its page.
  ASSERT_TRUE(wait_request(kStartPath, kStartTimeout)) << "the program did not load the service page";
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
  ASSERT_TRUE(wait_request(kStartPath, kStartTimeout)) << "the first program did not load the service page";

  Program& second = start();
  auto status = second.wait_exit(kStartTimeout);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(first.running());

  auto window = wait_mapped_window(first, kTimeout);
  ASSERT_TRUE(window) << "the first program's window was not mapped";
  EXPECT_EQ(window_name(*window), kTitle);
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
    // The key's release may find the window already gone, which xdotool
    // reports as an error: only the program's exit tells.
    key_error = run_tool({"xdotool", "key", "--window", shown->window, "ctrl+q"}).err;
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
        [&](const Report& r) { return r.event == "resize" && r.width == size.width && r.height == size.height; },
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
};

class LinkTest : public ProgramTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, GoesWhereTheGuardSends) {
  const LinkCase& c = GetParam();
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  std::size_t mark = requests_.mark();
  click_tile(*shown, c.tile);

  if (c.requested != nullptr) {
    EXPECT_TRUE(requests_.wait_for(
        mark, [&](const json& r) { return r.value("path", "") == c.requested; }, kTimeout))
        << "the service view did not load " << c.requested;
    EXPECT_TRUE(opened_since_setup().empty()) << "the default handler got " << opened_since_setup().front();
    return;
  }

  ASSERT_TRUE(poll_until([&] { return !opened_since_setup().empty(); }, kTimeout))
      << "nothing reached the desktop's default handler";
  EXPECT_EQ(opened_since_setup(), std::vector<std::string>{c.opened});

  // The view stays: the same document still answers a resize, and it never left.
  std::size_t resize_mark = requests_.mark();
  ASSERT_EQ(run_tool({"xdotool", "windowsize", shown->window, "1100", "760"}).status, 0);
  auto report = wait_report([](const Report& r) { return r.event == "resize" && r.width == 1100; }, kTimeout,
                            resize_mark);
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
    ::testing::Values(LinkCase{"OtherHost", "external", "https://elsewhere.example/halaman?dari=velmora", nullptr},
                      LinkCase{"Mail", "mail", "mailto:pertanyaan@tarnwell.example?subject=Salam", nullptr},
                      LinkCase{"ServicePath", "links", nullptr, "/links"}),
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
  EXPECT_EQ(read_file(existing), "a report the user already has\n") << "the existing file was changed";

  auto note = notes_.wait_for(
      notes_mark_, [](const json& n) { return n.value("summary", "") == "Velmora \u00b7 Muat turun"; }, kTimeout);
  ASSERT_TRUE(note) << "no download notification reached the desktop";
  EXPECT_EQ((*note)["body"], "Disimpan: " + saved);
  EXPECT_EQ(notes_.since(notes_mark_).size(), 1U) << "a download is announced once, when it has ended";

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"laporan (1).pdf", "laporan.pdf"}));
}

// A link with a download attribute, and a plain link whose answer is an attachment.
INSTANTIATE_TEST_SUITE_P(Links, DownloadTest, ::testing::Values("download", "attachment"),
                         [](const auto& test) { return std::string(test.param); });

// --- The service's feeds, read by the program's script in the service view --------------

TEST_F(ProgramTest, LinksOfTheFeedOpenTheRailAndSigningOutClosesIt) {
  const json link = {{"id", 7},           {"name", "Jadual"}, {"url", "https://jadual.example/"},
                     {"color", "#336699"}, {"letter", "J"},    {"open_in", "browser"}};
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
  auto widened = wait_report([&](const Report& r) { return r.doc != shown->load.doc && r.width == 1280; },
                             kTimeout, mark);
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
        "  localStorage.removeItem('velmora-desktop-last'); location.replace('/app?fresh=1'); }"}}));
  auto shown = start_shown();
  ASSERT_TRUE(shown);
  auto fresh_load = wait_report(
      [](const Report& r) { return r.event == "load" && r.href.find("fresh=1") != std::string::npos; }, kTimeout);
  ASSERT_TRUE(fresh_load) << "the start page did not load again";
  shown->load = *fresh_load;
  // The first answer only marks what is there. Resizing makes the page report
  // what it stored, until the mark is in.
  int step = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        std::size_t mark = requests_.mark();
        run_tool({"xdotool", "windowsize", shown->window, "1200", std::to_string(700 + ++step)});
        auto report = wait_report([](const Report& r) { return r.event == "resize"; }, milliseconds(2000), mark);
        return report && report->stored == "5";
      },
      kTimeout))
      << "the service page never stored the newest notification id";

  const json fresh = feed_item(6, "Mesyuarat", "Bilik 2, pukul 3");
  ASSERT_TRUE(standin_->control({{"notifications", json::array({seen, fresh})}, {"unread", 1}}));
  click_tile(*shown, "links");  // the next page polls the feed again soon after it loads
  auto note = notes_.wait_for(notes_mark_, [](const json&) { return true; }, kTimeout);
  ASSERT_TRUE(note) << "no notification reached the desktop";
  EXPECT_EQ((*note)["summary"], "Mesyuarat");
  EXPECT_EQ((*note)["body"], "Bilik 2, pukul 3");
  EXPECT_EQ(notes_.since(notes_mark_).size(), 1U) << "a notification seen before was shown again";
}

}  // namespace
}  // namespace velmora::e2e
