#pragma once
// tvl::install reviewed copies: the destinations a planner settled (paths
// relative to an install root) turned into copy operations into that root,
// with the checks every install plan makes of its destinations. Shared by
// the planners of downloads and of library archives. Reads the disk only to
// resolve the targets; takes no lock; any blocking-pool thread.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/records.h"

namespace tvl::install {

// One copy per destination, in ascending destination order, from its
// source to `install_root` joined with it. Refuses, in this order per
// destination: a path that is not a fixed relative path (the adapter path
// rule's error); a component equal to ".tvl-retained" in any ASCII case, or
// a destination equal to an earlier one after Unicode lower-casing (Invalid
// "载荷含保留目录或大小写冲突"); a target outside the install root (its
// PathEscape); a link on the way from the root to the target (Denied
// "安装目标不能经过符号链接"), so that a link planted in a game folder can
// never redirect an install. `install_root` is resolved first; links above
// it are the root's own business.
Result<std::vector<transaction::FileOp>> copies_into_root(
    const std::filesystem::path& install_root, const std::map<std::string, std::filesystem::path>& destinations);

}  // namespace tvl::install
