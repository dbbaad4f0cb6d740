#pragma once
// Saturating arithmetic shared by the client's sources.

#include <cstdint>
#include <limits>

namespace tvl::mcp::client::detail {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

}  // namespace tvl::mcp::client::detail
