/*
 * Decodes, encodes and checks UTF-8, and compares text with ASCII case folded. decode() alone
 * judges multi-byte sequences: is_valid() stops at its first invalid result, lossy() replaces each
 * one, and trim_white_space() keeps them as text. It reports at least one byte consumed, so a loop
 * that adds its length to the position ends. The case functions work byte by byte. No state is
 * kept between calls.
 */
#include "base/utf8/utf8.h"

#include <cstdint>
#include <cstring>

namespace tvl::utf8 {

// Well-formed byte sequences (Unicode table 3-7). The second byte has a
// narrower range after E0, ED, F0 and F4; later bytes are 80..BF.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could start nothing but overlong forms of values below 0x80, so they fall through to
  // the invalid branch, as stray continuation bytes do.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= s.size()) return {0xFFFD, len, false};
    const auto b = static_cast<unsigned char>(s[pos + len]);
    const unsigned char l = i == 0 ? lo : 0x80;
    const unsigned char h = i == 0 ? hi : 0xBF;
    // The offending byte is not consumed, since it may start a character of its own: E2 82 41
    // gives an invalid result of length 2, and the next call decodes 41 as 'A'.
    if (b < l || b > h) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

// Does not check its argument, so the caller must pass a scalar value. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


std::string lossy(std::string_view bytes) {
  // Fast path: most names and texts are valid already.
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = decode(bytes, pos);
    if (d.valid) out.append(bytes.substr(pos, d.length));
    else out.append("\xEF\xBF\xBD");
    pos += d.length;
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  while (pos < n) {
    // ASCII runs dominate; skip them eight bytes at a time.
    while (pos + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, b + pos, 8);
      // The mask tests the top bit of all eight bytes at once. On a hit the byte steps below walk
      // up to the non-ASCII byte, then this loop is tried again.
      if (w & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (b[pos] < 0x80) {
      ++pos;
      continue;
    }
    auto d = decode(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

namespace {
char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_byte(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_byte(a[i]) != lower_byte(b[i])) return false;
  return true;
}

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

namespace {
bool white_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode(s, begin);
    if (!d.valid || !white_space(d.cp)) break;
    begin += d.length;
  }
  std::size_t end = begin;
  // Scans forward because decode() needs the start of a sequence. `end` moves past each character
  // that is not white space, so inner spaces stay: " a b " gives begin 1, end 4.
  for (std::size_t pos = begin; pos < s.size();) {
    const auto d = decode(s, pos);
    pos += d.length;
    if (!d.valid || !white_space(d.cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tvl::utf8
