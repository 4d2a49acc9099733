#include "tests/url/testdata.h"

#include <fstream>
#include <iterator>

namespace velmora::testing {
namespace {

int hex4(const std::string& s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// The data holds lone UTF-16 surrogates, which no UTF-8 string can carry.
// The URL API takes USVStrings, so a browser replaces them with U+FFFD before
// parsing; do the same to the JSON text.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out.append("\\\\");
      ++i;
      continue;
    }
    const int v = hex4(text, i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = hex4(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 11;
      } else {
        out.append("\\uFFFD");
        i += 5;
      }
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) {
      out.append("\\uFFFD");
      i += 5;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> load_wpt(const std::string& name) {
  std::ifstream file(std::string(VELMORA_TESTDATA_DIR) + "/wpt/" + name);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(replace_lone_surrogates(text));
}

}  // namespace velmora::testing
