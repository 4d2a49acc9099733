// URL Pattern standard, restricted to fixed text and the "*" wildcard.
//
// The constructor string is split into components exactly as the standard
// does (its tokenizer and parser), so that strings using more syntax are
// recognised and refused with a message instead of being misread. Each
// component then compiles to literals around "*" wildcards; its fixed text is
// canonicalized the way the URL parser would write it.

#include "shell/urlpattern.h"

#include <cstdint>

namespace velmora::urlpattern {
namespace {

// Components are indexed by the numeric value of Component, with protocol at 0 and hash at 7;
// kNames, the values array in matches() and the loops in create() and process_init() all use this
// same order.
constexpr std::size_t kComponents = 8;
constexpr std::array<std::string_view, kComponents> kNames = {
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};
// Used both to test a literal scheme and to probe a protocol pattern for whether it could match a
// special scheme.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

std::size_t idx(Component c) { return static_cast<std::size_t>(c); }

// Exact, case-sensitive comparison, so the argument must already be a lower-case scheme to match.
bool is_special_scheme(std::string_view s) {
  for (const auto scheme : kSpecialSchemes)
    if (s == scheme) return true;
  return false;
}

// Returns -1 for "file" and for non-special schemes, so create() compares the port against "-1",
// which a digit-only port string never equals.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// ---------------------------------------------------------------------------
// Tokenizer

enum class TokenType {
  Open,
  Close,
  // Value is the group's body without its enclosing parentheses.
  Regexp,
  Name,
  Char,
  EscapedChar,
  // The "+" and "?" modifiers; "?" can also start a search in the constructor string (see
  // is_search_prefix).
  OtherModifier,
  Asterisk,
  // Always the last token, at index in.size(), so code that looks one token past a non-End token
  // stays in range.
  End,
  // Produced only by the lenient tokenizer, in place of an error.
  InvalidChar
};

struct Token {
  TokenType type;
  std::size_t index;  // where the token starts in the input
  // For Name the text after ":", for EscapedChar the character after the backslash, otherwise the
  // token's own text.
  std::string value;
};

// Length of the UTF-8 sequence starting with byte b (1 for invalid bytes).
std::size_t sequence_length(unsigned char b) {
  // Lead bytes F0..F4 give 4, E0..EF give 3, C2..DF give 2; ASCII, continuation bytes, C0, C1 and
  // F5..FF give 1, so a bad byte is consumed alone.
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

// Any byte at or above 0x80 counts, so a multi-byte character is accepted as a whole; a digit is
// allowed only after the first character.
bool is_name_char(std::string_view s, std::size_t i, bool first) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) return true;  // non-ASCII identifier characters
  if (c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && c >= '0' && c <= '9';
}

// Tokenizes `in`. With `strict` false, errors become invalid-char tokens
// (the standard's lenient policy); with it true, they fail.
Result<std::vector<Token>> tokenize(std::string_view in, bool strict) {
  // Each token records its start index in the input, which the constructor parser uses to cut
  // components out of the original text.
  std::vector<Token> tokens;
  std::size_t i = 0;
  // In strict mode this returns the error for the caller to propagate; in lenient mode it records
  // the bytes from at to next as one InvalidChar token, moves i to next and returns nullopt so the
  // caller continues.
  const auto error = [&](std::size_t next, std::size_t at,
                         const char* what) -> std::optional<Error> {
    if (strict) return make_error(std::string("invalid pattern: ") + what);
    tokens.push_back({TokenType::InvalidChar, at, std::string(in.substr(at, next - at))});
    i = next;
    return std::nullopt;
  };
  while (i < in.size()) {
    const char c = in[i];
    // Clamped so a truncated UTF-8 sequence at the end of the input never reads past it.
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(c)), in.size() - i);
    if (c == '*') {
      tokens.push_back({TokenType::Asterisk, i, "*"});
      ++i;
    } else if (c == '+' || c == '?') {
      tokens.push_back({TokenType::OtherModifier, i, std::string(1, c)});
      ++i;
    } else if (c == '\\') {
      // A backslash with nothing after it cannot escape anything.
      if (i + 1 == in.size()) {
        if (auto e = error(i + 1, i, "trailing backslash")) return *e;
        continue;
      }
      // The escaped character is a whole UTF-8 sequence; for example "\\*" gives EscapedChar "*"
      // at the backslash's index and i advances by 2.
      const std::size_t elen =
          std::min(sequence_length(static_cast<unsigned char>(in[i + 1])), in.size() - (i + 1));
      tokens.push_back({TokenType::EscapedChar, i, std::string(in.substr(i + 1, elen))});
      i += 1 + elen;
    } else if (c == '{') {
      tokens.push_back({TokenType::Open, i, "{"});
      ++i;
    } else if (c == '}') {
      tokens.push_back({TokenType::Close, i, "}"});
      ++i;
    } else if (c == ':') {
      // Scans the name after ":"; for ":id/" the token is Name "id" and i lands on the "/".
      std::size_t p = i + 1;
      while (p < in.size() && is_name_char(in, p, p == i + 1))
        p += std::min(sequence_length(static_cast<unsigned char>(in[p])), in.size() - p);
      if (p == i + 1) {
        if (auto e = error(i + 1, i, "missing name after \":\"")) return *e;
        continue;
      }
      tokens.push_back({TokenType::Name, i, std::string(in.substr(i + 1, p - i - 1))});
      i = p;
    } else if (c == '(') {
      // Scans a balanced group, refusing non-ASCII bytes, "?" right after the opening parenthesis,
      // a backslash at the end or before non-ASCII, and any nested "(" not followed by "?".
      int depth = 1;
      std::size_t p = i + 1;
      const std::size_t start = p;
      bool failed = false;
      while (p < in.size()) {
        const auto r = static_cast<unsigned char>(in[p]);
        if (r >= 0x80 || (p == start && r == '?')) {
          failed = true;
          break;
        }
        if (r == '\\') {
          if (p + 1 == in.size() || static_cast<unsigned char>(in[p + 1]) >= 0x80) {
            failed = true;
            break;
          }
          // An escape pair is skipped whole, so an escaped ")" or "(" does not change the depth.
          p += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++p;
            break;
          }
        } else if (r == '(') {
          ++depth;
          if (p + 1 == in.size() || in[p + 1] != '?') {
            failed = true;
            break;
          }
        }
        ++p;
      }
      // After the closing parenthesis p is one past it, so p - start - 1 is the body length; "(a)"
      // gives 1, "()" gives 0 and is refused. A lenient error makes only the "(" an InvalidChar
      // and resumes just after it.
      if (failed || depth != 0 || p - start - 1 == 0) {
        if (auto e = error(start, i, "bad regular expression group")) return *e;
        continue;
      }
      tokens.push_back({TokenType::Regexp, i, std::string(in.substr(start, p - start - 1))});
      i = p;
    } else {
      // Every other character, including "/", ":" and "@", becomes a Char token of one whole UTF-8
      // sequence.
      tokens.push_back({TokenType::Char, i, std::string(in.substr(i, len))});
      i += len;
    }
  }
  // Appended even for empty input, so the vector is never empty.
  tokens.push_back({TokenType::End, in.size(), ""});
  return tokens;
}

