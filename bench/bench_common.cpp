#include "bench/bench_common.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace velmora::bench {

using nlohmann::json;

// Reading and dropping the entries moves offset_ past every complete line.
void RequestLog::skip_to_end() { fresh(); }

std::vector<json> RequestLog::fresh() {
  std::vector<json> entries;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return entries;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string line;
  // A line still being written has no newline yet; it is read next time.
  while (std::getline(in, line) && !in.eof()) {
    // The +1 counts the newline getline dropped. A line that is not valid JSON still advances the
    // offset and is skipped.
    offset_ += line.size() + 1;
    json entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<json> RequestLog::wait_for(const std::function<bool(const json&)>& match,
                                         milliseconds timeout) {
  std::optional<json> found;
  e2e::poll_until(
      [&] {
        for (auto& entry : fresh()) {
          // Every fresh entry is consumed, including those after the match in the same read, so a
          // later wait will not see them.
          if (!found && match(entry)) found = std::move(entry);
        }
        return found.has_value();
      },
      timeout);
  return found;
}

std::string query_value(const json& request, const std::string& name) {
  const std::string path = request.value("path", "");
  auto q = path.find('?');
  // For "/report?event=load&cycle=3" and "cycle", the first pair is "event=load", q moves to the
  // '&', and the next pair yields "3". A name without '=' gives "", and nothing is URL-decoded.
  while (q != std::string::npos) {
    const auto start = q + 1;
    const auto end = path.find('&', start);
    const std::string pair =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    q = end;
  }
  return "";
}

bool is_report(const json& request, const std::string& event) {
  // rfind at position 0 is a prefix test.
  return request.value("path", "").rfind("/report?", 0) == 0 &&
         query_value(request, "event") == event;
}

std::string report_href(const json& request) {
  if (!request.contains("body") || !request["body"].is_object()) return "";
  return request["body"].value("href", "");
}

std::optional<std::int64_t> standin_now(const e2e::StandinClient& standin, RequestLog& log) {
  log.skip_to_end();
  if (!standin.get("/_control")) return std::nullopt;
  auto entry = log.wait_for(
      [](const json& r) {
        return r.value("method", "") == "GET" && r.value("path", "") == "/_control";
      },
      milliseconds(5000));
  if (!entry) return std::nullopt;
  // An entry without "ms" reads as 0.
  return entry->value("ms", std::int64_t{0});
}

namespace {

// Alive and not a zombie waiting for whoever adopted it.
bool is_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const auto close = text.rfind(')');
  // The state letter sits two characters past the last ')', since the command name itself may
  // contain ')'. An unreadable stat file counts as gone.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

Subject::Subject(const std::string& path, const std::vector<std::string>& args,
                 const std::string& log_path)
    : program_(path, args, log_path) {}

Subject::~Subject() { end(); }

void Subject::end() {
  if (ended_) return;
  ended_ = true;
  // The tree is listed before TERM, while the program still runs.
  const auto tree = process_tree(program_.pid());
  program_.signal(SIGTERM);
  program_.wait_exit(milliseconds(5000));
  // The web processes leave when they lose the program; give them a moment.
  auto alive = [&] {
    std::vector<pid_t> left;
    for (pid_t p : tree) {
      if (p != program_.pid() && is_alive(p)) left.push_back(p);
    }
    return left;
  };
  e2e::poll_until([&] { return alive().empty(); }, milliseconds(5000));
  for (pid_t p : alive()) kill(p, SIGKILL);
  e2e::poll_until([&] { return alive().empty(); }, milliseconds(2000));
  program_.signal(SIGKILL);
  program_.wait_exit(milliseconds(2000));
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  // For {4,1,3,2}, the sorted values are 1,2,3,4, and the median is (2+3)/2 = 2.5. An empty input
  // gives 0.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace velmora::bench
