#pragma once
// Small UTF-8 helpers for the settings rules.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "store/settings/settings.h"

namespace tvl::settings::detail {

// Decodes the code point at `pos` and advances it; none for invalid UTF-8.
inline std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + static_cast<std::size_t>(i));
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += static_cast<std::size_t>(len);
  return cp;
}


// Whether the text is valid UTF-8 without control characters.
inline bool free_of_controls(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = next_code_point(s, pos);
    if (!cp || utf8::is_control(*cp)) return false;
  }
  return true;
}

// True when the text is empty after Unicode white space is trimmed from
// both ends (only white space, or nothing). Invalid UTF-8 is not blank.
inline bool is_blank(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = next_code_point(s, pos);
    if (!cp || !utf8::is_white_space(*cp)) return false;
  }
  return true;
}

// Whether the first or the last code point is white space.
inline bool has_outer_white_space(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  auto first = next_code_point(s, pos);
  if (first && utf8::is_white_space(*first)) return true;
  // Walk back to the start of the last code point.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  auto last = next_code_point(s, p);
  return last && utf8::is_white_space(*last);
}

// One of the members of the application settings record.
inline bool is_app_settings_key(std::string_view key) {
  for (auto k : kAppSettingsKeys)
    if (k == key) return true;
  return false;
}

}  // namespace tvl::settings::detail
