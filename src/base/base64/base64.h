#pragma once
// tvl::base64 — a strict standard-alphabet Base64 decoder that streams:
// canonical "=" padding only at the end, zero trailing bits, no white space
// or URL-safe letters. General decoders (OpenSSL's among them) accept some
// of what this one refuses, so two encodings of one byte string would both
// pass a check; and they hold the whole output in memory, where this one
// hands it over block by block. Header-only, pure, no state.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvl::base64 {

namespace detail {
inline constexpr std::uint8_t kInvalid = 0xff;

inline constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();
}  // namespace detail

// Decodes `text` whole, handing each decoded byte run to `sink(const
// std::uint8_t*, std::size_t)`. False on any deviation from canonical form;
// what was handed over before the fault stays handed over.
template <typename Sink>
bool decode(std::string_view text, Sink&& sink) {
  if (text.size() % 4 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t quads = text.size() / 4;
  if (quads == 0) return true;
  // Every quad but the last holds four alphabet letters. Decoded in blocks
  // so that the sink is called once per block, not once per byte.
  constexpr std::size_t kBlockQuads = 1024;
  std::uint8_t block[kBlockQuads * 3];
  std::size_t q = 0;
  while (q + 1 < quads) {
    const std::size_t n = std::min(kBlockQuads, quads - 1 - q);
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char* s = p + (q + i) * 4;
      const auto& t = detail::kDecodeTable;
      const std::uint8_t a = t[s[0]], b = t[s[1]], c = t[s[2]], d = t[s[3]];
      bad |= a | b | c | d;
      const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
      block[i * 3] = static_cast<std::uint8_t>(v >> 16);
      block[i * 3 + 1] = static_cast<std::uint8_t>(v >> 8);
      block[i * 3 + 2] = static_cast<std::uint8_t>(v);
    }
    // Valid letters are below 64, so bit 7 is set only by an invalid one.
    if (bad & 0x80) return false;
    sink(block, n * 3);
    q += n;
  }
  const unsigned char* s = p + (quads - 1) * 4;
  const std::uint8_t a = detail::kDecodeTable[s[0]], b = detail::kDecodeTable[s[1]];
  if ((a | b) & 0x80) return false;
  std::uint8_t last[3];
  if (s[2] == '=') {
    if (s[3] != '=' || (b & 0x0f) != 0) return false;
    last[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    sink(last, 1);
    return true;
  }
  const std::uint8_t c = detail::kDecodeTable[s[2]];
  if (c & 0x80) return false;
  if (s[3] == '=') {
    if ((c & 0x03) != 0) return false;
    last[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    last[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    sink(last, 2);
    return true;
  }
  const std::uint8_t d = detail::kDecodeTable[s[3]];
  if (d & 0x80) return false;
  last[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  last[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
  last[2] = static_cast<std::uint8_t>((c << 6) | d);
  sink(last, 3);
  return true;
}

// The decoded length a payload announces: floor(len / 4) * 3 less its
// padding, never below 0.
inline std::uint64_t announced_length(std::string_view payload) {
  const std::uint64_t whole = payload.size() / 4 * 3;
  std::uint64_t padding = 0;
  if (payload.ends_with("==")) padding = 2;
  else if (payload.ends_with("=")) padding = 1;
  return whole > padding ? whole - padding : 0;
}

}  // namespace tvl::base64
