#pragma once
// A JSON document tree that keeps what a page sent exactly: objects keep
// their members in order, a key given twice included, and numbers keep
// whether they were written as integers. The readers of command arguments
// word their errors from it the way pages have always been told about them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.h"

namespace velmora {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  // Takes nested values apart with a loop of its own, so that no tree, however
  // deep, is torn down by recursion.
  ~JsonValue();

  // The last member named `key`, as a map of the object would hold it.
  [[nodiscard]] const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses JSON text. Fails, before any tree is built, when arrays and objects
// nest deeper than shell::kMaxJsonDepth; fails on malformed text with the
// reader's message.
Result<JsonValue> parse_json(std::string_view text);

// What was found, as reader errors name it: "string \"1\"", "integer `5`",
// "floating point `1.0`", "boolean `true`", "null", "map", "sequence".
std::string describe_unexpected(const JsonValue& value);

// "invalid type: <found>, expected <expectation>"
std::string invalid_type(const JsonValue& found, std::string_view expectation);

// Value readers; errors are the reader messages above.
Result<std::int64_t> read_i64(const JsonValue& value);
Result<std::uint32_t> read_u32(const JsonValue& value);
Result<std::string> read_string(const JsonValue& value);
Result<bool> read_bool(const JsonValue& value);

}  // namespace velmora
