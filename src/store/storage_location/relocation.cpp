/*
 * Builds a copy of a data folder in a staging directory and rewrites what the copy stores about
 * its own location. copy_storage drives the work: files are copied and checked by hash, then
 * absolute paths in the staged database are rebased, then the staged directories are synced. Paths
 * are rebased from source to target although the bytes still lie in stage, because carry_out
 * renames stage to target afterwards. carry_out also runs validate_database and checkpoint on the
 * source first, which matters because the copy leaves the write-ahead log behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "store/storage_location/instance_lock.h"
#include "store/storage_location/storage_location.h"
#include "store/storage_location/relocation_impl.h"
#include "platform/util/util.h"

namespace tvl::storage_location {

namespace fs = std::filesystem;
namespace platform = safe_fs::platform;

namespace {

// One database column that rebase_column scans. The names are pasted into SQL text, so they must
// stay compile-time constants like those in kColumns and never come from input.
struct Column {
  std::string_view table;
  std::string_view column;
  // False when the whole cell is one path; true when the cell is a JSON document whose string
  // values may be paths at any depth.
  bool json;
};

// Every stored absolute path that can point into the data folder.
constexpr Column kColumns[] = {
    {"games", "cover_path", false},
    {"download_artifacts", "path", false},
    {"trash_items", "original_path", false},
    {"trash_items", "trash_path", false},
    {"snapshots", "path", false},
    {"plugins", "install_path", false},
    {"skills", "location", false},
    {"skills_deployments", "install_path", false},
    {"plugin_drafts", "path", false},
    {"plugin_deployments", "install_path", false},
    {"file_transaction_entries", "src", false},
    {"file_transaction_entries", "dst", false},
    {"file_transaction_entries", "backup_path", false},
    {"file_transaction_left", "kept_at", false},
    {"download_artifacts", "artifact_json", true},
    {"installs", "files_json", true},
    {"installs", "metadata_json", true},
    {"skills_deployments", "record_json", true},
    {"file_transactions", "plan_json", true},
    {"file_transactions", "journal_json", true},
};

// The instance lock file belongs to the folder it locks, not to its copy.
constexpr std::string_view kSkippedAtTop[] = {"private", "manager.db-wal", "manager.db-shm", "manager.db-journal",
                                              kInstanceLockFile};

AppError not_unicode() { return AppError::invalid("存储路径必须为有效的 Unicode 文本"); }
AppError copy_mismatch(const fs::path& rel) {
  return AppError::conflict(fmt::format("复制校验失败: {}", paths::display_path(rel)))
      .keyed("storage.copy_mismatch", {{"path", paths::display_path(rel)}});
}

// Names of a path as compared component-wise ("/" first when absolute;
// empty pieces and "." dropped).
std::vector<std::string> names_of(const fs::path& p) {
  // For example "/a//b/./c/" gives "/", "a", "b", "c". A ".." piece is kept, so callers have to
  // deal with it themselves.
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto next = s.find('/', pos);
    // With no slash left the last piece runs to the end, and pos then becomes size + 1, which ends
    // the loop.
    if (next == std::string::npos) next = s.size();
    auto piece = s.substr(pos, next - pos);
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    pos = next + 1;
  }
  return out;
}

// The part of `path` below `source` when the rebase rule applies to it.
std::optional<std::vector<std::string>> rebase_remainder(const fs::path& path, const fs::path& source) {
  // Whole names are compared, not characters, so "/data/app2/x" is not taken to lie below
  // "/data/app". Nothing is looked up on disk, so a path whose file is gone is rebased too.
  auto p = names_of(path);
  auto s = names_of(source);
  // An empty source would otherwise match every path.
  if (s.empty() || s.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (p[i] != s[i]) return std::nullopt;
  std::vector<std::string> rest(p.begin() + static_cast<std::ptrdiff_t>(s.size()), p.end());
  // A ".." after the common part could lead back out of the folder, so such a path is left as
  // stored.
  for (const auto& n : rest)
    if (n == ".." || n == "/") return std::nullopt;
  // The top-level "private" folder is not copied, so paths into it must not be pointed at the new
  // folder. A "private" deeper down is rebased like any other name.
  if (!rest.empty() && rest.front() == "private") return std::nullopt;
  return rest;
}

fs::path joined(const fs::path& base, const std::vector<std::string>& rest) {
  // The folder itself maps to the base with a trailing separator: "/old" moved to "/new" becomes
  // "/new/".
  if (rest.empty()) return base / "";
  fs::path out = base;
  for (const auto& n : rest) out /= n;
  return out;
}

Result<std::string> hash_file(const fs::path& path) {
  auto fd = TVL_TRY(platform::open_regular(path));
  return util::sha256_reader(fd.get());
}

// Matches exactly backups/snapshots/<one name>/manifest.json. A manifest.json at any other depth
// is snapshot content and is copied byte for byte.
bool is_snapshot_manifest(const fs::path& rel) {
  auto n = names_of(rel);
  return n.size() == 4 && n[0] == "backups" && n[1] == "snapshots" && n[3] == "manifest.json";
}

// Stands in when no hook reads manifests. It checks only `path` and returns the whole parsed
// object, so the other fields reach the copy as well.
Result<json::Value> default_manifest_reader(std::string_view text) {
  auto v = TVL_TRY(json::parse(text));
  if (!v.is_object()) return fail(AppError::json("invalid type: expected struct Snapshot"));
  const json::Value* path = v.find("path");
  if (!path) return fail(AppError::json("missing field `path`"));
  if (!path->is_string()) return fail(AppError::json("invalid type: expected a string for `path`"));
  return v;
}

// Rewrites the `path` of a snapshot manifest to the snapshot's directory in
// the new data folder, writes it into the stage and reads it back.
Result<void> copy_manifest(const fs::path& source, const fs::path& stage, const fs::path& target,
                           const fs::path& rel, const RelocationHooks& hooks) {
  const fs::path from = source / rel;
  auto fd = TVL_TRY(platform::open_regular(from));
  // The open descriptor is checked against the path both before and after the read, so a file
  // swapped in between is refused rather than copied.
  TVL_TRY(platform::verify_regular_at(fd.get(), from));
  auto text = TVL_TRY(util::read_all(fd.get()));
  auto record = hooks.read_snapshot_manifest ? TVL_TRY(hooks.read_snapshot_manifest(text))
                                             : TVL_TRY(default_manifest_reader(text));
  TVL_TRY(platform::verify_regular_at(fd.get(), from));

  // Checked again here because the record may come from the hook, which need not have made the
  // default reader's checks.
  json::Value* path = record.is_object() ? record.find("path") : nullptr;
  if (!path || !path->is_string()) return fail(AppError::json("missing field `path`"));
  // A manifest must name the directory it lies in. One that names another place stops the move,
  // since rewriting it would hide the disagreement.
  if (!paths::same_path(fs::path(path->as_string()), from.parent_path()))
    return fail(AppError::conflict("快照清单与原目录不一致，无法迁移"));
  *path = json::Value(TVL_TRY(utf8_path(target / rel.parent_path())));
  auto bytes = TVL_TRY(json::to_text(record, json::Style::Pretty));

  const fs::path to = stage / rel;
  auto dir = TVL_TRY(platform::parent(to, safe_fs::OnMissing::Create));
  {
    auto out = TVL_TRY(platform::create_new_at(dir.dir.get(), dir.name));
    TVL_TRY(util::write_all(out.get(), bytes));
    TVL_TRY(platform::sync(out.get()));
  }
  // The copy is compared with the bytes just serialised, not with the source file, whose `path`
  // differs by design.
  if (util::sha256_bytes(bytes) != TVL_TRY(hash_file(to))) return fail(copy_mismatch(rel));
  return {};
}

Result<void> copy_phase(const fs::path& source, const fs::path& stage, const fs::path& target,
                        const RelocationHooks& hooks) {
  return safe_fs::walk(source, [&](const safe_fs::WalkEntry& e) -> Result<safe_fs::WalkStep> {
    // Names are skipped only directly below the root; a nested folder called "private" is still
    // copied. The database's companion files can stay behind because the source was checkpointed
    // before the copy.
    if (e.depth == 1) {
      for (auto skipped : kSkippedAtTop)
        if (e.relative.native() == skipped) return safe_fs::WalkStep::SkipSubtree;
    }
    switch (e.type) {
      case safe_fs::EntryType::Directory: TVL_TRY(platform::create_dir(stage / e.relative)); break;
      case safe_fs::EntryType::Regular:
        if (is_snapshot_manifest(e.relative)) {
          TVL_TRY(copy_manifest(source, stage, target, e.relative, hooks));
        } else {
          // The source is hashed before the copy, so a file that changes between the hash and the
          // copy shows up as a mismatch as well as a faulty copy does.
          auto before = TVL_TRY(hash_file(source / e.relative));
          TVL_TRY(util::atomic_copy(source / e.relative, stage / e.relative));
          if (TVL_TRY(hash_file(stage / e.relative)) != before) return fail(copy_mismatch(e.relative));
        }
        break;
      // Links and special files fail the whole move instead of being skipped, so the copy never
      // silently lacks an entry.
      default:
        return fail(AppError::denied(fmt::format("数据目录含有链接或特殊文件: {}", paths::display_path(e.relative)))
                        .keyed("storage.link_in_data", {{"path", paths::display_path(e.relative)}}));
    }
    return safe_fs::WalkStep::Continue;
  });
}

// Journal records prove with a stored identity that a parked file is the
// object they parked; in the copy that proof must name the copied object.
Result<bool> rebase_journal_identities(json::Value& journal, const fs::path& source, const fs::path& stage) {
  // Expects an array of records, each with a "renames" array of objects holding "to" and
  // "identity". Other shapes are passed over; the result tells the caller whether the cell must be
  // written back.
  if (!journal.is_array()) return false;
  bool changed = false;
  for (auto& record : journal.items()) {
    if (!record.is_object()) continue;
    json::Value* renames = record.find("renames");
    if (!renames || !renames->is_array()) continue;
    for (auto& element : renames->items()) {
      if (!element.is_object()) continue;  // left unchanged
      const json::Value* to = element.find("to");
      if (!to || !to->is_string()) continue;
      // Matches "to" against the old folder, so this has to run before rebase_paths changes the
      // paths in the same document.
      auto rest = rebase_remainder(fs::path(to->as_string()), source);
      if (!rest) continue;
      const json::Value* stored_value = element.find("identity");
      if (!stored_value) return fail(AppError::json("missing field `identity`"));
      auto stored = TVL_TRY(json::from_value<safe_fs::FileIdentity>(*stored_value));
      auto now = TVL_TRY(platform::identity(joined(source, *rest)));
      // If the source object is gone or is no longer the one recorded, the entry keeps its old
      // identity. Giving it the copy's identity would vouch for an object the journal never
      // parked.
      if (!now || *now != stored) continue;
      // Looked up in stage because target does not exist yet; the later rename of the stage keeps
      // the identities of the files inside it.
      auto copied = TVL_TRY(platform::identity(joined(stage, *rest)));
      if (!copied) return fail(AppError::invalid("目录缺失或无法识别"));
      element.set("identity", TVL_TRY(json::to_value(*copied)));
      changed = true;
    }
  }
  return changed;
}

Result<void> rebase_column(db::Connection& conn, const Column& c, const fs::path& source, const fs::path& stage,
                           const fs::path& target) {
  // Rows are collected first and written after the SELECT is finished, so the scan never runs over
  // rows it is changing.
  std::vector<std::pair<std::int64_t, std::string>> updates;
  {
    auto st = TVL_TRY(conn.prepare(
        fmt::format("SELECT rowid, {} FROM {} WHERE {} IS NOT NULL", c.column, c.table, c.column)));
    while (TVL_TRY(st.step())) {
      auto rowid = TVL_TRY(st.get<std::int64_t>(0));
      auto text = TVL_TRY(st.get<std::string>(1));
      if (!c.json) {
        auto rebased = rebase_path(fs::path(text), source, target);
        if (!rebased) continue;
        if (!paths::is_utf8(rebased->native())) return fail(not_unicode());
        updates.emplace_back(rowid, rebased->native());
        continue;
      }
      auto value = TVL_TRY(json::parse(text));
      bool changed = false;
      // Identities go first, while the document still holds source paths.
      if (c.column == "journal_json") changed = TVL_TRY(rebase_journal_identities(value, source, stage));
      // The call stands left of the || so that it runs even when changed is already true; swapping
      // the operands would skip the path rewrite.
      changed = TVL_TRY(rebase_paths(value, source, target)) || changed;
      if (changed) updates.emplace_back(rowid, TVL_TRY(json::to_text(value)));
    }
  }
  const auto sql = fmt::format("UPDATE {} SET {}=?1 WHERE rowid=?2", c.table, c.column);
  for (const auto& [rowid, text] : updates) TVL_TRY(conn.execute(sql, text, rowid));
  return {};
}

Result<void> rewrite_database(const fs::path& source, const fs::path& stage, const fs::path& target,
                              const RelocationHooks& hooks) {
  auto conn = TVL_TRY(open_manager_db(stage));
  {
    // The hook and all columns share one transaction, so an error part way leaves none of these
    // rewrites committed.
    auto tx = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
    if (hooks.relocate_playwright_storage) TVL_TRY(hooks.relocate_playwright_storage(conn, source, target));
    for (const auto& c : kColumns) TVL_TRY(rebase_column(conn, c, source, stage, target));
    TVL_TRY(tx.commit());
  }
  auto check = TVL_TRY(conn.query_row<std::string>("PRAGMA quick_check"));
  if (check != "ok") return fail(AppError::conflict("新数据库未通过完整性检查"));
  // Brings the rewrites into the main database file, so that they do not depend on a write-ahead
  // log beside it.
  TVL_TRY(checkpoint(conn));
  return {};
}

using detail::after;

}  // namespace

// With source "/old" and target "/new", "/old/a/b" gives "/new/a/b", while "/older/a" and
// "/old/private/k" give nullopt, which callers take as "leave the stored text alone".
std::optional<fs::path> rebase_path(const fs::path& path, const fs::path& source, const fs::path& target) {
  auto rest = rebase_remainder(path, source);
  if (!rest) return std::nullopt;
  return joined(target, *rest);
}

// Goes by content, not by field name: any string value below source is rewritten, at any depth,
// while object keys are not touched. After an error the value may be half rewritten, so the caller
// must drop it, as rebase_column does.
Result<bool> rebase_paths(json::Value& value, const fs::path& source, const fs::path& target) {
  switch (value.type()) {
    case json::Type::String: {
      auto rebased = rebase_path(fs::path(value.as_string()), source, target);
      if (!rebased) return false;
      if (!paths::is_utf8(rebased->native())) return fail(not_unicode());
      value = json::Value(rebased->native());
      return true;
    }
    case json::Type::Array: {
      bool changed = false;
      for (auto& item : value.items()) changed = TVL_TRY(rebase_paths(item, source, target)) || changed;
      return changed;
    }
    case json::Type::Object: {
      bool changed = false;
      for (auto& member : value.members()) changed = TVL_TRY(rebase_paths(member.value, source, target)) || changed;
      return changed;
    }
    default: return false;
  }
}

Result<void> require_file(const fs::path& path) {
  auto fd = TVL_TRY(platform::open_regular(path));
  return platform::verify_regular_at(fd.get(), path);
}

// Syncing a directory makes the names in it durable, which syncing the files alone does not
// promise. carry_out needs this on the parent after the rename, before it records the new folder
// as active.
Result<void> sync_directory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io_errno(errno, error::op("open", path)));
  safe_fs::Fd dir(fd);
  return platform::sync(dir.get());
}

// Uses lstat, so a dangling link counts as present. Only ENOENT means absent; any other error,
// such as a denied search, is returned as a failure and not taken for a free name.
Result<bool> absent(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return fail(AppError::io_errno(errno, error::op("lstat", path)));
}

// Turns a missing or unidentifiable path into an error. Code that has its own answer for that case
// calls platform::identity directly.
Result<safe_fs::FileIdentity> identity(const fs::path& path) {
  auto id = TVL_TRY(platform::identity(path));
  if (!id) return fail(AppError::invalid("目录缺失或无法识别"));
  return *id;
}

Result<std::string> utf8_path(const fs::path& path) {
  if (!paths::is_utf8(path.native())) return fail(not_unicode());
  return path.native();
}

Result<db::Connection> open_manager_db(const fs::path& folder) {
  TVL_TRY(require_file(folder / storage::kDatabaseFile));
  // SQLite opens these companions by name on its own, so whichever exist are checked as regular
  // files before the connection is opened.
  for (const char* companion : {"manager.db-wal", "manager.db-shm", "manager.db-journal"}) {
    if (!TVL_TRY(absent(folder / companion))) TVL_TRY(require_file(folder / companion));
  }
  db::OpenOptions options;
  // A missing database must be an error here, not a new empty one that would then be moved as if
  // it were the user's data.
  options.create = false;
  options.uri = false;
  options.busy_timeout_ms = 8000;
  auto conn = TVL_TRY(db::Connection::open(folder / storage::kDatabaseFile, options));
  TVL_TRY(conn.exec("PRAGMA synchronous=FULL"));
  return conn;
}

// Runs when the move is scheduled and again at the start that carries it out, because transactions
// and game folders may have changed in between.
Result<void> validate_database(db::Connection& conn, const fs::path& current, const fs::path& target) {
  TVL_TRY(utf8_path(target));
  auto interrupted = TVL_TRY(conn.query_row<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed'))"));
  if (interrupted != 0) return fail(AppError::conflict("请先完成中断事务的恢复，再迁移存储"));
  // A change not fully undone: its journal names this folder and its
  // earlier files are parked below it, so the move waits until it is
  // finished (also one left so after the move was scheduled).
  using Partly = std::tuple<std::string, std::optional<std::string>>;
  auto partly = TVL_TRY(conn.query_optional<Partly>(
      "SELECT summary, json_extract(plan_json,'$.summary_message') FROM file_transactions"
      " WHERE status='partly_rolled_back' ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  if (partly)
    return fail(AppError::presented(error::NativeMessage::make(
        "storage.move_not_fully_undone",
        {{"summary", std::get<0>(*partly)}, {"summaryMessage", std::get<1>(*partly).value_or("")}})));
  // UNION drops a root listed in both tables, so it is checked once. Each root must be clear of
  // both the old and the new folder.
  auto roots = TVL_TRY(conn.query_all<std::string>("SELECT root_path FROM games UNION SELECT path FROM game_user_roots"));
  for (const auto& root : roots) {
    auto game = TVL_TRY(paths::canonicalize_lenient(fs::path(root)));
    if (paths::overlaps(current, game) || paths::overlaps(target, game))
      return fail(AppError::invalid("存储目录不能与已登记的游戏目录重叠")
                      .keyed("storage.overlaps_game", {{"path", paths::display_path(game)}}));
  }
  return {};
}

Result<void> checkpoint(db::Connection& conn) {
  auto busy = TVL_TRY(conn.query_row<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)"));
  if (busy != 0) return fail(AppError::conflict("数据库仍在使用，暂时无法迁移"));
  return {};
}

Result<void> copy_storage(const fs::path& source, const fs::path& stage, const fs::path& target,
                          const RelocationHooks& hooks) {
  // The files come first because the rewrite opens the copied database and looks up identities of
  // copied files.
  TVL_TRY(copy_phase(source, stage, target, hooks));
  TVL_TRY(after(hooks, Step::FilesCopied));
  TVL_TRY(rewrite_database(source, stage, target, hooks));
  TVL_TRY(after(hooks, Step::DatabaseRewritten));
  // Runs last, after the steps that add directory entries. Children come before their parent and
  // the stage root is included, so a directory is synced only after those below it.
  TVL_TRY(safe_fs::walk(
      stage,
      [&](const safe_fs::WalkEntry& e) -> Result<safe_fs::WalkStep> {
        if (e.type == safe_fs::EntryType::Directory) TVL_TRY(sync_directory(stage / e.relative));
        return safe_fs::WalkStep::Continue;
      },
      safe_fs::WalkOptions{.children_first = true, .include_root = true}));
  TVL_TRY(after(hooks, Step::Durable));
  return {};
}

}  // namespace tvl::storage_location
