#pragma once
// UTF-8 decoding shared by the path rules (private to the paths module).

#include <cstddef>
#include <string>
#include <string_view>

namespace tvl::paths::detail {

struct Decoded {
  char32_t cp;         // the scalar value, U+FFFD when invalid
  std::size_t length;  // bytes consumed (the maximal invalid subpart when invalid)
  bool valid;
};

// Decodes the sequence starting at `pos` (< s.size()).
Decoded decode_utf8(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace tvl::paths::detail
