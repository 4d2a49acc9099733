// Conformance with the web-platform-tests URL data: every case of
// urltestdata.json and toascii.json, every component compared.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/url.h"
#include "tests/url/testdata.h"

namespace {

using velmora::url::Url;

// Cases that libidn2 cannot get right, keyed by input, with the limit that
// makes them impossible. Nothing else may fail.
const std::map<std::string, std::string>& known_idn2_limits() {
  // libidn2 tests every U-label against IDNA2008's DISALLOWED property as
  // well, which UTS #46 does not: symbols such as U+2603, U+2665, U+2020 and
  // U+2027 are valid there.
  static const std::string disallowed = "libidn2 applies IDNA2008 DISALLOWED on top of UTS #46";
  // libidn2 checks hyphens in U-labels; CheckHyphens cannot be switched off.
  static const std::string hyphens =
      "libidn2 always applies CheckHyphens to U-labels (and disallows U+2020)";
  // libidn2 limits a label to 63 octets; VerifyDnsLength cannot be switched off.
  static const std::string length = "libidn2 always applies VerifyDnsLength (and disallows U+2020)";
  // libidn2 2.3.3 carries the IDNA mapping table of a Unicode version before
  // 15.1, which changed these mappings (ignored, or mapped elsewhere).
  static const std::string table = "libidn2's IDNA mapping table predates Unicode 15.1";
  static const std::map<std::string, std::string> cases = {
      {"ftp://%e2%98%83", disallowed},
      {"https://%e2%98%83", disallowed},
      {"\u2665.net", disallowed},
      {"www.lookout\u2027net", disallowed},
      {"a\u2020--", hyphens},
      {"-\u2020", hyphens},
      {"x01234567890123456789012345678901234567890123456789012345678901\u2020", length},
      {"look\u180Eout.net", table},
      {"look\u206Bout.net", table},
      {"\u04C0.com", table},
      {"\U0002F868.com", table},
      {"\u2183.com", table},
      {"\u1E9E.com", table},
      {"\u1E9E.foo.com", table},
  };
  return cases;
}

struct Outcome {
  int checked = 0;
  int excepted = 0;
};

std::string describe(const Url& u) {
  return "href=" + u.href() + " protocol=" + u.protocol() + " username=" + u.username() +
         " password=" + u.password() + " host=" + u.host() + " hostname=" + u.hostname() +
         " port=" + u.port() + " pathname=" + u.pathname() + " search=" + u.search() +
         " hash=" + u.hash();
}

TEST(UrlConformance, UrlTestData) {
  const auto data = velmora::testing::load_wpt("urltestdata.json");
  if (!data) GTEST_SKIP() << "test data folder absent";
  Outcome outcome;
  for (const auto& test : *data) {
    if (!test.is_object()) continue;  // comments
    const std::string input = test.at("input").get<std::string>();
    const auto limit = known_idn2_limits().find(input);
    const bool excepted = limit != known_idn2_limits().end();
    ++outcome.checked;

    velmora::Result<Url> url = velmora::make_error("no base");
    if (test.contains("base") && test.at("base").is_string()) {
      const auto base = Url::parse(test.at("base").get<std::string>());
      if (base) url = Url::parse(input, &base.value());
    } else {
      url = Url::parse(input);
    }

    const bool expect_failure = test.value("failure", false);
    bool passed;
    std::string got;
    if (expect_failure) {
      passed = !url.ok();
      if (url) got = describe(*url);
    } else if (!url) {
      passed = false;
      got = "failure: " + url.error().message;
    } else {
      const Url& u = *url;
      passed = u.href() == test.at("href") && u.protocol() == test.at("protocol") &&
               u.username() == test.at("username") && u.password() == test.at("password") &&
               u.host() == test.at("host") && u.hostname() == test.at("hostname") &&
               u.port() == test.at("port") && u.pathname() == test.at("pathname") &&
               u.search() == test.at("search") && u.hash() == test.at("hash") &&
               (!test.contains("origin") || u.origin() == test.at("origin"));
      // The href must parse back to itself.
      if (passed) {
        const auto again = Url::parse(u.href());
        passed = again && again->href() == u.href();
      }
      got = describe(u) + " origin=" + u.origin();
    }
    if (excepted) {
      ++outcome.excepted;
      EXPECT_FALSE(passed) << "listed as impossible but passes now: " << input;
      std::printf("  excepted: %s (%s)\n", input.c_str(), limit->second.c_str());
      continue;
    }
    EXPECT_TRUE(passed) << "input: " << input << "\nexpected: " << test.dump() << "\ngot: " << got;
  }
  std::printf("urltestdata.json: %d cases, %d excepted for libidn2 limits\n", outcome.checked,
              outcome.excepted);
}

TEST(UrlConformance, ToAscii) {
  const auto data = velmora::testing::load_wpt("toascii.json");
  if (!data) GTEST_SKIP() << "test data folder absent";
  Outcome outcome;
  for (const auto& test : *data) {
    if (!test.is_object()) continue;
    const std::string input = test.at("input").get<std::string>();
    const auto limit = known_idn2_limits().find(input);
    const bool excepted = limit != known_idn2_limits().end();
    ++outcome.checked;
    const auto url = Url::parse("https://" + input + "/x");
    bool passed;
    std::string got = url ? describe(*url) : "failure: " + url.error().message;
    if (test.at("output").is_null()) {
      passed = !url.ok();
    } else {
      const std::string output = test.at("output").get<std::string>();
      passed = url && url->host() == output && url->hostname() == output &&
               url->pathname() == "/x" && url->href() == "https://" + output + "/x";
    }
    if (excepted) {
      ++outcome.excepted;
      EXPECT_FALSE(passed) << "listed as impossible but passes now: " << input;
      std::printf("  excepted: %s (%s)\n", input.c_str(), limit->second.c_str());
      continue;
    }
    EXPECT_TRUE(passed) << "input: " << input << "\nexpected: " << test.dump() << "\ngot: " << got;
  }
  std::printf("toascii.json: %d cases, %d excepted for libidn2 limits\n", outcome.checked,
              outcome.excepted);
}

}  // namespace
