#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/encrypted_store/encrypted_store.h"
#include "base/paths/paths.h"
#include "store/storage_location/storage_location.h"
#include "store/storage_location/relocation_impl.h"

namespace tvl::storage_location {

namespace fs = std::filesystem;
namespace platform = safe_fs::platform;

namespace {

constexpr std::string_view kSchema =
    "BEGIN EXCLUSIVE;"
    "CREATE TABLE IF NOT EXISTS location ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " active TEXT,"
    " pending TEXT,"
    " error TEXT);"
    "INSERT OR IGNORE INTO location (id, active, pending, error) VALUES (1, NULL, NULL, NULL);"
    "COMMIT;";

Result<fs::path> real(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return fail(AppError::io_errno(errno, error::op("realpath", p)));
  return fs::path(buf);
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < 6) {
    unsigned char b[16];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) continue;
    for (unsigned char c : b) {
      // 248 = 4 × 62: rejecting the rest keeps every character equally likely.
      if (c < 248 && out.size() < 6) out.push_back(kChars[c % 62]);
    }
  }
  return out;
}

using detail::after;

AppError folder_changed() { return AppError::conflict("所选文件夹已改变，请重新选择"); }

// A name this module gives its staging directories: the prefix and exactly
// six ASCII letters or digits.
bool staging_name(std::string_view name) {
  if (name.size() != kStagingPrefix.size() + 6 || !name.starts_with(kStagingPrefix)) return false;
  for (char c : name.substr(kStagingPrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Removes the staging directories that earlier starts left beside the
// target when they stopped during the copy: each holds a full copy of the
// data folder and nothing would ever use it again, since a copy that is
// not recorded as ready is redone from the start. Only the parent the move
// was requested in is looked at, and only while it is still that folder;
// only what this module makes is taken (a real directory, no link, with a
// staging name, of this user, closed to group and others); the stage a
// ready copy records is kept; removal goes through descriptors and never
// follows a link. A stage that cannot be removed is left for the next start
// that still finds the move pending; nothing here stops the start.
void remove_abandoned_stages(const Migration& m) {
  const fs::path parent = m.target.parent_path();
  auto dir = platform::directory(parent, safe_fs::OnMissing::Fail);
  if (!dir) return;
  auto id = platform::identity_of(dir->get());
  if (!id || !*id || **id != m.parent_identity) return;
  auto reader = platform::DirReader::open(dir->get());
  if (!reader) return;
  std::vector<std::pair<std::string, safe_fs::FileIdentity>> abandoned;
  while (auto entry = reader->next()) {
    if (!*entry) break;
    const safe_fs::DirEntry& e = **entry;
    if (!e.is_dir() || !staging_name(e.name)) continue;
    if (m.ready && paths::same_path(m.ready->stage, parent / e.name)) continue;
    struct stat st {};
    if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) continue;
    auto stage_id = platform::identity_at(dir->get(), e.name);
    if (!stage_id || !*stage_id) continue;
    abandoned.emplace_back(e.name, **stage_id);
  }
  // The cleanup proves the path still names the directory examined above
  // before it unlinks anything inside.
  for (auto& [name, stage_id] : abandoned) (void)safe_fs::StagingCleanup(stage_id, parent / name).remove_now();
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Validated: return "validated";
    case Step::SourceCheckpointed: return "source_checkpointed";
    case Step::StageCreated: return "stage_created";
    case Step::FilesCopied: return "files_copied";
    case Step::DatabaseRewritten: return "database_rewritten";
    case Step::Durable: return "durable";
    case Step::ReadyRecorded: return "ready_recorded";
    case Step::Renamed: return "renamed";
    case Step::ParentSynced: return "parent_synced";
    case Step::Switched: return "switched";
  }
  return "unknown";
}

// ---- records ------------------------------------------------------------------

Result<void> json_read(json::Node in, ReadyCopy& out) {
  json::ObjectReader r(in, "ReadyCopy", json::Unknown::Ignore);
  r.required("stage", out.stage);
  r.required("identity", out.identity);
  return r.finish();
}

void json_write(json::Writer& w, const ReadyCopy& r) {
  w.begin_object().field("stage", r.stage).field("identity", r.identity).end_object();
}

Result<void> json_read(json::Node in, Migration& out) {
  json::ObjectReader r(in, "Migration", json::Unknown::Ignore);
  r.required("target", out.target);
  r.required("parent_identity", out.parent_identity);
  r.optional("ready", out.ready);
  return r.finish();
}

void json_write(json::Writer& w, const Migration& m) {
  w.begin_object()
      .field("target", m.target)
      .field("parent_identity", m.parent_identity)
      .field("ready", m.ready)
      .end_object();
}

// ---- StorageLocation ----------------------------------------------------------

Result<StorageLocation> StorageLocation::open(const fs::path& app_data_directory) {
  std::error_code ec;
  fs::create_directories(app_data_directory, ec);
  if (ec) return fail(AppError::io(ec, error::op("create_directories", app_data_directory)));
  auto control_root = TVL_TRY(real(app_data_directory));

  const fs::path private_dir = control_root / storage::kPrivateDirectory;
  TVL_TRY(encrypted_store::private_directory(private_dir));

  const fs::path db_path = private_dir / kControlDatabase;
  if (!TVL_TRY(absent(db_path))) TVL_TRY(require_file(db_path));

  db::OpenOptions options;
  options.create = true;
  options.uri = false;
  options.busy_timeout_ms = kControlBusyTimeoutMs;
  auto conn = TVL_TRY(db::Connection::open(db_path, options));
  TVL_TRY(conn.exec("PRAGMA synchronous=FULL; PRAGMA locking_mode=EXCLUSIVE;"));
  auto schema = conn.exec(kSchema);
  if (!schema) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return fail(std::move(schema).error());
  }
  return StorageLocation(std::move(control_root), std::make_shared<db::SharedConnection>(std::move(conn)));
}

