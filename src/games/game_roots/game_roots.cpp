// User management roots of registered games, and the adapter and platform
// lookups of a game.

#include "games/game_roots/game_roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "base/paths/paths.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "files/transaction/write_lock.h"

namespace tvl::game_roots {

namespace fs = std::filesystem;

namespace {

AppError not_a_real_directory() { return AppError::denied("请选择实际存在且非符号链接的目录"); }

// Trailing separators and "." make the kernel resolve a final link, so the
// link check runs on the path without them.
fs::path without_trailing_dots(fs::path p) {
  while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
  return p;
}

}  // namespace

Result<plugins::Platform> platform(const games::Game& game) {
  const auto names = plugins::json_variants(plugins::Platform{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (game.platform == names[i]) return static_cast<plugins::Platform>(i);
  }
  return std::unexpected(AppError::invalid("游戏平台尚未确认"));
}

Result<plugins::GameAdapter> adapter(const db::Db& db, const games::Game& game) {
  if (!game.adapter_slug) return std::unexpected(AppError::invalid("请先为游戏确认适配包"));
  return plugins::adapter_for(db, *game.adapter_slug);
}

Result<UserRoots> registered_user_roots(const db::Db& db, std::string_view game_id) {
  TVL_TRY(games::get_game(db, game_id));
  using Row = std::tuple<std::string, std::string>;
  std::vector<Row> rows;
  {
    auto conn = db.conn();
    rows = TVL_TRY(conn->query_all<Row>("SELECT root_id,path FROM game_user_roots WHERE game_id=?1", game_id));
  }
  UserRoots out;
  for (auto& [id, path] : rows) out.emplace(std::move(id), fs::path(std::move(path)));
  return out;
}

Result<fs::path> register_user_root(const env::Env& env, const transaction::FileEngine& engine,
                                    std::string_view game_id, std::string_view root_id, const fs::path& directory) {
  auto write_guard = transaction::write_lock();
  const auto& db = engine.db();

  const auto game = TVL_TRY(games::get_game(db, game_id));
  const auto bound = TVL_TRY(adapter(db, game));
  const auto game_platform = TVL_TRY(platform(game));

  const plugins::InstallRoot* declared = nullptr;
  for (const auto& r : bound.install_roots) {
    if (r.id == root_id && r.kind == plugins::RootKind::RegisteredUser) {
      declared = &r;
      break;
    }
  }
  if (!declared) return std::unexpected(AppError::invalid("不是适配包声明的用户管理根"));
  if (std::find(declared->platforms.begin(), declared->platforms.end(), game_platform) ==
      declared->platforms.end()) {
    return std::unexpected(AppError::unsupported("此管理根不支持游戏的平台"));
  }

  if (!directory.is_absolute()) return std::unexpected(not_a_real_directory());
  struct stat own {};
  const fs::path own_path = without_trailing_dots(directory);
  if (::lstat(own_path.c_str(), &own) != 0) {
    // A folder the user typed that is not there or out of reach: said in
    // words that name it, never the system's own.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(games::folder_missing(directory));
    if (errno == EACCES) return std::unexpected(games::unreadable_folder(directory));
    return std::unexpected(AppError::io_errno(errno, error::op("lstat", own_path)));
  }
  if (!S_ISDIR(own.st_mode)) return std::unexpected(not_a_real_directory());
  // Mods go into a user root: one this user may not list or enter is no use.
  TVL_TRY(games::require_readable_folder(own_path));

  std::error_code ec;
  const auto canonical = fs::canonical(directory, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("canonical", directory)));
  if (!paths::is_utf8(canonical.native())) {
    return std::unexpected(AppError::invalid("用户管理根目录名无法无损表示为 UTF-8"));
  }
  if (!canonical.has_relative_path() || engine.paths().overlaps_storage(canonical)) {
    return std::unexpected(AppError::denied("用户管理根不能包含管理器数据或整个文件系统"));
  }

  // The canonical path must reach, without any link, the very directory
  // whose own entry was checked above; its identity is checked again right
  // before the insert, so a swap in between is refused.
  auto opened = safe_fs::platform::directory(canonical, safe_fs::OnMissing::Fail);
  if (!opened) return std::unexpected(not_a_real_directory());
  struct stat reached {};
  if (::fstat(opened->get(), &reached) != 0)
    return std::unexpected(AppError::io_errno(errno, error::op("fstat", canonical)));
  if (reached.st_dev != own.st_dev || reached.st_ino != own.st_ino) return std::unexpected(not_a_real_directory());
  const auto identity = TVL_TRY(safe_fs::platform::identity_of(opened->get()));
  if (!identity) return std::unexpected(not_a_real_directory());

  const auto existing = TVL_TRY(registered_user_roots(db, game_id));
  if (auto it = existing.find(std::string(root_id)); it != existing.end() && !paths::same_path(it->second, canonical)) {
    return std::unexpected(AppError::conflict("此管理根已登记到其他目录；保留历史恢复路径"));
  }

  auto now_identity = safe_fs::platform::identity(canonical);
  if (!now_identity || !*now_identity || **now_identity != *identity) return std::unexpected(not_a_real_directory());

  auto conn = db.conn();
  TVL_TRY(conn->execute(
      "INSERT INTO game_user_roots(game_id,root_id,path,created_at) VALUES (?1,?2,?3,?4) "
      "ON CONFLICT(game_id,root_id) DO NOTHING",
      game_id, root_id, canonical.native(), util::timestamp(env)));
  return canonical;
}

}  // namespace tvl::game_roots
