#pragma once
// Saturating arithmetic and the control-character rule shared by the
// client's sources.

#include <cstdint>
#include <limits>
#include <string_view>

namespace tvl::mcp::client::detail {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// A control character: below U+0020, or U+007F to U+009F (C1 as its UTF-8
// pair C2 80..C2 9F).
inline bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace tvl::mcp::client::detail
