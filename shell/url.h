#pragma once
// WHATWG URL Standard: the basic URL parser (with an optional base URL) and
// the serializer. This is the one URL parser of the program and its shell.
//
// Thread-safety: all functions are pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace velmora::url {

// A parsed URL record. Accessors return the components exactly as the
// URL Standard's API (the `URL` interface) reports them.
class Url {
 public:
  // Parses `input` against `base` (nullptr: no base). Failure messages are
  // short descriptions of the validation error that made parsing fail.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  static Result<Url> parse(std::string_view input, std::string_view base);
  // True when `input` parses (against `base`, when given).
  static bool can_parse(std::string_view input, const Url* base = nullptr);

  [[nodiscard]] const std::string& href() const { return href_; }  // the serialization
  [[nodiscard]] std::string protocol() const;                      // scheme + ":"
  [[nodiscard]] std::string scheme() const;                        // lower-case scheme without ":"
  [[nodiscard]] std::string username() const;
  [[nodiscard]] std::string password() const;
  [[nodiscard]] std::string host() const;      // hostname, plus ":" port when there is one
  [[nodiscard]] std::string hostname() const;  // serialized host ("[...]" for IPv6), "" when none
  [[nodiscard]] bool has_host() const;         // the host is not null (an empty host counts)
  [[nodiscard]] std::string port() const;      // "" when absent or default
  [[nodiscard]] std::optional<std::uint16_t> port_number() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;  // "" or "?" + query
  [[nodiscard]] std::string hash() const;    // "" or "#" + fragment
  [[nodiscard]] std::string origin() const;  // ASCII serialization, "null" for opaque origins
  [[nodiscard]] bool has_opaque_path() const;
  [[nodiscard]] bool is_special() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  // Offsets into href_ (filled by the parser), so components are substrings.
  std::string href_;
  std::uint32_t scheme_end_ = 0;    // index of ':' after the scheme
  std::uint32_t username_end_ = 0;  // end of username (== host_start_ when none)
  std::uint32_t host_start_ = 0;    // start of the host text
  std::uint32_t host_end_ = 0;
  std::uint32_t pathname_start_ = 0;
  std::uint32_t search_start_ = 0;  // index of '?' or npos-equivalent (== hash_start_ when none)
  std::uint32_t hash_start_ = 0;    // index of '#' or href_.size() when none
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool has_search_ = false;
  bool has_hash_ = false;
  bool has_credentials_ = false;
  friend class Parser;

  [[nodiscard]] std::string_view scheme_view() const;
  [[nodiscard]] std::string_view username_view() const;
  [[nodiscard]] std::string_view password_view() const;
  [[nodiscard]] std::string_view hostname_view() const;
  [[nodiscard]] std::string_view path_view() const;
  [[nodiscard]] std::string_view query_view() const;     // without "?"
  [[nodiscard]] std::string_view fragment_view() const;  // without "#"
};

// The URL Standard's percent-encode sets.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// UTF-8 percent-encodes `input` with `set`, as the URL Standard's setters do
// (invalid UTF-8 stands for U+FFFD).
std::string percent_encode(std::string_view input, EncodeSet set);

// UTS #46 domain-to-ASCII as the URL Standard's host parser applies it
// (non-transitional, CheckHyphens false, beStrict false), through libidn2.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace velmora::url
