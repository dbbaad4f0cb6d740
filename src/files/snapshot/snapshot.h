#pragma once
// tvl::snapshot — complete copies of a registered game's root folder in the
// data folder's "backups/snapshots", made and restored only through reviewed
// file plans of kind "internal".
//
// Owns:
//  * `Inventory`: the exact picture of a root before it is copied or
//    restored over: every regular file with its fingerprint, every empty
//    directory, and the state (identity, modification time) of every
//    directory walked, so that planning can prove at its end that nothing
//    moved meanwhile. Directories are opened by descriptor without following
//    links and checked against the identity recorded just before; every
//    path passes the managed-path guard; retention paths are skipped; files
//    are hashed by a read that notices concurrent changes.
//  * snapshot planning (`plan_create`), listing (`list_snapshots`) and
//    restore planning (`plan_restore`), with their path and registration
//    checks. Planning writes the manifest and the planned rows; the copies
//    and moves happen only when the engine applies the approved plan. A
//    restore never deletes: what stands in the way is moved aside into
//    "backups/snapshot-restore_<hex>" and comes back on rollback.
//
// Records: the manifest record is `transaction::Snapshot` (its JSON form
// lives with the engine's records); `snapshot::Snapshot` names it here.
//
// Locks: `plan_create` and `plan_restore` take the process-wide write lock
// (`transaction::write_lock`) for their whole run and then, twice and
// briefly, the database mutex (registration read; final transaction). Do
// not call them while holding either lock. `list_snapshots` takes only the
// database mutex, for its one statement, and reads manifests unlocked. The
// inventory functions take no lock; callers hold the write lock so that the
// application's own plans cannot change the root meanwhile.
//
// Threads: everything is synchronous and blocking (hashing, SQLite); run it
// on the blocking pool.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/db/db.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/storage/storage.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"

namespace tvl::snapshot {

namespace fs = std::filesystem;
using transaction::Fingerprint;
using Snapshot = transaction::Snapshot;

// Relative path (ordered component by component) -> fingerprint.
using FileMap = std::map<fs::path, Fingerprint, transaction::ComponentLess>;

// ---- Inventory ---------------------------------------------------------------

// The state of one directory. Equal when identity (volume, object, birth)
// and modification time are equal.
struct DirectoryState {
  safe_fs::FileIdentity identity;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  bool operator==(const DirectoryState&) const = default;
};

// Test seam: the points where a concurrent writer could strike, so that a
// test can change the tree exactly there. Empty members do nothing; callers
// outside tests pass none.
struct InventoryProbe {
  // After each chunk of a file was hashed: the file and the bytes hashed so far.
  std::function<void(const fs::path& file, std::uint64_t hashed)> after_chunk;
  // After a directory's state was recorded, before its entries are listed.
  std::function<void(const fs::path& directory)> after_state;
  // The clock, in seconds since the epoch, that tells whether a file's last
  // change lies far enough back for its digest to be kept (see
  // regular_fingerprint); empty: the system's.
  std::function<std::int64_t()> now_seconds;
};

struct Inventory {
  // One per directory visited: the root first, then depth first, the most
  // recently discovered directory next.
  std::vector<std::pair<fs::path, DirectoryState>> directories;
  // Every regular file and every empty directory below the root (never the
  // root itself).
  FileMap files;
  // What the walk saw of the files whose digest the memo's rule holds (see
  // regular_fingerprint), by relative path: a plan built from `files` hands
  // them to the engine, whose apply then takes a source whose status still
  // matches without reading it again.
  std::unordered_map<std::string, transaction::HeldReading> held;

  // Walks `root` (absolute), skipping paths at or under `excluded` (the
  // engine's retained paths). Denied "快照不能扫描事务保留路径" when the root
  // itself is excluded; Denied "快照不支持链接或特殊文件: {path}" for a link,
  // device, socket or pipe; Conflict "生成快照计划时路径已变化: {path}" for
  // anything that moved, was replaced or changed while read; the guard's
  // refusals (".env" names, private directories) as they are. Reads only.
  static Result<Inventory> read(const storage::AppPaths& paths, const fs::path& root,
                                std::span<const fs::path> excluded, const InventoryProbe& probe = {});
  // The same with the test for "at or under an excluded path" given as a
  // function (the engine's RetentionCheck), asked of the root and of every
  // entry met; its errors end the read.
  using Excluded = std::function<Result<bool>(const fs::path&)>;
  static Result<Inventory> read(const storage::AppPaths& paths, const fs::path& root, const Excluded& excluded,
                                const InventoryProbe& probe = {});

