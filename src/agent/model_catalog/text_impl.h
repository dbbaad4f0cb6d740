#pragma once
// Text helpers shared by the catalog and the window resolver.
#include <string_view>

namespace tvl::agent::model_catalog::detail {

// A base address without its trailing slashes, so that "…/v1/" and "…/v1"
// name the same service.
inline std::string_view trim_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace tvl::agent::model_catalog::detail
