// Floods of page calls just under the length bound, through the real program:
// the bridge lets only a bounded number and length of calls be in flight from
// one page, and the program keeps answering on the bus, stays small and ends
// promptly when asked, whatever the page sends.
#include "tests/e2e/harness.h"

#include "shell/page_input.h"
#include "tests/standin/panel_client.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::e2e {
namespace {

using nlohmann::json;

constexpr milliseconds kStartTimeout{20000};
constexpr milliseconds kTimeout{10000};

// Asks the program's own object on the bus for a property every 50 ms, from
// its main loop, and keeps the slowest answer.
class BusPulse {
 public:
  BusPulse() {
    const std::string name = VELMORA_E2E_IDENTIFIER;
    std::string path = "/" + name;
    std::replace(path.begin(), path.end(), '.', '/');
    thread_ = std::thread([this, name, path] {
      while (running_) {
        const auto sent = Clock::now();
        auto reply = testing::bus_call(name, path, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.gtk.Application", "Busy"));
        const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
        ++(reply ? answered_ : failed_);
        slowest_ms_ = std::max<long>(slowest_ms_, ms);
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
  }
  BusPulse(const BusPulse&) = delete;
  BusPulse& operator=(const BusPulse&) = delete;
  ~BusPulse() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int answered() const { return answered_; }
  [[nodiscard]] int failed() const { return failed_; }
  [[nodiscard]] long slowest_ms() const { return slowest_ms_; }

 private:
  std::atomic<bool> running_{true};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::atomic<long> slowest_ms_{0};
  std::thread thread_;
};

struct FloodCase {
  const char* name;
  const char* scheme;  // the probe's: "http" is refused everything, "https" is the service
  int calls;           // made at once, again as soon as all have settled
  bool admitted;       // whether the table admits notify from the probe
};

class PageCallFloodTest : public ::testing::TestWithParam<FloodCase> {
 protected:
  void SetUp() override {
    host_ = sandbox_env("SANDBOX_SERVICE_HOST");
    standin_ = std::make_unique<StandinClient>(host_, sandbox_env("SANDBOX_CERT_FILE"));
    ASSERT_TRUE(standin_->control(
        {{"reset", true}, {"links", json::array()}, {"notifications", json::array()}}))
        << "the service stand-in does not answer";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    log_path_ = sandbox_env("SANDBOX_DIR") + "/PageCallFloodTest." + name + ".log";
    mark_ = requests_.mark();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    auto lines = read_lines(log_path_);
    const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
    std::cerr << "--- end of the program's output (" << log_path_ << ")\n";
    for (std::size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
  }

  std::string host_;
  std::unique_ptr<StandinClient> standin_;
  JsonLines requests_{sandbox_env("SANDBOX_STANDIN_LOG")};
  std::size_t mark_ = 0;
  std::string log_path_;
};

// The probe floods the bridge with notify calls one character under the length
// bound, all at once, and again as soon as they have settled. Only what fits
// the bound of calls in flight reaches the program: the rest is refused at once
// by the bridge. The program answers on the bus all the while, its peak memory
// stays small, and SIGTERM in the middle of a flood ends it promptly.
TEST_P(PageCallFloodTest, NearBoundFloodLeavesTheProgramAnswering) {
  const FloodCase& flood = GetParam();
  const std::string page = std::string(flood.scheme) + "://" + host_ +
                           "/_uji/probe?big=" + std::to_string(flood.calls) +
                           "&fill=1&again=1&wait=500";
  ASSERT_TRUE(standin_->control({{"onload", "if (location.pathname === '/app') location.href = " +
                                                json(page).dump() + ";"}}));
  Program program(VELMORA_PROGRAM, {}, log_path_);
  ASSERT_TRUE(
      poll_until([&] { return !probe_reports(requests_, mark_, "probe").empty(); }, kStartTimeout))
      << "the probe page did not load";

  BusPulse pulse;
  // Two whole floods, while the bus is asked all the time.
  std::vector<json> rounds;
  const bool settled = poll_until(
      [&] { return (rounds = probe_reports(requests_, mark_, "big")).size() >= 2; }, kStartTimeout);
  pulse.stop();
  const long peak_kib = status_kib(program.pid(), "VmHWM:");

  // A third flood is under way: the page starts it as soon as the second settles.
  const auto asked = Clock::now();
  program.signal(SIGTERM);
  const auto status = program.wait_exit(kTimeout);
  const long end_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
  std::cout << flood.name << ": " << rounds.size() << " floods of " << flood.calls
            << " calls; slowest bus answer " << pulse.slowest_ms() << " ms (" << pulse.answered()
            << " answered, " << pulse.failed() << " failed), peak resident " << peak_kib / 1024
            << " MiB, ended " << end_ms << " ms after SIGTERM\n";
  if (!rounds.empty()) std::cout << "  first flood: " << rounds[0].dump() << "\n";

  ASSERT_TRUE(settled) << "the floods did not settle";
  // Calls of one character under the bound: how many fit in flight at once.
  constexpr int kFit =
      static_cast<int>(shell::kMaxPageCallTextInFlight / (shell::kMaxPageCallLength - 1));
  const std::string in_flight = shell::kTooManyPageCallsInFlight;
  const std::string refused = "Command notify not allowed by ACL";
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.dump());
    const json errors = round.value("errors", json::object());
    const int passed = flood.admitted ? round.value("resolved", -1) : errors.value(refused, 0);
    EXPECT_EQ(round.value("calls", 0), flood.calls);
    // Other calls of the page's own script may hold part of the bound.
    EXPECT_GE(passed, kFit - 2);
    EXPECT_LE(passed, kFit);
    EXPECT_EQ(errors.value(in_flight, 0), flood.calls - passed);
    EXPECT_EQ(round.value("resolved", 0) + round.value("refused", 0), flood.calls);
  }
  EXPECT_GT(pulse.answered(), 5);
  EXPECT_EQ(pulse.failed(), 0);
  EXPECT_LT(pulse.slowest_ms(), 2000);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 600 * 1024);
  ASSERT_TRUE(status) << "the program did not end after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(end_ms, 5000);
}

INSTANTIATE_TEST_SUITE_P(Pages, PageCallFloodTest,
                         ::testing::Values(FloodCase{"RefusedHttpPage", "http", 600, false},
                                           FloodCase{"AdmittedServicePage", "https", 200, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace velmora::e2e
