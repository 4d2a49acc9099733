// Every notification goes one road: cut, then sent in order at most ten in
// any second; a burst waits its turn, only a flood beyond the bound is dropped.
// The in-memory backend's clock stands still until a test moves it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "program_fixture.h"
#include "shell/notification_queue.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// "n<i>", appended: GCC 12 at -O3 warns falsely on "n" + std::to_string(i).
std::string title(int i) {
  std::string out = "n";
  out += std::to_string(i);
  return out;
}

struct NotificationRoad : ::testing::Test {
  Program p{{"velmora"}};
  void SetUp() override { p.start(); }

  std::vector<std::string> shown_titles() const {
    std::vector<std::string> titles;
    for (const auto& r : p.ops("notify")) titles.push_back(r["title"]);
    return titles;
  }
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(title(i));
    return out;
  }
  shell::NotificationQueue& queue() const { return p.app->core()->notifications; }
};

// The notify command answers every call at once; a burst a user would get is
// shown in full, in order, ten in any second.
TEST_F(NotificationRoad, ABurstOfCommandsIsShownInFullAtTenASecond) {
  const std::string service_url = "https://" + std::string(config::service_host()) + "/app";
  for (int i = 0; i < 25; ++i) {
    auto answer =
        p.backend->invoke("velmora", service_url, "notify", {{"title", title(i)}, {"body", ""}});
    EXPECT_TRUE(answer.answered && answer.ok) << i;
  }
  EXPECT_EQ(shown_titles(), numbered(0, 10));
  EXPECT_EQ(queue().waiting(), 15U);
  // Each step: how far the clock moves, and how many have been shown by then.
  const std::vector<std::pair<milliseconds, std::size_t>> steps{{milliseconds(999), 10},
                                                                {milliseconds(1), 20},
                                                                {milliseconds(999), 20},
                                                                {milliseconds(1), 25}};
  for (const auto& [by, count] : steps) {
    p.backend->advance_clock(by);
    EXPECT_EQ(p.ops("notify").size(), count);
  }
  EXPECT_EQ(shown_titles(), numbered(0, 25));
  EXPECT_EQ(p.backend->pending_timers(), 0U) << "a timer is left with nothing waiting";
}

// What waits is cut as what goes at once, and a spaced stream is never held
// back: one in every 100 ms goes out as it comes.
TEST_F(NotificationRoad, WaitingTextsAreCutAndASteadyStreamIsNotHeld) {
  std::string long_text;
  for (int i = 0; i < 40000; ++i) long_text += "\u00e9";  // 80,000 bytes
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(p.app->notify(long_text, long_text).ok());
  p.backend->advance_clock(milliseconds(1000));
  const auto shown = p.ops("notify");
  ASSERT_EQ(shown.size(), 12U);
  for (const auto& n : shown) {
    for (const char* key : {"title", "body"}) {
      const std::string text = n[key];
      EXPECT_EQ(text.size(), shell::kMaxNotificationTextBytes) << "two bytes a character";
    }
  }

  p.backend->advance_clock(milliseconds(1000));
  p.backend->clear_requests();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(p.app->notify(title(i), "").ok());
    EXPECT_EQ(p.ops("notify").size(), static_cast<std::size_t>(i + 1)) << "held back at " << i;
    p.backend->advance_clock(milliseconds(100));
  }
}

// Pacing counts a notification from when the desktop has answered it, not
// from when it was handed over: while the desktop is slow, at most ten are on
// their way, and the next ten go a second after the answers, however long
// those took.
TEST_F(NotificationRoad, PacingCountsFromTheDesktopsAnswer) {
  p.backend->hold_notifications(true);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(p.app->notify(title(i), "").ok());
  EXPECT_EQ(shown_titles(), numbered(0, 10));
  p.backend->advance_clock(std::chrono::seconds(3));
  EXPECT_EQ(p.ops("notify").size(), 10U) << "handed over while ten were unanswered";
  p.backend->answer_notifications();
  EXPECT_EQ(p.ops("notify").size(), 10U) << "counted from the answers, not the hand-over";
  // Each step: how far the clock moves, how many have been handed over by
  // then; the desktop answers each step's at once.
  const std::vector<std::pair<milliseconds, std::size_t>> steps{{milliseconds(0), 10},
                                                                {milliseconds(999), 10},
                                                                {milliseconds(1), 20},
                                                                {milliseconds(500), 20},
                                                                {milliseconds(500), 25}};
  for (const auto& [by, count] : steps) {
    p.backend->advance_clock(by);
    EXPECT_EQ(p.ops("notify").size(), count) << "after " << by.count() << " ms more";
    p.backend->answer_notifications();
  }
  EXPECT_EQ(shown_titles(), numbered(0, 25));
  EXPECT_EQ(p.backend->pending_timers(), 0U) << "a timer is left with nothing waiting";
}

