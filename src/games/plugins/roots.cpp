// Install roots and declared data paths resolved to confined directories.

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "games/plugins/plugins.h"

namespace tvl::plugins {

namespace fs = std::filesystem;

// Turns a root id or a declared data path into a directory confined to the roots the caller
// allows. resolve_root picks the base from the game directory or the user's registered roots,
// checks that it is a real directory reached without links, and only then appends the relative
// path. resolve_path builds on it, so a data path passes all the root checks before its own part
// is added. Both look at the disk as it is at the time of the call, so a result says nothing about
// later changes.
Result<fs::path> GameAdapter::resolve_root(std::string_view root_id, Platform platform, const fs::path& game_root,
                                           const std::map<std::string, fs::path>& user_roots,
                                           std::span<const fs::path> allowed_roots) const {
  TVL_TRY(validate());
  auto it = std::find_if(install_roots.begin(), install_roots.end(),
                         [&](const InstallRoot& r) { return r.id == root_id; });
  if (it == install_roots.end())
    return fail(AppError::not_found(fmt::format("安装根: {}", root_id))
                    .keyed("adapter.install_root_unknown", {{"root", std::string(root_id)}}));
  const InstallRoot& root = *it;
  // The platform must be listed by this root itself; a root that lists only windows is refused for
  // linux.
  if (std::find(root.platforms.begin(), root.platforms.end(), platform) == root.platforms.end())
    return fail(AppError::unsupported(fmt::format("安装根 {} 不支持 {}", root_id, display_name(platform)))
                    .keyed("adapter.install_root_platform",
                           {{"root", std::string(root_id)}, {"platform", std::string(display_name(platform))}}));

  // Hints only tell the user where to look: a user root is usable once the
  // user registered it, never by guessing from the hints.
  fs::path base;
  if (root.kind == RootKind::Game) {
    base = game_root;
  } else {
    // The user's directories are keyed by the root's own id from the manifest, so the id must
    // match exactly.
    auto registered = user_roots.find(std::string(root_id));
    if (registered == user_roots.end())
      return fail(AppError::denied(fmt::format("先登记用户管理根 {}；discoveryHints 不授予写入权限", root_id))
                      .keyed("adapter.user_root_first", {{"root", std::string(root_id)}}));
    base = registered->second;
  }
  // A relative base would depend on the process's working directory.
  if (!base.is_absolute()) return fail(AppError::path_escape("管理根必须是绝对路径").keyed("adapter.root_not_absolute", {}));

  // The base must be the registered directory itself: a link put in its
  // place (or a path through "..") could point installs anywhere.
  std::error_code ec;
  const auto status = fs::symlink_status(base, ec);
  if (ec) return fail(AppError::io(ec, error::op("symlink_status", base), paths::display_path(base)).about(base));
  if (!fs::exists(status))
    return fail(AppError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                             error::op("symlink_status", base), paths::display_path(base)));
  constexpr std::string_view kReplaced = "此游戏/用户管理根缺失或已被链接替换，请重新核对原登记目录";
  // symlink_status does not follow a link in the last component, so a link to a directory has type
  // symlink and is refused here.
  if (status.type() != fs::file_type::directory) return fail(AppError::denied(std::string(kReplaced)));
  const fs::path canonical = fs::canonical(base, ec);
  if (ec) return fail(AppError::io(ec, error::op("canonical", base), paths::display_path(base)).about(base));
  // This catches links higher up, which the type check cannot see. If /data/games is a link to
  // /mnt/disk, the base /data/games/one has the canonical form /mnt/disk/one, and the two differ.
  if (!paths::same_path(base, canonical)) return fail(AppError::denied(std::string(kReplaced)));

  // The base must lie in an allowed root, the joined path must stay inside that base, and the
  // final path is held against the allowed roots once more.
  const fs::path confined_base = TVL_TRY(paths::ensure_within(base, allowed_roots));
  const fs::path inside[] = {confined_base};
  const fs::path joined = TVL_TRY(paths::ensure_within(confined_base / root.relative_path, inside));
  return paths::ensure_within(joined, allowed_roots);
}

Result<fs::path> GameAdapter::resolve_path(const AdapterPath& data_path, Platform platform, const fs::path& game_root,
                                           const std::map<std::string, fs::path>& user_roots,
                                           std::span<const fs::path> allowed_roots) const {
  // "." is accepted and stands for the root directory itself.
  TVL_TRY(validate_relative_path(data_path.path, DotPath::Allowed));
  // The platform must be listed by the data path here and also by its root, which resolve_root
  // checks.
  if (std::find(data_path.platforms.begin(), data_path.platforms.end(), platform) == data_path.platforms.end())
    return fail(AppError::unsupported("数据路径不支持当前平台"));
  const fs::path root = TVL_TRY(resolve_root(data_path.root, platform, game_root, user_roots, allowed_roots));
  // The limit is the resolved root alone, which is narrower than allowed_roots.
  const fs::path inside[] = {root};
  return paths::ensure_within(root / data_path.path, inside);
}

}  // namespace tvl::plugins
