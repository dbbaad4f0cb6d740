#pragma once
// The byte scans of the reader: the splitter's over valid UTF-8, inlined
// into its loop, and the UTF-8 decoder's check that finds the line ends in
// the same pass. They run over every byte of every log read.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

namespace tvl::diagnostics::paging::detail {

// What one pass over a chunk of UTF-8 found.
struct Utf8Scan {
  bool ok = false;      // no malformed sequence (one cut by the chunk's end is not)
  bool binary = false;  // a control other than TAB, LF and CR
  // LF is the only line end (a CR only right before an LF: CR LF) and no
  // character is shown as an escape (no DEL, C1 control or direction
  // character).
  bool plain = false;
  std::size_t complete = 0;  // bytes of whole sequences; a cut one may follow
  std::size_t lines = 0;     // LF offsets written
};

enum class Simd : std::uint8_t { Sse2, Avx2 };
bool avx2_available();
// The widest scan this processor runs.
Simd best_simd();

// Checks `bytes` as UTF-8, applies the binary check and writes the offset
// of every LF into `ends` (grown to the size of `bytes` when smaller), in
// the same pass. Stops at the first malformed sequence (`ok` false) or at a
// sequence cut by the end of `bytes` (`complete` then stops before it).
// Avx2 only where avx2_available().
Utf8Scan scan_utf8(std::string_view bytes, std::vector<std::uint32_t>& ends, Simd simd);

}  // namespace tvl::diagnostics::paging::detail
