// Page messages judged by the document that sent them, on the in-memory shell
// (which keeps the same document record as the GTK backend): the old page's
// calls while the program loads the next one, calls with a wrong key, and one
// print dialog per view.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/build_settings.h"
#include "program_fixture.h"
#include "shell/access.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

std::string service(const std::string& scheme, const std::string& path) {
  return scheme + "://" + std::string(config::service_host()) + path;
}

struct Bridge : ::testing::Test {
  Program p{{"velmora"}};
  void SetUp() override { p.start(); }

  std::uint64_t serial(const std::string& view) {
    return p.backend->webview(view)->document.serial();
  }
  static std::string message(const std::string& cmd, const json& args, std::uint64_t doc,
                             const std::string& key = shell::invoke_key()) {
    return json{{"cmd", cmd}, {"args", args.dump()}, {"key", key}, {"doc", doc}}.dump();
  }
  shell::memory::MemoryBackend::Answer notify(std::uint64_t doc, const std::string& title) {
    return p.backend->post_message("velmora",
                                   message("notify", {{"title", title}, {"body", ""}}, doc));
  }
};

TEST_F(Bridge, TheOldPageIsNeverJudgedAsTheNextOne) {
  // An http page of the service host: the guard loads it, the table admits nothing from it.
  ASSERT_TRUE(p.backend->navigation("velmora", *url::Url::parse(service("http", "/")), false));
  const auto old_doc = serial("velmora");
  const std::string refused = "Command notify not allowed by ACL";
  EXPECT_EQ(notify(old_doc, "lama").value, refused);

  // The program loads the service page: while it loads, the view's address is
  // already the new one, and after it commits the old page may still send.
  ASSERT_TRUE(
      p.app->get_webview("velmora")->navigate(*url::Url::parse(service("https", "/links"))).ok());
  EXPECT_EQ(*p.app->get_webview("velmora")->url(), service("https", "/links"));
  auto during = notify(old_doc, "lama");
  EXPECT_TRUE(during.answered);
  EXPECT_EQ(during.value, refused);
  p.backend->commit_load("velmora");
  const auto new_doc = serial("velmora");
  EXPECT_NE(new_doc, old_doc);
  EXPECT_EQ(notify(old_doc, "lama").value, refused);
  EXPECT_EQ(
      p.backend->post_message("velmora", message("set_links", {{"links", json::array()}}, old_doc))
          .value,
      "Command set_links not allowed by ACL");
  EXPECT_TRUE(p.ops("notify").empty());

  // The new document's own calls pass; a call naming no document does not.
  auto own = notify(new_doc, "baru");
  EXPECT_TRUE(own.answered && own.ok) << own.value;
  EXPECT_EQ(p.ops("notify").size(), 1u);
  EXPECT_EQ(
      p.backend
          ->post_message("velmora", json{{"cmd", "notify"}, {"key", shell::invoke_key()}}.dump())
          .value,
      refused);
  // Nor does the same document while another load is under way.
  ASSERT_TRUE(p.backend->start_load("velmora", *url::Url::parse(service("https", "/app"))));
  EXPECT_EQ(notify(new_doc, "baru").value, refused);
}

TEST_F(Bridge, WrongKeysWaitUpToACapAndAreReportedOncePerDocument) {
  const auto doc = serial("velmora");
  ::testing::internal::CaptureStderr();
  std::size_t unanswered = 0;
  std::size_t capped = 0;
  for (int i = 0; i < 1000; ++i) {
    auto a = p.backend->post_message(
        "velmora", message("notify", {{"title", "t"}, {"body", ""}}, doc, "tekaan"));
    if (!a.answered) ++unanswered;
    if (a.answered && !a.ok && a.value == shell::kTooManyWrongKeys) ++capped;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unanswered, shell::PageDocument::kMaxParked);
  EXPECT_EQ(capped, 1000 - shell::PageDocument::kMaxParked);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.find(shell::invoke_key()), std::string::npos) << "the report gives the key away";
  EXPECT_EQ(p.backend->webview("velmora")->parked_calls, shell::PageDocument::kMaxParked);
  EXPECT_TRUE(p.ops("notify").empty());

  // The next document is reported again, once.
  ASSERT_TRUE(p.backend->navigation("velmora", *url::Url::parse(service("https", "/links"))));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) {
    static_cast<void>(p.backend->post_message(
        "velmora", message("notify", {{"title", "t"}, {"body", ""}}, serial("velmora"), "")));
  }
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The program still answers the page's good calls.
  auto good = notify(serial("velmora"), "baik");
  EXPECT_TRUE(good.answered && good.ok);
}