Result<std::optional<std::string>> StorageLocation::failure() const {
  auto conn = connection_->lock();
  return conn->query_row<std::optional<std::string>>("SELECT error FROM location WHERE id=1");
}

Result<void> StorageLocation::validate_destination(const fs::path& current, const Migration& m) const {
  const fs::path parent = m.target.parent_path();
  if (m.target.empty() || !m.target.has_relative_path() || parent.empty())
    return fail(AppError::invalid("无效迁移路径"));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(folder_changed());
  auto id = TVL_TRY(platform::identity(parent));
  if (!id) return fail(AppError::invalid("目录缺失或无法识别"));
  if (*id != m.parent_identity) return fail(folder_changed());
  if (paths::overlaps(m.target, current) || paths::overlaps(m.target, control_root_))
    return fail(AppError::invalid("新目录与现有管理器目录重叠，请另选位置"));
  if (!m.ready && !TVL_TRY(absent(m.target)))
    return fail(AppError::conflict(fmt::format("所选位置已包含 {} 文件夹，请选择其他位置", kFolderName))
                    .keyed("storage.target_exists", {{"name", std::string(kFolderName)}}));
  return {};
}

Result<void> StorageLocation::schedule(const db::Db& db, const storage::AppPaths& paths,
                                       const fs::path& parent) const {
  if (!parent.is_absolute())
    return fail(AppError::invalid("请提供绝对目录路径").keyed("storage.folder_relative", {{"path", paths::display_path(parent)}}));
  auto canonical = TVL_TRY(real(parent));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(AppError::invalid("请选择文件夹").keyed("storage.not_folder", {{"path", paths::display_path(parent)}}));
  Migration m;
  m.target = canonical / kFolderName;
  m.parent_identity = TVL_TRY(identity(canonical));
  TVL_TRY(validate_destination(paths.root(), m));
  {
    auto conn = db.conn();
    TVL_TRY(validate_database(*conn, paths.root(), m.target));
  }
  auto record = TVL_TRY(json::to_text(m));
  auto conn = connection_->lock();
  auto changed =
      TVL_TRY(conn->execute("UPDATE location SET pending=?1, error=NULL WHERE id=1 AND pending IS NULL", record));
  if (changed == 0) return fail(AppError::conflict("已有存储迁移正在等待重启"));
  return {};
}

