#pragma once
// tvl::runtime shared work: one job run on the calling thread and on a few
// short-lived helper threads at once, for the copy and hashing loops that
// each thread feeds from a shared queue of its own making.
//
// Thread safety: `work` runs on several threads at once and must take its
// items from shared state itself. Nothing is cancelled here; the work
// consults its own token.

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tvl::runtime {

// The hardware threads this process may run on (its CPU affinity, which
// taskset or a container narrows), at least one: helpers beyond them would
// only take turns.
inline std::size_t hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `work` on up to `helpers` short-lived helper threads while the
// calling thread does `first`, then `work` too, and joins them all. Without
// a thread to be had, the calling thread does the rest alone.
template <typename First, typename Work>
void run_shared_after(std::size_t helpers, const First& first, const Work& work) {
  std::vector<std::thread> started;
  try {
    for (std::size_t t = 0; t < helpers; ++t) started.emplace_back(work);
  } catch (const std::system_error&) {
  }
  first();
  work();
  for (auto& h : started) h.join();
}

// Runs `work` on the calling thread and on up to `wanted - 1` short-lived
// helper threads, and joins them all.
template <typename Work>
void run_shared(std::size_t wanted, const Work& work) {
  run_shared_after(wanted > 1 ? wanted - 1 : 0, [] {}, work);
}

}  // namespace tvl::runtime