// ---------------------------------------------------------------------------
// Component canonicalization (fixed text only)

std::string strip_tabs_and_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Tab, LF and CR are dropped anywhere in the value, not just at its ends.
  for (const char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Empty stays empty; otherwise the first character must be an ASCII letter and the rest letters,
// digits, "+", "-" or ".", and the result is lower-cased, so "HTTP+X" gives "http+x".
Result<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  const std::string v = strip_tabs_and_newlines(value);
  // A value made only of tabs and newlines strips to empty and is refused.
  bool valid = !v.empty();
  for (std::size_t i = 0; i < v.size() && valid; ++i) {
    const char c = v[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    valid = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  }
  if (!valid) return make_error("invalid protocol in pattern: " + std::string(value));
  std::string out = v;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  std::string v = strip_tabs_and_newlines(value);
  // The hostname ends where a path, query or fragment would begin.
  const std::size_t end = v.find_first_of("/\\?#");
  if (end != std::string::npos) v.resize(end);
  // ":" and "@" would be read as a port or userinfo by the URL parser, so they are refused before
  // parsing.
  if (v.empty() || v.find_first_of(":@") != std::string::npos)
    return make_error("invalid hostname in pattern: " + std::string(value));
  // The host text is put into a full special URL so the URL parser validates it and yields its own
  // serialization of the host.
  const auto url = url::Url::parse("https://" + v + "/");
  if (!url) return make_error("invalid hostname in pattern: " + std::string(value));
  return url->hostname();
}

// Checks only the characters allowed in a bracketed IPv6 address and lower-cases hex letters, so
// "[::ABCD]" gives "[::abcd]"; the address itself is not parsed.
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':')
      return make_error("invalid IPv6 hostname in pattern: " + std::string(value));
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c | 0x20) : c);
  }
  return out;
}

