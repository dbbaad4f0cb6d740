#pragma once
// Saturating arithmetic of the token estimates: a count that would wrap
// stays at the largest value instead, so a huge context never looks small.

#include <cstdint>
#include <limits>

namespace tvl::agent::context::saturating {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

}  // namespace tvl::agent::context::saturating
