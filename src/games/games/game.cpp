// The game record as stored in the `games` table, and the canonical form of
// game folders.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "games/games/games.h"
#include "base/error/error.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"

namespace tvl::games {

// Reads rows of the games table into Game values, writes those values as JSON, stamps folders with
// their identity and times, and vets folder paths. Both single-game reads and the list end in
// game_from_row, which relies on the column order of GAME_COLUMNS. A stamp is taken by
// folder_stamp, which hands its statx result to folder_stamp_of; record_game_folder stores the
// identity part of it. A path named by the user goes through chosen_directory, which first makes
// it canonical and then checks permissions, turning failures the user can act on into keyed
// messages.
void json_write(json::Writer& w, const Game& g) {
  w.begin_object();
  json_write_members(w, g);
  w.end_object();
}

void json_write_members(json::Writer& w, const Game& g) {
  w.field("id", g.id);
  w.field("name", g.name);
  w.field("slug", g.slug);
  w.field("rootPath", g.root_path);
  w.field("platform", g.platform);
  w.field("adapterSlug", g.adapter_slug);
  w.field("adapterVersion", g.adapter_version);
  w.field("confidence", g.confidence);
  w.field("coverPath", g.cover_path);
  w.field("steamAppId", g.steam_app_id);
  w.field("lastScannedAt", g.last_scanned_at);
  w.field("installedModCount", g.installed_mod_count);
  w.field("enabledModCount", g.enabled_mod_count);
  w.field("metadata", g.metadata);
  w.field("createdAt", g.created_at);
  w.field("updatedAt", g.updated_at);
}

Result<Game> game_from_row(const db::Statement& row) {
  Game g;
  {
    // The numbers are zero-based positions in GAME_COLUMNS: id is 0, metadata_json is 13,
    // updated_at is 15. A column inserted in the middle of that list shifts the numbers after it
    // here, and the compiler will not notice.
    auto text = TVL_TRY(row.get<std::string>(13));
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(db::conversion_error(13, parsed.error().detail()));
    g.metadata = std::move(*parsed);
  }
  g.id = TVL_TRY(row.get<std::string>(0));
  g.name = TVL_TRY(row.get<std::string>(1));
  g.slug = TVL_TRY(row.get<std::string>(2));
  g.root_path = TVL_TRY(row.get<std::string>(3));
  g.platform = TVL_TRY(row.get<std::string>(4));
  g.adapter_slug = TVL_TRY(row.get<std::optional<std::string>>(5));
  g.adapter_version = TVL_TRY(row.get<std::optional<std::string>>(6));
  g.confidence = TVL_TRY(row.get<double>(7));
  g.cover_path = TVL_TRY(row.get<std::optional<std::string>>(8));
  g.steam_app_id = TVL_TRY(row.get<std::optional<std::string>>(9));
  g.last_scanned_at = TVL_TRY(row.get<std::optional<std::string>>(10));
  g.installed_mod_count = TVL_TRY(row.get<std::int64_t>(11));
  g.enabled_mod_count = TVL_TRY(row.get<std::int64_t>(12));
  g.created_at = TVL_TRY(row.get<std::string>(14));
  g.updated_at = TVL_TRY(row.get<std::string>(15));
  return g;
}

Result<std::vector<Game>> list_games(const db::Db& db) {
  // The id breaks ties, so names that differ only in ASCII case, such as "Doom" and "doom", still
  // come in a fixed order.
  static const std::string sql = fmt::format("SELECT {} FROM games ORDER BY name COLLATE NOCASE,id", GAME_COLUMNS);
  auto conn = db.conn();
  auto st = TVL_TRY(conn->kept(sql));
  std::vector<Game> out;
  while (TVL_TRY(st->step())) out.push_back(TVL_TRY(game_from_row(*st)));
  return out;
}

Result<Game> get_game(const db::Db& db, std::string_view id) {
  auto conn = db.conn();
  return get_game_from(*conn, id);
}

Result<Game> get_game_from(db::Connection& conn, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM games WHERE id=?1", GAME_COLUMNS);
  auto st = TVL_TRY(conn.kept(sql));
  TVL_TRY(st->bind(1, id));
  // A step that yields no row means the id is unknown, which is an error here rather than an empty
  // result.
  if (!TVL_TRY(st->step())) return std::unexpected(AppError::not_found(fmt::format("游戏: {}", id)).keyed("game.not_found", {{"id", std::string(id)}}));
  return game_from_row(*st);
}

// A missing birth time is written as -1.0, so it differs from a real birth at second 0. Volume 5,
// inode 9, no birth time and times 20 and 30 read "5:9:-1.0:20:30". The nanoseconds are not
// zero-padded, so the text suits equality tests only, not ordering.
std::string FolderStamp::reading() const {
  const safe_fs::Birth birth = identity.birth.value_or(safe_fs::Birth{-1, 0});
  return fmt::format("{}:{}:{}.{}:{}:{}", identity.volume, inode_of(identity), birth.seconds, birth.nanoseconds,
                     modified_ns, changed_ns);
}

// The first eight bytes of the object hold the inode number with the lowest byte first, so the
// loop starts at byte 7 and shifts earlier bytes in below it. Bytes 0x34, 0x12 and six zeros give
// 0x1234. The index is signed because it ends the loop at -1.
std::uint64_t inode_of(const safe_fs::FileIdentity& id) {
  std::uint64_t ino = 0;
  for (int i = 7; i >= 0; --i) ino = (ino << 8) | id.object[static_cast<std::size_t>(i)];
  return ino;
}

// The inverse of inode_of: byte i takes bits 8*i and up, so 0x1234 is stored as 0x34, 0x12 and six
// zeros. The two loops must keep the same byte order, or recorded inode numbers no longer match.
safe_fs::FileIdentity identity_of(std::uint64_t volume, std::uint64_t inode, std::optional<safe_fs::Birth> birth) {
  safe_fs::FileIdentity id;
  id.volume = volume;
  for (std::size_t i = 0; i < 8; ++i) id.object[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  id.birth = birth;
  return id;
}

std::optional<FolderStamp> folder_stamp_of(const struct statx& sx) {
  constexpr unsigned wanted = STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME;
  // The mask tells which fields were really filled in. Comparing with the whole of `wanted`
  // demands all four, where a plain non-zero test would accept any one of them.
  if ((sx.stx_mask & wanted) != wanted || !S_ISDIR(sx.stx_mode)) return std::nullopt;
  FolderStamp out;
  // As safe_fs::platform::identity_at makes it.
  std::optional<safe_fs::Birth> birth;
  // Not every file system reports a birth time, so it is left out of `wanted` and its absence only
  // leaves the field empty.
  if (sx.stx_mask & STATX_BTIME) birth = safe_fs::Birth{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  out.identity = identity_of(safe_fs::volume_of(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, birth);
  // Seconds and the nanosecond remainder become one count: 2 s and 5 ns give 2000000005. A signed
  // 64-bit count reaches to the year 2262.
  out.modified_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec;
  return out;
}

Result<std::optional<FolderStamp>> folder_stamp(const std::filesystem::path& folder) {
  struct statx sx {};
  // The flag covers only the last component: a link there is examined itself and then fails the
  // folder test, while links earlier in the path are still followed.
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) != 0) {
    const int err = errno;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it. Both
    // codes are a successful "none"; other codes, such as EACCES, stay errors because they do not
    // show that the folder is absent.
    if (err == ENOENT || err == ENOTDIR) return std::optional<FolderStamp>{};
    return std::unexpected(AppError::io_errno(err, error::op("statx", folder)));
  }
  return folder_stamp_of(sx);
}

Result<void> record_game_folder(db::Connection& conn, std::string_view game_id, const std::filesystem::path& root) {
  const auto stamp = TVL_TRY(folder_stamp(root));
  // Without a folder there is no identity to store, and the call succeeds without writing a row.
  if (!stamp) return {};
  const auto& id = stamp->identity;
  // SQLite integers are signed, so a volume or inode above 2^63-1 is stored as a negative number;
  // casting it back to unsigned restores the same bits. An unknown birth time is stored as two
  // NULLs.
  TVL_TRY(conn.execute(
      "INSERT INTO game_folders(game_id,volume,inode,birth_seconds,birth_nanoseconds,checked_at)"
      " VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(game_id) DO NOTHING",
      game_id, static_cast<std::int64_t>(id.volume), static_cast<std::int64_t>(inode_of(id)),
      id.birth ? std::optional<std::int64_t>(id.birth->seconds) : std::nullopt,
      id.birth ? std::optional<std::int64_t>(id.birth->nanoseconds) : std::nullopt, util::now()));
  return {};
}

Result<std::string> path_text(const std::filesystem::path& path) {
  // File names on Linux are arbitrary bytes. Replacing bad ones would let two different folders
  // share one text, so the path is refused instead.
  if (!utf8::is_valid(path.native())) {
    return std::unexpected(AppError::invalid("目录名无法无损表示为 UTF-8"));
  }
  return path.native();
}

Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(AppError::invalid("请选择绝对目录路径"));
  std::error_code ec;
  // Resolves links and dot components, so different spellings of one folder give one path:
  // "/games/a/../b" becomes "/games/b" if `a` is a real folder. It fails when the path does not
  // exist.
  auto canon = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("canonical", path)));
  const auto status = std::filesystem::status(canon, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("status", canon)));
  if (!std::filesystem::is_directory(status)) {
    return std::unexpected(AppError::invalid("游戏根必须是已存在的目录"));
  }
  // Only the check matters and the text is dropped. It ensures that a later path_text of the
  // returned path succeeds.
  TVL_TRY(path_text(canon));
  return canon;
}