  // Reads every recorded state again; the first directory whose state
  // differs fails with changed(directory).
  static Result<void> confirm_directories(std::span<const std::pair<fs::path, DirectoryState>> directories,
                                          const storage::AppPaths& paths);
};

// A directory's state: it must pass stable_directory; gone (or its parent
// gone): changed(path); metadata failures: Io.
Result<DirectoryState> directory_state(const storage::AppPaths& paths, const fs::path& directory);

// A file's fingerprint, read in 128 KiB chunks through a no-follow open and
// valid only when the length and modification time are the same before and
// after and every byte was read; otherwise changed(path). Equal to
// transaction::fingerprint_checked for an unchanged file. A file read whole
// whose last change then lay a while back is remembered by its path with
// its volume, inode, size and modification and change times; while the
// file opened there still shows all of them, its digest is taken as read
// (a write moves the change time, which no caller can set back) and only
// its proofs are made again.
Result<Fingerprint> regular_fingerprint(const fs::path& path, const InventoryProbe& probe = {});
// The same, its folder held in `dirs` (proven to be the folder at its path
// at each use) for a caller reading many files of few folders, and the file
// proven again through that folder after the read. With `held`, what was
// seen of the file where its digest is one the memo holds or keeps (none
// otherwise), as Inventory::held records it.
Result<Fingerprint> regular_fingerprint(safe_fs::platform::DirCache& dirs, const fs::path& path,
                                        const InventoryProbe& probe = {},
                                        std::optional<transaction::HeldReading>* held = nullptr);

// Kind "dir", size 0, the SHA-256 of empty input.
Fingerprint empty_directory_fingerprint();

// Conflict "生成快照计划时路径已变化: {path}".
AppError changed(const fs::path& path);

// ---- Snapshots -----------------------------------------------------------------

// One requested plan step and what the built plan must show for it.
struct CheckedOp {
  transaction::FileOp operation;        // copy, move or mkdir
  std::optional<Fingerprint> before;    // none: the destination must not exist
  std::optional<Fingerprint> source;    // none for mkdir
};

// A planned snapshot: the manifest record and its stored plan. Its JSON form
// is the two-element array [snapshot, plan] the create command answers.
struct PlannedSnapshot {
  Snapshot snapshot;
  transaction::FilePlan plan;
  // The plan's text as stored, which the answer carries as it is; empty:
  // the plan is written out. Whoever changes `plan` clears it.
  std::string plan_text;
};
void json_write(json::Writer& w, const PlannedSnapshot& p);

// Room asked of the backups volume beyond the copied bytes: one block per
// plan entry and one for the manifest (the volume's reserve comes on top,
// see safe_fs::DiskBudget).
inline constexpr std::uint64_t kSnapshotEntryOverhead = transaction::kPlanEntrySpaceMargin;

// Plans a snapshot of the game's root: walks it, stores the plan (kind
// "internal"), the manifest and the rows. Nothing is copied before the plan
// is approved and applied. Free space on the backups volume is checked here
// (Invalid "磁盘空间不足：…") and again by the engine before it applies.
Result<PlannedSnapshot> plan_create(const transaction::FileEngine& engine, const std::string& game_id,
                                    const std::string& label, const InventoryProbe& probe = {});

// The game's snapshots whose plan is committed, newest first; every manifest
// is read and held to its row (Conflict "快照清单与登记记录不一致").
Result<std::vector<Snapshot>> list_snapshots(const transaction::FileEngine& engine, const std::string& game_id);

// Plans bringing the game's root back to a committed snapshot: moves aside
// what the snapshot does not hold, copies back what differs, creates its
// empty directories. The stored plan (kind "internal") is returned.
Result<transaction::FilePlan> plan_restore(const transaction::FileEngine& engine, const std::string& game_id,
                                           const std::string& snapshot_id, const InventoryProbe& probe = {});

// Builds the engine's plan (internal, not stored) from the steps' operations
// and requires that it shows exactly the requested steps: Conflict
// "快照计划与扫描结果不一致" for another length, changed(step dst) for an
// entry that differs. The steps' source fingerprints must be ones the caller
// read under the write lock it holds: the plan carries them as read.
Result<transaction::FilePlan> checked_plan(const transaction::FileEngine& engine, std::span<const CheckedOp> steps,
                                           const std::string& summary);

// The game's registered root text, read through the games registry on the
// caller's connection; an unknown game is the database's no-row error.
Result<std::string> registered_path(db::Connection& conn, const std::string& game_id);

// The registered root, absolute and apart from the data folder (else Denied
// "快照根必须是绝对路径，且与管理器数据目录不能互相包含"), a stable directory
// that still resolves to itself. Takes the database mutex briefly.
Result<fs::path> registered_root(const transaction::FileEngine& engine, const std::string& game_id);

// The path lies under <data>/backups (else PathEscape carrying the path)
// and still resolves to itself.
Result<void> check_backup_path(const transaction::FileEngine& engine, const fs::path& path);

// A manifest or inventory path is UTF-8 (Invalid "快照路径必须是有效的 UTF-8")
// and already in the portable form safe_join gives back (Invalid
// "快照路径在恢复时会被改写: {path}"; safe_join's own refusals as they are).
Result<void> validate_relative(const fs::path& relative);

// Inside the final write transaction: the game is still registered at
// `root`; else Conflict "游戏登记目录已改变，请重新生成快照计划".
Result<void> confirm_registration(db::Connection& conn, const std::string& game_id, const fs::path& root);

}  // namespace tvl::snapshot