// Of those waiting, only kMaxWaitingPageNotifications may be a page's, since
// WebKit keeps each whole: one more is refused while the program's own still
// find room, and one leaving the queue makes room again.
TEST_F(NotificationRoad, APagesWaitingNotificationsAreBoundedApart) {
  const auto at_once = static_cast<int>(shell::kMaxNotificationsPerSecond);
  const auto bound = static_cast<int>(shell::kMaxWaitingPageNotifications);
  ::testing::internal::CaptureStderr();
  std::uint64_t page_id = 0;
  for (int i = 0; i < at_once + bound; ++i) {
    ASSERT_TRUE(queue().push({title(i), "", ++page_id}).ok()) << i;
  }
  EXPECT_FALSE(queue().push({"over", "", ++page_id}).ok());
  EXPECT_TRUE(p.app->notify("own", "").ok());
  ASSERT_TRUE(queue().withdraw(page_id - 1));  // the last that waits
  EXPECT_TRUE(queue().push({"again", "", ++page_id}).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(shell::kNotificationFloodReport) + "\n");
  p.backend->advance_clock(std::chrono::seconds(3));
  auto expected = numbered(0, at_once + bound - 1);
  expected.insert(expected.end(), {"own", "again"});
  EXPECT_EQ(shown_titles(), expected);
}

// Beyond the bound of waiting ones, only the excess is dropped, with one line
// on stderr per flood; the next flood, after the queue has drained, says so again.
TEST_F(NotificationRoad, AFloodLosesOnlyTheExcessWithOneLine) {
  const int sent_at_once = static_cast<int>(shell::kMaxNotificationsPerSecond);
  const int bound = static_cast<int>(shell::kMaxWaitingNotifications);
  for (int flood = 0; flood < 2; ++flood) {
    SCOPED_TRACE("flood " + std::to_string(flood));
    p.backend->clear_requests();
    ::testing::internal::CaptureStderr();
    int dropped = 0;
    for (int i = 0; i < sent_at_once + bound + 500; ++i) {
      if (!p.app->notify(title(i), "").ok()) ++dropped;
      EXPECT_LE(queue().waiting(), shell::kMaxWaitingNotifications);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, 500);
    EXPECT_EQ(err, std::string(shell::kNotificationFloodReport) + "\n");
    // All that waited is shown, ten a second, and nothing after them.
    p.backend->advance_clock(std::chrono::seconds(bound / sent_at_once));
    EXPECT_EQ(shown_titles(), numbered(0, sent_at_once + bound));
    EXPECT_EQ(queue().waiting(), 0U);
    p.backend->advance_clock(std::chrono::seconds(1));
  }
}

// A steady flood is one flood, however often the queue empties between two
// turns of sending; it ends once nothing has been dropped for a while.
TEST_F(NotificationRoad, ASteadyFloodSaysSoOnce) {
  const int per_second = 2 * static_cast<int>(shell::kMaxWaitingPageNotifications);
  std::uint64_t page_id = 0;
  const auto flood = [&](int seconds) {
    int dropped = 0;
    for (int second = 0; second < seconds; ++second) {
      for (int i = 0; i < per_second; ++i) {
        if (!queue().push({title(i), "", ++page_id}).ok()) ++dropped;
      }
      p.backend->advance_clock(std::chrono::seconds(1));
      p.backend->answer_notifications();
    }
    return dropped;
  };
  const std::string line = std::string(shell::kNotificationFloodReport) + "\n";
  ::testing::internal::CaptureStderr();
  EXPECT_GT(flood(30), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line) << "one steady flood";
  p.backend->advance_clock(shell::kFloodQuiet);
  ::testing::internal::CaptureStderr();
  EXPECT_GT(flood(2), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line) << "a flood after a quiet while";
}

