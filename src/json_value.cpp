/*
 * Turns JSON text into a JsonValue tree and words the errors its readers return. parse_json checks
 * nesting depth first, then drives nlohmann's SAX parser with TreeBuilder. TreeBuilder keeps a
 * stack of pointers to open containers and writes each value into the slot the top one offers.
 * Object members are appended on key events, so repeated keys stay in order. describe_unexpected,
 * float_text and debug_quote render a found value into the "invalid type" and "invalid value"
 * messages that the read_* functions return. The destructor tears nested values down with a loop
 * instead of recursion.
 */
#include "src/json_value.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "shell/page_input.h"

namespace velmora {

namespace {

// Builds a JsonValue tree from nlohmann's SAX events, keeping duplicate keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Holds the whole document after a successful parse.
  JsonValue root;
  // nlohmann's message from parse_error. It stays empty when a handler stopped the parse instead.
  std::string error;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool b) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t i) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Signed;
    v.signed_value = i;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t u) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.unsigned_value = u;
    return put(std::move(v));
  }
  // The number's source text is dropped and only the double is kept.
  bool number_float(number_float_t f, const string_t& /*text*/) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Float;
    v.float_value = f;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.string = std::move(s);
    return put(std::move(v));
  }
  // Returning false stops the parse without setting error, so parse_json reports "malformed JSON".
  bool binary(binary_t& /*b*/) override { return false; }
  bool start_object(std::size_t /*n*/) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    return open(std::move(v));
  }
  bool key(string_t& k) override {
    // A null placeholder is appended at once. The next value event overwrites it through slot(),
    // which picks the last member. A repeated key simply adds another member.
    stack_.back()->members.push_back(JsonMember{std::move(k), JsonValue{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A top-level value goes to root. Inside an array a new element is appended. Inside an object
  // the value replaces the placeholder from key(). Only the top container's vectors grow, so
  // pointers lower in stack_ stay valid until they are popped.
  JsonValue* slot() {
    if (stack_.empty()) return &root;
    JsonValue* top = stack_.back();
    if (top->kind == JsonValue::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool put(JsonValue v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(JsonValue v) {
    // The container is placed before its address is pushed, so its children are written into it
    // where it stays.
    JsonValue* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  std::vector<JsonValue*> stack_;
};

// Escapes a text the way the reader messages quote strings.
std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip decimal, always with a decimal point ("1.0").
std::string float_text(double f) {
  char buf[400];
  // Fixed notation of the largest double is about 309 digits, within 400 chars. If it does not
  // fit, to_string's six-decimal form is used instead.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(f);
  // For 1.0, to_chars gives "1". It contains none of . e E n i, so ".0" is added. The letters n
  // and i leave "nan" and "inf" untouched.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

JsonValue::~JsonValue() {
  // Leaf values return at once.
  if (items.empty() && members.empty()) return;
  // Children are moved out to a list and emptied there before they go.
  std::vector<JsonValue> pending;
  const auto take_children = [&pending](JsonValue& v) {
    for (auto& item : v.items) pending.push_back(std::move(item));
    for (auto& member : v.members) pending.push_back(std::move(member.value));
    v.items.clear();
    v.members.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    // Each popped value has its children moved out before it goes out of scope. Its own destructor
    // then sees empty vectors and returns, so recursion never goes deeper than one level.
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  // The scan does not stop at the first match. For {"a":1,"a":2} it returns the 2.
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

Result<JsonValue> parse_json(std::string_view text) {
  // Depth is rejected before building, which keeps stack_ and the tree bounded.
  if (auto depth = shell::check_json_depth(text); !depth) return depth.error();
  TreeBuilder builder;
  // sax_parse returns false on a syntax error, and also when a handler such as binary() returns
  // false.
  if (!nlohmann::json::sax_parse(text, &builder)) {
    // The message quotes what was read, which need not be valid UTF-8.
    return make_error(builder.error.empty() ? "malformed JSON" : shell::utf8_valid(builder.error));
  }
  // Moving root out keeps a large tree from being copied.
  return std::move(builder.root);
}

std::string describe_unexpected(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case JsonValue::Kind::Signed:
      // Signed and unsigned integers are described the same way, so a page never sees the
      // difference.
      return "integer `" + std::to_string(v.signed_value) + "`";
    case JsonValue::Kind::Unsigned:
      return "integer `" + std::to_string(v.unsigned_value) + "`";
    case JsonValue::Kind::Float:
      return "floating point `" + float_text(v.float_value) + "`";
    case JsonValue::Kind::String:
      return "string " + debug_quote(v.string);
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "null";
}

std::string invalid_type(const JsonValue& found, std::string_view expectation) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expectation);
}

namespace {
std::string invalid_value(const JsonValue& found, std::string_view expectation) {
  return "invalid value: " + describe_unexpected(found) + ", expected " + std::string(expectation);
}
}  // namespace

Result<std::int64_t> read_i64(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Signed) return v.signed_value;
  if (v.kind == JsonValue::Kind::Unsigned) {
    // An unsigned value above the i64 maximum, such as 9223372036854775808, is an invalid value
    // rather than an invalid type. Floats such as 1.0 fail at 402 as a type.
    if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return make_error(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(v.unsigned_value);
  }
  return make_error(invalid_type(v, "i64"));
}

Result<std::uint32_t> read_u32(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Signed || v.kind == JsonValue::Kind::Unsigned) {
    // The sign is taken before the cast, so a wrapped negative never passes. -1 and 4294967296
    // both give "invalid value ... expected u32".
    const bool negative = v.kind == JsonValue::Kind::Signed && v.signed_value < 0;
    const std::uint64_t u = v.kind == JsonValue::Kind::Signed
                                ? static_cast<std::uint64_t>(v.signed_value)
                                : v.unsigned_value;
    if (negative || u > std::numeric_limits<std::uint32_t>::max()) {
      return make_error(invalid_value(v, "u32"));
    }
    return static_cast<std::uint32_t>(u);
  }
  return make_error(invalid_type(v, "u32"));
}

Result<std::string> read_string(const JsonValue& v) {
  // Returns a copy, and the tree keeps its own string.
  if (v.kind == JsonValue::Kind::String) return v.string;
  return make_error(invalid_type(v, "a string"));
}

Result<bool> read_bool(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Bool) return v.boolean;
  return make_error(invalid_type(v, "a boolean"));
}

}  // namespace velmora
