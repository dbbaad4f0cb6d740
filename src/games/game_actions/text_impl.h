#pragma once
// Private to game_actions: Unicode white space trimming and the control
// character test that names and stored paths are checked with.

#include <string>
#include <string_view>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"

namespace tvl::game_actions::detail {

using utf8::is_control;

// The text without leading and trailing white space; invalid sequences are
// kept as they are (they are not white space).
inline std::string_view trim(std::string_view s) { return utf8::trim_white_space(s); }

inline bool has_control(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = utf8::decode(s, pos);
    if (d.valid && is_control(d.cp)) return true;
    pos += d.length;
  }
  return false;
}

}  // namespace tvl::game_actions::detail
