// Label patterns on top of fnmatch(3). The C library matches "*", "?" and
// bracket classes; what it lacks is the "**" component rule and a class
// syntax free of its extensions, so compile() checks and rewrites those.

#include "shell/glob.h"

#include <fnmatch.h>

namespace velmora::glob {

Result<Pattern> Pattern::compile(std::string_view text) {
  Pattern p;
  p.text_.assign(text);
  std::string& out = p.compiled_;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return make_error("label pattern contains a NUL character");
    if (c == '*') {
      std::size_t run = 1;
      while (i + run < text.size() && text[i + run] == '*') ++run;
      if (run > 1) {
        const bool starts_component = i == 0 || text[i - 1] == '/';
        const bool ends_component = i + run == text.size() || text[i + run] == '/';
        if (run != 2 || !starts_component || !ends_component)
          return make_error(
              "\"**\" may only stand as a whole component between \"/\" separators: " +
              std::string(text));
      }
      // Without FNM_PATHNAME a single "*" already matches any run, "/" included.
      out.push_back('*');
      i += run - 1;
      continue;
    }
    if (c != '[') {
      out.push_back(c);
      continue;
    }
    // A class: "[" ["!"] members "]", where a "]" right after the opening
    // (or after "!") is a member. Members are written so that fnmatch's
    // extensions ("[:alpha:]", "^" as negation) cannot apply.
    std::size_t j = i + 1;
    out.push_back('[');
    if (j < text.size() && text[j] == '!') {
      out.push_back('!');
      ++j;
    }
    bool first = true;
    bool closed = false;
    for (; j < text.size(); ++j) {
      const char m = text[j];
      if (m == '\0') return make_error("label pattern contains a NUL character");
      if (m == ']' && !first) {
        closed = true;
        break;
      }
      if (m == '[' || (m == '^' && first)) {
        out.append("[.");
        out.push_back(m);
        out.append(".]");
      } else {
        out.push_back(m);
      }
      first = false;
    }
    if (!closed)
      return make_error("unterminated character class in label pattern: " + std::string(text));
    out.push_back(']');
    i = j;
  }
  return p;
}

bool Pattern::matches(std::string_view label) const {
  // fnmatch works on C strings; a label holding a NUL byte is refused.
  if (label.find('\0') != std::string_view::npos) return false;
  const std::string subject(label);
  return fnmatch(compiled_.c_str(), subject.c_str(), FNM_NOESCAPE) == 0;
}

}  // namespace velmora::glob
