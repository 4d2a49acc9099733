/*
 * Reads Linux /proc to find a process and all its descendants and to sample their memory and
 * per-thread CPU time. all_processes takes one snapshot of every process's stat, tree_of walks
 * that snapshot breadth-first from the root, and sample_tree reads each member's smaps_rollup and
 * task schedstat files into a ProcessSample. totals sums one set of samples, while cpu_ns_between
 * needs two sets, taken before and after, and only means something as their difference.
 */
#include "bench/proc_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace velmora::bench {
namespace {

struct Stat {
  pid_t ppid = 0;
  std::string name;
  int threads = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so the fields are counted from the last ')'.
bool read_stat(pid_t pid, Stat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.name = text.substr(open + 1, close - open - 1);
  // Fields start two characters past the last ')', after it and its blank, so a name such as "a)
  // b" cannot shift them.
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // Field 3 (state) is f[0]; ppid is field 4, num_threads 20.
  if (f.size() < 18) return false;
  out.ppid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
  out.threads = static_cast<int>(std::strtol(f[17].c_str(), nullptr, 10));
  return true;
}

bool read_memory(pid_t pid, ProcessSample& sample) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return false;
  bool got = false;
  // Only a Pss line makes the read succeed; Private_Clean and Private_Dirty are both 14 characters
  // long and are added together, so uss_kb is correct only when the sample starts at zero.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      sample.rss_kb = std::strtoll(line.c_str() + 4, nullptr, 10);
    } else if (line.rfind("Pss:", 0) == 0) {
      sample.pss_kb = std::strtoll(line.c_str() + 4, nullptr, 10);
      got = true;
    } else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      sample.uss_kb += std::strtoll(line.c_str() + 14, nullptr, 10);
    }
  }
  return got;
}

// Each thread's time on a CPU, from its schedstat (nanoseconds). The
// process's stat counts in clock ticks, too coarse for an idle program (one
// tick is 0.2 % of a core over 5 s).
std::map<pid_t, std::uint64_t> thread_times(pid_t pid) {
  std::map<pid_t, std::uint64_t> times;
  std::error_code ec;
  // If the task folder is gone, ec is set and the loop yields nothing, so the map comes back empty
  // instead of throwing; each entry is named by its thread id.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) {
      times.emplace(static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10)),
                    ns);
    }
  }
  return times;
}

std::map<pid_t, Stat> all_processes() {
  std::map<pid_t, Stat> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; one that ends before its stat is read is dropped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    Stat stat;
    if (read_stat(pid, stat)) found.emplace(pid, std::move(stat));
  }
  return found;
}

std::vector<pid_t> tree_of(pid_t root, const std::map<pid_t, Stat>& all) {
  std::vector<pid_t> tree;
  if (!all.contains(root)) return tree;
  tree.push_back(root);
  // An index loop, since the vector grows while it is walked; each pass appends the children of
  // tree[i] in pid order, e.g. root 100 with children 105 and 103 gives 100, 103, 105, then their
  // children.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, stat] : all) {
      if (stat.ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) { return tree_of(root, all_processes()); }

std::vector<ProcessSample> sample_tree(pid_t root) {
  const auto all = all_processes();
  std::vector<ProcessSample> samples;
  for (pid_t pid : tree_of(root, all)) {
    const Stat& stat = all.at(pid);
    // The snapshot's thread count is kept only in case the later stat read fails.
    ProcessSample sample{pid, stat.name, 0, 0, 0, {}, stat.threads};
    if (!read_memory(pid, sample)) continue;
    // Read the counters after the memory, which takes a while to add up.
    sample.thread_ns = thread_times(pid);
    if (Stat again; read_stat(pid, again)) sample.threads = again.threads;
    samples.push_back(std::move(sample));
  }
  return samples;
}

TreeTotals totals(const std::vector<ProcessSample>& samples, pid_t root) {
  TreeTotals t;
  for (const auto& s : samples) {
    t.pss_kb += s.pss_kb;
    t.rss_kb += s.rss_kb;
    t.uss_kb += s.uss_kb;
    ++t.processes;
    // root_threads stays 0 when the root is not among the samples.
    if (s.pid == root) t.root_threads = s.threads;
  }
  return t;
}

std::uint64_t cpu_ns_between(const ProcessSample& before, const ProcessSample& after) {
  std::uint64_t sum = 0;
  for (const auto& [tid, ns] : after.thread_ns) {
    // Samples of different pids share nothing, so before counts as empty; e.g. before {10: 500}
    // and after {10: 800, 11: 200} give 300 + 200 = 500.
    const auto was = before.pid == after.pid ? before.thread_ns.find(tid) : before.thread_ns.end();
    const std::uint64_t start = was == before.thread_ns.end() ? 0 : was->second;
    if (ns > start) sum += ns - start;
  }
  return sum;
}

std::uint64_t cpu_ns_between(const std::vector<ProcessSample>& before,
                             const std::vector<ProcessSample>& after) {
  // A process with no match in before is compared with this empty pid-0 sample, so all its threads
  // count whole; processes found only in before add nothing.
  static const ProcessSample none;
  std::uint64_t sum = 0;
  for (const auto& a : after) {
    const ProcessSample* b = &none;
    for (const auto& candidate : before) {
      if (candidate.pid == a.pid) b = &candidate;
    }
    sum += cpu_ns_between(*b, a);
  }
  return sum;
}

}  // namespace velmora::bench
