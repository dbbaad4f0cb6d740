// Retirement of the built-in adapters of earlier versions, at start-up.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/logging/logging.h"
#include "base/paths/paths.h"
#include "games/plugins/plugins.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::plugins {

namespace fs = std::filesystem;

namespace {

// Moves whatever entry sits at `from` to `to` without replacing anything.
// For entries that have no identity of their own (links, special files,
// hard-linked files): both parents are reached without links and the entry
// itself is renamed, so a link is moved as the link and never followed.
Result<void> move_entry_itself(const fs::path& from, const fs::path& to) {
  auto src = TVL_TRY(safe_fs::platform::parent(from, safe_fs::OnMissing::Fail));
  auto dst = TVL_TRY(safe_fs::platform::parent(to, safe_fs::OnMissing::Fail));
  if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST)
      return fail(AppError::conflict(fmt::format("目标已存在: {}", paths::display_path(to)))
                      .keyed("adapter.retire_target_exists", {{"path", paths::display_path(to)}}));
    return fail(AppError::io_errno(errno, error::op("renameat2", from, to)));
  }
  return {};
}

// True when something (of any type) is at the path; parents reached without links.
Result<bool> entry_exists(const fs::path& path) {
  auto p = safe_fs::platform::parent(path, safe_fs::OnMissing::Fail);
  if (!p) {
    const auto* io = p.error().io_error();
    if (io && io->code == std::errc::no_such_file_or_directory) return false;
    return fail(std::move(p).error());
  }
  struct stat st {};
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(AppError::io_errno(errno, error::op("fstatat", path)));
}

Result<void> retire_rows(const env::Env& env, db::Connection& conn, const storage::AppPaths& paths) {
  auto rows = TVL_TRY((conn.query_all<std::tuple<std::string, std::string>>(
      "SELECT slug,install_path FROM plugins WHERE source='builtin'")));
  for (const auto& [slug, install_path] : rows) {
    TVL_TRY(validate_slug(slug));
    const fs::path expected = paths.plugins() / "games" / slug;
    if (paths::same_path(fs::path(install_path), expected)) {
      const auto identity = TVL_TRY(safe_fs::platform::identity(expected));
      const bool present = identity.has_value() || TVL_TRY(entry_exists(expected));
      if (present) {
        const fs::path retired_root = paths.backups() / "retired-adapters";
        TVL_TRY(safe_fs::platform::create_dir_all(retired_root));
        const fs::path target = retired_root / fmt::format("{}-{}", slug, util::random_uuid());
        if (identity) TVL_TRY(safe_fs::platform::rename(expected, target, identity));
        else TVL_TRY(move_entry_itself(expected, target));
        TVL_INFO("tvl::plugins", {{"slug", slug}, {"to", paths::display_path(target)}}, "retired built-in adapter");
      }
    }
    const std::string now = util::timestamp(env);
    TVL_TRY(conn.execute("UPDATE games SET adapter_slug=NULL,adapter_version=NULL,updated_at=?2 WHERE adapter_slug=?1",
                         slug, now));
    TVL_TRY(conn.execute("DELETE FROM skills WHERE name=?1 AND source='builtin'", slug));
    TVL_TRY(conn.execute("DELETE FROM plugins WHERE slug=?1 AND source='builtin'", slug));
  }
  return {};
}

}  // namespace

Result<void> retire_builtin_adapters(const env::Env& env, const db::Db& db, const storage::AppPaths& paths,
                                     const WriteLock& write_lock) {
  // Lock order: the file engine's write lock, then the database.
  WriteLockGuard guard = write_lock ? write_lock() : nullptr;
  auto conn = db.conn();
  TVL_TRY(conn->exec("BEGIN IMMEDIATE"));
  auto done = retire_rows(env, *conn, paths);
  if (done) done = conn->exec("COMMIT");
  if (!done) {
    if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
    return done;
  }
  return {};
}

}  // namespace tvl::plugins
