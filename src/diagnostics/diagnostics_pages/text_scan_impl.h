#pragma once
// The byte scans of the line splitter over valid UTF-8, inlined into its
// loop: they run over every byte of every log read.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace tvl::diagnostics::paging::detail {

// A mask of the bytes of `v` that are controls, DEL or above ASCII (as
// signed bytes, controls and bytes above ASCII both compare below 0x20).
inline unsigned special_mask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)))));
}

// Whether the sequence led by C2 or E2 at `q` (complete: the text is valid
// UTF-8) is an escaped character: a C1 control or a direction-formatting
// character.
inline bool escaped_at(const unsigned char* q) {
  if (q[0] == 0xC2) return q[1] <= 0x9F;
  return (q[1] == 0x80 && q[2] >= 0xAA && q[2] <= 0xAE) || (q[1] == 0x81 && q[2] >= 0xA6 && q[2] <= 0xA9);
}

// The first byte at or after `pos` that ends a line or starts a character
// shown as an escape, or `n`. Every other byte (TAB and characters above
// ASCII included) is plain text.
inline std::size_t plain_end(const unsigned char* p, std::size_t pos, std::size_t n) {
  for (;;) {
    while (pos + 16 <= n) {
      const unsigned mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos)));
      if (mask != 0) {
        pos += static_cast<std::size_t>(__builtin_ctz(mask));
        break;
      }
      pos += 16;
    }
    while (pos < n && p[pos] >= 0x20 && p[pos] < 0x7F) ++pos;
    if (pos >= n) return n;
    const unsigned char b = p[pos];
    if (b == '\t') {
      ++pos;
      continue;
    }
    if (b < 0x80) return pos;  // a line end, another control, or DEL
    if (b == 0xC2 || b == 0xE2) {
      const std::size_t length = b == 0xC2 ? 2 : 3;
      if (pos + length > n || escaped_at(p + pos)) return pos;
      pos += length;
      continue;
    }
    ++pos;  // another lead or a continuation byte
  }
}

// The run of bytes from `pos` that are never escaped nor line ends, and
// the characters in it (C2 and E2 lead the escaped C1 and direction
// characters, so they end the run).
inline std::size_t plain_run(const unsigned char* p, std::size_t pos, std::size_t n, std::uint64_t& chars) {
  std::size_t end = pos;
  chars = 0;
  while (end < n) {
    if (end + 16 <= n) {
      const unsigned mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end)));
      if (mask == 0) {
        end += 16;
        chars += 16;
        continue;
      }
      const auto printable = static_cast<std::size_t>(__builtin_ctz(mask));
      end += printable;
      chars += printable;
    }
    const unsigned char b = p[end];
    if (b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2) break;
    if ((b & 0xC0) != 0x80) ++chars;
    ++end;
  }
  return end;
}

}  // namespace tvl::diagnostics::paging::detail
