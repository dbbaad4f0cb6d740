// The diagnostic context and its path guard.

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/paths/paths.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "games/game_roots/game_roots.h"
#include "store/db/db.h"

namespace tvl::diagnostics {

namespace fs = std::filesystem;

namespace {

// Compares whole path elements, so ".." is caught at any depth while a name such as "..cache"
// passes.
bool has_dotdot(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

using paths::same_path;

// The parts of a path, with "." parts and empty parts (a trailing
// separator) left out, for the deepest-root choice.
std::vector<fs::path> components(const fs::path& path) {
  // Gives "/g/./mods/" and "/g/mods" the same three elements, "/", "g" and "mods", so spelling
  // differences affect neither the prefix test nor the depth in guard.
  std::vector<fs::path> out;
  for (const auto& part : path)
    if (part != "." && !part.empty()) out.push_back(part);
  return out;
}

AppError unstable(const fs::path& path) {
  return AppError::denied(fmt::format("管理根缺失、不是 canonical 目录或已被替换: {}", paths::display_path(path)))
      .keyed("diag.root_unstable", {{"path", paths::display_path(path)}});
}

AppError escape(const fs::path& path) {
  return AppError::path_escape(paths::display_path(path)).keyed("diag.path_outside", {{"path", paths::display_path(path)}});
}

}  // namespace

Result<void> stable_directory(const fs::path& path) {
  // The textual test comes first, so a relative path or one with ".." is refused without touching
  // the disk.
  if (!path.is_absolute() || has_dotdot(path)) return fail(unstable(path));
  struct stat st {};
  // lstat describes the entry itself, so a link that points to a directory fails the S_ISDIR test
  // below instead of passing as its target.
  if (::lstat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno, error::op("lstat", path)).about(path));
  if (!S_ISDIR(st.st_mode)) return fail(unstable(path));
  std::error_code ec;
  // lstat only avoids following the last element. A link higher up shows as a canonical form that
  // differs from the path.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(AppError::io(ec, error::op("canonical", path)).about(path));
  if (!same_path(canonical, path)) return fail(unstable(path));
  return {};
}

Result<void> Context::guard(const fs::path& path) const {
  if (!path.is_absolute() || has_dotdot(path)) return fail(escape(path));
  const auto parts = components(path);
  const fs::path* chosen = nullptr;
  std::size_t depth = 0;
  for (const auto& root : management_roots) {
    const auto root_parts = components(root);
    // The prefix is compared element by element, so "/g/mods2" is not taken to be under "/g/mods".
    // The size test must come first because it keeps std::equal from running past the end of
    // parts.
    if (root_parts.size() > parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) continue;
    // With roots "/g" (2 elements) and "/g/mods" (3), "/g/mods/a.jar" picks the second, and the
    // walk below starts at index 3, checking only "a.jar". The >= lets a later root of equal depth
    // win.
    if (!chosen || root_parts.size() >= depth) {
      chosen = &root;
      depth = root_parts.size();
    }
  }
  if (!chosen) return fail(escape(path));
  TVL_TRY(stable_directory(*chosen));
  fs::path walked = *chosen;
  for (std::size_t i = depth; i < parts.size(); ++i) {
    walked /= parts[i];
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      // Nothing can exist below a missing element, so no link is left to find and the walk ends
      // without an error. Other lstat failures are returned, since the element could not be
      // checked.
      if (errno == ENOENT) break;
      return fail(AppError::io_errno(errno, error::op("lstat", walked)).about(walked));
    }
    if (S_ISLNK(st.st_mode))
      return fail(AppError::denied(fmt::format("诊断不跟随符号链接: {}", paths::display_path(walked)))
                      .keyed("diag.no_links", {{"path", paths::display_path(walked)}}));
  }
  // Only the chosen root is handed over, so lying inside another management root does not count.
  const fs::path allowed[] = {*chosen};
  const fs::path canonical = TVL_TRY(paths::ensure_within(path, allowed));
  // Being inside the root is not enough: a path that resolves to a different place within the same
  // root is refused here.
  if (!same_path(canonical, path)) return fail(AppError::denied("诊断路径已被重定向"));
  return {};
}