// Reads leading digits only and stops at the first non-digit; std::to_string drops leading zeros,
// so "0080x" gives "80".
Result<std::string> canonicalize_port(std::string_view value) {
  if (value.empty()) return std::string();
  const std::string v = strip_tabs_and_newlines(value);
  std::size_t i = 0;
  std::uint32_t port = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    port = port * 10 + static_cast<std::uint32_t>(v[i] - '0');
    // Checked at each digit, so port stays at most 65535*10+9 and cannot overflow.
    if (port > 65535) return make_error("port out of range in pattern: " + std::string(value));
    ++i;
  }
  // A value with no leading digit yields an empty port rather than an error.
  if (i == 0) return std::string();  // no digits: no port
  return std::to_string(port);
}

// Characters that percent-encoding would otherwise leave to the URL parser
// to strip or to read as delimiters.
std::string protect_path(std::string_view value) {
  std::string out;
  for (const char c : strip_tabs_and_newlines(value)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // A relative path gets "/-" in front so the URL parser sees it as a path segment; those two
  // characters are removed from the result afterwards.
  const bool leading_slash = value[0] == '/';
  const std::string input =
      "https://dummy.invalid" + std::string(leading_slash ? "" : "/-") + protect_path(value);
  const auto url = url::Url::parse(input);
  if (!url) return make_error("invalid pathname in pattern: " + std::string(value));
  std::string path = url->pathname();
  if (!leading_slash) path.erase(0, 2);
  return path;
}

// Opaque paths are only C0-control encoded, with no dot-segment or slash handling.
Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  return url::percent_encode(strip_tabs_and_newlines(value), url::EncodeSet::C0Control);
}

// Dispatches on the component; special_path chooses path canonicalization and ipv6 chooses the
// bracketed-host check.
Result<std::string> canonicalize_with(Component c, bool special_path, bool ipv6,
                                      std::string_view value) {
  switch (c) {
    case Component::Protocol:
      return canonicalize_protocol(value);
    case Component::Username:
    case Component::Password:
      // Userinfo text is encoded without first stripping tabs and newlines.
      return url::percent_encode(value, url::EncodeSet::Userinfo);
    case Component::Hostname:
      return ipv6 ? canonicalize_ipv6_hostname(value) : canonicalize_hostname(value);
    case Component::Port:
      return canonicalize_port(value);
    case Component::Pathname:
      return special_path ? canonicalize_pathname(value) : canonicalize_opaque_pathname(value);
    case Component::Search:
      // The special-query set is used whatever the scheme.
      return url::percent_encode(strip_tabs_and_newlines(value), url::EncodeSet::SpecialQuery);
    case Component::Hash:
      return url::percent_encode(strip_tabs_and_newlines(value), url::EncodeSet::Fragment);
  }
  // Reached only for a Component value outside the eight listed.
  return std::string();
}

// ---------------------------------------------------------------------------
// Pattern strings