AppError folder_missing(const std::filesystem::path& folder) {
  const std::string shown = paths::display_path(folder);
  return AppError::not_found(fmt::format("所选目录不存在: {}", shown)).keyed("game.folder_missing", {{"path", shown}});
}

AppError unreadable_folder(const std::filesystem::path& folder) {
  const std::string shown = paths::display_path(folder);
  return AppError::denied(fmt::format("无法读取文件夹: {}，当前用户没有列出或进入它的权限", shown))
      .keyed("game.folder_unreadable", {{"path", shown}});
}

Result<void> require_readable_folder(const std::filesystem::path& folder) {
  // The effective ids, as an open of the folder would be judged; a plain
  // access() would ask for the real ones.
  if (::faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) == 0) return {};
  const int err = errno;
  if (err == EACCES || err == EPERM) return std::unexpected(unreadable_folder(folder));
  return std::unexpected(AppError::io_errno(err, error::op("faccessat", folder)));
}

Result<std::filesystem::path> chosen_directory(const std::filesystem::path& path) {
  auto canon = canonical_directory(path);
  if (!canon) {
    // The pointer is null for errors that are not Io errors, such as the refusal of a relative
    // path; those are returned unchanged below.
    const auto* io = canon.error().io_error();
    // not_a_directory arises when a parent is a file, as in "/games/a.txt/sub". The path
    // "/games/a.txt" itself resolves, so it gets the Invalid error of canonical_directory instead.
    if (io && (io->code == std::errc::no_such_file_or_directory || io->code == std::errc::not_a_directory))
      return std::unexpected(folder_missing(path));
    if (io && io->code == std::errc::permission_denied) return std::unexpected(unreadable_folder(path));
    return canon;
  }
  // Resolving a path needs search permission on its parents only, so a folder can resolve and
  // still be closed to this user. A refusal here names the canonical path, while those above name
  // the path as it was given.
  TVL_TRY(require_readable_folder(*canon));
  return canon;
}

}  // namespace tvl::games
