/*
 * Guards text that comes from pages: bounds JSON nesting before any parser sees it, measures
 * strings in UTF-16 units, cuts UTF-8 at character boundaries and replaces ill-formed bytes with
 * U+FFFD. char_length is the one UTF-8 check shared by utf16_length and utf8_valid, so both agree
 * on what one character is.
 */
#include "shell/page_input.h"

namespace velmora::shell {

// Brackets inside strings, escaped quotes included, are ignored; a stray closer never drives depth
// below 0. For example "[[1]]" peaks at depth 2.
Status check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return make_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

// The length of the well-formed UTF-8 character at the start of `s`, or 0.
std::size_t char_length(std::string_view s) {
  // Requires a non-empty `s`, since the lead byte is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The lo and hi bounds on the second byte reject overlong forms, surrogates and code points
  // above U+10FFFF.
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const std::size_t n = char_length(text);
    // A four-byte character needs a surrogate pair; each ill-formed byte counts as one unit.
    units += n == 4 ? 2 : 1;
    text.remove_prefix(n == 0 ? 1 : n);
  }
  return units;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string utf8_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = char_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string notification_text(std::string_view text) {
  // The cut comes first so the repair works on a bounded string.
  return utf8_valid(utf8_prefix(text, kMaxNotificationTextBytes));
}

}  // namespace velmora::shell
