// Hostile page input on the whole road from the message text to the
// dispatcher's answer: nesting, texts the JSON reader refuses, huge texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "program_fixture.h"
#include "shell/access.h"
#include "shell/notification_queue.h"
#include "shell/page_input.h"
#include "src/json_value.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(PageInput, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(128), true},
      {nested(129), false},
      {"{\"a\":" + nested(127) + "}", true},
      {"{\"a\":" + nested(128) + "}", false},
      {"\"" + std::string(1000, '[') + "\"", true},       // inside a string
      {"[\"\\\"" + std::string(500, '{') + "\"]", true},  // after an escaped quote
      {std::string(129, '['), false},                     // never closed
      {nested(128) + nested(128), true},                  // side by side
  };
  for (const auto& c : cases) {
    const auto status = shell::check_json_depth(c.text);
    EXPECT_EQ(status.ok(), c.ok) << c.text.substr(0, 40);
    if (!status) {
      EXPECT_EQ(status.error().message, "JSON nested deeper than 128 levels");
    }
  }
}

TEST(PageInput, LengthsAreCountedAsAPageScriptCountsThem) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"é€", 2},  // two and three bytes, one unit each
      {"😀a", 3},  // four bytes, a surrogate pair
      {"\xff"
       "a",
       2},              // a stray byte counts as one
      {"\xe2\x82", 2},  // a cut character: each byte counts
  };
  for (const auto& c : cases) EXPECT_EQ(shell::utf16_length(c.text), c.units) << c.text;
}

