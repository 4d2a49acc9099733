// WHATWG URL Standard: basic URL parser and serializer.
//
// The parser walks the input once and writes each component into a scratch
// buffer kept per thread, then lays the record out as one string (href) with
// component offsets, so a parse costs one allocation in the common case.
// Input is UTF-8; invalid sequences stand for U+FFFD, as a decoder would.

#include "shell/url.h"

#include <idn2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace velmora::url {
namespace {

// Sentinel that the `at` lambdas return for any index outside the input, including -1; it is
// negative, so it equals no byte value and fails every character test below.
constexpr int kEof = -1;

// Percent-encode sets, one bit each, indexed by byte.
enum : std::uint8_t {
  // Each bit is one set, so one table byte answers every membership question. The sets nest as
  // `make_encode_table` builds them: C0 lies inside both fragment and query; query lies inside
  // special-query and path; path lies inside userinfo.
  kC0 = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
  kPathStop = 64,  // not an encode set: the bytes that may end a path segment
};

// Runs at compile time. Each wider set reuses the narrower set's boolean, which is what makes the
// sets nest. Every byte above 0x7E is in the C0 set, so each byte of a non-ASCII UTF-8 sequence is
// percent-encoded in every set.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    const bool c0 = c < 0x20 || c > 0x7E;
    if (c0) bits |= kC0;
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    if (fragment) bits |= kFragment;
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (query) bits |= kQuery;
    if (query || c == '\'') bits |= kSpecialQuery;
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    if (path) bits |= kPath;
    if (path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
        (c >= '[' && c <= '^') || c == '|')
      bits |= kUserinfo;
    // '\\' is marked here even for non-special schemes. The Path state ends a segment on it only
    // when the scheme is special; otherwise the byte goes through `append_encoded` with kPath,
    // which copies it unchanged.
    if (c == '/' || c == '?' || c == '#' || c == '\\') bits |= kPathStop;
    t[static_cast<std::size_t>(c)] = bits;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kEncode = make_encode_table();

constexpr char kHexUpper[] = "0123456789ABCDEF";

// `c` must be an unsigned byte, so the index always stays within the 256 entries.
inline bool in_set(unsigned char c, std::uint8_t set) { return (kEncode[c] & set) != 0; }

// Single-byte form used by the path states for the one byte that halted a bulk scan. For example,
// byte 0xE9 in kPath becomes "%E9", with upper-case hex.
inline void append_encoded(std::string& out, unsigned char c, std::uint8_t set) {
  if (in_set(c, set)) {
    const char enc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(enc, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends `s` percent-encoding the bytes in `set`, copying runs in bulk.
void append_encoded(std::string& out, std::string_view s, std::uint8_t set) {
  // `run` marks the start of the stretch not yet copied. Each encoded byte first flushes that
  // stretch, so plain text is copied in blocks. Example: "a b" with kFragment gives "a%20b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (in_set(c, set)) {
      out.append(s.data() + run, i - run);
      const char enc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(enc, 3);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// OR-ing 0x20 folds ASCII upper case onto lower case. kEof (-1) stays -1 after the OR, so it is
// never a letter or a hex digit.
inline bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Valid only after `is_hex` has accepted `c`; any other input gives a meaningless value.
inline int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Only `a` is lower-cased, so the second argument must already be all lower case.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != lower[i]) return false;
  return true;
}

// Special schemes and their default ports (0: none, for "file").
struct Special {
  // Default port; 0 means the scheme has none, which `default_port` turns into -1.
  std::string_view scheme;
  int port;
};
// Order matters: `special_index` returns positions in this array, and `Parser::is_file` tests for
// index 1.
constexpr std::array<Special, 6> kSpecial = {
    {{"ftp", 21}, {"file", 0}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Index into kSpecial, or -1.
int special_index(std::string_view scheme) {
  // Switching on the length first leaves each scheme at most two string comparisons.
  switch (scheme.size()) {
    case 2:
      return scheme == "ws" ? 4 : -1;
    case 3:
      return scheme == "ftp" ? 0 : scheme == "wss" ? 5 : -1;
    case 4:
      return scheme == "http" ? 2 : scheme == "file" ? 1 : -1;
    case 5:
      return scheme == "https" ? 3 : -1;
    default:
      return -1;
  }
}

int default_port(std::string_view scheme) {
  const int i = special_index(scheme);
  return i < 0 || kSpecial[static_cast<std::size_t>(i)].port == 0
             ? -1
             : kSpecial[static_cast<std::size_t>(i)].port;
}

bool is_windows_drive_letter(std::string_view s) {
  // Accepts both "C:" and "C|"; the Path state rewrites the '|' to ':' for the first segment of a
  // file path.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_drive_letter(std::string_view s) {
  // True only when the drive letter is the whole string or is followed by '/', '\\', '?' or '#'.
  // So "c|/x" is true and "c:x" is false.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// `iequals` makes "%2E" count as well as "%2e".
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Length of a valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // ASCII is a one-byte sequence. For longer sequences, `lo` and `hi` narrow only the second byte.
  // That rejects overlong forms after E0 and F0, surrogates after ED, and values past the Unicode
  // range after F4. A lead byte of C0, C1, F5 to FF, or a stray continuation byte returns 0 at
  // once.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the input is invalid, not partially accepted.
  if (i + 1 >= s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

// Replaces each maximal invalid subpart of UTF-8 with U+FFFD.
void sanitize_utf8(std::string_view s, std::string& out) {
  // Reserves a little above the input size, because each replacement is three bytes and may stand
  // for a single input byte.
  out.clear();
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence(s, i);
    if (len != 0) {
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // Skip the lead byte and the continuation bytes that a valid sequence
    // with that lead could have had (the maximal subpart).
    const auto b0 = static_cast<unsigned char>(s[i]);
    // `want` is the length that the lead byte announces; bytes that can never lead a sequence
    // count as a single-byte subpart.
    std::size_t want = b0 >= 0xF0 && b0 <= 0xF4   ? 4
                       : b0 >= 0xE0 && b0 <= 0xEF ? 3
                       : b0 >= 0xC2 && b0 <= 0xDF ? 2
                                                  : 1;
    std::size_t k = 1;
    if (want > 1) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
      while (k < want && i + k < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // The second byte is checked against the same narrowed range as in `utf8_sequence`, later
        // bytes against the plain continuation range. A byte that fails is not consumed, so it
        // starts the next round. Example: a three-byte lead, one valid continuation, then 'A'
        // gives one U+FFFD followed by "A".
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++k;
      }
    }
    i += k;
  }
}

bool is_valid_utf8(std::string_view s) {
  // ASCII bytes are stepped over here, without calling `utf8_sequence`.
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void percent_decode(std::string_view s, std::string& out) {
  // Clears `out` first, so callers can pass a reused scratch buffer.
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as is. So "%41" gives "A", while "%4G" and a
    // trailing "%4" stay literal. Decoded bytes need not form valid UTF-8, and `parse_host` checks
    // for that.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
}

inline bool is_forbidden_host(unsigned char c) {
  // Used on its own for opaque hosts (non-special schemes). For domains it is widened by
  // `is_forbidden_domain`.
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
inline bool is_forbidden_domain(unsigned char c) {
  // The domain check also rejects C0 controls, DEL and '%'. It runs after percent-decoding, so a
  // '%' that reaches it came from the decoded text.
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number: decimal, octal ("0" prefix) or hex ("0x" prefix). Values
// above 2^32 saturate; callers reject them.
bool parse_ipv4_number(std::string_view s, std::uint64_t& out) {
  // "0x" with no digits leaves an empty string, which the loop accepts as 0. "08" switches to
  // octal and then fails on '8'. A lone "0" stays decimal.
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (const char ch : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(ch)) return false;
      d = hex_value(ch);
    } else {
      if (!is_digit(ch)) return false;
      d = ch - '0';
      if (d >= radix) return false;
    }
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Saturating keeps a long digit string from wrapping the 64-bit value. The cap is above every
    // limit that `parse_ipv4` allows, so such a value is still rejected there.
    if (v > 0xFFFFFFFFFULL) v = 0xFFFFFFFFFULL;  // saturate: already too large
  }
  out = v;
  return true;
}

bool ends_in_number(std::string_view s) {
  // One trailing dot is ignored, so "1.2.3.4." is tested on "4".
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the whole input was "."
  }
  // Only the last label decides. "example.0x1" counts, since "0x1" parses as hex, and the host is
  // then sent to `parse_ipv4`; "foo.bar" does not count.
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (const char ch : last) digits = digits && is_digit(ch);
  if (digits) return true;
  std::uint64_t v;
  return parse_ipv4_number(last, v);
}

// Digits written one by one: GCC 12 at -O3 cannot see that std::to_chars stays
// inside a fixed buffer and reports an overflow that cannot happen.
void append_ipv4(std::string& out, std::uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    const std::uint32_t octet = (a >> (i * 8)) & 0xFF;
    if (octet >= 100) out.push_back(static_cast<char>('0' + octet / 100));
    if (octet >= 10) out.push_back(static_cast<char>('0' + octet / 10 % 10));
    out.push_back(static_cast<char>('0' + octet % 10));
    if (i != 0) out.push_back('.');
  }
}

const char* parse_ipv4(std::string_view s, std::uint32_t& out) {
  // Returns nullptr on success, or the error text. At most four parts are read, and an empty part
  // such as the middle one in "1..2" fails in `parse_ipv4_number`.
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Tested before parsing, so `numbers[count]` never indexes past the fourth slot.
    if (count == 4) return "IPv4 address with too many parts";
    if (!parse_ipv4_number(part, numbers[count])) return "invalid IPv4 address";
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return "IPv4 address part out of range";
  // The last part fills all the bytes that the earlier parts leave. Example: "1.2.3" has count 3,
  // so the limit is 2^16, and the value is 3 + (1<<24) + (2<<16), which is 1.2.0.3. A single part
  // may reach 2^32 - 1.
  const std::uint64_t limit = 1ULL << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return "IPv4 address out of range";
  std::uint64_t v = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  out = static_cast<std::uint32_t>(v);
  return nullptr;
}

bool parse_ipv6(std::string_view s, std::array<std::uint16_t, 8>& address) {
  // `piece` is the index of the next 16-bit piece to fill, and `compress` is the piece index where
  // "::" stood, or -1.
  address = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof;
  };
  // A leading ':' must be part of "::", because an address cannot begin with a single colon.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return false;
    // A ':' at the top of the loop is the second colon of "::"; the first was taken after the
    // previous piece. A second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make one piece. A fifth digit leaves `p` on a hex digit, which the
    // branch at the end of the loop then rejects.
    while (length < 4 && at(p) != kEof && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // An embedded IPv4 tail starts here. The hex digits just read are re-read as decimal, and at
    // most six pieces may come before it, so two remain for its four parts.
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return false;
        }
        if (at(p) == kEof || !is_digit(at(p))) return false;
        while (at(p) != kEof && is_digit(at(p))) {
          const int n = at(p) - '0';
          // Rejects a leading zero: "01" fails because a digit follows the first digit 0, while
          // "0" alone is accepted.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return false;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return false;
          ++p;
        }
        // Two decimal parts fill one piece, high byte first; `piece` moves on after the second and
        // the fourth part.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return false;
    } else if (at(p) != kEof) {
      return false;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after the "::" to the end of the address. Example: "1::2" leaves
    // [1,2,0,...], piece 2, compress 1; one swap of slots 7 and 1 gives [1,0,0,0,0,0,0,2].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  // `best` starts at 1, so only runs of two or more zeros are compressed, and the strict '>' keeps
  // the first of equally long runs.
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  out.push_back('[');
  for (int i = 0; i < 8; ++i) {
    // The piece before the run has already written its ':', so one more ':' makes "::". Example:
    // [1,0,0,0,0,0,0,2] gives "[1::2]", and [1,0,...,0] gives "[1::]".
    if (i == compress) {
      out.append(i == 0 ? "::" : ":");
      i += best - 1;
      continue;
    }
    char buf[8];
    // `std::to_chars` writes lower-case hex without leading zeros, so the serialized form is
    // already normalized.
    const auto r = std::to_chars(buf, buf + sizeof buf, a[static_cast<std::size_t>(i)], 16);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

struct IdnFree {
  // Lets `std::unique_ptr` release the buffer that libidn2 allocated, on every return path.
  void operator()(void* p) const { idn2_free(p); }
};

bool label_has_ace_prefix(std::string_view label) {
  // Case-insensitive, so "XN--" and "xn--" both count.
  return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::string_view s) {
  for (const char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// Length of the label separator at s[i]: "." or one of the full stops that
// UTS #46 maps to "." (U+3002, U+FF0E, U+FF61); 0 when there is none.
std::size_t separator_at(std::string_view s, std::size_t i) {
  // Precondition: `i` < `s.size()`; the caller uses its own end-of-input marker for the position
  // past the last byte.
  if (s[i] == '.') return 1;
  if (i + 3 <= s.size()) {
    const std::string_view three = s.substr(i, 3);
    if (three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1") return 3;
  }
  return 0;
}

// One label through libidn2's UTS #46 processing (non-transitional).
Status label_to_ascii(std::string_view label, std::string& out) {
  // Copied into a `std::string` for the NUL terminator that the C API needs. The mapped label is
  // appended to `out` on success; on failure `out` may already hold earlier labels.
  const std::string input(label);
  char* raw = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                     reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const std::unique_ptr<char, IdnFree> owned(raw);
  if (rc != IDN2_OK) return make_error(std::string("domain to ASCII failed: ") + idn2_strerror(rc));
  // A label that maps to several labels (a character whose mapping holds a
  // full stop) is not a label.
  if (std::strchr(raw, '.') != nullptr) return make_error("label maps to several labels");
  out.append(raw);
  return {};
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off. libidn2 cannot
// switch those off, so labels are handled one by one: ASCII labels without
// the ACE prefix only need lower-casing (their hyphens and length are then
// fine), every other label goes through libidn2.
Status domain_to_ascii_into(std::string_view domain, std::string& out) {
  // The ASCII branch fills `out` in place and returns early, so the final checks below run only
  // for the non-ASCII branch.
  out.clear();
  if (is_ascii(domain)) {
    // An ASCII domain only needs lower-casing, "xn--" labels included: they
    // are not decoded for checking.
    if (domain.empty()) return make_error("empty host");
    // An ASCII domain is lower-cased byte for byte. The forbidden check here covers every byte, so
    // this branch needs no final check.
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
      const char ch = domain[i];
      if (is_forbidden_domain(static_cast<unsigned char>(ch)))
        return make_error("forbidden domain code point");
      out[i] = to_lower(ch);
    }
    return {};
  } else {
    // libidn2 reads C strings; a NUL (a forbidden code point anyway) would
    // cut the label short.
    if (domain.find('\0') != std::string_view::npos)
      return make_error("forbidden domain code point");
    // `start` is where the current label begins.
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
      // The scan runs one step past the end and treats that step as a one-byte separator, which
      // flushes the last label.
      const std::size_t sep = i < domain.size() ? separator_at(domain, i) : 1;
      if (sep == 0) continue;
      const std::string_view label = domain.substr(start, i - start);
      // Empty labels, as in "a..b", take this branch and add nothing, so the dots are kept.
      if (is_ascii(label) && !label_has_ace_prefix(label)) {
        for (const char ch : label) out.push_back(to_lower(ch));
      } else if (Status st = label_to_ascii(label, out); !st) {
        return st;
      }
      if (i >= domain.size()) break;
      out.push_back('.');
      // Each separator is written as '.', and its extra bytes are skipped. A full-width stop
      // therefore gives "a.b" in the output.
      i += sep - 1;
      start = i + 1;
    }
  }
  // Checks the whole result, because the text that libidn2 returns is not checked anywhere else.
  if (out.empty()) return make_error("empty host");
  for (const char ch : out)
    if (is_forbidden_domain(static_cast<unsigned char>(ch)))
      return make_error("forbidden domain code point");
  return {};
}

}  // namespace

// Per-thread scratch space of the parser: its buffers keep their capacity
// from one parse to the next.
struct Scratch {
  // Each field is cleared by the code that fills it: `run` clears the component buffers, and
  // `percent_decode`, `sanitize_utf8` and `domain_to_ascii_into` clear theirs. `in` may point into
  // `input` or `utf8`, so those must stay untouched until the parse ends.
  std::string input;  // the input without tabs and newlines (when it had any)
  std::string utf8;   // the input with invalid UTF-8 replaced (when it had any)
  std::string username;
  std::string password;
  std::string host;
  std::string path;
  std::string query;
  std::string fragment;
  std::string decoded;  // host parsing
  std::string domain;
};

// A state machine over the input. Each pass reads the byte at `p`, and the loop steps `p` once
// after every pass. A state that hands the same byte to another state steps `p` back first.
// Several states take a whole run of bytes in one pass. Components collect in the thread's
// Scratch, and `build` lays them out as the final URL.
class Parser {
 public:
  explicit Parser(Scratch& s) : s_(s) {}
  Result<Url> run(std::string_view input, const Url* base);

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment
  };

  const char* parse_host(std::string_view in, bool special);
  void shorten_path();
  void copy_base_authority(const Url& base);
  Url build() const;

  Scratch& s_;
  std::string_view scheme_;  // lower-case scheme; points into scheme_buf_ or a constant
  // Lower-cases schemes of up to 32 bytes without a heap allocation; longer schemes use a
  // temporary string.
  char scheme_buf_[32];
  std::string scheme_long_;
  // -1 for a non-special scheme; index 1 means "file".
  int special_ = -1;  // index into kSpecial
  bool has_host_ = false;
  // -1 when the URL has no port, and also when the port equals the scheme's default.
  int port_ = -1;
  // Set for URLs like "mailto:x", whose path is one opaque string.
  bool opaque_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;

  bool special() const { return special_ >= 0; }
  bool is_file() const { return special_ == 1; }
  // A special scheme points `scheme_` at its constant in kSpecial; any other scheme is copied into
  // `scheme_long_`. So `scheme_` never refers to the caller's buffer, which may be `scheme_buf_`
  // or a temporary.
  void set_scheme(std::string_view lower) {
    special_ = special_index(lower);
    if (special_ >= 0) {
      scheme_ = kSpecial[static_cast<std::size_t>(special_)].scheme;
    } else {
      scheme_long_.assign(lower);
      scheme_ = scheme_long_;
    }
  }
};

void Parser::shorten_path() {
  // The path is held as "/seg/seg", so dropping the last segment means cutting at the last '/'.
  // For example, "/a/b" becomes "/a", and "/a" becomes "".
  std::string& path = s_.path;
  // A file path that is just a normalized drive letter, such as "/C:", is never shortened.
  if (is_file() && path.size() == 3 && path[0] == '/' &&
      is_normalized_drive_letter(std::string_view(path).substr(1)))
    return;
  const std::size_t slash = path.rfind('/');
  // An empty path has no '/', so it stays empty.
  if (slash != std::string::npos) path.resize(slash);
}

void Parser::copy_base_authority(const Url& base) {
  // The base's views point into its href, and each is copied here into the scratch buffers.
  s_.username.assign(base.username_view());
  s_.password.assign(base.password_view());
  has_host_ = base.has_host_;
  s_.host.assign(base.hostname_view());
  port_ = base.port_ ? *base.port_ : -1;
}

const char* Parser::parse_host(std::string_view in, bool special) {
  // Writes the result into `s_.host`. Returns nullptr on success, or the error text.
  std::string& host = s_.host;
  host.clear();
  if (!in.empty() && in[0] == '[') {
    // A lone "[" already fails the ']' test, so the size test only guards the substring below.
    if (in.back() != ']' || in.size() < 2) return "unclosed IPv6 address";
    std::array<std::uint16_t, 8> a;
    if (!parse_ipv6(in.substr(1, in.size() - 2), a)) return "invalid IPv6 address";
    append_ipv6(host, a);
    return nullptr;
  }
  // Opaque host: forbidden bytes fail. '%' is allowed, and non-ASCII bytes become %XX through the
  // C0 set.
  if (!special) {
    for (const char ch : in)
      if (is_forbidden_host(static_cast<unsigned char>(ch))) return "forbidden host code point";
    append_encoded(host, in, kC0);
    return nullptr;
  }
  std::string_view domain = in;
  // Percent-decoding happens only when a '%' is present, so a plain domain is read straight from
  // the input.
  if (in.find('%') != std::string_view::npos) {
    percent_decode(in, s_.decoded);
    domain = s_.decoded;
    if (!is_valid_utf8(domain)) {
      sanitize_utf8(s_.decoded, s_.domain);
      // The swap leaves the sanitized text in `s_.decoded`, where `domain` points, and frees
      // `s_.domain` for the output of `domain_to_ascii_into`.
      s_.decoded.swap(s_.domain);
      domain = s_.decoded;
    }
  }
  const Status st = domain_to_ascii_into(domain, s_.domain);
  // The detailed error text is dropped; callers see "invalid domain".
  if (!st) return "invalid domain";
  if (ends_in_number(s_.domain)) {
    std::uint32_t v4;
    if (const char* err = parse_ipv4(s_.domain, v4)) return err;
    append_ipv4(host, v4);
    return nullptr;
  }
  // The swap hands over the converted domain without copying, and the host's old buffer becomes
  // the next domain scratch.
  host.swap(s_.domain);
  return nullptr;
}

Result<Url> Parser::run(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // One scan finds whether either rewrite is needed, so clean input is parsed in place.
  bool has_tab = false, has_high = false;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    has_tab |= c == '\t' || c == '\n' || c == '\r';
    has_high |= c >= 0x80;
  }
  std::string_view in = raw;
  if (has_tab) {
    s_.input.clear();
    for (const char ch : raw)
      if (ch != '\t' && ch != '\n' && ch != '\r') s_.input.push_back(ch);
    in = s_.input;
  }
  if (has_high && !is_valid_utf8(in)) {
    // Runs after tab removal, and only when high bytes exist and are invalid.
    sanitize_utf8(in, s_.utf8);
    in = s_.utf8;
  }

  // The scratch is reused per thread, so every component buffer must start empty.
  s_.username.clear();
  s_.password.clear();
  s_.host.clear();
  s_.path.clear();
  s_.query.clear();
  s_.fragment.clear();

  const auto n = static_cast<std::ptrdiff_t>(in.size());
  // Returns kEof for -1 too. That index comes up when a state steps back at position 0, or when
  // the Scheme state restarts with `p = -1`.
  const auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  const auto remaining_starts = [&](std::ptrdiff_t p, char ch) { return at(p + 1) == ch; };

  State state = State::SchemeStart;
  std::ptrdiff_t p = 0;
  // Authority, Host, Port and FileHost slice their text from here up to `p`.
  std::ptrdiff_t buf_start = 0;  // start of the buffer (a range of the input)
  // Kept across passes of the Authority and Host states within one parse.
  bool at_seen = false, password_seen = false, inside_brackets = false;

  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        // A first byte that is not a letter means there is no scheme; the byte is re-read in
        // NoScheme.
        if (is_alpha(c)) {
          buf_start = p;
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        // The inner loop moves `p` onto the last scheme byte, so the outer step lands on the byte
        // after it, and the whole scheme takes one pass.
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          int d = at(p + 1);
          while (d != kEof && (is_alpha(d) || is_digit(d) || d == '+' || d == '-' || d == '.'))
            d = at(++p + 1);
          break;
        }
        if (c == ':') {
          const auto len = static_cast<std::size_t>(p - buf_start);
          const std::string_view text = in.substr(static_cast<std::size_t>(buf_start), len);
          if (len <= sizeof scheme_buf_) {
            for (std::size_t i = 0; i < len; ++i) scheme_buf_[i] = to_lower(text[i]);
            set_scheme(std::string_view(scheme_buf_, len));
          } else {
            std::string lower(text);
            for (char& ch : lower) ch = to_lower(ch);
            set_scheme(lower);
          }
          if (is_file()) {
            state = State::File;
          } else if (special() && base && base->scheme_view() == scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            opaque_ = true;
            state = State::OpaquePath;
          }
        } else {
          state = State::NoScheme;
          // No ':' ended the scheme, so parsing restarts as schemeless; the outer step turns -1
          // into 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        // A base with an opaque path accepts only a fragment. Example: base "mailto:x" and input
        // "#y" give "mailto:x#y".
        if (!base || (base->opaque_path_ && c != '#')) return make_error("missing scheme");
        if (base->opaque_path_ && c == '#') {
          set_scheme(base->scheme_view());
          opaque_ = true;
          s_.path.assign(base->path_view());
          has_query_ = base->has_search_;
          s_.query.assign(base->query_view());
          has_fragment_ = true;
          state = State::Fragment;
        } else if (base->scheme_view() != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
          buf_start = p + 1;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Every relative URL inherits the base scheme. Empty input copies the base without its
        // fragment.
        set_scheme(base->scheme_view());
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_base_authority(*base);
          s_.path.assign(base->path_view());
          has_query_ = base->has_search_;
          s_.query.assign(base->query_view());
          if (c == '?') {
            has_query_ = true;
            s_.query.clear();
            state = State::Query;
          } else if (c == '#') {
            has_fragment_ = true;
            state = State::Fragment;
          } else if (c != kEof) {
            has_query_ = false;
            s_.query.clear();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
          buf_start = p + 1;
        } else {
          // Input like "/x" keeps the base authority but not its path, which is still empty from
          // the start of `run`.
          copy_base_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Even "http:h" without slashes goes on to read an authority; without "//" the byte is
        // re-read.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          buf_start = p;
          --p;
        }
        break;

      case State::Authority: {
        // Scan to the next '@' or the end of the authority.
        int d = c;
        // One pass scans to the next '@' or the end of the authority, so userinfo text is handled
        // in blocks.
        while (d != kEof && d != '@' && d != '/' && d != '?' && d != '#' &&
               !(special() && d == '\\'))
          d = at(++p);
        if (d == '@') {
          std::string_view chunk = in.substr(static_cast<std::size_t>(buf_start),
                                             static_cast<std::size_t>(p - buf_start));
          if (at_seen) (password_seen ? s_.password : s_.username).append("%40");
          at_seen = true;
          if (!password_seen) {
            // Only the first ':' splits username from password; later colons stay in the password
            // and are encoded, since ':' is in the userinfo set.
            const std::size_t colon = chunk.find(':');
            if (colon != std::string_view::npos) {
              append_encoded(s_.username, chunk.substr(0, colon), kUserinfo);
              password_seen = true;
              chunk.remove_prefix(colon + 1);
            } else {
              append_encoded(s_.username, chunk, kUserinfo);
              chunk = {};
            }
          }
          if (password_seen) append_encoded(s_.password, chunk, kUserinfo);
          buf_start = p + 1;
        } else {
          if (at_seen && p == buf_start) return make_error("missing host");
          p = buf_start - 1;
          state = State::Host;
        }
        break;
      }

      case State::Host: {
        // Scan to the end of the host; ':' inside "[...]" belongs to it.
        int d = c;
        // `inside_brackets` keeps the colons of "[::1]" from ending the host.
        const bool sp = special();
        while (d != kEof && d != '/' && d != '?' && d != '#' && !(sp && d == '\\') &&
               !(d == ':' && !inside_brackets)) {
          if (d == '[')
            inside_brackets = true;
          else if (d == ']')
            inside_brackets = false;
          d = at(++p);
        }
        const std::string_view buffer =
            in.substr(static_cast<std::size_t>(buf_start), static_cast<std::size_t>(p - buf_start));
        if (d == ':') {
          if (buffer.empty()) return make_error("missing host");
          if (const char* err = parse_host(buffer, sp)) return make_error(err);
          has_host_ = true;
          state = State::Port;
          buf_start = p + 1;
        } else {
          if (sp && buffer.empty()) return make_error("missing host");
          if (const char* err = parse_host(buffer, sp)) return make_error(err);
          has_host_ = true;
          state = State::PathStart;
          --p;
        }
        break;
      }

      case State::Port:
        // Digits are only stepped over here; the port value is computed once a terminator is
        // reached.
        if (c != kEof && is_digit(c)) break;
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // An empty port, as in "h:/", leaves `port_` as it was.
          if (p != buf_start) {
            std::uint32_t port = 0;
            for (std::ptrdiff_t i = buf_start; i < p; ++i) {
              port = port * 10 + static_cast<std::uint32_t>(at(i) - '0');
              // Checked after every digit, so no value past 65535 builds up. Leading zeros are
              // fine: "0080" gives 80, which is then dropped for http.
              if (port > 65535) return make_error("port out of range");
            }
            port_ = static_cast<int>(port) == default_port(scheme_) ? -1 : static_cast<int>(port);
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other byte, as in "h:8a", fails the parse.
          return make_error("invalid port");
        }
        break;

      case State::File:
        // Every file URL has a host, empty unless one is given or copied from the base.
        set_scheme("file");
        has_host_ = true;
        s_.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_view() == "file") {
          s_.host.assign(base->hostname_view());
          has_host_ = base->has_host_;
          s_.path.assign(base->path_view());
          has_query_ = base->has_search_;
          s_.query.assign(base->query_view());
          if (c == '?') {
            has_query_ = true;
            s_.query.clear();
            state = State::Query;
          } else if (c == '#') {
            has_fragment_ = true;
            state = State::Fragment;
          } else if (c != kEof) {
            has_query_ = false;
            s_.query.clear();
            // Input that starts with a drive letter, such as "C:/x", replaces the base path
            // instead of being resolved against it.
            if (!starts_with_drive_letter(in.substr(static_cast<std::size_t>(p))))
              shorten_path();
            else
              s_.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
          buf_start = p + 1;
        } else {
          if (base && base->scheme_view() == "file") {
            s_.host.assign(base->hostname_view());
            has_host_ = base->has_host_;
            const std::string_view base_path = base->path_view();
            if (!starts_with_drive_letter(in.substr(static_cast<std::size_t>(p))) &&
                base_path.size() >= 3 && is_normalized_drive_letter(base_path.substr(1, 2)) &&
                (base_path.size() == 3 || base_path[3] == '/'))
              s_.path.assign(base_path.substr(0, 3));
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view buffer = in.substr(static_cast<std::size_t>(buf_start),
                                                    static_cast<std::size_t>(p - buf_start));
          if (is_windows_drive_letter(buffer)) {
            // The drive letter becomes the first path segment.
            p = buf_start - 1;
            state = State::Path;
          } else if (buffer.empty()) {
            has_host_ = true;
            s_.host.clear();
            state = State::PathStart;
            --p;
          } else {
            if (const char* err = parse_host(buffer, special())) return make_error(err);
            has_host_ = true;
            // "localhost" is stored as the empty host.
            if (s_.host == "localhost") s_.host.clear();
            state = State::PathStart;
            --p;
          }
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          // A special path always starts with '/'. One slash is consumed here, because the Path
          // state writes its own.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          has_query_ = true;
          state = State::Query;
        } else if (c == '#') {
          has_fragment_ = true;
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        // Write one segment straight into the path, then settle it.
        const std::size_t segment_start = s_.path.size();  // the '/' opening the segment
        // `segment_start` is where this segment's '/' now sits.
        s_.path.push_back('/');
        const bool sp = special();
        int d;
        for (;;) {
          std::size_t i = static_cast<std::size_t>(p);
          const std::size_t begin = i;
          // Bytes that need no encoding and cannot end a segment are copied in one block. The byte
          // that stops the scan is encoded, unless it ends the segment.
          while (i < in.size() &&
                 (kEncode[static_cast<unsigned char>(in[i])] & (kPath | kPathStop)) == 0)
            ++i;
          s_.path.append(in.data() + begin, i - begin);
          p = static_cast<std::ptrdiff_t>(i);
          d = at(p);
          if (d == kEof || d == '/' || d == '?' || d == '#' || (sp && d == '\\')) break;
          append_encoded(s_.path, static_cast<unsigned char>(d), kPath);
          ++p;
        }
        const std::string_view segment = std::string_view(s_.path).substr(segment_start + 1);
        const bool slash = d == '/' || (sp && d == '\\');
        // ".." removes this segment and the one before it; "." removes only this one. If no slash
        // follows, a '/' stays at the end. Example: "/a/b/.." gives "/a/", and "/a/./b" gives
        // "/a/b".
        if (is_double_dot(segment)) {
          s_.path.resize(segment_start);
          shorten_path();
          if (!slash) s_.path.push_back('/');
        } else if (is_single_dot(segment)) {
          s_.path.resize(segment_start);
          if (!slash) s_.path.push_back('/');
        } else if (is_file() && segment_start == 0 && is_windows_drive_letter(segment)) {
          s_.path[segment_start + 2] = ':';
        }
        // After a slash the state stays Path, and the outer step skips the '/'. A trailing "/"
        // thus comes back with kEof and adds an empty segment.
        if (d == '?') {
          has_query_ = true;
          state = State::Query;
        } else if (d == '#') {
          has_fragment_ = true;
          state = State::Fragment;
        }
        break;
      }

      case State::OpaquePath: {
        int d = c;
        while (d != kEof && d != '?' && d != '#') {
          // A space directly before '?' or '#' becomes "%20"; other spaces stay literal.
          if (d == ' ') {
            const int next = at(p + 1);
            if (next == '?' || next == '#')
              s_.path.append("%20");
            else
              s_.path.push_back(' ');
          } else {
            append_encoded(s_.path, static_cast<unsigned char>(d), kC0);
          }
          d = at(++p);
        }
        if (d == '?') {
          has_query_ = true;
          state = State::Query;
        } else if (d == '#') {
          has_fragment_ = true;
          state = State::Fragment;
        }
        break;
      }

      case State::Query: {
        // The whole query up to '#' is taken in one pass; special schemes also encode '\''.
        std::ptrdiff_t end = p;
        while (at(end) != kEof && at(end) != '#') ++end;
        append_encoded(s_.query,
                       in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
                       special() ? kSpecialQuery : kQuery);
        p = end;
        if (at(p) == '#') {
          has_fragment_ = true;
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment:
        // The rest of the input is the fragment, and `p = n` ends the loop.
        if (p < n) append_encoded(s_.fragment, in.substr(static_cast<std::size_t>(p)), kFragment);
        p = n;
        break;
    }
    // Each state sees the end of input once, unless it stepped back.
    if (p >= n) break;
    // A state that stepped back to `p - 1` sees the same byte on the next pass.
    ++p;
  }
  return build();
}

}  // namespace velmora::url

namespace velmora::url {

Url Parser::build() const {
  // Builds href as "scheme:", then "//" with optional "user[:pass]@", the host and ":port" when
  // there is a host, then the path, "?query" and "#fragment". Each component's offsets are
  // recorded as it is written.
  Url u;
  std::string& h = u.href_;
  const std::string& path = s_.path;
  // Credentials count only when one of them is non-empty; `username_end_` is set either way.
  const bool creds = !s_.username.empty() || !s_.password.empty();
  char port_text[8];
  std::size_t port_len = 0;
  if (port_ >= 0)
    port_len = static_cast<std::size_t>(
        std::to_chars(port_text, port_text + sizeof port_text, port_).ptr - port_text);
  // A path starting "//" with no host gets "/." in front. Without it, the href parsed again would
  // read the "//" as an authority, as the PathOrAuthority state does.
  const bool dot_prefix =
      !has_host_ && !opaque_ && path.size() > 1 && path[0] == '/' && path[1] == '/';
  // Reserves the full length up front, so the href costs one allocation.
  h.reserve(scheme_.size() + 1 +
            (has_host_
                 ? 2 + s_.username.size() + s_.password.size() + 2 + s_.host.size() + 1 + port_len
                 : 0) +
            (dot_prefix ? 2 : 0) + path.size() + (has_query_ ? 1 + s_.query.size() : 0) +
            (has_fragment_ ? 1 + s_.fragment.size() : 0));
  h.append(scheme_);
  u.scheme_end_ = static_cast<std::uint32_t>(h.size());
  h.push_back(':');
  if (has_host_) {
    h.append("//");
    if (creds) {
      h.append(s_.username);
      u.username_end_ = static_cast<std::uint32_t>(h.size());
      if (!s_.password.empty()) {
        h.push_back(':');
        h.append(s_.password);
      }
      h.push_back('@');
    } else {
      u.username_end_ = static_cast<std::uint32_t>(h.size());
    }
    u.host_start_ = static_cast<std::uint32_t>(h.size());
    h.append(s_.host);
    u.host_end_ = static_cast<std::uint32_t>(h.size());
    if (port_ >= 0) {
      h.push_back(':');
      h.append(port_text, port_len);
      u.port_ = static_cast<std::uint16_t>(port_);
    }
  } else {
    // A URL without a host has its username and host offsets all at the end of "scheme:".
    u.username_end_ = u.host_start_ = u.host_end_ = static_cast<std::uint32_t>(h.size());
    if (dot_prefix) h.append("/.");
  }
  u.pathname_start_ = static_cast<std::uint32_t>(h.size());
  h.append(path);
  u.search_start_ = static_cast<std::uint32_t>(h.size());
  if (has_query_) {
    h.push_back('?');
    h.append(s_.query);
  }
  u.hash_start_ = static_cast<std::uint32_t>(h.size());
  if (has_fragment_) {
    h.push_back('#');
    h.append(s_.fragment);
  }
  u.has_host_ = has_host_;
  u.opaque_path_ = opaque_;
  u.has_search_ = has_query_;
  u.has_hash_ = has_fragment_;
  u.has_credentials_ = creds;
  return u;
}

namespace {
Scratch& scratch() {
  // One Scratch per thread, so parses on different threads share no buffers, while repeated parses
  // on one thread reuse their capacity.
  thread_local Scratch s;
  return s;
}
// An eighth of the 32-bit offset range; the reason is given in `Url::parse`.
constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max() / 8;
}  // namespace

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Offsets are 32-bit; percent-encoding at most triples the input, and the
  // base may add its own components.
  if (input.size() > kMaxInput || (base && base->href_.size() > kMaxInput))
    return make_error("input too long");
  // The Parser only borrows the thread's scratch for this one call.
  Parser parser(scratch());
  return parser.run(input, base);
}

Result<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base string is parsed first, and its error is returned in place of the input's.
  Result<Url> b = parse(base);
  if (!b) return b.error();
  return parse(input, &b.value());
}

// Builds and discards the full result; the error text is not kept.
bool Url::can_parse(std::string_view input, const Url* base) { return parse(input, base).ok(); }

std::string_view Url::scheme_view() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username_view() const {
  if (!has_credentials_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}
std::string_view Url::password_view() const {
  // `username_end_` sits on ':' when there is a password, or on '@' when there is none. In that
  // case `host_start_` is one byte further on, and the view is empty. Example: "u:p@h" gives "p".
  if (!has_credentials_ || username_end_ + 1 >= host_start_) return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}
std::string_view Url::hostname_view() const {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}
std::string_view Url::path_view() const {
  return std::string_view(href_).substr(pathname_start_, search_start_ - pathname_start_);
}
std::string_view Url::query_view() const {
  if (!has_search_) return {};
  // Both views skip their marker byte, '?' or '#'.
  return std::string_view(href_).substr(search_start_ + 1, hash_start_ - search_start_ - 1);
}
std::string_view Url::fragment_view() const {
  if (!has_hash_) return {};
  return std::string_view(href_).substr(hash_start_ + 1);
}

// Includes the ':' after the scheme.
std::string Url::protocol() const { return href_.substr(0, scheme_end_ + 1); }
std::string Url::scheme() const { return href_.substr(0, scheme_end_); }
std::string Url::username() const { return std::string(username_view()); }
std::string Url::password() const { return std::string(password_view()); }
std::string Url::hostname() const { return std::string(hostname_view()); }
bool Url::has_host() const { return has_host_; }
std::string Url::host() const {
  std::string out(hostname_view());
  // Only non-default ports are stored, so a default port never shows here.
  if (port_) {
    out.push_back(':');
    out.append(std::to_string(*port_));
  }
  return out;
}
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }
std::optional<std::uint16_t> Url::port_number() const { return port_; }
std::string Url::pathname() const { return std::string(path_view()); }
namespace {
// "" for an empty part, else the mark and the part. Built by appending into a
// new string: "?" + std::string(q) inserts at the front, which GCC 12 at -O3
// wrongly reports as an overlapping copy.
std::string with_mark(char mark, std::string_view part) {
  // A present but empty query or fragment also gives "", the same as an absent one.
  std::string out;
  if (part.empty()) return out;
  out.reserve(part.size() + 1);
  out.push_back(mark);
  out.append(part);
  return out;
}
}  // namespace
std::string Url::search() const { return with_mark('?', query_view()); }
std::string Url::hash() const { return with_mark('#', fragment_view()); }
bool Url::has_opaque_path() const { return opaque_path_; }
// Recomputed from the scheme text each time, since `Url` stores no index.
bool Url::is_special() const { return special_index(scheme_view()) >= 0; }

std::string Url::origin() const {
  const std::string_view scheme = scheme_view();
  if (scheme == "blob") {
    // The origin of the URL that the blob URL's path names, for http(s).
    const Result<Url> inner = parse(path_view());
    // Only an inner http or https URL lends its origin; any other blob URL has origin "null".
    if (inner && (inner->scheme_view() == "http" || inner->scheme_view() == "https"))
      return inner->origin();
    return "null";
  }
  const int special = special_index(scheme);
  // Non-special schemes and file have an opaque origin, serialized as "null".
  if (special < 0 || special == 1) return "null";  // file: opaque origin
  std::string out(scheme);
  out.append("://");
  out.append(hostname_view());
  if (port_) {
    out.push_back(':');
    out.append(std::to_string(*port_));
  }
  return out;
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  // Maps the public enum onto the table bits; any value outside the cases keeps the C0 set.
  std::uint8_t bits = kC0;
  switch (set) {
    case EncodeSet::C0Control:
      bits = kC0;
      break;
    case EncodeSet::Fragment:
      bits = kFragment;
      break;
    case EncodeSet::Query:
      bits = kQuery;
      break;
    case EncodeSet::SpecialQuery:
      bits = kSpecialQuery;
      break;
    case EncodeSet::Path:
      bits = kPath;
      break;
    case EncodeSet::Userinfo:
      bits = kUserinfo;
      break;
  }
  std::string sanitized;
  // Invalid UTF-8 is replaced first, so each bad subpart is encoded as one U+FFFD, not byte by
  // byte.
  if (!is_valid_utf8(input)) {
    sanitize_utf8(input, sanitized);
    input = sanitized;
  }
  std::string out;
  out.reserve(input.size());
  append_encoded(out, input, bits);
  return out;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  std::string sanitized;
  // Invalid UTF-8 is replaced before conversion; an empty domain fails with "empty host".
  if (!is_valid_utf8(domain)) {
    sanitize_utf8(domain, sanitized);
    domain = sanitized;
  }
  if (Status st = domain_to_ascii_into(domain, out); !st) return st.error();
  return out;
}

}  // namespace velmora::url
