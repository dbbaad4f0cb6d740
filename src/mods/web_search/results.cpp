// Names of the web search statuses.

#include "mods/web_search/results.h"

#include <array>

namespace tvl::sources::web_search {

std::span<const std::string_view> json_variants(WebSearchStatus) {
  static constexpr std::array<std::string_view, 3> kNames = {"available", "needs_configuration", "unavailable"};
  return kNames;
}

}  // namespace tvl::sources::web_search
