/*
 * Turns a map of relative destinations into copy operations in one pass: each name is checked as
 * text first, then joined to the canonical root and resolved on disk. The first refusal ends the
 * call, so the caller gets either the operations for the whole map or an error.
 */
#include "mods/install/copies.h"

#include <set>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "games/plugins/plugins.h"
#include "mods/install/request.h"

namespace tvl::install {

namespace {

AppError collision() { return invalid("载荷含保留目录或大小写冲突"); }

bool retention_component(std::string_view destination) {
  std::size_t start = 0;
  while (start <= destination.size()) {
    // Past the last slash `find` gives npos, which `min` clamps to the size: "a/b" ends its
    // components at 1 and 3, then start becomes 4 and the loop stops.
    const auto end = std::min(destination.find('/', start), destination.size());
    if (utf8::ascii_iequals(destination.substr(start, end - start), ".tvl-retained")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::vector<transaction::FileOp>> copies_into_root(
    const std::filesystem::path& install_root, const std::map<std::string, std::filesystem::path>& destinations) {
  // Canonical before joining: a link above the root would otherwise make the resolved targets
  // differ from their joined paths and fail the link check below.
  const std::filesystem::path root = TVL_TRY(paths::canonicalize_lenient(install_root));
  const std::filesystem::path roots[] = {root};
  std::set<std::string> folded;
  std::vector<transaction::FileOp> out;
  out.reserve(destinations.size());
  for (const auto& [destination, source] : destinations) {
    TVL_TRY(plugins::validate_relative_path(destination, plugins::DotPath::Refused));
    if (retention_component(destination)) return std::unexpected(collision());
    // "Mods/A.pak" and "mods/a.pak" are two map keys but fold to one name, and would overwrite
    // each other where the file system ignores case.
    if (!folded.insert(archive::full_lowercase(destination)).second) return std::unexpected(collision());
    const std::filesystem::path joined = root / destination;
    const auto target = TVL_TRY(paths::ensure_within(joined, roots));
    if (target != joined.lexically_normal()) return std::unexpected(AppError::denied("安装目标不能经过符号链接"));
    out.push_back(transaction::FileOp::copy(source, target));
  }
  return out;
}

}  // namespace tvl::install
