#pragma once
// Saturating sums and ASCII trimming shared by the decoder and the memory
// accounting: an estimate must never wrap around to a small number.
#include <cstdint>
#include <limits>
#include <string_view>

namespace tvl::agent::sse::detail {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tvl::agent::sse::detail
