#pragma once
// Private helpers of the snapshot module.

#include <filesystem>
#include <optional>
#include <span>

namespace tvl::snapshot::detail {

// `path` with the leading components of `root` removed; none when `path`
// does not lie strictly below `root`.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// True when `path` is one of `excluded` or lies below one of them.
bool under_any(const std::filesystem::path& path, std::span<const std::filesystem::path> excluded);

}  // namespace tvl::snapshot::detail
