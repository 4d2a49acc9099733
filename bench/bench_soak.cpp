// A long day of Velmora, compressed, inside tests/standin/sandbox.sh against the
// service stand-in: the link list changes over and over, link views open from
// the rail and close again, the service page reloads, notifications come and
// files download, all through the program's real paths (the service page's
// bridge calls, clicks in the rail). It prints the PSS of the program and every
// process it started, and the program's own thread count, after start-up, at
// intervals and at the end of the day.
//
// One cycle of the day: the stand-in gets a new link list whose first link opens
// in the app; the service page is brought up, by a reload (a right click in
// the rail asks the program for the links page) or by the rail's service
// button; the page (soak_page.js) passes the changed list to the program and
// maybe sends a notification or starts a download; the new list closes the
// link view of the cycle before; then the first link's button is clicked and
// its view opens.
//
//   velmora_bench_soak --program PATH [--cycles N] [--reloads N] [--changes N] [--every N]
//   [--settle SECONDS]
// --cycles is the number of link views opened and closed (300), --reloads how
// many cycles reload the service page (200), --changes how many link lists differ
// from the one before (500).
#include "bench/bench_common.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::embedded {
extern const std::uint8_t bench_soak_page_js[];
extern const std::size_t bench_soak_page_js_size;
}  // namespace velmora::embedded

namespace velmora::bench {
namespace {

using nlohmann::json;

struct Options {
  std::string program;
  int cycles = 300;
  int reloads = 200;
  int changes = 500;
  int every = 25;
  double settle_s = 10;
};

[[noreturn]] void usage(const char* why) {
  std::cerr << "velmora_bench_soak: " << why
            << "\nusage: velmora_bench_soak --program PATH [--cycles N] [--reloads N] [--changes "
               "N] [--every N]"
               " [--settle SECONDS]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const std::string value = argv[++i];
    if (arg == "--program")
      o.program = value;
    else if (arg == "--cycles")
      o.cycles = std::atoi(value.c_str());
    else if (arg == "--reloads")
      o.reloads = std::atoi(value.c_str());
    else if (arg == "--changes")
      o.changes = std::atoi(value.c_str());
    else if (arg == "--every")
      o.every = std::atoi(value.c_str());
    else if (arg == "--settle")
      o.settle_s = std::atof(value.c_str());
    else
      usage("unknown option");
  }
  if (o.program.empty() || o.cycles < 1 || o.reloads < 1 || o.reloads > o.cycles ||
      o.changes < o.cycles + 1 || o.every < 1 || o.settle_s < 0) {
    usage("bad options (1 <= reloads <= cycles < changes)");
  }
  return o;
}

// The rail page's geometry (dist/rail.html): a 64 pixel column of 42 pixel
// buttons, 12 pixels from the top and 10 apart; the service button, a 1 pixel
// separator, then the link buttons.
constexpr int kButton = 42;
constexpr int kButtonLeft = (64 - kButton) / 2;
constexpr int kRailCentreX = 32;
constexpr int button_centre_y(int slot) {
  return (slot == 0 ? 12 : 12 + kButton + 10 + 1 + 10 + (slot - 1) * (kButton + 10)) + kButton / 2;
}
constexpr int kEmptyRailY = 700;  // below the buttons
constexpr unsigned kRailColour = 0x14201a;
constexpr unsigned kServiceRgb = 0xa8e51c;
constexpr int kTolerance = 12;
// The first link's colour alternates, so a new list shows in the rail.
constexpr unsigned kFirstLinkRgb[2] = {0x2563eb, 0xea580c};
constexpr const char* kFirstLinkColour[2] = {"#2563eb", "#ea580c"};

const std::string kTitle = "Velmora \u00b7 Tarnwell";
constexpr milliseconds kTimeout{20000};

// Spreads `count` events over `total` steps; whether step `k` (0-based) has one.
bool spread(int k, int count, int total) { return (static_cast<long>(k) * count) % total < count; }

class Soak {
 public:
  explicit Soak(Options options)
      : o_(std::move(options)),
        host_(e2e::sandbox_env("SANDBOX_SERVICE_HOST")),
        dir_(e2e::sandbox_env("SANDBOX_DIR")),
        standin_(host_, e2e::sandbox_env("SANDBOX_CERT_FILE")),
        log_(e2e::sandbox_env("SANDBOX_STANDIN_LOG")),
        shot_(dir_ + "/soak-rail.png") {}

