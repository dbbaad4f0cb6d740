#pragma once
// Paired whole-process timing for benchmarks whose anchor is a command-line
// tool: ours runs as a process too (this executable started again in a child
// mode), so both sides pay a process start, and the two alternate, the same
// number of times, on the same input. Ratios are ours / anchor (lower is
// better); each pair is printed on stderr with the load average.
//
//   int main(int argc, char** argv) {
//     if (argc > 1 && std::string_view(argv[1]) == "--walk") return walk_child(argc, argv);
//     return tvl::bench::run_benchmarks(argc, argv);
//   }
//   ... Paired p = tvl::bench::pairs("walk", {self, "--walk", root}, {"find", "-P", root});

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace tvl::bench {

// This executable, for starting it again in a child mode.
inline std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs `argv` (no shell) with its standard output on /dev/null; the
// seconds from start to exit, or a negative value when it failed. Its CPU
// times go to stderr.
inline double process_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage use {};
  while (::wait4(pid, &status, 0, &use) < 0) {
    if (errno != EINTR) return -1;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // CPU time tells a side that waits from one that works.
  const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  std::fprintf(stderr, "  %s: wall %.3f s, user %.3f s, system %.3f s\n", name.c_str(), s,
               use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6, use.ru_stime.tv_sec + use.ru_stime.tv_usec / 1e6);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// TVL_BENCH_PAIRS, at least 5.
inline int pair_count() {
  const char* n = std::getenv("TVL_BENCH_PAIRS");
  return std::max(5, n ? std::atoi(n) : 5);
}

struct Paired {
  bool ok = true;
  std::vector<double> ours, anchor, ratios;
  double load_before = 0, load_after = 0;
};

// One unmeasured run of each side (page cache, first start of the binary),
// then the pairs, alternating which side goes first. `ours` and `anchor`
// return seconds, or a negative value on failure.
inline Paired pairs(const char* name, const std::function<double()>& ours, const std::function<double()>& anchor) {
  Paired p;
  if (ours() < 0 || anchor() < 0) return Paired{.ok = false};
  p.load_before = load_average();
  for (int k = 0; k < pair_count(); ++k) {
    double a = 0, b = 0;
    if (k % 2 == 0) {
      a = ours();
      b = anchor();
    } else {
      b = anchor();
      a = ours();
    }
    if (a < 0 || b < 0) return Paired{.ok = false};
    p.ours.push_back(a);
    p.anchor.push_back(b);
    p.ratios.push_back(a / b);
    std::fprintf(stderr, "%s pair %d: ours %.4f s, anchor %.4f s, ratio %.3f (load %.2f)\n", name, k, a, b, a / b,
                 load_average());
  }
  p.load_after = load_average();
  const auto [lo, hi] = std::minmax_element(p.ratios.begin(), p.ratios.end());
  std::fprintf(stderr, "%s: ours / anchor median %.3f, min %.3f, max %.3f over %zu pairs (load %.2f before, %.2f after)\n",
               name, median(p.ratios), *lo, *hi, p.ratios.size(), p.load_before, p.load_after);
  return p;
}

// The counters of a finished pairing: median times, "ratio" (median of the
// pairs' ours / anchor) with its min and max, and the load before and after.
inline void report(benchmark::State& state, const Paired& p) {
  if (!p.ok) return state.SkipWithError("a run failed");
  const auto [lo, hi] = std::minmax_element(p.ratios.begin(), p.ratios.end());
  state.counters["ours_s"] = median(p.ours);
  state.counters["anchor_s"] = median(p.anchor);
  state.counters["ratio"] = median(p.ratios);
  state.counters["ratio_min"] = *lo;
  state.counters["ratio_max"] = *hi;
  state.counters["load_before"] = p.load_before;
  state.counters["load_after"] = p.load_after;
  state.SetIterationTime(median(p.ours));
}

// Pairs two commands as whole processes and reports them.
inline void pairs(const char* name, const std::vector<std::string>& ours, const std::vector<std::string>& anchor,
                  benchmark::State& state) {
  report(state, pairs(name, [&] { return process_seconds(ours); }, [&] { return process_seconds(anchor); }));
}

inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tvl::bench
