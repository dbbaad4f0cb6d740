#pragma once
// Path comparisons the module's files share: component by component, with
// "." parts and empty parts (a trailing separator) left out.

#include <filesystem>
#include <vector>

namespace tvl::diagnostics::detail {

inline std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path)
    if (part != "." && !part.empty()) out.push_back(part);
  return out;
}

inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace tvl::diagnostics::detail
