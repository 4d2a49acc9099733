// Parsing speed over the web-platform-tests URL inputs: every input with its
// base, the base parsed too, as a page would do it.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/url.h"

namespace {

struct Case {
  std::string input;
  std::string base;
  bool has_base = false;
};

std::vector<Case> load_cases() {
  std::ifstream file(std::string(VELMORA_TESTDATA_DIR) + "/wpt/urltestdata.json");
  if (!file) return {};
  // Lone surrogates cannot live in a C++ UTF-8 string; a browser turns them
  // into U+FFFD before the parser sees them.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const nlohmann::json data = nlohmann::json::parse(text, nullptr, false);
  std::vector<Case> cases;
  if (data.is_discarded()) return cases;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    Case c;
    c.input = entry.at("input").get<std::string>();
    if (entry.contains("base") && entry.at("base").is_string()) {
      c.base = entry.at("base").get<std::string>();
      c.has_base = true;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

void BM_ParseUrlTestData(benchmark::State& state) {
  static const std::vector<Case> cases = load_cases();
  if (cases.empty()) {
    state.SkipWithError("urltestdata.json not found");
    return;
  }
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const Case& c : cases) {
      if (c.has_base) {
        auto base = velmora::url::Url::parse(c.base);
        if (base) {
          auto url = velmora::url::Url::parse(c.input, &base.value());
          benchmark::DoNotOptimize(url);
        }
        benchmark::DoNotOptimize(base);
      } else {
        auto url = velmora::url::Url::parse(c.input);
        benchmark::DoNotOptimize(url);
      }
    }
    parsed += cases.size();
  }
  state.counters["ns/url"] = benchmark::Counter(
      static_cast<double>(parsed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["urls"] = static_cast<double>(cases.size());
}
BENCHMARK(BM_ParseUrlTestData);

}  // namespace

BENCHMARK_MAIN();
