#pragma once
// Pieces both benchmarks share: the stand-in's request log read as it grows,
// starting and ending a program together with every process it started, and
// small statistics.

#include "bench/proc_tree.h"
#include "tests/e2e/harness.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bench {

using e2e::Clock;
using e2e::milliseconds;

// The stand-in's log of requests (JSON lines), read from where the last call stopped.
class RequestLog {
 public:
  explicit RequestLog(std::string path) : path_(std::move(path)) {}
  // Skips everything logged so far.
  void skip_to_end();
  // Entries logged since the last call.
  std::vector<nlohmann::json> fresh();
  // Waits for an entry that `match` accepts, looking only at entries not yet seen.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         milliseconds timeout);

 private:
  std::string path_;
  std::uint64_t offset_ = 0;
};

// The value of one query parameter of a logged request's path ("" when absent).
std::string query_value(const nlohmann::json& request, const std::string& name);
// A report that a page of the stand-in sent about itself (tests/standin/pages/report.js).
bool is_report(const nlohmann::json& request, const std::string& event);
std::string report_href(const nlohmann::json& request);

// The stand-in's clock (milliseconds since it started) now, read through a request it logs.
std::optional<std::int64_t> standin_now(const e2e::StandinClient& standin, RequestLog& log);

// A program and the processes it starts. Ending it ends them all: TERM to the
// program, then KILL to whatever of its tree is left after a few seconds.
class Subject {
 public:
  Subject(const std::string& path, const std::vector<std::string>& args,
          const std::string& log_path);
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
  ~Subject();
  [[nodiscard]] pid_t pid() const { return program_.pid(); }
  [[nodiscard]] bool running() { return program_.running(); }
  void end();

 private:
  e2e::Program program_;
  bool ended_ = false;
};

double median(std::vector<double> values);

}  // namespace velmora::bench