  int run() {
    const std::string page(reinterpret_cast<const char*>(embedded::bench_soak_page_js),
                           embedded::bench_soak_page_js_size);
    if (!standin_.control({{"reset", true},
                           {"links", links(0)},
                           {"notifications", json::array()},
                           {"links_feed_delay_ms", 0},
                           {"onload", page}})) {
      return fail("the stand-in does not answer");
    }
    log_.skip_to_end();
    Subject subject(o_.program, {}, dir_ + "/soak-program.log");
    pid_ = subject.pid();
    if (!e2e::poll_until([&] { return (window_ = e2e::find_window(pid_, kTitle)).has_value(); },
                         kTimeout)) {
      return fail("no window");
    }
    // The first page load's list makes the rail 64 pixels wide, but it may reach
    // the rail before the rail page is there to draw it. Once the rail page
    // shows, a reload sends the list again (cycle 0).
    if (!wait_rail(button_centre_y(0), kServiceRgb)) return fail("the rail page never showed");
    if (!standin_.control({{"soak", {{"cycle", 0}, {"on", "load"}}}}))
      return fail("the stand-in does not answer");
    if (!click_rail(kEmptyRailY, kRailColour, 3)) return fail("the rail's empty part never showed");
    if (!wait_done(0)) return fail("the service page never took the first link list");
    if (!wait_rail(button_centre_y(1), kFirstLinkRgb[0])) {
      return fail("the rail never showed the links");
    }

    settle();
    const auto start_samples = sample_tree(pid_);
    const auto start = totals(start_samples, pid_);
    print("after start", start);
    list(start_samples);

    const int extra_total = o_.changes - o_.cycles - 1;
    int reloads = 0, extra = 0, notes = 0, downloads = 0;
    const auto began = Clock::now();
    for (int c = 1; c <= o_.cycles + 1; ++c) {
      const int k = c - 1;
      // The first cycle finds the service shown, so it reloads; the last one only closes.
      const bool reload = k < o_.cycles ? spread(k, o_.reloads, o_.cycles) : true;
      const int e = k < o_.cycles ? extra_total / o_.cycles +
                                        (spread(k, extra_total % o_.cycles, o_.cycles) ? 1 : 0)
                                  : 0;
      const bool notify = k < o_.cycles && k % 3 == 1;
      const bool download = k < o_.cycles && k % 15 == 7;
      if (!standin_.control({{"links", links(c)},
                             {"soak",
                              {{"cycle", c},
                               {"on", reload ? "load" : "show"},
                               {"extra", e},
                               {"notify", notify},
                               {"download", download}}}})) {
        return fail("the stand-in does not answer");
      }
      if (reload) {
        if (!click_rail(kEmptyRailY, kRailColour, 3))
          return fail_at(c, "the rail's empty part never showed");
      } else {
        if (!click_rail(button_centre_y(0), kServiceRgb, 1))
          return fail_at(c, "the service button never showed");
      }
      if (!wait_done(c)) return fail_at(c, "the service page did not carry out the cycle");
      reloads += reload ? 1 : 0;
      extra += e;
      notes += notify ? 1 : 0;
      downloads += download ? 1 : 0;
      if (c <= o_.cycles) {
        // Open the first link from the rail and wait for its page.
        if (!click_rail(button_centre_y(1), kFirstLinkRgb[c % 2], 1))
          return fail_at(c, "the new list never showed");
        const std::string want = "https://" + host_ + "/pautan/soak-" + std::to_string(c);
        if (!log_.wait_for(
                [&](const json& r) { return is_report(r, "load") && report_href(r) == want; },
                kTimeout)) {
          return fail_at(c, "the link view did not open");
        }
      }
      if (c % o_.every == 0)
        print(("cycle " + std::to_string(c)).c_str(), totals(sample_tree(pid_), pid_));
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - began).count() / 60;

    // Wait for the last cycle's reload to close its view, then let things settle.
    settle();
    const auto after_samples = sample_tree(pid_);
    const auto after = totals(after_samples, pid_);
    print("after the day", after);
    list(after_samples);

    std::size_t saved = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& f :
         std::filesystem::directory_iterator(e2e::sandbox_env("HOME") + "/Downloads", ec)) {
      ++saved;
    }
    const auto shown = e2e::read_lines(e2e::sandbox_env("SANDBOX_NOTIFY_LOG")).size();
    std::printf(
        "\nThe day (%.1f min): %d link views opened and closed, %d service page reloads, %d link "
        "lists that"
        " differ\nfrom the one before, %d notifications and %d downloads asked; %zu notifications "
        "shown,"
        " %zu files saved.\n",
        minutes, o_.cycles, reloads, o_.cycles + 1 + extra, notes, downloads, shown, saved);
    std::printf("%-26s %12s %12s %8s\n", "", "after start", "after day", "ratio");
    std::printf("%-26s %12.1f %12.1f %8.2f\n", "PSS, whole tree (MB)",
                static_cast<double>(start.pss_kb) / 1024, static_cast<double>(after.pss_kb) / 1024,
                static_cast<double>(after.pss_kb) / static_cast<double>(start.pss_kb));
    std::printf("%-26s %12.1f %12.1f %8.2f\n", "USS, whole tree (MB)",
                static_cast<double>(start.uss_kb) / 1024, static_cast<double>(after.uss_kb) / 1024,
                static_cast<double>(after.uss_kb) / static_cast<double>(start.uss_kb));
    std::printf("%-26s %12.1f %12.1f %8.2f\n", "RSS, whole tree (MB)",
                static_cast<double>(start.rss_kb) / 1024, static_cast<double>(after.rss_kb) / 1024,
                static_cast<double>(after.rss_kb) / static_cast<double>(start.rss_kb));
    std::printf("%-26s %12d %12d\n", "UI process threads", start.root_threads, after.root_threads);
    std::printf("%-26s %12d %12d\n", "processes", start.processes, after.processes);
    std::fflush(stdout);
    subject.end();
    return 0;
  }