std::string escape_pattern_string(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A fixed-text part uses value; a wildcard part uses prefix, which literals_of() joins to the
// literal before it.
struct Part {
  bool wildcard = false;
  std::string value;   // fixed text
  // Set only for "/" directly before "*" in a special-scheme pathname.
  std::string prefix;  // wildcard: the text before it that belongs to it
};

// The parts for matching, plus the pattern string regenerated from them.
struct Compiled {
  std::vector<Part> parts;
  std::string pattern_string;
};

// Parses one component's pattern string into parts; only fixed text and "*"
// are supported.
Result<Compiled> compile_component(Component c, std::string_view input, bool special_path) {
  // Appended to every error so the message names the component and its pattern text.
  const std::string where =
      " (in the " + std::string(kNames[idx(c)]) + " \"" + std::string(input) + "\")";
  auto tokens = tokenize(input, true);
  if (!tokens) return make_error(tokens.error().message + where);
  // A hostname starting with "[", "{[" or "\\[" is treated as an IPv6 literal throughout.
  const bool ipv6 = c == Component::Hostname &&
                    (input.starts_with("[") || input.starts_with("{[") || input.starts_with("\\["));
  // Only special-scheme pathnames have a "/" prefix character.
  const std::string prefix_char = c == Component::Pathname && special_path ? "/" : "";

  Compiled out;
  std::string pending;
  // Canonicalizes the run of fixed text gathered since the last wildcard as one string; an empty
  // run adds no part, so "**" gives two adjacent wildcard parts.
  const auto flush = [&]() -> Status {
    if (pending.empty()) return {};
    auto encoded = canonicalize_with(c, special_path, ipv6, pending);
    if (!encoded) return make_error(encoded.error().message + where);
    out.parts.push_back({false, std::move(*encoded), ""});
    pending.clear();
    return {};
  };
  const std::vector<Token>& t = *tokens;
  for (std::size_t i = 0; i < t.size(); ++i) {
    switch (t[i].type) {
      case TokenType::End:
        break;
      case TokenType::Name:
        return make_error("named groups (\":" + t[i].value + "\") are not supported" + where);
      case TokenType::Regexp:
        return make_error("regular expression groups (\"(...)\") are not supported" + where);
      case TokenType::Open:
      case TokenType::Close:
        return make_error("groups (\"{...}\") are not supported" + where);
      case TokenType::OtherModifier:
        return make_error("modifiers (\"?\", \"+\") are not supported" + where);
      case TokenType::InvalidChar:
        return make_error("invalid pattern" + where);
      case TokenType::EscapedChar:
        pending += t[i].value;
        break;
      case TokenType::Char:
        if (t[i + 1].type == TokenType::Asterisk && t[i].value == prefix_char &&
            !prefix_char.empty()) {
          // The prefix belongs to the wildcard that follows.
          if (Status s = flush(); !s) return s.error();
          auto encoded = canonicalize_with(c, special_path, ipv6, t[i].value);
          if (!encoded) return make_error(encoded.error().message + where);
          if (i + 2 < t.size() && t[i + 2].type == TokenType::OtherModifier)
            return make_error("modifiers (\"?\", \"+\") are not supported" + where);
          out.parts.push_back({true, "", std::move(*encoded)});
          // Skips the asterisk this branch has already consumed.
          ++i;
        } else {
          pending += t[i].value;
        }
        break;
      case TokenType::Asterisk:
        if (Status s = flush(); !s) return s.error();
        // As above, t[i + 1] exists since this token is not End.
        if (t[i + 1].type == TokenType::OtherModifier)
          return make_error("modifiers (\"?\", \"+\") are not supported" + where);
        out.parts.push_back({true, "", ""});
        break;
    }
  }
  // Canonicalizes any fixed text after the last wildcard.
  if (Status s = flush(); !s) return s.error();

  // The pattern string, as the standard generates it from the parts.
  for (std::size_t i = 0; i < out.parts.size(); ++i) {
    const Part& part = out.parts[i];
    if (!part.wildcard) {
      out.pattern_string += escape_pattern_string(part.value);
      continue;
    }
    const Part* previous = i > 0 ? &out.parts[i - 1] : nullptr;
    // Braces are needed when the prefix is not the component's prefix character.
    bool grouping = !part.prefix.empty() && part.prefix != prefix_char;
    if (!grouping && part.prefix.empty() && previous && !previous->wildcard &&
        !prefix_char.empty() && previous->value.ends_with(prefix_char))
      grouping = true;
    if (grouping) out.pattern_string += '{';
    out.pattern_string += escape_pattern_string(part.prefix);
    // A bare wildcard right after another wildcard is written "(.*)", so "**" gives "*(.*)".
    if (!previous || !previous->wildcard || grouping || !part.prefix.empty())
      out.pattern_string += '*';
    else
      out.pattern_string += "(.*)";
    if (grouping) out.pattern_string += '}';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Constructor string parser

class ConstructorParser {
 public:
  explicit ConstructorParser(std::string_view input) : input_(input) {}

  Result<Init> parse() {
    auto tokens = tokenize(input_, false);
    if (!tokens) return tokens.error();
    t_ = std::move(*tokens);
    while (index_ < t_.size()) {
      // Reset on each pass; rewind() and change_state() set it to 0 so index_ stays on the new
      // start token.
      increment_ = 1;
      if (t_[index_].type == TokenType::End) {
        // No ":" was found before the end, so there is no protocol: scanning restarts at the
        // beginning as a hash, search or pathname, e.g. "/foo" becomes a pathname and "#x" a hash.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix())
            change_state(State::Hash, 1);
          else if (is_search_prefix())
            change_state(State::Search, 1);
          else
            change_state(State::Pathname, 0);
          index_ += increment_;
          continue;
        }
        // No "@", "/", "?" or "#" ended the authority, so it is rescanned from its start as a
        // hostname.
        if (state_ == State::Authority) {
          rewind();
          state_ = State::Hostname;
          index_ += increment_;
          continue;
        }
        // Any other state saves its component text and ends the scan.
        change_state(State::Done, 0);
        break;
      }
      // Tokens inside "{...}" are skipped, so delimiters within a group never switch components.
      if (t_[index_].type == TokenType::Open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (t_[index_].type == TokenType::Close)
          --group_depth_;
        else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          // The first ":" outside a group marks a protocol, which is everything before it;
          // scanning restarts from the beginning in Protocol state.
          if (is_char(index_, ":")) {
            rewind();
            state_ = State::Protocol;
          }
          break;
        case State::Protocol:
          if (is_char(index_, ":")) {
            // Must run before the next state is chosen, because a special scheme gets an authority
            // even without "//".
            if (Status s = compute_protocol_special(); !s) return s.error();
            State next = State::Pathname;
            std::size_t skip = 1;
            if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_special_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An "@" means the authority holds credentials, so scanning restarts at its start as a
          // username.
          if (is_char(index_, "@")) {
            rewind();
            state_ = State::Username;
          } else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix()) {
            rewind();
            state_ = State::Hostname;
          }
          break;
        case State::Username:
          // Only the first ":" before "@" ends the username.
          if (is_char(index_, ":"))
            change_state(State::Password, 1);
          else if (is_char(index_, "@"))
            change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (is_char(index_, "@")) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Bracket depth keeps a ":" inside "[...]" from starting a port, so in "[::1]:8080" only
          // the last ":" does.
          if (is_char(index_, "["))
            ++bracket_depth_;
          else if (is_char(index_, "]"))
            --bracket_depth_;
          else if (is_char(index_, ":") && bracket_depth_ == 0)
            change_state(State::Port, 1);
          else if (is_char(index_, "/"))
            change_state(State::Pathname, 0);
          else if (is_search_prefix())
            change_state(State::Search, 1);
          else if (is_hash_prefix())
            change_state(State::Hash, 1);
          break;
        case State::Port:
          if (is_char(index_, "/"))
            change_state(State::Pathname, 0);
          else if (is_search_prefix())
            change_state(State::Search, 1);
          else if (is_hash_prefix())
            change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_search_prefix())
            change_state(State::Search, 1);
          else if (is_hash_prefix())
            change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      index_ += increment_;
    }
    // A host without a port means the scheme's default port.
    if (result_[Component::Hostname] && !result_[Component::Port]) result_[Component::Port] = "";
    return result_;
  }

 private:
  enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
  };

  // Init, Authority and Done have no component; the authority's text is stored through the
  // username, password, hostname and port states.
  static std::optional<Component> component_of(State s) {
    switch (s) {
      case State::Protocol:
        return Component::Protocol;
      case State::Username:
        return Component::Username;
      case State::Password:
        return Component::Password;
      case State::Hostname:
        return Component::Hostname;
      case State::Port:
        return Component::Port;
      case State::Pathname:
        return Component::Pathname;
      case State::Search:
        return Component::Search;
      case State::Hash:
        return Component::Hash;
      default:
        return std::nullopt;
    }
  }

  // Indices past the end yield the End token, so lookahead such as index_ + 2 is always valid.
  const Token& token(std::size_t i) const { return i < t_.size() ? t_[i] : t_.back(); }

  // Escaped and invalid-char tokens count too, so an escaped "\\/" still acts as "/".
  bool is_char(std::size_t i, std::string_view value) const {
    const Token& tk = token(i);
    return tk.value == value && (tk.type == TokenType::Char || tk.type == TokenType::EscapedChar ||
                                 tk.type == TokenType::InvalidChar);
  }

  // A "?" counts as a search start when it is a plain character, or a modifier token that does not
  // follow a name, regexp, group close or asterisk; "/a?b" starts a search, "*?" does not.
  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    if (token(index_).value != "?") return false;
    if (index_ == 0) return true;
    const TokenType previous = t_[index_ - 1].type;
    return previous != TokenType::Name && previous != TokenType::Regexp &&
           previous != TokenType::Close && previous != TokenType::Asterisk;
  }

  bool is_hash_prefix() const { return is_char(index_, "#"); }

  // Cut from the original input between token start indices, so escapes stay as written; when the
  // current token is at or before the start it gives "".
  std::string component_string() const {
    const std::size_t begin = token(component_start_).index;
    const std::size_t end = token(index_).index;
    return std::string(input_.substr(begin, end > begin ? end - begin : 0));
  }

  // Returns to the current component's first token; increment_ 0 keeps the main loop from skipping
  // it.
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }

  // Saves the current component's text, then gives default values to components that the jump
  // skipped and that are still unset.
  void change_state(State next, std::size_t skip) {
    if (const auto c = component_of(state_)) result_[*c] = component_string();
    const auto before = [&](std::initializer_list<State> states) {
      for (const State s : states)
        if (state_ == s) return true;
      return false;
    };
    // Leaving Init or moving to Done assigns no defaults.
    if (state_ != State::Init && next != State::Done) {
      if (before({State::Protocol, State::Authority, State::Username, State::Password}) &&
          (next == State::Port || next == State::Pathname || next == State::Search ||
           next == State::Hash) &&
          !result_[Component::Hostname])
        result_[Component::Hostname] = "";
      if (before({State::Protocol, State::Authority, State::Username, State::Password,
                  State::Hostname, State::Port}) &&
          (next == State::Search || next == State::Hash) && !result_[Component::Pathname])
        result_[Component::Pathname] = protocol_special_ ? "/" : "";
      if (before({State::Protocol, State::Authority, State::Username, State::Password,
                  State::Hostname, State::Port, State::Pathname}) &&
          next == State::Hash && !result_[Component::Search])
        result_[Component::Search] = "";
    }
    state_ = next;
    // Steps over the delimiter tokens; the next component starts at the first token after them.
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  // Compiles the protocol text as a pattern and sets protocol_special_ if it can match any special
  // scheme, so "http*" counts as special; an unsupported protocol pattern aborts the whole parse.
  Status compute_protocol_special() {
    auto compiled = compile_component(Component::Protocol, component_string(), false);
    if (!compiled) return compiled.error();
    UrlPatternMatcherProbe probe{compiled->parts};
    for (const auto scheme : kSpecialSchemes)
      if (probe.matches(scheme)) protocol_special_ = true;
    return {};
  }

  // Matches parts directly (the parser has no UrlPattern yet).
  struct UrlPatternMatcherProbe {
    // Refers to compiled parts that must outlive the probe; compute_protocol_special keeps them
    // alive for its whole body.
    const std::vector<Part>& parts;
    bool matches(std::string_view value) const;
  };

  // A view of the caller's string, which must outlive parse().
  std::string_view input_;
  std::vector<Token> t_;
  // Components left unset were not present in the constructor string.
  Init result_;
  State state_ = State::Init;
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  // Token index where the current component begins.
  std::size_t component_start_ = 0;
  int group_depth_ = 0;
  int bracket_depth_ = 0;
  bool protocol_special_ = false;
};

