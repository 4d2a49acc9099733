#pragma once
// What the benchmarks read about a program and every process it started (the
// WebKit web and network processes and whatever runs them) from /proc.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora::bench {

struct ProcessSample {
  pid_t pid = 0;
  std::string name;
  std::int64_t pss_kb = 0;
  std::int64_t rss_kb = 0;
  std::int64_t uss_kb = 0;  // private pages alone, which no other process shares
  // Time on a CPU of each thread alive when sampled (by thread id), in nanoseconds.
  std::map<pid_t, std::uint64_t> thread_ns;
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
  int processes = 0;
  int root_threads = 0;  // threads of the root process alone
};
TreeTotals totals(const std::vector<ProcessSample>& samples, pid_t root);

// CPU time one process (or, over vectors, the whole tree) used between two
// samples, in nanoseconds: thread by thread, since a thread that ends takes its
// time with it and a sum over the process would then shrink. A thread born in
// between counts whole; one that ended in between loses its last moments.
std::uint64_t cpu_ns_between(const ProcessSample& before, const ProcessSample& after);
std::uint64_t cpu_ns_between(const std::vector<ProcessSample>& before,
                             const std::vector<ProcessSample>& after);

}  // namespace velmora::bench
