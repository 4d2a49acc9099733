// Label patterns: the glob rules of the access table.

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "shell/glob.h"

namespace {

using velmora::glob::Pattern;

// One pattern with the labels it must match and the labels it must not.
struct Case {
  std::string pattern;
  std::vector<std::string> match;
  std::vector<std::string> no_match;
};

TEST(Glob, MatchesWholeLabelCaseSensitively) {
  const std::vector<Case> cases = {
      {"velmora", {"velmora"}, {"Velmora", "velmora2", "xvelmora", "velmora ", ""}},
      {"rail", {"rail"}, {"RAIL", "rails", "bm-rail"}},
      {"*", {"", "a", "a/b", ".hidden", "bm-1"}, {}},
      {"bm-*", {"bm-", "bm-1", "bm-1/2"}, {"bm", "BM-1", "xbm-1"}},
      {"?", {"a", "/", "."}, {"", "ab"}},
      {"a?c", {"abc", "a/c", "a.c"}, {"ac", "abbc"}},
      // "/" and a leading "." are ordinary characters.
      {"a*", {"a/.x", "a/b/c"}, {".a"}},
      {".*", {".", ".x"}, {"x."}},
      {"*x", {".x", "/x", "a/b/x"}, {"x/"}},
  };
  // A pattern must cover the whole label; "*" and "?" cross "/" and match a leading "." like any
  // other character.
  for (const Case& c : cases) {
    const auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error().message;
    for (const auto& label : c.match)
      EXPECT_TRUE(p->matches(label)) << c.pattern << " vs " << label;
    for (const auto& label : c.no_match)
      EXPECT_FALSE(p->matches(label)) << c.pattern << " vs " << label;
  }
}

TEST(Glob, Classes) {
  const std::vector<Case> cases = {
      {"[abc]", {"a", "b", "c"}, {"d", "A", "", "ab"}},
      {"[a-c]x", {"ax", "bx", "cx"}, {"dx", "Bx", "x"}},
      {"[!a-c]", {"d", "/", ".", "A"}, {"a", "b", "c", ""}},
      {"[!a]*", {"b", "bcd"}, {"a", "abc", ""}},
      // "]" right after the opening bracket (or "!") is a member.
      {"[]]", {"]"}, {"[", "a"}},
      {"[!]]", {"a"}, {"]"}},
      // Only "!" negates; "^" is an ordinary member.
      {"[^a]", {"^", "a"}, {"b"}},
      // No character class names: "[[:alpha:]" is a class of its characters.
      {"[[:alpha:]]", {"a]", ":]", "[]"}, {"a", "b]"}},
      // A backslash is an ordinary character, not an escape.
      {"a\\*", {"a\\", "a\\xyz"}, {"a*", "a"}},
      {"[\\]", {"\\"}, {"a"}},
  };
  // A class stands for exactly one character, so "[!a]*" rejects the empty label.
  for (const Case& c : cases) {
    const auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error().message;
    for (const auto& label : c.match)
      EXPECT_TRUE(p->matches(label)) << c.pattern << " vs " << label;
    for (const auto& label : c.no_match)
      EXPECT_FALSE(p->matches(label)) << c.pattern << " vs " << label;
  }
}

// The program runs under the user's locale (GTK sets it); fnmatch then works
// on multibyte characters and must keep the same rules.
TEST(Glob, SameRulesUnderAUtf8Locale) {
  // The current name is copied first because the string setlocale returns may be overwritten by
  // the next call.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale unchanged, so skipping needs no restore.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  const std::vector<Case> cases = {
      {"[a-c]", {"a", "b"}, {"B", "d"}},
      {"[^a]", {"^", "a"}, {"b"}},
      {"[[:alpha:]]", {"a]"}, {"a"}},
      {"caf\u00e9-?", {"caf\u00e9-\u00e9", "caf\u00e9-x"}, {"cafe-x", "caf\u00e9-"}},
      {"*", {"\xff\xfe"}, {}},
  };
  // Under UTF-8, "?" takes the two bytes of "é" as one character, so "café-" followed by one more
  // character matches while "café-" alone does not.
  for (const Case& c : cases) {
    const auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    for (const auto& label : c.match)
      EXPECT_TRUE(p->matches(label)) << c.pattern << " vs " << label;
    for (const auto& label : c.no_match)
      EXPECT_FALSE(p->matches(label)) << c.pattern << " vs " << label;
  }
  // Restores the locale so later tests run under the one they started with.
  std::setlocale(LC_ALL, old.c_str());
}

TEST(Glob, DoubleStarAsWholeComponent) {
  const std::vector<Case> cases = {
      {"**", {"", "a", "a/b/c", ".x"}, {}},
      {"a/**/b", {"a/x/b", "a/x/y/b", "a//b"}, {"a/b", "ab", "a/x/c"}},
      {"**/x", {"/x", "a/x", "a/b/x"}, {"x", "a/bx"}},
      {"x/**", {"x/", "x/a/b"}, {"x", "xa"}},
  };
  for (const Case& c : cases) {
    const auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error().message;
    for (const auto& label : c.match)
      EXPECT_TRUE(p->matches(label)) << c.pattern << " vs " << label;
    for (const auto& label : c.no_match)
      EXPECT_FALSE(p->matches(label)) << c.pattern << " vs " << label;
  }
}

TEST(Glob, CompileErrorsSayWhatIsWrong) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a**", "**"},
      {"**a", "**"},
      {"a/***/b", "**"},
      {"a/**b/c", "**"},
      {"[abc", "unterminated"},
      {"[", "unterminated"},
      {"[!]", "unterminated"},
      {"a[]", "unterminated"},
      {std::string("a\0b", 3), "NUL"},
  };
  // Each message names the problem: "**" joined to other text, a class with no closing "]" (in
  // "[!]" that "]" is a member), or a NUL byte.
  for (const auto& [pattern, what] : cases) {
    const auto p = Pattern::compile(pattern);
    ASSERT_FALSE(p) << pattern;
    EXPECT_NE(p.error().message.find(what), std::string::npos)
        << pattern << ": " << p.error().message;
  }
}

TEST(Glob, KeepsItsText) {
  const auto p = Pattern::compile("a/**/[!x]?");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(), "a/**/[!x]?");
}

TEST(Glob, LabelWithNulNeverMatches) {
  const auto p = Pattern::compile("*");
  ASSERT_TRUE(p);
  // Even "*" rejects a label that holds a NUL byte.
  EXPECT_FALSE(p->matches(std::string("a\0b", 3)));
}

}  // namespace