TEST(PageInput, Utf8CutsAndRepairs) {
  // "é" is two bytes, "€" three, "😀" four.
  EXPECT_EQ(shell::utf8_prefix("aé", 2), "a");
  EXPECT_EQ(shell::utf8_prefix("aé", 3), "aé");
  EXPECT_EQ(shell::utf8_prefix("a€b", 3), "a");
  EXPECT_EQ(shell::utf8_prefix("😀😀", 7), "😀");
  EXPECT_EQ(shell::utf8_prefix("abc", 0), "");
  EXPECT_EQ(shell::utf8_valid("ok é"), "ok é");
  EXPECT_EQ(shell::utf8_valid("a\xff"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(shell::utf8_valid("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");                     // surrogate
  EXPECT_EQ(shell::utf8_valid("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short
}

TEST(PageInput, AVeryDeepTreeGoesWithoutRecursion) {
  // Deeper than any stack could unwind by recursion.
  JsonValue root;
  JsonValue* at = &root;
  for (int i = 0; i < 1'000'000; ++i) {
    at->kind = i % 2 == 0 ? JsonValue::Kind::Array : JsonValue::Kind::Object;
    if (at->kind == JsonValue::Kind::Array) {
      at = &at->items.emplace_back();
    } else {
      at->members.push_back(JsonMember{"k", JsonValue{}});
      at = &at->members.back().value;
    }
  }
  {
    JsonValue moved = std::move(root);
    EXPECT_EQ(moved.kind, JsonValue::Kind::Array);
  }
  SUCCEED();
}

// Calls in flight: either bound refuses a call, counting nothing; what is
// given back makes room again, and giving back more than was taken never
// wraps around.
TEST(PageInput, CallsInFlightAreBoundedByCountAndLength) {
  shell::CallsInFlight flight(3, 100);
  struct Step {
    const char* what;
    bool take;  // else give back
    std::size_t length;
    bool taken;         // for a take: whether it was counted
    std::size_t calls;  // afterwards
    std::size_t total;  // afterwards
  } steps[] = {
      {"a call", true, 60, true, 1, 60},
      {"one too long for what is left", true, 41, false, 1, 60},
      {"exactly what is left", true, 40, true, 2, 100},
      {"an empty call past the length", true, 0, true, 3, 100},
      {"past the count", true, 0, false, 3, 100},
      {"the first answered", false, 60, false, 2, 40},
      {"room again", true, 60, true, 3, 100},
      {"more given back than taken", false, 500, false, 2, 0},
      {"and again", false, 1, false, 1, 0},
      {"and once more", false, 1, false, 0, 0},
      {"nothing wrapped round", false, 1, false, 0, 0},
      {"the whole length at once", true, 100, true, 1, 100},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.take) {
      EXPECT_EQ(flight.take(step.length), step.taken);
    } else {
      flight.give_back(step.length);
    }
    EXPECT_EQ(flight.calls(), step.calls);
    EXPECT_EQ(flight.length(), step.total);
  }
  // A call longer than the whole bound never fits.
  EXPECT_FALSE(shell::CallsInFlight(3, 100).take(101));
}

TEST(PageDocumentRecord, CallsAreJudgedByTheDocumentThatSentThem) {
  shell::PageDocument doc;
  EXPECT_EQ(doc.address_for(std::nullopt), "");
  EXPECT_EQ(doc.address_for(0), "");  // nothing committed yet

  const auto first = doc.committed("http://a.example/");
  EXPECT_EQ(doc.address_for(first), "http://a.example/");
  EXPECT_EQ(doc.address_for(std::nullopt), "") << "a call that names no document";
  EXPECT_EQ(doc.address_for(first + 1), "");

  // The program loads another page: the old page's calls are refused while it
  // loads and after it has committed.
  doc.load_started();
  EXPECT_EQ(doc.address_for(first), "");
  const auto second = doc.committed("https://a.example/");
  EXPECT_NE(second, first);
  EXPECT_EQ(doc.address_for(first), "");
  EXPECT_EQ(doc.address_for(second), "https://a.example/");

  // A load that never commits leaves the document that was there.
  doc.load_started();
  EXPECT_EQ(doc.address_for(second), "");
  doc.load_abandoned();
  EXPECT_EQ(doc.address_for(second), "https://a.example/");
}

TEST(PageDocumentRecord, WrongKeysAreParkedUpToACapAndReportedOnce) {
  shell::PageDocument doc;
  static_cast<void>(doc.committed("https://a.example/"));
  for (int round = 0; round < 2; ++round) {
    std::size_t parked = 0;
    std::size_t reports = 0;
    for (int i = 0; i < 1000; ++i) {
      const auto wrong = doc.wrong_key();
      parked += wrong.park ? 1 : 0;
      reports += wrong.report ? 1 : 0;
    }
    EXPECT_EQ(parked, shell::PageDocument::kMaxParked);
    EXPECT_EQ(reports, 1u);
    // The next document starts afresh.
    static_cast<void>(doc.committed("https://a.example/next"));
  }
}

TEST(NotificationLimits, TextsAreCutOnACharacter) {
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "\u20ac";  // three bytes each
  const std::string cut = shell::notification_text(long_text);
  EXPECT_LE(cut.size(), shell::kMaxNotificationTextBytes);
  EXPECT_GT(cut.size(), shell::kMaxNotificationTextBytes - 3);
  EXPECT_EQ(cut.size() % 3, 0u) << "cut inside a character";
  EXPECT_EQ(shell::notification_text("Disimpan: /home/a/\xff.pdf"),
            "Disimpan: /home/a/\xEF\xBF\xBD.pdf");
  EXPECT_EQ(shell::notification_text("pendek"), "pendek");
}

// Calls from the service page through the access check and the program's
// dispatcher, as a page message arrives.
struct HostilePage : ::testing::Test {
  Program p{{"velmora"}};
  void SetUp() override { p.start(); }

  std::string service_url() const {
    return "https://" + std::string(config::service_host()) + "/app";
  }
  // The service page's commands from the service page, the rail's from the rail.
  shell::memory::MemoryBackend::Answer call(const std::string& command, std::string args) {
    if (command == "open_link" || command == "rail_action") {
      return p.backend->invoke_text("rail", shell::local_page_url("rail.html"), command,
                                    std::move(args));
    }
    return p.backend->invoke_text("velmora", service_url(), command, std::move(args));
  }
  void expect_still_answers() {
    auto a = call("set_unread", R"({"n":1})");
    EXPECT_TRUE(a.answered && a.ok) << a.value;
    EXPECT_EQ(p.backend->tray("main")->tooltip, "Velmora (1)");
  }
};

TEST_F(HostilePage, ArgumentsTheReaderRefusesAreRejectedClearly) {
  const std::string deep = "JSON nested deeper than 128 levels";
  struct Case {
    std::string command;
    std::string args;
    std::string rejection;  // the whole text, or a part of it after "...: "
  } cases[] = {
      // The object counts as a level: 127 arrays inside it are at the limit.
      {"set_links", "{\"links\":" + nested(127) + "}",
       "invalid args `links` for command `set_links`: invalid type: sequence, expected i64"},
      {"set_links", "{\"links\":" + nested(128) + "}",
       "invalid args `links` for command `set_links`: " + deep},
      {"set_links", "{\"links\":" + nested(150'000) + "}",
       "invalid args `links` for command `set_links`: " + deep},
      {"notify", std::string(300'000, '{'), "invalid args `title` for command `notify`: " + deep},
      {"set_unread", "{\"n\":" + nested(200'000, "1") + "}",
       "invalid args `n` for command `set_unread`: " + deep},
      {"open_link", "{\"id\":" + nested(129) + "}",
       "invalid args `id` for command `open_link`: " + deep},
      {"rail_action", "{\"action\":" + std::string(100'000, '{') + "}",
       "invalid args `action` for command `rail_action`: " + deep},
      // A lone surrogate: the reader's own message, not a missing key.
      {"set_links",
       R"({"links":[{"id":1,"name":"\ud800","url":"https://a.example/","color":"","letter":"","open_in":"app"}]})",
       "invalid args `links` for command `set_links`: [json.exception.parse_error.101] parse "
       "error"},
      {"notify", R"({"title":"\udc00","body":""})",
       "invalid args `title` for command `notify`: [json.exception.parse_error.101] parse error"},
      // Bytes that are not UTF-8: the message quotes them repaired.
      {"notify", "{\"title\":\"\xff\",\"body\":\"\"}",
       "invalid args `title` for command `notify`: [json.exception.parse_error.101] parse error"},
      // Huge texts.
      {"set_unread", "{\"n\":\"" + std::string(4 << 20, '9') + "\"}",
       "invalid args `n` for command `set_unread`: invalid type: string \"999"},
      {"open_link", std::string(4 << 20, 'x'),
       "invalid args `id` for command `open_link`: [json.exception.parse_error.101] parse error"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.answered) << c.command << " " << c.args.substr(0, 60);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.substr(0, 60);
    ASSERT_TRUE(a.value.is_string()) << a.value.type_name();
    EXPECT_TRUE(a.value.get<std::string>().starts_with(c.rejection))
        << a.value.get<std::string>().substr(0, 300);
    EXPECT_NO_THROW((void)a.value.dump()) << "the rejection is valid UTF-8";
  }
  // The surrogate is named for what it is.
  auto a = call("notify", R"({"title":"\ud800","body":""})");
  EXPECT_THAT(a.value.get<std::string>(), HasSubstr("surrogate U+D800..U+DBFF"));
  EXPECT_TRUE(p.ops("notify").empty());
  {
    auto& links = p.app->state<Links>();
    std::lock_guard lock(links.mutex);
    EXPECT_TRUE(links.list.empty());
  }
  expect_still_answers();
}

TEST_F(HostilePage, ABurstOfNotificationsIsPacedBoundedAndCut) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "\u00e9\u20ac";  // five bytes a pair
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    // Appended in steps: GCC 12 at -O3 takes `"t" + temporary` for an
    // overlapping copy (-Wrestrict).
    std::string title = "t";
    title += std::to_string(i);
    title += body;
    auto a = call("notify", json{{"title", title}, {"body", body}}.dump());
    ASSERT_TRUE(a.answered && a.ok) << "a dropped notification still answers null";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(shell::kNotificationFloodReport) + "\n");
  EXPECT_EQ(p.ops("notify").size(), shell::kMaxNotificationsPerSecond);
  // The bound's worth waits, and goes out ten a second; the rest was dropped.
  p.backend->advance_clock(std::chrono::seconds(60));
  const auto shown = p.ops("notify");
  EXPECT_EQ(shown.size(), shell::kMaxNotificationsPerSecond + shell::kMaxWaitingNotifications);
  for (const auto& n : shown) {
    for (const char* field : {"title", "body"}) {
      const std::string text = n[field].get<std::string>();
      EXPECT_LE(text.size(), shell::kMaxNotificationTextBytes);
      EXPECT_EQ(shell::utf8_valid(text), text) << "cut inside a character";
    }
  }
}

TEST_F(HostilePage, ArgumentsAtTheLimitAreRead) {
  // A deep value under a key nobody reads does not stop the call.
  auto a = call("notify", "{\"title\":\"t\",\"body\":\"b\",\"x\":" + nested(127) + "}");
  EXPECT_TRUE(a.answered && a.ok) << a.value;
  EXPECT_EQ(p.ops("notify").size(), 1u);
  // A huge body is taken (how much of it is shown is the notifier's rule).
  a = call("notify", json{{"title", "t"}, {"body", std::string(8 << 20, 'b')}}.dump());
  EXPECT_TRUE(a.answered && a.ok) << a.value.dump().substr(0, 200);
  expect_still_answers();
}

TEST_F(HostilePage, MessagesAreReadBeforeAnyCheck) {
  const std::string key = json(shell::invoke_key()).dump();
  shell::PageDocument document;
  const auto serial = document.committed(service_url());
  const std::string doc = ",\"doc\":" + std::to_string(serial);
  struct Case {
    std::string text;
    bool dispatched;
  } cases[] = {
      {R"({"cmd":"set_unread","key":)" + key + R"(,"args":"{\"n\":2}")" + doc + "}", true},
      {R"({"cmd":"set_unread","key":)" + key + R"(,"args":)" + nested(150'000) + doc + "}", false},
      {nested(150'000), false},
      {R"({"cmd":"set_unread","key":)" + key + doc + "}", true},  // no args: null
      {R"({"cmd":1,"key":)" + key + doc + "}", false},
      {R"({"cmd":"set_unread")" + doc + "}", false},
      {R"({"cmd":"\ud800","key":)" + key + doc + "}", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    shell::memory::MemoryBackend::Answer answer;
    shell::Responder responder([&answer](bool ok, json value) {
      answer = {true, ok, std::move(value)};
    });
    auto status =
        shell::receive_page_message(*p.app, {"velmora", "main"}, document, c.text, responder);
    EXPECT_EQ(status.ok(), c.dispatched) << c.text.substr(0, 80);
    if (!status) {
      EXPECT_EQ(status.error().message, "malformed page call");
      EXPECT_FALSE(answer.answered);
    } else {
      EXPECT_EQ(*status, shell::Access::Admitted);
      EXPECT_TRUE(answer.answered);
    }
  }
  expect_still_answers();
}

}  // namespace
}  // namespace velmora::testing
