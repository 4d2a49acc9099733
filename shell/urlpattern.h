#pragma once
// URL Pattern standard (WHATWG), for the forms the access table uses:
// fixed text and the "*" wildcard in each component of a constructor string.
// Thread-safety: a compiled pattern is immutable and may be shared.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"
#include "shell/url.h"

namespace velmora::urlpattern {

enum class Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };

// The standard's URLPatternInit dictionary: absent members stay nullopt.
struct Init {
  std::array<std::optional<std::string>, 8> components;  // indexed by Component
  std::optional<std::string> base_url;

  std::optional<std::string>& operator[](Component c) {
    return components[static_cast<std::size_t>(c)];
  }
  const std::optional<std::string>& operator[](Component c) const {
    return components[static_cast<std::size_t>(c)];
  }
};

class UrlPattern {
 public:
  // Compiles a constructor string ("https://host/*"). Access-table widening
  // applies when `widen` is true: an absent or empty query and fragment become
  // "*", a path that is absent, empty or "/" becomes "*", and a pattern that
  // names a host but no port gets the empty port (so only the default port
  // matches). A pattern outside the supported syntax fails with a message
  // that says what is not supported.
  static Result<UrlPattern> compile(std::string_view constructor_string, bool widen = true);
  // The standard's constructor forms, without widening: a constructor string
  // relative to a base URL, and an init dictionary.
  static Result<UrlPattern> compile(std::string_view constructor_string, std::string_view base_url);
  static Result<UrlPattern> compile(const Init& init);

  [[nodiscard]] bool matches(const url::Url& url) const;
  [[nodiscard]] bool matches(std::string_view url) const;  // false when it does not parse
  [[nodiscard]] bool matches(std::string_view url, std::string_view base) const;
  [[nodiscard]] const std::string& text() const { return text_; }
  // The component's pattern string after compilation (for tests).
  [[nodiscard]] const std::string& component(Component c) const {
    return parts_[static_cast<std::size_t>(c)];
  }

 private:
  // A compiled component: literals[0] "*" literals[1] "*" ... literals[n];
  // without a wildcard, just literals[0].
  struct Matcher {
    std::vector<std::string> literals;
    [[nodiscard]] bool matches(std::string_view value) const;
  };

  static Result<UrlPattern> create(Init init, std::string text);

  std::string text_;
  std::array<std::string, 8> parts_;
  std::array<Matcher, 8> matchers_;
};

}  // namespace velmora::urlpattern
