#pragma once
// Small helpers shared by the providers' sources. Private to the folder.

#include <optional>
#include <string>
#include <string_view>

namespace tvl::sources::providers::detail {

inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace tvl::sources::providers::detail
