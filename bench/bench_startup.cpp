// Start-up and memory of Velmora next to a bare pair of WebKit views
// (bare_webviews.cpp), run in turn inside tests/standin/sandbox.sh against the
// service stand-in. The bare program runs twice per round: as it is (default
// settings, the yardstick) and with its web processes confined as Velmora's
// are, which shows what the confinement itself costs. For each start it takes:
//   - the time from launch to the service page's load, on the stand-in's clock
//     (the page reports its load event to the stand-in);
//   - PSS and RSS summed over the program and every process it started, a few
//     seconds after that load;
//   - the CPU time of that whole tree over a following idle period, from each
//     thread's scheduler statistics, as a percentage of one core.
// A warm-up round comes first and is not kept; the medians and the
// ratios to both bare runs are printed at the end. A measurement only: it fails on
// nothing but a start that does not happen.
//
//   velmora_bench_startup --bare PATH --program PATH [--rounds N] [--settle SECONDS] [--idle
//   SECONDS]
#include "bench/bench_common.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::bench {
namespace {

using nlohmann::json;

struct Options {
  std::string bare;
  std::string program;
  int rounds = 8;
  double settle_s = 5;
  // Long enough to take in the garbage collection each page's start-up
  // leaves behind, which comes anywhere from 5 to 30 s after the load.
  double idle_s = 30;
  bool verbose = false;
};

[[noreturn]] void usage(const char* why) {
  std::cerr
      << "velmora_bench_startup: " << why
      << "\nusage: velmora_bench_startup --bare PATH --program PATH [--rounds N] [--settle SECONDS]"
         " [--idle SECONDS] [--verbose]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value");
    const std::string value = argv[++i];
    if (arg == "--bare")
      o.bare = value;
    else if (arg == "--program")
      o.program = value;
    else if (arg == "--rounds")
      o.rounds = std::atoi(value.c_str());
    else if (arg == "--settle")
      o.settle_s = std::atof(value.c_str());
    else if (arg == "--idle")
      o.idle_s = std::atof(value.c_str());
    else
      usage("unknown option");
  }
  if (o.bare.empty() || o.program.empty() || o.rounds < 1 || o.settle_s < 0 || o.idle_s <= 0)
    usage("bad options");
  return o;
}

struct Measure {
  double startup_ms = 0;
  double pss_mb = 0;
  double rss_mb = 0;
  double uss_mb = 0;
  double idle_cpu_pct = 0;  // of one core
  int processes = 0;
  int threads = 0;  // of the UI process
};

class Bench {
 public:
  explicit Bench(Options options)
      : options_(std::move(options)),
        host_(e2e::sandbox_env("SANDBOX_SERVICE_HOST")),
        dir_(e2e::sandbox_env("SANDBOX_DIR")),
        standin_(host_, e2e::sandbox_env("SANDBOX_CERT_FILE")),
        log_(e2e::sandbox_env("SANDBOX_STANDIN_LOG")) {}

  int run() {
    // The stand-in's defaults: a signed-in user with links and notifications.
    if (!standin_.control({{"reset", true}})) {
      std::cerr << "velmora_bench_startup: the stand-in does not answer\n";
      return 1;
    }
    const std::string url = "https://" + host_ + "/app?app=mac&appv=" VELMORA_VERSION;
    // The three subjects take turns, the first place moving each round, so
    // none always meets a machine another has just warmed.
    struct Turn {
      const char* name;
      std::string path;
      std::vector<std::string> args;
    };
    const std::vector<Turn> turns = {{"bare", options_.bare, {url}},
                                     {"sandboxed", options_.bare, {"--sandbox", url}},
                                     {"program", options_.program, {}}};
    std::vector<std::vector<Measure>> kept(turns.size());
    for (int round = 0; round <= options_.rounds; ++round) {
      for (std::size_t i = 0; i < turns.size(); ++i) {
        const std::size_t who = (i + static_cast<std::size_t>(round)) % turns.size();
        const Turn& turn = turns[who];
        auto m = measure(turn.path, turn.args, turn.name);
        if (!m) return 1;
        std::printf(
            "round %d%s %-9s start %6.0f ms  PSS %6.1f MB  RSS %6.1f MB  USS %6.1f MB  idle CPU "
            "%5.2f %%  %d processes\n",
            round, round == 0 ? " (warm-up)" : "", turn.name, m->startup_ms, m->pss_mb, m->rss_mb,
            m->uss_mb, m->idle_cpu_pct, m->processes);
        std::fflush(stdout);
        if (round > 0) kept[who].push_back(*m);
      }
    }
    print_table(kept[0], kept[1], kept[2]);
    return 0;
  }