// Literals around wildcards, from parts: a wildcard's prefix is literal text
// in front of it.
std::vector<std::string> literals_of(const std::vector<Part>& parts) {
  std::vector<std::string> literals(1);
  for (const Part& part : parts) {
    if (part.wildcard) {
      literals.back() += part.prefix;
      literals.emplace_back();
    } else {
      literals.back() += part.value;
    }
  }
  return literals;
}

// One literal means exact match; otherwise the first and last literals are anchored at the ends
// and each middle literal is found leftmost in what remains, which suffices because wildcards
// match any text.
bool match_literals(const std::vector<std::string>& literals, std::string_view value) {
  if (literals.size() == 1) return value == literals[0];
  const std::string& first = literals.front();
  const std::string& last = literals.back();
  // The size check keeps the first and last literals from overlapping: {"ab", "ba"} against "aba"
  // fails since 3 < 4.
  if (value.size() < first.size() + last.size() || !value.starts_with(first) ||
      !value.ends_with(last))
    return false;
  // The middle literals, leftmost first, in what lies between.
  std::string_view middle = value.substr(first.size(), value.size() - first.size() - last.size());
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    const std::size_t at = middle.find(literals[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + literals[i].size());
  }
  return true;
}

// Reuses the literal matcher so a protocol can be probed before any UrlPattern exists.
bool ConstructorParser::UrlPatternMatcherProbe::matches(std::string_view value) const {
  return match_literals(literals_of(parts), value);
}

