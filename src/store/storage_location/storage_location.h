#pragma once
// tvl::storage_location — where the data folder is, and moving it.
//
// Owns the control database "storage-location.db" in the "private"
// directory of the control root (the per-user application data directory):
// one row (`location`, id 1) with the active data folder (NULL: the control
// root itself), a pending move (the compact JSON of a `Migration`) and the
// text of the last failed move. `StorageLocation` is that database behind
// its own mutex, opened in exclusive locking mode, so a second process
// cannot use it while the application runs.
//
// A move is requested while the application runs (`schedule`, which only
// validates and records) and carried out at the next start by
// `startup_root`, before anything else opens the data folder: the folder is
// copied into a fresh staging directory beside the target, every file is
// verified by SHA-256, the copied "manager.db" is rewritten so that stored
// paths into the old folder point into the new one, the copy is made
// durable, recorded as ready, renamed onto the target (never replacing
// anything) and only then made active. The old folder is never changed. A
// start that stops between any two steps resumes from the recorded state;
// a move that fails records its display text and the start continues on the
// old folder.
//
// Seams (`RelocationHooks`): the process-wide file-change lock, the MCP
// configuration's own path rewrite, the snapshot-manifest reader, and a
// step observer through which tests stop or fail a move between steps.
//
// Thread safety and locks: the control connection has its own mutex,
// independent of the application's database; `startup_root` holds it for
// its whole run and, during a move, holds the file-change lock (taken after
// the control mutex; nothing else is running at that point of start-up).
// `schedule` takes the application's database lock only for
// `validate_database` and the control mutex only for the final update;
// they are never held together. Relocation functions are single-threaded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/db.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/storage/storage.h"

namespace tvl::storage_location {

inline constexpr std::string_view kControlDatabase = "storage-location.db";
// The folder made inside the chosen parent.
inline constexpr std::string_view kFolderName = "Tolvane";
// Staging directories of a move: this prefix and 6 random letters/digits.
inline constexpr std::string_view kStagingPrefix = ".tvl-storage-";
inline constexpr int kControlBusyTimeoutMs = 15000;

struct ReadyCopy {
  std::filesystem::path stage;
  safe_fs::FileIdentity identity;
  bool operator==(const ReadyCopy&) const = default;
};

// Keys in this order: target, parent_identity, ready (null until the copy
// is complete and verified).
struct Migration {
  std::filesystem::path target;
  safe_fs::FileIdentity parent_identity;
  std::optional<ReadyCopy> ready;
  bool operator==(const Migration&) const = default;
};

Result<void> json_read(json::Node in, ReadyCopy& out);
void json_write(json::Writer& w, const ReadyCopy& r);
Result<void> json_read(json::Node in, Migration& out);
void json_write(json::Writer& w, const Migration& m);

// The points of a move after which `RelocationHooks::after_step` is called.
enum class Step : std::uint8_t {
  Validated,          // the destination checks passed
  SourceCheckpointed, // the old database was checked and checkpointed
  StageCreated,       // the staging directory exists
  FilesCopied,        // every file copied and verified
  DatabaseRewritten,  // the copied database rebased, checked, checkpointed
  Durable,            // every copied directory synced
  ReadyRecorded,      // the ready copy is recorded in the control database
  Renamed,            // the stage is at the target
  ParentSynced,       // the target's parent directory synced
  Switched,           // the target is the active data folder
};
std::string_view step_name(Step step);

struct RelocationHooks {
  // Takes the process-wide file-change lock (transaction::write_lock) and
  // returns its guard, held for the whole move. Empty: no lock (tests, and
  // starts where nothing else can change files).
  std::function<std::shared_ptr<void>()> lock_file_changes;
  // mcp::config::relocate_playwright_storage, run inside the copy's
  // rewrite transaction. Empty: nothing to move.
  std::function<Result<void>(db::Connection&, const std::filesystem::path& source,
                             const std::filesystem::path& target)>
      relocate_playwright_storage;
  // Reads a snapshot manifest as its record (snapshot::Snapshot) and returns
  // the record as a value with its members in record order. Empty: the text
  // is read as a JSON object with a string `path`, members kept as written.
  std::function<Result<json::Value>(std::string_view text)> read_snapshot_manifest;
  // Called after each step; an error fails the move at that point (except
  // after Switched, which is final).
  std::function<Result<void>(Step)> after_step;
};

class StorageLocation {
 public:
  // Creates and canonicalises the application data directory, prepares its
  // "private" directory (the credential store's private-directory rule),
  // checks an existing control database file, and opens the control
  // database (busy timeout 15 s, synchronous FULL, exclusive locking) with
  // its schema and single row.
  static Result<StorageLocation> open(const std::filesystem::path& app_data_directory);