Result<fs::path> StorageLocation::startup_root(const RelocationHooks& hooks) const {
  auto conn = connection_->lock();
  using Row = std::tuple<std::optional<std::string>, std::optional<std::string>>;
  auto [active, pending] = TVL_TRY(conn->query_row<Row>("SELECT active, pending FROM location WHERE id=1"));

  fs::path current = control_root_;
  if (active) {
    current = fs::path(*active);
    TVL_TRY(require_file(current / storage::kDatabaseFile));
  }
  if (!pending) return current;

  std::shared_ptr<void> file_lock;
  if (hooks.lock_file_changes) file_lock = hooks.lock_file_changes();
  auto migration = TVL_TRY(json::from_text<Migration>(*pending));
  remove_abandoned_stages(migration);

  auto moved = carry_out(current, std::move(migration), *conn, hooks);
  if (moved) return moved;
  // The move failed: record why and start on the old folder, unchanged.
  TVL_TRY(conn->execute("UPDATE location SET pending=NULL, error=?1 WHERE id=1", moved.error().display()));
  return current;
}

Result<fs::path> StorageLocation::carry_out(const fs::path& current, Migration m, db::Connection& control,
                                            const RelocationHooks& hooks) const {
  TVL_TRY(validate_destination(current, m));
  TVL_TRY(after(hooks, Step::Validated));

  if (!m.ready) {
    {
      auto source_db = TVL_TRY(open_manager_db(current));
      TVL_TRY(validate_database(source_db, current, m.target));
      TVL_TRY(checkpoint(source_db));
    }
    TVL_TRY(after(hooks, Step::SourceCheckpointed));

    const fs::path stage_path = m.target.parent_path() / (std::string(kStagingPrefix) + random_suffix());
    auto stage = TVL_TRY(platform::StagingDirectory::create(stage_path));
    // Until the ready copy is recorded the stage is ours to remove on any
    // failure; afterwards it holds the only verified copy and stays.
    auto guard = TVL_TRY(stage.cleanup_guard());
    auto stage_id = TVL_TRY(identity(stage_path));
    TVL_TRY(after(hooks, Step::StageCreated));

    TVL_TRY(copy_storage(current, stage_path, m.target, hooks));

    auto stage_again = TVL_TRY(identity(stage_path));
    auto parent_now = TVL_TRY(identity(m.target.parent_path()));
    if (stage_again != stage_id || parent_now != m.parent_identity)
      return fail(AppError::conflict("迁移暂存目录或所选文件夹已改变"));

    m.ready = ReadyCopy{stage_path, stage_id};
    auto record = TVL_TRY(json::to_text(m));
    TVL_TRY(control.execute("UPDATE location SET pending=?1 WHERE id=1", record));
    guard.disarm();
    TVL_TRY(after(hooks, Step::ReadyRecorded));
  }

  const ReadyCopy& ready = *m.ready;
  if (TVL_TRY(absent(m.target))) {
    TVL_TRY(platform::rename(ready.stage, m.target, ready.identity));
  } else {
    // An earlier start may have stopped right after the rename.
    auto at_target = TVL_TRY(platform::identity(m.target));
    if (!at_target) return fail(AppError::invalid("目录缺失或无法识别"));
    if (*at_target != ready.identity || !TVL_TRY(absent(ready.stage)))
      return fail(AppError::conflict("迁移目标已被占用"));
  }
  TVL_TRY(after(hooks, Step::Renamed));

  TVL_TRY(sync_directory(m.target.parent_path()));
  TVL_TRY(after(hooks, Step::ParentSynced));

  TVL_TRY(require_file(m.target / storage::kDatabaseFile));
  auto text = TVL_TRY(utf8_path(m.target));
  TVL_TRY(control.execute("UPDATE location SET active=?1, pending=NULL, error=NULL WHERE id=1", text));
  // The switch is final: an observer can stop the process here, but not
  // undo the move.
  (void)after(hooks, Step::Switched);
  return m.target;
}

}  // namespace tvl::storage_location
