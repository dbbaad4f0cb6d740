// Coverage feedback for libFuzzer from g++'s instrumentation.
//
// The fuzz targets are built by g++ like the rest of the tree: the clang
// that ships libFuzzer cannot compile our C++23 sources (clang 14 lacks
// what libstdc++'s <expected> needs). g++ instruments the archive readers
// with -fsanitize-coverage=trace-pc,trace-cmp; libFuzzer takes the
// comparison callbacks as they are, and this file turns the per-block
// callbacks into libFuzzer's inline 8-bit counters: each block's address,
// hashed with the previous block's, picks a counter (edge coverage in the
// AFL manner). It must win over libFuzzer's own trace_pc hook, which only
// refuses to run; the link uses --allow-multiple-definition with this
// object first.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];
// libFuzzer wants one (pc, flags) pair per counter; the "pcs" are indices.
std::uintptr_t pcs[2 * kCounters];
thread_local std::uintptr_t previous = 0;

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) {
      pcs[2 * i] = i + 1;
      pcs[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
  }
};
__attribute__((init_priority(101))) Register registered;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t h = ((pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull) >> 40;
  const std::size_t edge = static_cast<std::size_t>((h ^ previous) & (kCounters - 1));
  previous = h >> 1;
  ++counters[edge];
}