// The standard's "process a URLPatternInit" for patterns.
Result<Init> process_init(const Init& init) {
  // With a base URL, every component not given, and not overridden by a given more significant
  // component, is copied from the base and escaped so it matches as fixed text.
  Init result;
  std::optional<url::Url> base;
  if (init.base_url) {
    auto parsed = url::Url::parse(*init.base_url);
    if (!parsed) return make_error("invalid base URL: " + *init.base_url);
    base = std::move(*parsed);
    const auto has = [&](std::initializer_list<Component> cs) {
      for (const Component c : cs)
        if (init[c]) return true;
      return false;
    };
    using C = Component;
    if (!init[C::Protocol]) result[C::Protocol] = escape_pattern_string(base->scheme());
    if (!has({C::Protocol, C::Hostname}))
      result[C::Hostname] = escape_pattern_string(base->hostname());
    if (!has({C::Protocol, C::Hostname, C::Port}))
      result[C::Port] = escape_pattern_string(base->port());
    if (!has({C::Protocol, C::Hostname, C::Port, C::Pathname}))
      result[C::Pathname] = escape_pattern_string(base->pathname());
    if (!has({C::Protocol, C::Hostname, C::Port, C::Pathname, C::Search})) {
      const std::string search = base->search();
      result[C::Search] = escape_pattern_string(search.empty() ? search : search.substr(1));
    }
    if (!has({C::Protocol, C::Hostname, C::Port, C::Pathname, C::Search, C::Hash})) {
      const std::string hash = base->hash();
      result[C::Hash] = escape_pattern_string(hash.empty() ? hash : hash.substr(1));
    }
  }
  // Given components override inherited ones, after their leading or trailing delimiter is
  // removed.
  for (std::size_t i = 0; i < kComponents; ++i) {
    if (!init.components[i]) continue;
    std::string value = *init.components[i];
    const auto c = static_cast<Component>(i);
    if (c == Component::Protocol && value.ends_with(':')) value.pop_back();
    if (c == Component::Search && value.starts_with('?')) value.erase(0, 1);
    if (c == Component::Hash && value.starts_with('#')) value.erase(0, 1);
    // A relative pathname is joined to the base path up to its last "/": base "/x/y" and "z" give
    // "/x/z". Bases with opaque paths are left as given.
    if (c == Component::Pathname && base && !base->has_opaque_path()) {
      // A leading escaped slash or a group opening with "/" also counts as absolute.
      const bool absolute =
          value.starts_with('/') || value.starts_with("\\/") || value.starts_with("{/");
      if (!absolute) {
        const std::string base_path = escape_pattern_string(base->pathname());
        const std::size_t slash = base_path.rfind('/');
        if (slash != std::string::npos) value = base_path.substr(0, slash + 1) + value;
      }
    }
    result.components[i] = std::move(value);
  }
  return result;
}

}  // namespace

