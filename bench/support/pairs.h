#pragma once
// Paired measurements against an anchor. Ours and the anchor run in turn,
// the same number of times on the same input, the side that goes first
// alternating from pair to pair, so that a change of the machine's load
// falls on both; what is reported is the median of the pairs' ratios
// ours / anchor (lower is better), with its range and the one-minute load
// average before and after. Where the anchor is a whole process, ours is
// timed as a whole process too (`process_seconds`), or the benchmark says
// why not. Ours as a process is usually this executable started again in a
// child mode:
//
//   int main(int argc, char** argv) {
//     if (argc == 3 && std::string_view(argv[1]) == "--walk") return walk_child(argv[2]);
//     return tvl::bench::run_benchmarks(argc, argv);
//   }
//   ... run_process_pairs(state, "walk", "find -P", {self_path(), "--walk", root}, {"find", "-P", root});
//
// Used from the benchmark's own thread only.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace tvl::bench {

// TVL_BENCH_PAIRS, default 5, at least `least` (and at least 1).
inline int pair_count(int least = 1) {
  const char* v = std::getenv("TVL_BENCH_PAIRS");
  const int n = v ? std::atoi(v) : 5;
  return std::max({n, least, 1});
}

inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

template <class F>
double seconds_of(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This executable, for starting it again in a child mode.
inline std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct ProcessRun {
  double seconds = -1;  // negative: it could not start or did not exit with 0
  double peak_rss_mib = 0;
  double user_seconds = 0;
  double system_seconds = 0;
};

// One run of `argv` (no shell), its standard output sent to /dev/null:
// the wall time from start to exit, the peak resident size and the CPU times.
inline ProcessRun run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  struct rusage usage {};
  bool ok = false;
  const double s = seconds_of([&] {
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return;
    while (::wait4(pid, &status, 0, &usage) < 0) {
      if (errno != EINTR) return;
    }
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return {};
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {s, static_cast<double>(usage.ru_maxrss) / 1024.0, secs(usage.ru_utime), secs(usage.ru_stime)};
}

enum class CpuTimes { quiet, print };

// The wall time of one run of `argv` (run_process); negative on failure.
// With CpuTimes::print the run's CPU times go to stderr too: they tell a
// side that waits from one that works.
inline double process_seconds(const std::vector<std::string>& argv, CpuTimes cpu = CpuTimes::quiet) {
  const ProcessRun run = run_process(argv);
  if (cpu == CpuTimes::print && run.seconds >= 0) {
    const std::string_view name = std::string_view(argv[0]).substr(argv[0].rfind('/') + 1);
    fmt::print(stderr, "  {}: wall {:.3f} s, user {:.3f} s, system {:.3f} s\n", name, run.seconds, run.user_seconds,
               run.system_seconds);
  }
  return run.seconds;
}

// As process_seconds, through `/bin/sh -c` for an anchor that is a pipeline.
inline double shell_seconds(const std::string& command, CpuTimes cpu = CpuTimes::quiet) {
  return process_seconds({"/bin/sh", "-c", command}, cpu);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A peer the benchmark measures against (an anchor tool, a server, a
// client) that could not start: said on stderr, and the whole executable
// ends with a failure, so that a run never reports a ratio it did not take
// or nothing at all.
[[noreturn]] inline void peer_failed(std::string_view what) {
  fmt::print(stderr, "benchmark peer failed: {}\n", what);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(1);
}

struct PairOptions {
  int pairs = pair_count();
  // One unmeasured run of each side first (caches, lazily made state).
  bool warm_up = true;
};

// Runs the pairs inside one benchmark iteration and reports them: on
// stderr each pair (with the load average after it) and a summary line
// under `name`, as counters "ours_s" and "anchor_s" (medians), "ratio"
// (median of ours / anchor), "ratio_min", "ratio_max", "pairs",
// "load_before", "load_after". The iteration time is the median of ours
// (register with UseManualTime). A side returning a negative time ends the
// executable through peer_failed. Returns true.
inline bool run_pairs(benchmark::State& state, std::string_view name, std::string_view anchor_name,
                      const std::function<double()>& ours, const std::function<double()>& anchor,
                      PairOptions options = {}) {
  if (options.warm_up) {
    if (ours() < 0) peer_failed(fmt::format("{}: ours did not run", name));
    if (anchor() < 0) peer_failed(fmt::format("{}: the anchor ({}) did not run", name, anchor_name));
  }
  const double load_before = load_average();
  std::vector<double> a, b, ratios;
  for (int k = 0; k < options.pairs; ++k) {
    double x = 0, y = 0;
    if (k % 2 == 0) {
      x = ours();
      y = anchor();
    } else {
      y = anchor();
      x = ours();
    }
    if (x < 0) peer_failed(fmt::format("{}: ours failed in pair {}", name, k + 1));
    if (y < 0) peer_failed(fmt::format("{}: the anchor ({}) failed in pair {}", name, anchor_name, k + 1));
    a.push_back(x);
    b.push_back(y);
    ratios.push_back(y > 0 ? x / y : 0);
    fmt::print(stderr, "{} pair {}: ours {:.4f} s, {} {:.4f} s, ours / anchor {:.3f} (load {:.2f})\n", name, k + 1, x,
               anchor_name, y, ratios.back(), load_average());
  }
  const double load_after = load_average();
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  state.SetIterationTime(median(a));
  state.counters["ours_s"] = median(a);
  state.counters["anchor_s"] = median(b);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *lo;
  state.counters["ratio_max"] = *hi;
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_after;
  fmt::print(stderr, "{}: ours / {} median {:.3f} (min {:.3f}, max {:.3f}) over {} pairs; load {:.2f} before, {:.2f} after\n",
             name, anchor_name, median(ratios), *lo, *hi, ratios.size(), load_before, load_after);
  return true;
}

// Pairs two commands as whole processes (process_seconds), each run's CPU
// times on stderr.
inline bool run_process_pairs(benchmark::State& state, std::string_view name, std::string_view anchor_name,
                              const std::vector<std::string>& ours, const std::vector<std::string>& anchor,
                              PairOptions options = {}) {
  return run_pairs(
      state, name, anchor_name, [&] { return process_seconds(ours, CpuTimes::print); },
      [&] { return process_seconds(anchor, CpuTimes::print); }, options);
}

// For a benchmark with child modes: its own main, which dispatches a child
// mode and otherwise runs the benchmarks as benchmark_main would.
inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tvl::bench
