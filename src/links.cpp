/*
 * Reads Link records from parsed JSON and writes them back as compact JSON. A link may arrive as
 * an object keyed by the field names, or as a positional array in the same order. Both forms store
 * each field through read_field, by its index in kFields. links_to_json and json_string share
 * write_string's escaping.
 */
#include "src/links.h"

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

namespace {

// The index here is the field number that read_field switches on. The order is also the positional
// order of the array form.
constexpr std::array<std::string_view, 7> kFields = {"id",     "name",    "url",   "color",
                                                     "letter", "open_in", "shared"};

Status read_field(Link& link, std::size_t field, const JsonValue& v) {
  // Field 0 is read as i64, field 6 as bool, and fields 1 to 5 as strings through the target
  // table. target[0] is never used because case 0 comes first.
  switch (field) {
    case 0: {
      auto id = read_i64(v);
      if (!id) return id.error();
      link.id = *id;
      return {};
    }
    case 6: {
      auto b = read_bool(v);
      if (!b) return b.error();
      link.shared = *b;
      return {};
    }
    default: {
      auto s = read_string(v);
      if (!s) return s.error();
      std::string* target[] = {nullptr,     &link.name,   &link.url,
                               &link.color, &link.letter, &link.open_in};
      *target[field] = std::move(s).value();
      return {};
    }
  }
}

Result<Link> read_object(const JsonValue& v) {
  Link link;
  std::array<bool, 7> seen{};
  // Unknown keys are skipped. A known key given twice is an error, although JsonValue::find would
  // simply take the last one.
  for (const auto& [key, value] : v.members) {
    std::size_t field = kFields.size();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key == kFields[i]) field = i;
    }
    if (field == kFields.size()) continue;  // other keys are ignored
    if (seen[field]) return make_error("duplicate field `" + std::string(kFields[field]) + "`");
    seen[field] = true;
    if (auto s = read_field(link, field, value); !s) return s.error();
  }
  // Only the first six fields are required, and a missing "shared" leaves it false.
  for (std::size_t i = 0; i < 6; ++i) {
    if (!seen[i]) return make_error("missing field `" + std::string(kFields[i]) + "`");
  }
  return link;
}

Result<Link> read_array(const JsonValue& v) {
  // Elements are read in order, so a bad element is reported before a short array.
  const std::size_t n = v.items.size();
  Link link;
  // With 5 elements, all 5 are read, then "invalid length 5, expected struct Link with 7 elements"
  // is returned. With 8, the first 7 are read, then the "fewer elements" error follows. Six
  // elements leave shared false.
  for (std::size_t i = 0; i < n && i < 7; ++i) {
    if (auto s = read_field(link, i, v.items[i]); !s) return s.error();
  }
  if (n < 6) {
    return make_error("invalid length " + std::to_string(n) +
                      ", expected struct Link with 7 elements");
  }
  if (n > 7) {
    return make_error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
  return link;
}

void write_string(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

Result<Link> read_link(const JsonValue& value) {
  if (value.kind == JsonValue::Kind::Object) return read_object(value);
  if (value.kind == JsonValue::Kind::Array) return read_array(value);
  return make_error(invalid_type(value, "struct Link"));
}

Result<std::vector<Link>> read_links(const JsonValue& value) {
  // Reading stops at the first bad element, and its error is returned alone.
  if (value.kind != JsonValue::Kind::Array) return make_error(invalid_type(value, "a sequence"));
  std::vector<Link> links;
  links.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto link = read_link(item);
    if (!link) return link.error();
    links.push_back(std::move(link).value());
  }
  return links;
}

std::string links_to_json(const std::vector<Link>& links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& l = links[i];
    if (i > 0) out += ',';
    out += "{\"id\":" + std::to_string(l.id) + ",\"name\":";
    write_string(out, l.name);
    out += ",\"url\":";
    write_string(out, l.url);
    out += ",\"color\":";
    write_string(out, l.color);
    out += ",\"letter\":";
    write_string(out, l.letter);
    out += ",\"open_in\":";
    write_string(out, l.open_in);
    out += l.shared ? ",\"shared\":true}" : ",\"shared\":false}";
  }
  out += ']';
  return out;
}

std::string json_string(const std::string& text) {
  std::string out;
  write_string(out, text);
  return out;
}

// For example, id 12 gives "bm-12" and id -3 gives "bm--3".
std::string link_view_label(std::int64_t id) { return "bm-" + std::to_string(id); }

}  // namespace velmora
