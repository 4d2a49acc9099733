// URL patterns: the web-platform-tests cases inside the supported syntax
// (fixed text and "*"), and the access table's own pattern.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/urlpattern.h"
#include "tests/url/testdata.h"

namespace {

using velmora::urlpattern::Component;
using velmora::urlpattern::Init;
using velmora::urlpattern::UrlPattern;

// Maps the component names used as JSON keys in the test data to Component values. It serves both
// to build an Init and to compare expected_obj and exactly_empty_components.
const std::vector<std::pair<std::string, Component>> kComponents = {
    {"protocol", Component::Protocol}, {"username", Component::Username},
    {"password", Component::Password}, {"hostname", Component::Hostname},
    {"port", Component::Port},         {"pathname", Component::Pathname},
    {"search", Component::Search},     {"hash", Component::Hash}};

// Cases that libidn2 cannot get right, keyed by the pattern (as JSON), with
// the limit that makes them impossible.
const std::map<std::string, std::string>& known_idn2_limits() {
  // Each key must equal, byte for byte, the compact text that dump() produces for the case's
  // pattern array, because that is what the lookup compares against.
  static const std::map<std::string, std::string> cases = {
      {"[\"http://\U0001F6B2.com/\"]",
       "libidn2 applies IDNA2008 DISALLOWED on top of UTS #46 (U+1F6B2)"},
  };
  return cases;
}

// Refusals are classified by their message text. An error containing "not supported" marks syntax
// outside this implementation, and any other error counts as a real failure.
bool is_unsupported(const velmora::Error& e) {
  return e.message.find("not supported") != std::string::npos;
}

// Compiles the pattern of a test case; nullopt when the case uses a form
// outside this implementation (options such as ignoreCase).
std::optional<velmora::Result<UrlPattern>> compile_case(const nlohmann::json& pattern) {
  // An empty pattern array compiles a default-constructed Init.
  if (pattern.empty()) return UrlPattern::compile(Init{});
  if (pattern[0].is_string()) {
    // A single string is compiled with widening switched off (false), so the standard's reading,
    // which the data expects, applies.
    if (pattern.size() == 1) return UrlPattern::compile(pattern[0].get<std::string>(), false);
    // A string followed by a string compiles against that second string as the base. Any other
    // shape, such as a trailing options object, puts the case outside.
    if (pattern.size() == 2 && pattern[1].is_string())
      return UrlPattern::compile(pattern[0].get<std::string>(), pattern[1].get<std::string>());
    return std::nullopt;
  }
  // A dictionary must be the only element. A non-object first element, or any second element such
  // as options, puts the case outside.
  if (!pattern[0].is_object() || pattern.size() > 1) return std::nullopt;
  Init init;
  for (const auto& [key, value] : pattern[0].items()) {
    // Every value must be a string. baseURL goes to its own field, and every other key must name a
    // component, or the case is outside.
    if (!value.is_string()) return std::nullopt;
    if (key == "baseURL") {
      init.base_url = value.get<std::string>();
      continue;
    }
    bool known = false;
    for (const auto& [name, c] : kComponents) {
      if (name == key) {
        init[c] = value.get<std::string>();
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return UrlPattern::compile(init);
}

// A case counts as outside when compile_case gives nullopt or the compiler calls its syntax
// unsupported. Every other case counts as checked, including the listed libidn2 exceptions. The
// final EXPECT_GT keeps a run from passing with nothing checked, for example when every case lands
// outside.
TEST(UrlPatternConformance, CasesInsideTheSupportedSyntax) {
  const auto data = velmora::testing::load_wpt("urlpatterntestdata.json");
  if (!data) GTEST_SKIP() << "test data folder absent";
  int checked = 0, outside = 0, matched_inputs = 0, excepted = 0;
  for (const auto& test : *data) {
    const auto compiled = compile_case(test.at("pattern"));
    const bool expect_error = test.contains("expected_obj") && test.at("expected_obj") == "error";
    if (!compiled) {
      ++outside;
      continue;
    }
    // An unsupported-syntax refusal counts as outside even when the data expects an error, so such
    // a case is never reported as checked.
    if (!*compiled && is_unsupported(compiled->error())) {
      ++outside;  // refused for its syntax, whatever the standard makes of it
      continue;
    }
    ++checked;
    if (expect_error) {
      EXPECT_FALSE(compiled->ok()) << "pattern should not compile: " << test.dump();
      continue;
    }
    // The lookup key is the dump of the pattern array, matching how known_idn2_limits is keyed. A
    // listed case must still fail to compile, so an entry that starts passing is reported.
    if (const auto limit = known_idn2_limits().find(test.at("pattern").dump());
        limit != known_idn2_limits().end()) {
      EXPECT_FALSE(compiled->ok()) << "listed as impossible but compiles now: " << test.dump();
      std::printf("  excepted: %s (%s)\n", limit->first.c_str(), limit->second.c_str());
      ++excepted;
      continue;
    }
    if (!compiled->ok()) {
      ADD_FAILURE() << test.dump() << "\n" << compiled->error().message;
      continue;
    }
    const UrlPattern& pattern = compiled->value();
    // Only the components that expected_obj names are compared; the rest go unchecked.
    if (test.contains("expected_obj")) {
      for (const auto& [name, c] : kComponents) {
        if (test.at("expected_obj").contains(name)) {
          EXPECT_EQ(pattern.component(c), test.at("expected_obj").at(name).get<std::string>())
              << name << " of " << test.dump();
        }
      }
    }
    if (test.contains("exactly_empty_components")) {
      for (const auto& name : test.at("exactly_empty_components")) {
        for (const auto& [n, c] : kComponents) {
          if (n == name) {
            EXPECT_EQ(pattern.component(c), "") << n << " of " << test.dump();
          }
        }
      }
    }
    // Inputs given as URL strings (with an optional base); dictionary inputs
    // are a form of the standard's exec() that the program has no use for.
    if (!test.contains("inputs") || test.at("inputs").empty() || !test.at("inputs")[0].is_string())
      continue;
    const auto& inputs = test.at("inputs");
    // An expected_match of "error" is skipped, so an input the data treats as an error is never
    // checked here.
    if (test.at("expected_match") == "error") continue;
    // Any non-null expected_match counts as a match, whatever groups it lists, since only a
    // boolean is compared.
    const bool expected = !test.at("expected_match").is_null();
    const std::string url = inputs[0].get<std::string>();
    // A second string input serves as the base URL for the first.
    const bool got = inputs.size() > 1 ? pattern.matches(url, inputs[1].get<std::string>())
                                       : pattern.matches(url);
    EXPECT_EQ(got, expected) << test.dump();
    ++matched_inputs;
  }
  std::printf(
      "urlpatterntestdata.json: %d cases inside the supported syntax (%d with a URL input, %d "
      "excepted for "
      "libidn2 limits), %d outside\n",
      checked, matched_inputs, excepted, outside);
  EXPECT_GT(checked, 0);
}

// The expectations compare this value directly with the hostname component, so it must be a bare
// hostname with no scheme, port or path.
const std::string kHost = VELMORA_SERVICE_HOST;

TEST(UrlPattern, ServicePatternAdmitsEveryPathQueryAndFragmentOfTheHostOverHttps) {
  const auto pattern = UrlPattern::compile("https://" + kHost + "/*");
  ASSERT_TRUE(pattern) << pattern.error().message;
  EXPECT_EQ(pattern->component(Component::Protocol), "https");
  EXPECT_EQ(pattern->component(Component::Hostname), kHost);
  EXPECT_EQ(pattern->component(Component::Port), "");
  EXPECT_EQ(pattern->component(Component::Pathname), "/*");
  EXPECT_EQ(pattern->component(Component::Search), "*");
  EXPECT_EQ(pattern->component(Component::Hash), "*");
  // These are admitted: the bare host with no path, the default port 443 written out, and an
  // upper-case scheme.
  for (const std::string& url : std::vector<std::string>{
           "https://" + kHost,
           "https://" + kHost + "/",
           "https://" + kHost + "/app?start=1",
           "https://" + kHost + "/links?add=1",
           "https://" + kHost + "/notifications",
           "https://" + kHost + "/a/b/c?x=1&y=2#section",
           "https://" + kHost + "/#",
           "https://" + kHost + ":443/x",  // the default port, written out
           "HTTPS://" + kHost + "/x",
       })
    EXPECT_TRUE(pattern->matches(url)) << url;
  // These are refused: other schemes, any prefix or suffix on the host, a trailing dot,
  // non-default ports including 80, and the host appearing only inside the query. A string that
  // does not parse simply fails to match.
  for (const std::string& url : std::vector<std::string>{
           "http://" + kHost + "/",
           "wss://" + kHost + "/",
           "https://sub." + kHost + "/",
           "https://www." + kHost + "/",
           "https://x" + kHost + "/",
           "https://" + kHost + ".evil.example/",
           "https://" + kHost + "./",
           "https://" + kHost + ":8443/",
           "https://" + kHost + ":80/",
           "https://evil.example/?https://" + kHost + "/",
           "not a url",
       })
    EXPECT_FALSE(pattern->matches(url)) << url;
}

// Each row gives a text and the components compile derives from it. An empty or lone "/" path
// becomes "*", and so does an absent or empty query or fragment. A longer path is kept as written,
// and a given query or fragment keeps its text without ? or #. Port 443 is dropped as the https
// default, and text() returns the input unchanged.
TEST(UrlPattern, Widening) {
  struct Case {
    std::string text;
    std::string pathname, search, hash, port;
  };
  const std::vector<Case> cases = {
      {"https://h.example", "*", "*", "*", ""},
      {"https://h.example/", "*", "*", "*", ""},
      {"https://h.example/?#", "*", "*", "*", ""},
      {"https://h.example/*", "/*", "*", "*", ""},
      {"https://h.example/app?x=1#top", "/app", "x=1", "top", ""},
      {"https://h.example:8443/", "*", "*", "*", "8443"},
      {"https://h.example:443/", "*", "*", "*", ""},
  };
  for (const Case& c : cases) {
    const auto p = UrlPattern::compile(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message;
    EXPECT_EQ(p->component(Component::Pathname), c.pathname) << c.text;
    EXPECT_EQ(p->component(Component::Search), c.search) << c.text;
    EXPECT_EQ(p->component(Component::Hash), c.hash) << c.text;
    EXPECT_EQ(p->component(Component::Port), c.port) << c.text;
    EXPECT_EQ(p->text(), c.text);
  }
  // Without widening the standard's reading stands.
  const auto plain = UrlPattern::compile("https://h.example/", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->component(Component::Pathname), "/");
  EXPECT_TRUE(plain->matches("https://h.example/"));
  EXPECT_FALSE(plain->matches("https://h.example/x"));
  EXPECT_FALSE(plain->matches("https://h.example:444/"));

  // A widened pathname other than "/" stays exact, so /app/ misses. The search and hash still
  // become "*" and accept anything.
  const auto widened = UrlPattern::compile("https://h.example/app");
  ASSERT_TRUE(widened);
  EXPECT_TRUE(widened->matches("https://h.example/app?x#y"));
  EXPECT_FALSE(widened->matches("https://h.example/app/"));
}

TEST(UrlPattern, WildcardsInComponents) {
  // A * may span dots and slashes, as x.y and 1/2 show. The literal text around it must still be
  // present, and the match covers the whole component, so h.example, /a/b and a trailing /c fail.
  const auto p = UrlPattern::compile("https://*.h.example/a/*/b");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->matches("https://x.h.example/a/1/b"));
  EXPECT_TRUE(p->matches("https://x.y.h.example/a/1/2/b"));
  EXPECT_FALSE(p->matches("https://h.example/a/1/b"));
  EXPECT_FALSE(p->matches("https://x.h.example/a/b"));
  EXPECT_FALSE(p->matches("https://x.h.example/a/1/b/c"));
}

// Each rejected text must name what was refused. The expected strings are only fragments, so the
// wording around them may vary. A lone path is refused for lacking a base URL.
TEST(UrlPattern, UnsupportedSyntaxSaysWhat) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/:id", "named groups"},
      {"https://h.example/(\\d+)", "regular expression groups"},
      {"https://{www.}?h.example/", "groups"},
      {"https://h.example/a+", "modifiers"},
      {"https://h.example/*?", "modifiers"},
      {"/relative", "base URL"},
      {"https://bad host/", "invalid hostname"},
      {"https://h.example:99999/", "port out of range"},
  };
  for (const auto& [text, what] : cases) {
    const auto p = UrlPattern::compile(text);
    ASSERT_FALSE(p) << text;
    EXPECT_NE(p.error().message.find(what), std::string::npos) << text << ": " << p.error().message;
  }
}

}  // namespace
