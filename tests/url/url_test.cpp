// The URL parser beyond the conformance data: the accessors the program
// relies on, bytes that are not UTF-8, and parsing from several threads.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/url.h"

namespace {

using velmora::url::Url;

// The one input exercises several normalizations at once. The scheme and host are lower-cased.
// Port 443 is dropped as the https default. The path /a/./b/../c collapses to /a/c, because "." is
// removed and ".." takes b away.
TEST(Url, Accessors) {
  const auto u = Url::parse("HTTPS://user:pw@Example.COM:443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->href(), "https://user:pw@example.com/a/c?q=1#frag");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->protocol(), "https:");
  EXPECT_EQ(u->username(), "user");
  EXPECT_EQ(u->password(), "pw");
  EXPECT_EQ(u->host(), "example.com");
  // Once the port equals the scheme's default, the text accessor reads "" and port_number is empty
  // as well.
  EXPECT_EQ(u->port(), "");
  EXPECT_FALSE(u->port_number());
  EXPECT_EQ(u->pathname(), "/a/c");
  EXPECT_EQ(u->search(), "?q=1");
  EXPECT_EQ(u->hash(), "#frag");
  EXPECT_EQ(u->origin(), "https://example.com");
  EXPECT_TRUE(u->is_special());
  EXPECT_TRUE(u->has_host());
  EXPECT_FALSE(u->has_opaque_path());

  // A non-default port survives and is appended to host and origin. The IPv6 address keeps its
  // brackets in both.
  const auto port = Url::parse("http://[::1]:8080");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->port_number(), 8080);
  EXPECT_EQ(port->host(), "[::1]:8080");
  EXPECT_EQ(port->origin(), "http://[::1]:8080");

  // An empty host is a host; an opaque path has none.
  const auto file = Url::parse("file:///etc/hosts");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->has_host());
  EXPECT_EQ(file->hostname(), "");
  // A file URL has an opaque origin, which serializes as the text "null".
  EXPECT_EQ(file->origin(), "null");
  const auto opaque = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->is_special());

  // An empty query or fragment reads as "" but stays in the href.
  const auto empty = Url::parse("https://h.example/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->href(), "https://h.example/?#");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
}

// A base may be given as text. It is parsed first, and if it does not parse, the whole parse
// fails. Resolving ../x against /a/b/c drops c and then b, which gives /a/x.
TEST(Url, BaseGivenAsText) {
  const auto u = Url::parse("../x?y", "https://h.example/a/b/c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://h.example/a/x?y");
  EXPECT_FALSE(Url::parse("x", "not a base"));
  EXPECT_TRUE(Url::can_parse("https://h.example"));
  // can_parse is given no base here, so a path-only input fails.
  EXPECT_FALSE(Url::can_parse("/relative"));
}

// The lone \xff and the unfinished sequence \xe2\x82 each become one U+FFFD. That character's
// UTF-8 bytes EF BF BD are then percent-encoded in the path, once for each bad sequence.
TEST(Url, BytesThatAreNotUtf8StandForReplacementCharacters) {
  const auto path =
      Url::parse(std::string("https://h.example/a\xff"
                             "b\xe2\x82"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->pathname(), "/a%EF%BF%BDb%EF%BF%BD");
  // U+FFFD is not allowed in a domain, neither written nor percent-encoded.
  EXPECT_FALSE(Url::parse(std::string("https://\xff.example/")));
  EXPECT_FALSE(Url::parse("https://%ff.example/"));
}

TEST(Url, NulInAHostIsRefusedEvenBesideNonAsciiText) {
  // libidn2 reads C strings: a NUL must not cut the label short.
  for (const std::string input : {"https://a%00b.example/", "https://\xc3\xa4%00.example/",
                                  "https://\xc3\xa4%00evil.example/"})
    EXPECT_FALSE(Url::parse(input)) << input;
}

// domain_to_ascii lower-cases its input and turns non-ASCII labels into xn-- labels. It fails on a
// space or on empty input. It also fails when any label, including an ASCII label that already
// starts with xn--, is invalid, even if the other labels would convert.
TEST(Url, DomainToAscii) {
  EXPECT_EQ(velmora::url::domain_to_ascii("EXAMPLE.com").value(), "example.com");
  EXPECT_EQ(velmora::url::domain_to_ascii("B\xc3\xbc"
                                          "cher.de")
                .value(),
            "xn--bcher-kva.de");
  // ab--c has hyphens in its third and fourth positions and still converts, so no hyphen check is
  // applied to ASCII labels here.
  EXPECT_EQ(velmora::url::domain_to_ascii("ab--c.\xc3\x9f").value(), "ab--c.xn--zca");
  EXPECT_FALSE(velmora::url::domain_to_ascii("a b.example"));
  EXPECT_FALSE(velmora::url::domain_to_ascii(""));
  EXPECT_FALSE(velmora::url::domain_to_ascii("xn--a.\xc3\x9f"));
}

// Each set decides which bytes are escaped. Userinfo escapes @, : and space. The apostrophe is
// escaped only by SpecialQuery, and Query keeps it. Non-ASCII text is escaped byte by byte, in
// upper-case hex.
TEST(Url, PercentEncodeSets) {
  using velmora::url::EncodeSet;
  EXPECT_EQ(velmora::url::percent_encode("a@b:c d", EncodeSet::Userinfo), "a%40b%3Ac%20d");
  EXPECT_EQ(velmora::url::percent_encode("a'b c", EncodeSet::SpecialQuery), "a%27b%20c");
  EXPECT_EQ(velmora::url::percent_encode("a'b", EncodeSet::Query), "a'b");
  EXPECT_EQ(velmora::url::percent_encode("caf\xc3\xa9", EncodeSet::Path), "caf%C3%A9");
}

// A one-mebibyte path and query must pass without a length cap. 100000 ".." segments must all stop
// at the root instead of failing, which leaves only /x.
TEST(Url, LongInputs) {
  const std::string path(1 << 20, 'a');
  const auto u = Url::parse("https://h.example/" + path + "?" + path);
  ASSERT_TRUE(u);
  // The pathname carries the leading slash, so it is one longer than the path text.
  EXPECT_EQ(u->pathname().size(), path.size() + 1);
  const std::string dots = [] {
    std::string s = "https://h.example";
    for (int i = 0; i < 100000; ++i) s += "/..";
    return s + "/x";
  }();
  const auto up = Url::parse(dots);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->href(), "https://h.example/x");
}

// The parser keeps scratch buffers per thread; threads must not see each
// other's work.
TEST(Url, ParsesFromSeveralThreadsAtOnce) {
  // The four inputs take different routes: an IDNA host with a non-default port, a file path whose
  // drive is written C|, and a non-special scheme with userinfo. This gives concurrent parses
  // different state to disturb.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.example/one?x#y", "https://a.example/one?x#y"},
      {"http://B\xc3\xbc"
       "cher.de:81/%7e",
       "http://xn--bcher-kva.de:81/%7e"},
      {"file:///C|/dir/../f", "file:///C:/f"},
      {"sc://u:p@h/p?q", "sc://u:p@h/p?q"},
  };
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counts need no lock. They are read only after
  // every join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Offsetting by t makes the threads parse different inputs at the same moment. At i = 0,
        // for example, thread 2 parses cases[2] while thread 3 parses cases[3].
        const auto& [input, href] = cases[static_cast<std::size_t>((i + t) % 4)];
        const auto u = Url::parse(input);
        if (!u || u->href() != href) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
