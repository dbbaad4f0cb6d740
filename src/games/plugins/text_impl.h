#pragma once
// Character-level helpers shared by the rules, validation and SKILL.md
// parsing. Texts reaching them came through the JSON reader or a UTF-8
// check; invalid sequences are still decoded defensively (as U+FFFD).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8/utf8.h"

namespace tvl::plugins::detail {

// The code points of a text; an invalid sequence yields U+FFFD per byte.
std::vector<char32_t> code_points(std::string_view text);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);
using utf8::is_white_space;
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);
bool has_control(std::string_view text);
// The text without White_Space at both ends.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// True when the text has White_Space as its first or last character.
bool has_outer_space(std::string_view text);
using utf8::ascii_lower;
// con, prn, aux, nul, com1..com9, lpt1..lpt9 (already lower-case).
bool is_device_name(std::string_view lower);

}  // namespace tvl::plugins::detail