bool UrlPattern::Matcher::matches(std::string_view value) const {
  return match_literals(literals, value);
}

Result<UrlPattern> UrlPattern::create(Init init, std::string text) {
  auto processed = process_init(init);
  if (!processed) return processed.error();
  Init& p = *processed;
  for (auto& component : p.components)
    if (!component) component = "*";
  // Dereferencing is valid because every component was filled just above.
  const std::string& protocol = *p[Component::Protocol];
  if (is_special_scheme(protocol) && *p[Component::Port] == std::to_string(default_port(protocol)))
    p[Component::Port] = "";

  UrlPattern pattern;
  pattern.text_ = std::move(text);
  // The protocol is compiled first because whether it can match a special scheme governs how the
  // pathname is canonicalized.
  auto protocol_compiled = compile_component(Component::Protocol, protocol, false);
  if (!protocol_compiled) return protocol_compiled.error();
  bool special = false;
  const auto protocol_literals = literals_of(protocol_compiled->parts);
  for (const auto scheme : kSpecialSchemes)
    special = special || match_literals(protocol_literals, scheme);
  for (std::size_t i = 0; i < kComponents; ++i) {
    // Index 0 is the protocol, so its compiled result is reused instead of compiled twice.
    auto compiled = i == 0
                        ? std::move(protocol_compiled)
                        : compile_component(static_cast<Component>(i), *p.components[i], special);
    if (!compiled) return compiled.error();
    // parts_ keeps the regenerated pattern strings and matchers_ the literals actually used for
    // matching.
    pattern.parts_[i] = compiled->pattern_string;
    pattern.matchers_[i].literals = literals_of(compiled->parts);
  }
  return pattern;
}