// A page's notification that it closes while waiting leaves the queue; one
// already sent cannot be withdrawn (the backend closes it on the desktop).
TEST_F(NotificationRoad, APageNotificationClosedWhileWaitingIsNotShown) {
  for (int i = 0; i < 13; ++i) {
    const std::uint64_t page_id = static_cast<std::uint64_t>(i) + 1;
    ASSERT_TRUE(queue().push({title(i), "", page_id}).ok());
  }
  EXPECT_FALSE(queue().withdraw(1)) << "sent already";
  EXPECT_TRUE(queue().withdraw(12));
  EXPECT_FALSE(queue().withdraw(12));
  EXPECT_FALSE(queue().withdraw(0)) << "the program's own are never withdrawn";
  p.backend->advance_clock(std::chrono::seconds(1));
  auto expected = numbered(0, 13);
  expected.erase(expected.begin() + 11);
  EXPECT_EQ(shown_titles(), expected);
}

// The pages' sent notifications are kept open up to a bound: past it, the
// oldest still open is closed right after the notify that pushed it out. One
// the page or the desktop closed leaves room; the program's own never count.
TEST_F(NotificationRoad, APagesOldestOpenNotificationIsClosedPastTheBound) {
  const auto bound = static_cast<int>(shell::kMaxOpenPageNotifications);
  // The notify and notify.close requests from `from` on, as "n<i>" and "close <id>".
  const auto road = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto all = p.backend->requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i]["op"] == "notify") out.push_back(all[i]["title"]);
      if (all[i]["op"] == "notify.close") {
        out.push_back("close " + std::to_string(all[i]["page_id"].get<std::uint64_t>()));
      }
    }
    return out;
  };
  const auto push = [&](int i) {
    ASSERT_TRUE(queue().push({title(i), "", static_cast<std::uint64_t>(i)}).ok());
  };
  for (int i = 1; i <= bound; ++i) push(i);
  p.backend->advance_clock(std::chrono::seconds(10));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.app->notify("own", "").ok());
  p.backend->advance_clock(std::chrono::seconds(3));
  EXPECT_EQ(p.ops("notify").size(), static_cast<std::size_t>(bound) + 20);
  EXPECT_TRUE(p.ops("notify.close").empty()) << "closed within the bound";

  std::size_t mark = p.backend->requests().size();
  push(bound + 1);
  push(bound + 2);
  EXPECT_EQ(road(mark),
            (std::vector<std::string>{title(bound + 1), "close 1", title(bound + 2), "close 2"}));
  // The desktop closed 5 and the page 7 (waiting or sent, the queue forgets it).
  EXPECT_FALSE(queue().withdraw(5));
  EXPECT_FALSE(queue().withdraw(7));
  mark = p.backend->requests().size();
  for (int i = bound + 3; i <= bound + 5; ++i) push(i);
  EXPECT_EQ(road(mark), (std::vector<std::string>{title(bound + 3), title(bound + 4),
                                                  title(bound + 5), "close 3"}));
}

// Download notices take the same road as the notify command.
TEST_F(NotificationRoad, DownloadNoticesWaitBehindABurst) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.app->notify(title(i), "").ok());
  p.backend->download_finished("velmora", "https://velmora.example/f.pdf",
                               std::filesystem::path("/home/test/Downloads/f.pdf"), true);
  EXPECT_EQ(p.ops("notify").size(), 10U);
  p.backend->advance_clock(std::chrono::seconds(1));
  const auto shown = p.ops("notify");
  ASSERT_EQ(shown.size(), 11U);
  EXPECT_EQ(shown.back()["title"], "Velmora \u00b7 Muat turun");
}

}  // namespace
}  // namespace velmora::testing
