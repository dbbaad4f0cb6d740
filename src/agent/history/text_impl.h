#pragma once
// Text rules shared by the title derivation and the rename.

#include <cstddef>

namespace tvl::history::detail {

// Titles, derived or given, are at most this many characters.
inline constexpr std::size_t kMaxTitleChars = 60;

}  // namespace tvl::history::detail
