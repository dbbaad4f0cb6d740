#pragma once
// ASCII case folding for header names and tokens, which HTTP compares
// without regard to case (and never by locale).
#include <algorithm>
#include <string_view>

namespace tvl::http::detail {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tvl::http::detail
