#pragma once
// Header-text helpers shared by the cache and the limiter.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tvl::sources::http::cache::detail {

// Visible ASCII and TAB only: anything else in a caching header makes the
// whole header untrustworthy.
inline bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal unsigned 64-bit number, optionally led by one "+".
inline std::optional<std::uint64_t> parse_u64_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The time from `now` to `at`: zero when `at` has passed, the longest
// duration when it lies further away than a duration holds (a far-future
// date means "not for a very long time", never "already past").
inline std::chrono::nanoseconds time_until(std::chrono::sys_seconds at, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(now);
  if (at <= whole) return nanoseconds(0);
  // Both lie within some thousands of years of the epoch: no overflow.
  const auto secs = (at - whole).count();
  constexpr auto kMax = nanoseconds::max().count() / 1'000'000'000;
  if (secs >= kMax) return nanoseconds::max();
  return seconds(secs) - (now - whole);
}

// 32 bytes from the 64 lower-case hex digits of a SHA-256.
inline std::array<std::uint8_t, 32> digest_of_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> k{};
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  return k;
}

}  // namespace tvl::sources::http::cache::detail
