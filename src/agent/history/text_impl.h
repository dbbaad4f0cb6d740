#pragma once
// Text rules shared by the title derivation and the rename.

#include <cstddef>

namespace tvl::history::detail {

// Titles, derived or given, are at most this many characters.
inline constexpr std::size_t kMaxTitleChars = 60;

// U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace tvl::history::detail