  // The data folder for this run; carries out a pending move first. Fails
  // only when the row cannot be read, `pending` does not parse, the active
  // folder's "manager.db" fails its check, or a failure cannot be recorded.
  // While a move is pending, staging directories that earlier starts left
  // beside its target are removed first (never the one a ready copy
  // records, never anything this module did not make).
  Result<std::filesystem::path> startup_root(const RelocationHooks& hooks = {}) const;

  // Validates a move into `parent`/"Tolvane" and records it for the next
  // start; nothing is copied.
  Result<void> schedule(const db::Db& db, const storage::AppPaths& paths, const std::filesystem::path& parent) const;

  // The text of the last failed move, or none.
  Result<std::optional<std::string>> failure() const;

  Result<void> validate_destination(const std::filesystem::path& current, const Migration& migration) const;

  const std::filesystem::path& control_root() const { return control_root_; }

  // Direct access to the control connection (start-up diagnostics, tests).
  db::Locked lock() const { return connection_->lock(); }

 private:
  StorageLocation(std::filesystem::path control_root, std::shared_ptr<db::SharedConnection> conn)
      : control_root_(std::move(control_root)), connection_(std::move(conn)) {}
  Result<std::filesystem::path> carry_out(const std::filesystem::path& current, Migration migration,
                                          db::Connection& control, const RelocationHooks& hooks) const;

  std::filesystem::path control_root_;
  std::shared_ptr<db::SharedConnection> connection_;
};

// ---- relocation ---------------------------------------------------------------

// Copies the data folder `source` into `stage` (an existing empty staging
// directory), verifying every file, rebasing the copied database from
// `source` to `target`, and syncing every directory. Skips "private" and the
// database's -wal, -shm and -journal files directly inside the source. The
// source is only read.
Result<void> copy_storage(const std::filesystem::path& source, const std::filesystem::path& stage,
                          const std::filesystem::path& target, const RelocationHooks& hooks = {});

// "manager.db" of a folder (and any companion file present) must be regular
// files reached without links with one link; then it is opened read-write
// without creating (busy timeout 8 s, synchronous FULL).
Result<db::Connection> open_manager_db(const std::filesystem::path& folder);

// Refuses a move while file transactions are interrupted, or when a
// registered game folder overlaps the current folder or the target.
Result<void> validate_database(db::Connection& conn, const std::filesystem::path& current,
                               const std::filesystem::path& target);

// PRAGMA wal_checkpoint(TRUNCATE); a busy database is Conflict
// "数据库仍在使用，暂时无法迁移".
Result<void> checkpoint(db::Connection& conn);

// The rebase rule: a path inside `source` whose remainder is plain names not
// starting with "private" becomes `target` joined with the remainder (the
// source itself becomes target + "/"); anything else gives none.
std::optional<std::filesystem::path> rebase_path(const std::filesystem::path& path,
                                                 const std::filesystem::path& source,
                                                 const std::filesystem::path& target);
// Rebases every string inside the value; true when anything changed.
Result<bool> rebase_paths(json::Value& value, const std::filesystem::path& source,
                          const std::filesystem::path& target);

// A regular file reached without links with one link.
Result<void> require_file(const std::filesystem::path& path);
// Opens the directory, syncs it to disk and closes it.
Result<void> sync_directory(const std::filesystem::path& path);
// True when nothing at all is at the path (a dangling link is something).
Result<bool> absent(const std::filesystem::path& path);
// The identity of the path; absent gives Invalid "目录缺失或无法识别".
Result<safe_fs::FileIdentity> identity(const std::filesystem::path& path);
// The path as UTF-8 text; else Invalid "存储路径必须为有效的 Unicode 文本".
Result<std::string> utf8_path(const std::filesystem::path& path);

}  // namespace tvl::storage_location
