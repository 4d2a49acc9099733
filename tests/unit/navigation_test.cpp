/*
 * Checks how the program's backend judges page navigations and downloads, driven through the
 * Program fixture. Each test builds a Program, starts it, calls a backend hook as a page would,
 * and reads back the operations the program asked for with ops. Calling clear_requests before each
 * call keeps one case's operations from counting toward the next.
 */
#include <gtest/gtest.h>

#include "program_fixture.h"
#include "src/navigation.h"

namespace velmora::testing {
namespace {

// The service host must match exactly: a subdomain or a name merely ending in it counts as
// foreign, while scheme and port do not matter for it. Local schemes load in place; file, unknown
// app schemes and javascript are neither loaded nor opened.
TEST(Guard, DecidesByHostAndScheme) {
  Program p;
  p.start();
  struct Case {
    std::string url;
    bool loads;
    bool opened;
  } cases[] = {
      {"https://velmora.tarnwell.my/app?x=1", true, false},
      {"http://velmora.tarnwell.my/plain", true, false},
      {"https://velmora.tarnwell.my:8443/other-port", true, false},
      {"wss://velmora.tarnwell.my/socket", true, false},
      {"https://sub.velmora.tarnwell.my/", false, true},
      {"https://evilvelmora.tarnwell.my/", false, true},
      {"https://example.org/page", false, true},
      {"http://example.org/", false, true},
      {"mailto:someone@example.org", false, true},
      {"tel:+60123456789", false, true},
      {"data:text/html,hi", true, false},
      {"blob:https://velmora.tarnwell.my/1234", true, false},
      {"about:blank", true, false},
      {"velmora://localhost/rail.html", true, false},
      {"file:///etc/passwd", false, false},
      {"zoommtg://join?x=1", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    auto url = url::Url::parse(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    // Asked for by the user: refused web, mail and telephone addresses open.
    p.backend->clear_requests();
    // The requests were cleared just before, so the size check below sees only this navigation's
    // open_url.
    EXPECT_EQ(p.backend->navigation("velmora", *url, true), c.loads) << c.url;
    auto opened = p.ops("open_url");
    // Only web, mail and telephone addresses reach the opener, and only with a user gesture; the
    // second half of the loop checks the same addresses without one.
    ASSERT_EQ(opened.size(), c.opened ? 1u : 0u) << c.url;
    if (c.opened) {
      // The opener gets the parsed address's href, not the case's raw text.
      EXPECT_EQ(opened[0]["url"], url->href());
    }
    // Started by a page (or one of its frames) on its own: refused quietly.
    p.backend->clear_requests();
    EXPECT_EQ(p.backend->navigation("velmora", *url, false), c.loads) << c.url;
    EXPECT_TRUE(p.ops("open_url").empty()) << c.url;
  }
}

// The rail view accepts only its own local page, with or without a fragment, whatever the gesture,
// and never hands anything to the opener.
TEST(Guard, TheRailLoadsItsOwnPageOnly) {
  Program p;
  p.start();
  struct Case {
    std::string url;
    bool loads;
  } cases[] = {
      {"velmora://localhost/rail.html", true},
      {"velmora://localhost/rail.html#x", true},
      {"velmora://localhost/index.html", false},
      {"velmora://other/rail.html", false},
      {"https://velmora.tarnwell.my/app", false},  // a dropped link of the service
      {"https://example.org/rail.html", false},
      {"data:text/html,<b>hi</b>", false},
      {"about:blank", false},
      {"mailto:someone@example.org", false},
  };
  for (const auto& c : cases) {
    for (bool gesture : {true, false}) {
      p.backend->clear_requests();
      EXPECT_EQ(p.backend->navigation("rail", *url::Url::parse(c.url), gesture), c.loads) << c.url;
      EXPECT_TRUE(p.ops("open_url").empty()) << c.url << " opened something";
    }
  }
  // Link views keep what the program gives them: no guard of their own.
  p.add_link_view(7);
  // The link view added with id 7 answers to "bm-7" and loads even a foreign page without a
  // gesture.
  EXPECT_TRUE(p.backend->navigation("bm-7", *url::Url::parse("https://example.org/x"), false));
}

TEST(Guard, OpenerFailureStillRefuses) {
  Program p;
  p.start();
  // Even when the opener fails, the foreign page is still refused rather than loaded.
  p.backend->fail_next("open_url");
  EXPECT_FALSE(p.backend->navigation("velmora", *url::Url::parse("https://example.org/")));
}

// Only the last path component of the proposal is kept, under the home's Downloads folder:
// "/tmp/x/." gives "x", while "..", "/" and "" leave no usable name and fall back to "download".
TEST(Downloads, LandInDownloadsUnderTheProposedName) {
  Program p;
  p.backend->set_home_dir("/home/siti");
  p.start();
  struct Case {
    std::string proposed;
    std::string destination;
  } cases[] = {
      {"/tmp/x/laporan (1).pdf", "/home/siti/Downloads/laporan (1).pdf"},
      {"laporan.pdf", "/home/siti/Downloads/laporan.pdf"},
      {"/tmp/x/dir/", "/home/siti/Downloads/dir"},
      {"/tmp/x/.", "/home/siti/Downloads/x"},
      {"/tmp/x/..", "/home/siti/Downloads/download"},
      {"..", "/home/siti/Downloads/download"},
      {"/", "/home/siti/Downloads/download"},
      {"", "/home/siti/Downloads/download"},
      {".hidden", "/home/siti/Downloads/.hidden"},
  };
  for (const auto& c : cases) {
    auto [allowed, dest] = p.backend->download_requested("velmora", "https://x/f", c.proposed);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(dest, c.destination) << c.proposed;
  }
  EXPECT_TRUE(p.ops("notify").empty());  // nothing shown when a download starts
}

TEST(Downloads, WithoutHomeTheProposalStays) {
  Program p;
  // With no home directory, the proposed path is returned as it stands.
  p.backend->set_home_dir(std::nullopt);
  p.start();
  auto [allowed, dest] = p.backend->download_requested("velmora", "https://x/f", "/tmp/a.txt");
  EXPECT_TRUE(allowed);
  EXPECT_EQ(dest, "/tmp/a.txt");
}

TEST(Downloads, FinishedNotifies) {
  Program p;
  p.start();
  struct Case {
    std::optional<std::filesystem::path> path;
    bool success;
    std::string body;
  } cases[] = {
      {std::nullopt, false, "Muat turun gagal."},
      {"/home/siti/Downloads/a.pdf", false, "Muat turun gagal."},
      {std::nullopt, true, "Fail disimpan dalam folder Downloads."},
      {"/home/siti/Downloads/a b.pdf", true, "Disimpan: /home/siti/Downloads/a b.pdf"},
  };
  for (const auto& c : cases) {
    p.backend->clear_requests();
    p.backend->download_finished("velmora", "https://x/f", c.path, c.success);
    auto shown = p.ops("notify");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["title"], "Velmora \u00b7 Muat turun");
    // A failure reads the same whether or not a path came; a success names the path when there is
    // one, and otherwise names only the folder.
    EXPECT_EQ(shown[0]["body"], c.body);
  }
  p.backend->fail_next("notify");
  // Nothing is asserted here: the test only requires that a failing notifier does not end the
  // finish handler with an error or a crash.
  p.backend->download_finished("velmora", "https://x/f", std::nullopt, true);  // dropped quietly
}

}  // namespace
}  // namespace velmora::testing
