#pragma once
// Label patterns: the glob kind of wildcard pattern used for window and
// web-view labels in the access table.
//
//   *        any run of characters, the empty run included
//   ?        any one character
//   [...]    one character of the class (ranges with "-"); "[!...]" negates
//   **       any run of characters; only as a whole "/"-separated component
//
// Matching is case-sensitive and takes the whole label; "/" and a leading "."
// are ordinary characters. Thread-safety: a compiled pattern is immutable and
// may be shared across threads.

#include <string>
#include <string_view>

#include "shell/result.h"

namespace velmora::glob {

class Pattern {
 public:
  // Fails with a message that names what is wrong (an unterminated class,
  // "**" inside a component, ...).
  static Result<Pattern> compile(std::string_view text);
  [[nodiscard]] bool matches(std::string_view label) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;      // the pattern as written
  std::string compiled_;  // the form handed to the matcher
};

}  // namespace velmora::glob