Result<UrlPattern> UrlPattern::compile(std::string_view constructor_string, bool widen) {
  auto init = ConstructorParser(constructor_string).parse();
  if (!init) return init.error();
  // Without a base URL there is nothing to supply a missing protocol.
  if (!(*init)[Component::Protocol])
    return make_error("URL pattern without a scheme needs a base URL: " +
                      std::string(constructor_string));
  if (widen) {
    // Access-table widening: what the pattern leaves open matches anything.
    for (const Component c : {Component::Search, Component::Hash}) {
      auto& value = (*init)[c];
      if (!value || value->empty()) value = "*";
    }
    auto& path = (*init)[Component::Pathname];
    if (!path || path->empty() || *path == "/") path = "*";
  }
  return create(std::move(*init), std::string(constructor_string));
}

Result<UrlPattern> UrlPattern::compile(std::string_view constructor_string,
                                       std::string_view base_url) {
  auto init = ConstructorParser(constructor_string).parse();
  if (!init) return init.error();
  // The base fills the components the string leaves out, so a string without a protocol is
  // accepted here.
  init->base_url = std::string(base_url);
  return create(std::move(*init), std::string(constructor_string));
}

// Patterns built from an Init keep empty text.
Result<UrlPattern> UrlPattern::compile(const Init& init) { return create(init, std::string()); }

// Compares the URL's API values, with search and hash stripped of "?" and "#"; all eight
// components must match, and a default port appears as "".
bool UrlPattern::matches(const url::Url& url) const {
  const std::string search = url.search();
  const std::string hash = url.hash();
  const std::array<std::string, kComponents> values = {url.scheme(),
                                                       url.username(),
                                                       url.password(),
                                                       url.hostname(),
                                                       url.port(),
                                                       url.pathname(),
                                                       search.empty() ? search : search.substr(1),
                                                       hash.empty() ? hash : hash.substr(1)};
  for (std::size_t i = 0; i < kComponents; ++i)
    if (!matchers_[i].matches(values[i])) return false;
  return true;
}

bool UrlPattern::matches(std::string_view url) const {
  // An input that does not parse as a URL matches no pattern.
  const auto parsed = url::Url::parse(url);
  return parsed && matches(*parsed);
}

bool UrlPattern::matches(std::string_view url, std::string_view base) const {
  // The input is resolved against base before matching; if either fails to parse, nothing matches.
  const auto parsed = url::Url::parse(url, base);
  return parsed && matches(*parsed);
}

}  // namespace velmora::urlpattern