 private:
  json links(int cycle) const {
    const std::string pages = "https://" + host_ + "/pautan/";
    return json::array({
        {{"id", 1000 + cycle},
         {"name", "Kitaran " + std::to_string(cycle)},
         {"url", pages + "soak-" + std::to_string(cycle)},
         {"color", kFirstLinkColour[cycle % 2]},
         {"letter", "K"},
         {"open_in", "app"}},
        {{"id", 2},
         {"name", "Dokumen"},
         {"url", "https://dokumen.example/"},
         {"color", "#9333ea"},
         {"letter", "D"},
         {"open_in", "browser"}},
        {{"id", 3},
         {"name", "Pasukan"},
         {"url", pages + "pasukan"},
         {"color", "#0d9488"},
         {"letter", "P"},
         {"open_in", "app"},
         {"shared", true}},
        {{"id", 4},
         {"name", "Nota " + std::to_string(cycle % 7)},
         {"url", pages + "nota"},
         {"color", "#db2777"},
         {"letter", "N"},
         {"open_in", "app"}},
    });
  }

  bool wait_done(int cycle) {
    return log_
        .wait_for(
            [&](const json& r) {
              return is_report(r, "soak-done") && query_value(r, "cycle") == std::to_string(cycle);
            },
            kTimeout)
        .has_value();
  }

  // Whether the rail shows `rgb` at height `y` (left of any letter), within `timeout`.
  bool wait_rail(int y, unsigned rgb, milliseconds timeout = kTimeout) const {
    return e2e::poll_until(
        [&] {
          if (e2e::run_tool({"import", "-window", *window_, shot_}).status != 0) return false;
          auto picture = e2e::read_png(shot_);
          return picture && e2e::colour_near(picture->at(kButtonLeft + 4, y), rgb, kTolerance);
        },
        timeout);
  }

  // Clicks in the rail like a user once it shows `rgb` there; the pointer leaves
  // the rail first, so no tooltip covers the spot.
  bool click_rail(int y, unsigned rgb, int button) const {
    if (e2e::run_tool({"xdotool", "mousemove", "--window", *window_, "640", "780"}).status != 0)
      return false;
    if (!wait_rail(y, rgb)) return false;
    return e2e::run_tool({"xdotool", "mousemove", "--window", *window_,
                          std::to_string(kRailCentreX), std::to_string(y), "click",
                          std::to_string(button)})
               .status == 0;
  }

  void settle() const { std::this_thread::sleep_for(std::chrono::duration<double>(o_.settle_s)); }

  static void print(const char* when, const TreeTotals& t) {
    std::printf("%-14s PSS %7.1f MB  RSS %7.1f MB  USS %7.1f MB  UI threads %3d  processes %2d\n",
                when, static_cast<double>(t.pss_kb) / 1024, static_cast<double>(t.rss_kb) / 1024,
                static_cast<double>(t.uss_kb) / 1024, t.root_threads, t.processes);
    std::fflush(stdout);
  }

  // Each process of the tree, so a growth can be placed.
  static void list(const std::vector<ProcessSample>& samples) {
    for (const auto& p : samples) {
      std::printf("    %-18s PSS %6.1f MB  RSS %6.1f MB  USS %6.1f MB  threads %d\n",
                  p.name.c_str(), static_cast<double>(p.pss_kb) / 1024,
                  static_cast<double>(p.rss_kb) / 1024, static_cast<double>(p.uss_kb) / 1024,
                  p.threads);
    }
    std::fflush(stdout);
  }

  int fail(const std::string& why) const {
    std::cerr << "velmora_bench_soak: " << why << " (the program's output: " << dir_
              << "/soak-program.log)\n";
    return 1;
  }
  int fail_at(int cycle, const std::string& why) const {
    return fail("cycle " + std::to_string(cycle) + ": " + why);
  }

  Options o_;
  std::string host_;
  std::string dir_;
  e2e::StandinClient standin_;
  RequestLog log_;
  std::string shot_;
  pid_t pid_ = 0;
  std::optional<std::string> window_;
};

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  try {
    return velmora::bench::Soak(velmora::bench::parse(argc, argv)).run();
  } catch (const std::exception& e) {
    std::cerr << "velmora_bench_soak: " << e.what() << "\n";
    return 1;
  }
}
