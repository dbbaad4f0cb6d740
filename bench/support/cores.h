#pragma once
// The cores this process may use, split between the clients a benchmark
// measures and the loopback server they talk to, so that the server's work
// (its encryption above all) does not compete with either side of a pair:
// the server's connection thread gets the last two of four or more (the
// last of three), the clients the rest; on one or two cores both have them
// all, so that a client never has fewer than two cores when the process
// has two. A thread pinned with `pin_to` passes its cores on to the
// processes and threads it starts afterwards.
#include <pthread.h>
#include <sched.h>

namespace tvl::bench {

struct Cores {
  cpu_set_t client{}, server{};
  Cores() {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const int n = CPU_COUNT(&all);
    CPU_ZERO(&client);
    CPU_ZERO(&server);
    const bool shared = n <= 2;
    const int clients = n >= 4 ? n - 2 : n - 1;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      if (shared || seen < clients) CPU_SET(cpu, &client);
      if (shared || seen >= clients) CPU_SET(cpu, &server);
      ++seen;
    }
  }
};

// Taken once, from the cores the process had when it first asked.
inline const Cores& cores() {
  static const Cores c;
  return c;
}

inline void pin_to(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }

}  // namespace tvl::bench
