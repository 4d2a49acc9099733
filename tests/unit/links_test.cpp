/*
 * Tests the JSON link reader and writer. read_links accepts each link either as an object with
 * named fields or as a positional array of six or seven values, and it skips unknown object keys.
 * Bad input is rejected with a fixed message, and reading stops at the first bad element.
 * links_to_json writes compact JSON whose escapes are checked byte for byte, and its output reads
 * back to the same list.
 */
#include <gtest/gtest.h>

#include "src/links.h"

namespace velmora {
namespace {

// Parses the text as JSON and flags the test if that fails, then hands the value to read_links so
// each case checks the reader's own result.
Result<std::vector<Link>> read(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return read_links(*value);
}

TEST(LinkReader, ReadsBothForms) {
  auto links = read(R"([
    {"id": 7, "name": "Mail", "url": "https://mail.example/", "color": "#AABBCC", "letter": "M",
     "open_in": "app", "shared": true, "note": {"anything": [1, 2]}},
    [-9223372036854775808, "n", "u", "c", "l", "browser"],
    [9223372036854775807, "n", "u", "c", "l", "tab", true],
    {"id": 1, "name": "", "url": "", "color": "", "letter": "", "open_in": ""}
  ])");
  ASSERT_TRUE(links.ok()) << links.error().message;
  ASSERT_EQ(links->size(), 4u);
  // The unknown "note" key is skipped, and "shared" is read when present.
  EXPECT_EQ((*links)[0], (Link{7, "Mail", "https://mail.example/", "#AABBCC", "M", "app", true}));
  EXPECT_EQ((*links)[1].id, INT64_MIN);
  EXPECT_FALSE((*links)[1].shared);
  EXPECT_EQ((*links)[2].id, INT64_MAX);
  EXPECT_TRUE((*links)[2].shared);
  // When "shared" is absent, from either an object or a six-element array, it defaults to false.
  EXPECT_FALSE((*links)[3].shared);
}

TEST(LinkReader, RejectsWithTheReadersMessage) {
  const std::string rest = R"("name":"n","url":"u","color":"c","letter":"l","open_in":"a")";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"links":1})", "invalid type: map, expected a sequence"},
      {"[1]", "invalid type: integer `1`, expected struct Link"},
      {R"(["x"])", R"(invalid type: string "x", expected struct Link)"},
      {R"([{"id":"1",)" + rest + "}]", R"(invalid type: string "1", expected i64)"},
      {R"([{"id":1.0,)" + rest + "}]", "invalid type: floating point `1.0`, expected i64"},
      {R"([{"id":1e2,)" + rest + "}]", "invalid type: floating point `100.0`, expected i64"},
      {R"([{"id":9223372036854775808,)" + rest + "}]",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"id":1,)" + rest + R"(,"shared":null}])", "invalid type: null, expected a boolean"},
      {R"([{"id":1,"name":5,"url":"u","color":"c","letter":"l","open_in":"a"}])",
       "invalid type: integer `5`, expected a string"},
      {R"([{"id":1,"name":"n","url":true,"color":"c","letter":"l","open_in":"a"}])",
       "invalid type: boolean `true`, expected a string"},
      {R"([[1,"n","u","c","l"]])", "invalid length 5, expected struct Link with 7 elements"},
      {"[[]]", "invalid length 0, expected struct Link with 7 elements"},
      {R"([[1,"n","u","c","l","a",false,"x"]])",
       "invalid length 8, expected fewer elements in array"},
      {R"([["1","n"]])", R"(invalid type: string "1", expected i64)"},
      {R"([{"id":1,"color":"c","letter":"l","open_in":"a"}])", "missing field `name`"},
      {R"([{"id":1,"id":2,)" + rest + "}]", "duplicate field `id`"},
      {R"([{"id":1,)" + rest + R"(,"shared":true,"shared":false}])", "duplicate field `shared`"},
      {R"([{"id":1,"name":"a\"b\n"}])", "missing field `url`"},
      {R"([{"id":"a\"b\n",)" + rest + "}]", R"(invalid type: string "a\"b\n", expected i64)"},
  };
  // Worked messages: 1e2 counts as a float and is shown as `100.0`. Fields are checked in order,
  // so an object that stops after "name" reports `url` as missing. A string is quoted with its
  // JSON escapes kept, as in "a\"b\n". Duplicate keys are rejected, including the optional
  // "shared".
  for (const auto& c : cases) {
    auto links = read(c.json);
    ASSERT_FALSE(links.ok()) << c.json;
    EXPECT_EQ(links.error().message, c.message) << c.json;
  }
}

TEST(LinkReader, FirstBadElementEndsReading) {
  // The second element would also fail, but the first error ends reading, so only its message is
  // reported.
  auto links = read(R"([["1"], {"id": 2}])");
  ASSERT_FALSE(links.ok());
  EXPECT_EQ(links.error().message, R"(invalid type: string "1", expected i64)");
}

TEST(LinksToJson, WritesCompactJsonWithExactEscapes) {
  EXPECT_EQ(links_to_json({}), "[]");
  // The name holds a quote, a backslash, control characters, a slash, 0x7f and bytes above it.
  Link l{-3, "a\"b\\c\nd\te\x01\b\f\r/\x7f\xc3\xa9", "https://x/", "#fff", "<", "app", true};
  EXPECT_EQ(links_to_json({l, Link{}}),
            "[{\"id\":-3,\"name\":\"a\\\"b\\\\c\\nd\\te\\u0001\\b\\f\\r/\x7f\xc3\xa9\","
            "\"url\":\"https://x/\",\"color\":\"#fff\",\"letter\":\"<\",\"open_in\":\"app\","
            "\"shared\":true},"
            "{\"id\":0,\"name\":\"\",\"url\":\"\",\"color\":\"\",\"letter\":\"\",\"open_in\":\"\","
            "\"shared\":false}]");
}

TEST(LinksToJson, RoundTripsThroughTheReader) {
  // Both 64-bit limits, a 0x1f control byte and a three-byte non-ASCII name must survive writing
  // and reading back.
  std::vector<Link> list{{INT64_MIN, "x\x1f", "u", "c", "l", "browser", false},
                         {INT64_MAX, "\xe2\x80\xa8", "u", "c", "l", "app", true}};
  auto back = read(links_to_json(list));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace velmora
