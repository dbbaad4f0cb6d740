#pragma once
// Private to the install_library module.

#include <algorithm>
#include <string>
#include <string_view>

namespace tvl::install::library::detail {

// Every "\" as "/": the form member paths are compared and reported in.
inline std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace tvl::install::library::detail