 private:
  std::optional<Measure> measure(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& name) {
    auto launched_ms = standin_now(standin_, log_);
    if (!launched_ms) {
      std::cerr << "velmora_bench_startup: the stand-in does not answer\n";
      return std::nullopt;
    }
    Subject subject(path, args, dir_ + "/bench-" + name + ".log");
    const std::string app_page = "https://" + host_ + "/app";
    auto load = log_.wait_for(
        [&](const json& r) {
          return is_report(r, "load") && report_href(r).rfind(app_page, 0) == 0;
        },
        milliseconds(30000));
    if (!load) {
      std::cerr << "velmora_bench_startup: " << name << " did not load the service page (see "
                << dir_ << "/bench-" << name << ".log)\n";
      return std::nullopt;
    }
    const auto loaded_at = Clock::now();
    Measure m;
    m.startup_ms = static_cast<double>(load->value("ms", std::int64_t{0}) - *launched_ms);

    std::this_thread::sleep_until(loaded_at + std::chrono::duration<double>(options_.settle_s));
    const auto samples = sample_tree(subject.pid());
    if (options_.verbose) {
      for (const auto& p : samples) {
        std::printf("    %-18s PSS %6.1f MB  RSS %6.1f MB  USS %6.1f MB  threads %d\n",
                    p.name.c_str(), static_cast<double>(p.pss_kb) / 1024,
                    static_cast<double>(p.rss_kb) / 1024, static_cast<double>(p.uss_kb) / 1024,
                    p.threads);
      }
    }
    const auto first = totals(samples, subject.pid());
    const auto first_at = Clock::now();
    m.pss_mb = static_cast<double>(first.pss_kb) / 1024;
    m.rss_mb = static_cast<double>(first.rss_kb) / 1024;
    m.uss_mb = static_cast<double>(first.uss_kb) / 1024;
    m.processes = first.processes;
    m.threads = first.root_threads;

    std::this_thread::sleep_until(first_at + std::chrono::duration<double>(options_.idle_s));
    const auto second_samples = sample_tree(subject.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - first_at).count();
    auto cpu_pct = [seconds](std::uint64_t ns) {
      return 100.0 * static_cast<double>(ns) / 1e9 / seconds;
    };
    if (options_.verbose) {
      for (const auto& p : second_samples) {
        const ProcessSample* before = nullptr;
        for (const auto& q : samples)
          if (q.pid == p.pid) before = &q;
        std::printf(
            "    %-18s idle CPU %5.2f %%\n", p.name.c_str(),
            cpu_pct(before ? cpu_ns_between(*before, p) : cpu_ns_between(ProcessSample{}, p)));
      }
    }
    m.idle_cpu_pct = cpu_pct(cpu_ns_between(samples, second_samples));
    subject.end();
    return m;
  }

  void print_table(const std::vector<Measure>& bare, const std::vector<Measure>& sandboxed,
                   const std::vector<Measure>& program) const {
    auto column = [](const std::vector<Measure>& runs, auto field) {
      std::vector<double> values;
      for (const auto& r : runs) values.push_back(static_cast<double>(r.*field));
      return median(values);
    };
    std::printf(
        "\nStart-up and memory, medians of %d rounds (after a warm-up round), settle %.0f s, idle "
        "%.0f s\n",
        options_.rounds, options_.settle_s, options_.idle_s);
    std::printf("%-28s %10s %10s %10s %14s %19s\n", "", "bare", "sandboxed", "program",
                "program/bare", "program/sandboxed");
    auto ratio = [](double p, double b) {
      char text[32];
      if (b > 0) {
        std::snprintf(text, sizeof text, "%.2f", p / b);
      } else {
        std::snprintf(text, sizeof text, "-");
      }
      return std::string(text);
    };
    auto row = [&](const char* label, auto field, const char* format) {
      const double b = column(bare, field);
      const double s = column(sandboxed, field);
      const double p = column(program, field);
      char bs[32], ss[32], ps[32];
      std::snprintf(bs, sizeof bs, format, b);
      std::snprintf(ss, sizeof ss, format, s);
      std::snprintf(ps, sizeof ps, format, p);
      std::printf("%-28s %10s %10s %10s %14s %19s\n", label, bs, ss, ps, ratio(p, b).c_str(),
                  ratio(p, s).c_str());
    };
    row("start to service load (ms)", &Measure::startup_ms, "%.0f");
    row("PSS, whole tree (MB)", &Measure::pss_mb, "%.1f");
    row("RSS, whole tree (MB)", &Measure::rss_mb, "%.1f");
    row("USS, whole tree (MB)", &Measure::uss_mb, "%.1f");
    row("idle CPU (% of a core)", &Measure::idle_cpu_pct, "%.2f");
    row("processes", &Measure::processes, "%.0f");
    row("UI process threads", &Measure::threads, "%.0f");
    std::fflush(stdout);
  }

  Options options_;
  std::string host_;
  std::string dir_;
  e2e::StandinClient standin_;
  RequestLog log_;
};

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  try {
    return velmora::bench::Bench(velmora::bench::parse(argc, argv)).run();
  } catch (const std::exception& e) {
    std::cerr << "velmora_bench_startup: " << e.what() << "\n";
    return 1;
  }
}
