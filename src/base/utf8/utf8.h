#pragma once
// tvl::utf8 — decoding and encoding UTF-8 by the Unicode rules for
// well-formed sequences (no overlongs, no surrogates, nothing above
// U+10FFFF). Every reader of outside bytes (paths, JSON, archive names,
// event names, the environment) decodes through this one place, so they all
// agree on what is valid. Also the ASCII-only case folding that names,
// extensions and header values are compared with (bytes outside A-Z, UTF-8
// sequences included, are left as they are). Pure functions, no state.

#include <cstddef>
#include <string>
#include <string_view>

namespace tvl::utf8 {

struct Decoded {
  char32_t cp;         // the scalar value, U+FFFD when invalid
  std::size_t length;  // bytes consumed (the maximal invalid subpart when invalid)
  bool valid;
};

// Decodes the sequence starting at `pos` (< s.size()).
Decoded decode(std::string_view s, std::size_t pos);
// Appends the encoding of a scalar value.
void append(std::string& out, char32_t cp);
bool is_valid(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The text without the characters of Unicode's White_Space property at its
// two ends (invalid sequences count as text).
std::string_view trim_white_space(std::string_view text);

// A-Z lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Equal after ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` ends with `suffix`, compared after ascii_lower.
bool ascii_iends_with(std::string_view text, std::string_view suffix);

}  // namespace tvl::utf8