Result<fs::path> Context::root(std::string_view root_id) const {
  const auto it = std::ranges::find_if(adapter.install_roots, [&](const auto& r) { return r.id == root_id; });
  if (it == adapter.install_roots.end())
    return fail(AppError::not_found(fmt::format("适配管理根: {}", root_id))
                    .keyed("diag.root_undeclared", {{"root", std::string(root_id)}}));
  fs::path base;
  if (it->kind == plugins::RootKind::Game) {
    base = game_root;
  } else {
    const auto user = user_roots.find(std::string(root_id));
    if (user == user_roots.end())
      return fail(AppError::denied(fmt::format("请先登记用户管理根: {}", root_id))
                      .keyed("diag.user_root_first", {{"root", std::string(root_id)}}));
    base = user->second;
  }
  // The plain joined path is guarded before the adapter resolves it, and the adapter's answer is
  // guarded again because it may differ from that join.
  TVL_TRY(guard(paths::lexical_normalize(base / it->relative_path)));
  const fs::path location = TVL_TRY(adapter.resolve_root(root_id, platform, game_root, user_roots, engine_roots));
  TVL_TRY(guard(location));
  return location;
}

// Works in the same two steps as root, which has already guarded the base directory: guard the
// declared spelling, let the adapter resolve it, then guard the result.
Result<fs::path> Context::resolve(const plugins::AdapterPath& declared) const {
  const fs::path base = TVL_TRY(root(declared.root));
  TVL_TRY(guard(paths::lexical_normalize(base / declared.path)));
  const fs::path location = TVL_TRY(adapter.resolve_path(declared, platform, game_root, user_roots, engine_roots));
  TVL_TRY(guard(location));
  return location;
}

Result<Context> context(const transaction::FileEngine& engine, std::string_view game_id) {
  Context c;
  {
    // The inner block gives the connection back before the later reads, which take the database
    // themselves.
    auto conn = engine.db().conn();
    c.game = TVL_TRY(games::get_game_from(*conn, game_id));
  }
  c.game_root = c.game.root_path;
  TVL_TRY(stable_directory(c.game_root));
  if (!c.game.adapter_slug) return fail(AppError::invalid("请先为游戏确认适配包"));
  c.adapter = TVL_TRY(plugins::adapter_for(engine.db(), *c.game.adapter_slug));
  c.platform = TVL_TRY(game_roots::platform(c.game));
  if (std::ranges::find(c.adapter.platforms, c.platform) == c.adapter.platforms.end())
    return fail(AppError::unsupported("适配包不支持登记的游戏平台"));
  c.engine_roots = TVL_TRY(engine.roots());
  const auto registered = [&](const fs::path& dir) {
    return std::ranges::any_of(c.engine_roots, [&](const fs::path& r) { return same_path(r, dir); });
  };
  if (!registered(c.game_root)) return fail(AppError::denied("游戏根尚未在文件引擎登记"));
  c.management_roots.push_back(c.game_root);
  c.user_roots = TVL_TRY(game_roots::registered_user_roots(engine.db(), c.game.id));
  // A stored user root joins management_roots only after the adapter declares its id as a
  // RegisteredUser root, the directory proves stable and the file engine lists it. One failing
  // entry fails the whole context rather than being skipped, so guard never works with a partly
  // checked list.
  for (const auto& [id, dir] : c.user_roots) {
    const bool declared = std::ranges::any_of(c.adapter.install_roots, [&](const auto& r) {
      return r.id == id && r.kind == plugins::RootKind::RegisteredUser;
    });
    if (!declared)
      return fail(AppError::denied(fmt::format("未知的用户管理根登记: {}", id)).keyed("diag.user_root_unknown", {{"root", id}}));
    TVL_TRY(stable_directory(dir));
    if (!registered(dir))
      return fail(AppError::denied(fmt::format("用户根未纳入文件引擎: {}", id)).keyed("diag.user_root_unregistered", {{"root", id}}));
    c.management_roots.push_back(dir);
  }
  return c;
}

}  // namespace tvl::diagnostics