TEST_F(Bridge, MalformedMessagesAreAnsweredWithAnError) {
  for (const char* text : {"", "[]", "{\"cmd\":1}", "{\"key\":\"k\"}"}) {
    auto a = p.backend->post_message("velmora", text);
    EXPECT_TRUE(a.answered) << text;
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "malformed page call");
  }
}

// A call's name and arguments together may be as long as the bound, counted as
// a page's script counts them (UTF-16 code units, not bytes); a longer one is
// refused before any of it is read.
TEST_F(Bridge, CallsLongerThanTheBoundAreRefused) {
  const auto doc = serial("velmora");
  const std::size_t limit = shell::kMaxPageCallLength;
  // "notify" and {"body":"...","title":"t"} around the body.
  const std::size_t frame = 6 + 23;
  const auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* what;
    std::string body;
    bool passes;
  } cases[] = {
      {"at the bound", repeat("b", limit - frame), true},
      {"one over", repeat("b", limit - frame + 1), false},
      {"two bytes a unit, at the bound", repeat("\u00e9", limit - frame), true},
      {"surrogate pairs, one under", repeat("\U0001F600", (limit - frame) / 2), true},
      {"surrogate pairs, one over", repeat("\U0001F600", (limit - frame) / 2 + 1), false},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = p.backend->post_message("velmora",
                                     message("notify", {{"title", "t"}, {"body", c.body}}, doc));
    ASSERT_TRUE(a.answered);
    if (c.passes) {
      EXPECT_TRUE(a.ok) << a.value.dump().substr(0, 200);
      ++shown;
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, shell::kPageCallTooLong);
    }
  }
  EXPECT_EQ(p.ops("notify").size(), shown);

  // A name at the bound that JSON writes six bytes a character is not refused
  // for its length (the table refuses it).
  auto named =
      p.backend->post_message("velmora", message(repeat("\x01", limit - 2), json::object(), doc));
  ASSERT_TRUE(named.answered);
  EXPECT_TRUE(named.value.get<std::string>().starts_with("Command \x01"))
      << named.value.dump().substr(0, 80);
  // A message too long to be such a call is refused as it comes, with any key.
  for (const std::string& key : {shell::invoke_key(), std::string("tekaan")}) {
    auto huge = p.backend->post_message(
        "velmora",
        message("notify", {{"title", "t"}, {"body", std::string(7 << 20, 'b')}}, doc, key));
    EXPECT_TRUE(huge.answered);
    EXPECT_EQ(huge.value, shell::kPageCallTooLong);
  }
  EXPECT_EQ(p.ops("notify").size(), shown);
}

TEST_F(Bridge, ManyPrintCallsOpenOneDialog) {
  const auto doc = serial("velmora");
  for (int i = 0; i < 300; ++i) {
    auto a = p.backend->post_message("velmora", message("print_page", json::object(), doc));
    ASSERT_TRUE(a.answered && a.ok) << a.value;
    EXPECT_EQ(a.value, nullptr);
  }
  EXPECT_EQ(p.ops("webview.print").size(), 1u);
  p.backend->close_print_dialog("velmora");
  EXPECT_TRUE(p.backend->post_message("velmora", message("print_page", json::object(), doc)).ok);
  EXPECT_EQ(p.ops("webview.print").size(), 2u);
}

}  // namespace
}  // namespace velmora::testing
