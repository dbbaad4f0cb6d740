#pragma once
// tvl::unicode — the Unicode character properties and case mapping that
// text rules and searches need beyond UTF-8 itself: whether a character is
// alphanumeric, and lower-casing by the full Unicode mapping. Backed by the
// system's ICU (its Unicode version), so that every caller — the public
// listing rules and the catalog searches — applies one rule. White space
// is `utf8::is_white_space`.
//
// Pure functions; the case mapper is opened once on first use and then
// shared read-only, so any thread may call at any time.

#include <string>
#include <string_view>

namespace tvl::unicode {

// The Alphabetic property, or a number (General_Category Nd, Nl or No).
// CJK ideographs and ASCII letters and digits are alphanumeric; marks,
// punctuation, symbols and white space are not.
bool is_alphanumeric(char32_t cp);

// The first character of the full lower-case mapping (no language rules),
// `cp` itself for a character without one: U+0130 gives "i", "Σ" gives "σ".
char32_t lower_first(char32_t cp);

// The text under the full lower-case mapping without language rules, the
// final-sigma context included ("ΑΣ" gives "ας"). Invalid UTF-8 sequences
// come out as U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace tvl::unicode
