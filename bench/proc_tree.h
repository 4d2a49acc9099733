#pragma once
// What the benchmarks read about a program and every process it started (the
// WebKit web and network processes and whatever runs them) from /proc.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::bench {

struct ProcessSample {
  pid_t pid = 0;
  std::string name;
  std::int64_t pss_kb = 0;
  std::int64_t rss_kb = 0;
  std::int64_t uss_kb = 0;      // private pages alone, which no other process shares
  std::uint64_t cpu_ticks = 0;  // user + system time, in clock ticks
  int threads = 0;
};

// `root` and all its descendants that are alive now, root first.
std::vector<pid_t> process_tree(pid_t root);

// One sample of each process of the tree; a process that ends while it is read is left out.
std::vector<ProcessSample> sample_tree(pid_t root);

struct TreeTotals {
  std::int64_t pss_kb = 0;
  std::int64_t rss_kb = 0;
  std::int64_t uss_kb = 0;
  std::uint64_t cpu_ticks = 0;
  int processes = 0;
  int root_threads = 0;  // threads of the root process alone
};
TreeTotals totals(const std::vector<ProcessSample>& samples, pid_t root);

// Clock ticks per second, for `cpu_ticks`.
long ticks_per_second();

}  // namespace velmora::bench
