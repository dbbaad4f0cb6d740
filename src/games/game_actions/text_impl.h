#pragma once
// Private to game_actions: Unicode white space trimming and the control
// character test that names and stored paths are checked with.

#include <string>
#include <string_view>

#include "base/utf8/utf8.h"

namespace tvl::game_actions::detail {

// Unicode White_Space.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The text without leading and trailing white space; invalid sequences are
// kept as they are (they are not white space).
inline std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = utf8::decode(s, begin);
    if (!d.valid || !is_white_space(d.cp)) break;
    begin += d.length;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    auto d = utf8::decode(s, pos);
    pos += d.length;
    if (!d.valid || !is_white_space(d.cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

inline bool has_control(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = utf8::decode(s, pos);
    if (d.valid && is_control(d.cp)) return true;
    pos += d.length;
  }
  return false;
}

}  // namespace tvl::game_actions::detail
