#pragma once
// Private to the transaction module: the executors and journal writers of
// apply and rollback. Each planned entry is carried out as identity-checked
// renames journaled before they run (apply journals the renames of a batch
// of new files in one write before the first of them runs); nothing is
// deleted or overwritten in place.
//
// Locks: callers hold write_lock(); the database mutex is taken for each
// journal write only. Threads: synchronous and blocking; the blocking pool,
// never the window thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"
#include "files/transaction/test_probe_impl.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::runtime {
class Runtime;
}  // namespace tvl::runtime

namespace tvl::transaction::detail {

// An apply rewrites its journal rows several times (stored, journaled with
// a batch, marked done, and replaced by the whole journal at commit), and
// an undo its journal's row and summary rows.
// SQLite copies its write-ahead log into the database whenever the log
// passes a threshold, flushing both files each time, and each copy takes
// whatever versions of the pages the log holds by then. While a plan is
// applied or undone the threshold is raised, so that a plan of some
// thousand entries is copied once, at its end, with only the pages' last
// versions. Nothing about durability changes: a commit is on disk once its
// log frames are, copied or not, and a crash leaves a log that the next
// opening reads. The raised threshold still bounds the log of a very large
// plan. A plan of fewer entries than kDeferCheckpointEntries writes too
// little to reach the usual threshold, and is left to it. The copy at the
// end waits for no one: the plan has committed (or its undo has) by then,
// so it runs on the blocking pool, and a commit that comes before it copies
// the log itself, as the usual threshold says.
inline constexpr std::size_t kDeferCheckpointEntries = 256;

class DeferredCheckpoints {
 public:
  DeferredCheckpoints(const db::Db& db, runtime::Runtime& runtime);
  ~DeferredCheckpoints();
  DeferredCheckpoints(const DeferredCheckpoints&) = delete;
  DeferredCheckpoints& operator=(const DeferredCheckpoints&) = delete;

 private:
  const db::Db& db_;
  runtime::Runtime& runtime_;
  std::optional<std::int64_t> restore_;
  std::optional<std::int64_t> cache_;
  std::optional<std::int64_t> temp_store_;
};

// What apply's pre-flight saw of an entry before anything changed.
struct ApplyEvidence {
  std::optional<safe_fs::FileIdentity> target_identity;  // entries with `before`
  std::optional<safe_fs::FileIdentity> source_identity;  // moves; copies of library installs
  // A move's or copy's source as the reading that matched the plan saw it,
  // where that reading is held (see HeldReading): a status that still
  // matches it shows the same bytes without reading them again.
  std::optional<HeldReading> source_held;
  // A move's target folder as the pre-flight's guard read it: its volume
  // (as FileIdentity spells one), where it was a folder then.
  std::optional<std::uint64_t> target_folder_volume;
};

// A copy's payload made ahead of the entry (during apply's pre-flight), in
// the entry's work directory as "payload": the identity of the new file
// (closed and not flushed: the pre-flight holds no descriptor per copy, so
// a plan of any size has all its sources copied there), and the
// fingerprint of exactly the bytes written through it, which the pre-flight
// found equal to the plan's. The work directory is the engine's own, so the
// file is held by its name there, as every payload is until its rename.
struct CopiedPayload {
  std::optional<safe_fs::FileIdentity> identity;
  Fingerprint fingerprint;
};

// The payload `ahead` names at `path`, opened again without following a
// link (through `dirs` when given) and proven to be the very file the
// pre-flight wrote; another file there is ownership_conflict(path).
Result<safe_fs::Fd> reopen_copied(const CopiedPayload& ahead, const fs::path& path,
                                  safe_fs::platform::DirCache* dirs = nullptr);

// Test seam: while one lives, every copy apply's pre-flight makes calls
// `observe` with its source's and payload's paths, once the source is open
// and its identity taken (before a byte is read), and again once the
// payload is written and closed, on whichever thread makes the copy. Only
// one at a time, made and dropped outside an apply; not for production use.
enum class AheadCopyStage : std::uint8_t { SourceOpened, PayloadClosed };
class AheadCopyProbe
    : public TestProbe<AheadCopyProbe, void(AheadCopyStage, const fs::path& source, const fs::path& payload)> {
 public:
  using TestProbe::TestProbe;
};

// Test seam: while one lives, every copy_held whose source's status as
// opened still shows its held reading calls `observe` with the source's
// path, before a byte is copied, on whichever thread makes the copy. Only
// one at a time, made and dropped outside an apply; not for production use.
class HeldCopyProbe : public TestProbe<HeldCopyProbe, void(const fs::path& source)> {
 public:
  using TestProbe::TestProbe;
};

// Stores `status` (finished_at cleared) for a transaction whose stored
// journal text stays as it is, in its own write.
Result<void> save_kept_status(db::Connection& conn, const std::string& id, TransactionStatus status);

// Rewrites one record of an active journal; Conflict "文件事务日志缺少条目"
// when its row is missing (e.g. the transaction is finished).
Result<void> save_entry(db::Connection& conn, const std::string& id, std::size_t index, const JournalEntry& record);

// Stores only the state shown in the summary rows of the entries [first,
// last), in one write (Conflict "文件事务日志缺少条目" when a row is missing);
// their journal records are left as they are.
Result<void> save_summary_states(db::Connection& conn, db::Statement& summary, const std::string& id,
                                 std::size_t first, std::size_t last, JournalState state);
// The statement save_summary_states runs, prepared once for many writes.
Result<db::Statement> summary_statement(db::Connection& conn);

// Rewrites the records [first, last) of an active journal in one database
// transaction (errors as save_entry).
Result<void> save_entries(db::Connection& conn, const std::string& id, std::span<const JournalEntry> records,
                          std::size_t first, std::size_t last);

// Stores the journal rows of the records [first, first + texts.size())
// from their JSON texts and, with `summary`, that state in their summary
// rows, in one database transaction (errors as save_entry).
Result<void> save_record_texts(db::Connection& conn, const std::string& id, std::size_t first,
                               std::span<const std::string_view> texts, std::optional<JournalState> summary);

// Test seam for the crash tests: while one lives, the thread that created it
// calls `observe` inside every batch of apply, with 0 once the batch's
// renames are journaled and before the first runs, then with the count of
// renames performed after each, before the folder it went into is proven
// (see PlacedFolder): a test may swap a folder there, right after a
// folder's last rename. Only one per thread; not for production use.
class BatchRenameProbe {
 public:
  explicit BatchRenameProbe(std::function<void(std::size_t)> observe);
  ~BatchRenameProbe();
  BatchRenameProbe(const BatchRenameProbe&) = delete;
  BatchRenameProbe& operator=(const BatchRenameProbe&) = delete;
};

// Test seam: while one lives, every rename of an apply's batch calls
// `observe` with the rename's `from` and `to` once both its folders are
// held and proven, right before the rename: the moment a folder swapped on
// the way would take the object out of its place. Only one at a time, made
// and dropped outside an apply; not for production use.
class BatchPlaceProbe : public TestProbe<BatchPlaceProbe, void(const fs::path& from, const fs::path& to)> {
 public:
  using TestProbe::TestProbe;
};

// What record_rename does when the rename would cross volumes: fail, or
// report it (false) so that the caller copies instead.
enum class CrossDevice : std::uint8_t { Refuse, Report };

// Appends `rename` to the record, saves it, then performs it without
// replacing anything and verifies the moved object's identity. Returns
// false only with CrossDevice::Report when the volumes differ (the rename
// is removed from the journal again).
Result<bool> record_rename(const FileEngine& engine, const std::string& id, std::size_t index, JournalEntry& record,
                           const JournalRename& rename, CrossDevice cross_device);
// Carries out one planned entry as journaled renames, parking what it
// replaces. On error the entry is left half done for rollback.
Result<void> execute_entry(const FileEngine& engine, const std::string& id, std::size_t index,
                           const PlannedEntry& entry, JournalEntry& record, const ApplyEvidence& evidence);
// The same, handing the clean-up guard of an archive entry's staging
// directory to `staging` (a guard already there is dropped), so that the
// caller decides when the directory goes: dropped after the entry, kept
// (disarmed) when a failed entry could not be rolled back. A copy given
// `ahead` places that payload instead of reading its source again.
Result<void> execute_entry(const FileEngine& engine, const std::string& id, std::size_t index,
                           const PlannedEntry& entry, JournalEntry& record, const ApplyEvidence& evidence,
                           std::optional<safe_fs::StagingCleanup>& staging, CopiedPayload* ahead = nullptr);


// ---- Shared by apply, its batches, its single entries and rollback ----

// Starts `work` on a helper thread of its own and hands back its future;
// without a thread to be had, runs it here and hands back its outcome.
template <typename Work>
auto run_aside(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    std::promise<decltype(work())> done;
    done.set_value(work());
    return done.get_future();
  }
}

// Stores a progress state of one entry ("intent" before it runs, "done"
// after) without waiting for the disk. Such a record tells recovery
// nothing it needs: rollback treats "pending", "intent" and "done" entries
// alike except that it skips pending ones, which have no renames. What it
// relies on is that each rename is journaled durably before it runs, and
// every rename record is still committed with a full sync, which makes the
// progress records written before it durable too (the write-ahead log is
// appended in order and synced as a whole). A commit of the last entry is
// made durable by the status write that commits the transaction.
// Runs `save` without waiting for the disk, unless a transaction is open
// (its commit decides).
template <typename Save>
Result<void> without_sync(db::Connection& conn, const Save& save) {
  if (conn.in_transaction()) return save();
  TVL_TRY(conn.exec("PRAGMA synchronous = NORMAL"));
  auto saved = save();
  auto restored = conn.exec("PRAGMA synchronous = FULL");
  if (!saved) return saved;
  return restored;
}

// without_sync for a stretch of several saves: the connection writes
// without waiting for the disk until finish() (or, on an early return, the
// destructor) asks for full syncs again.
class Unsynced {
 public:
  static Result<Unsynced> begin(const db::Db& db) {
    TVL_TRY(db.conn()->exec("PRAGMA synchronous = NORMAL"));
    return Unsynced(db);
  }
  Unsynced(Unsynced&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Unsynced& operator=(Unsynced&&) = delete;
  ~Unsynced() { (void)finish(); }

  Result<void> finish() {
    if (!db_) return {};
    const db::Db* db = std::exchange(db_, nullptr);
    return db->conn()->exec("PRAGMA synchronous = FULL");
  }

 private:
  explicit Unsynced(const db::Db& db) : db_(&db) {}
  const db::Db* db_;
};

// Whether a rename failed because it would cross volumes.
bool is_cross_device(const AppError& e);

// Creates the entry's work directory on first need (`made`: this execution
// already has it) and hands back its path.
Result<fs::path> ensure_work_dir(const JournalEntry& record, bool& made);

// Unsupported "归档操作尚不支持: {op}", for an archive operation the engine
// cannot run.
Result<void> refuse_archive(const FileOp& op);

// Conflict "模组库复制源已被替换".
AppError library_source_replaced();
// Conflict "事务文件内容已变化: {payload}".
AppError payload_changed(const fs::path& payload);

// Copies the open regular file `source` (whose fstat is `st`) into the new,
// empty file `dest`, hashing the bytes on their way; nothing is flushed
// (see execute.cpp).
Result<Fingerprint> copy_hashed(const safe_fs::Fd& source, const struct stat& st, const fs::path& from,
                                const safe_fs::Fd& dest, const fs::path& to, std::vector<std::uint8_t>& buffer,
                                std::optional<mode_t> dest_permissions = std::nullopt);
// Copies `source` into `dest` as copy_hashed does, without hashing, when
// `st` (the source's fstat as opened) and its fstat once every byte is
// copied both show `held`: the bytes are then the ones the reading that
// `held` records found, whose digest the plan carries. False when either
// does not (or the kernel cannot copy between the two files): `dest` is
// emptied again and both files are at their start, for copy_hashed.
Result<bool> copy_held(const safe_fs::Fd& source, const struct stat& st, const fs::path& from,
                       const safe_fs::Fd& dest, const fs::path& to, const HeldReading& held,
                       std::optional<mode_t> dest_permissions = std::nullopt);
// The same, reading the source's fstat itself.
Result<Fingerprint> copy_hashed(const safe_fs::Fd& source, const fs::path& from, const safe_fs::Fd& dest,
                                const fs::path& to, std::vector<std::uint8_t>& buffer);

// fingerprint_checked of a file the plan saw as a regular file, read
// through the apply's held folders (`proof` as fingerprint_in takes it).
Result<std::optional<Fingerprint>> fingerprint_held(
    safe_fs::platform::DirCache& dirs, const fs::path& path, const std::optional<Fingerprint>& seen,
    safe_fs::platform::DirCache::Proof proof = safe_fs::platform::DirCache::Proof::Always);

// The file systems that entries applied one by one, or undone, renamed
// things on. Each entry flushes the file it placed, but a rename is an entry
// of a folder: the database's own flush takes it along only on the
// database's file system, so these are flushed before the plan is committed
// or rolled back, with the volumes the batches of moves renamed on.
class RenamedVolumes {
 public:
  // After an entry was applied: where its renames went.
  void note(const JournalEntry& record) {
    if (!record.renames) return;
    for (const auto& rename : *record.renames) note_folder(rename.to.parent_path());
  }

  // After an entry was undone: both ends of each rename, the undo's own
  // parking place among them.
  void note_undone(const JournalEntry& record) {
    if (!record.renames) return;
    for (const auto& rename : *record.renames) {
      note_folder(rename.from.parent_path());
      note_folder(rename.to.parent_path());
      if (rename.retain_at) note_folder(rename.retain_at->parent_path());
    }
  }

  // A folder that renames went into, noted by whoever ran them. Only its
  // volume counts: one folder is kept per volume, and a folder missing now
  // (an entry's work folder, emptied) counts by the nearest folder above it
  // that is there, whose volume anything made in it is on. A large undo
  // notes thousands of such folders, each once.
  void note_folder(fs::path folder) {
    if (!seen_.insert(folder.native()).second) return;
    struct stat st {};
    while (::stat(folder.c_str(), &st) != 0) {
      if (!folder.has_relative_path()) {
        st.st_dev = 0;
        break;
      }
      folder = folder.parent_path();
    }
    const bool known = std::ranges::any_of(
        folders_, [&](const auto& f) { return st.st_dev != 0 ? f.first == st.st_dev : f.second == folder; });
    if (!known) folders_.emplace_back(st.st_dev, std::move(folder));
  }

  // A folder removed since (an emptied work folder) is flushed through the
  // nearest folder above it that is still there.
  Result<void> flush() const {
    std::vector<fs::path> there;
    there.reserve(folders_.size());
    for (const auto& [dev, folder] : folders_) {
      fs::path at = folder;
      std::error_code ec;
      while (!fs::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
      there.push_back(std::move(at));
    }
    return util::sync_volumes(there);
  }

 private:
  std::vector<std::pair<dev_t, fs::path>> folders_;
  std::unordered_set<std::string> seen_;
};

// Whether the directory `dir` (the object `identity`) has any entry.
Result<bool> dir_has_entries(const fs::path& dir, const safe_fs::FileIdentity& identity);

// Whether `place` lies inside the entry's own work directory.
bool inside_work_dir(const JournalEntry& record, const fs::path& place);

// A committed transaction whose every moved object is back where it came
// from (or at its undo place) was undone by a later change, a restore from
// the trash or another plan: the Conflict that says so ("此更改移入回收站的
// 文件已从回收站还原，此更改已撤销，无需回滚" when the trash restored all its
// items, else "此更改已被之后的另一项更改撤销，无需回滚"); none when anything
// of it is still in place, or it moved nothing. The folders it made are
// not asked about. Reads only.
Result<std::optional<AppError>> already_undone(const FileEngine& engine, const std::string& id,
                                                std::span<const JournalEntry> records);

// Whether the first record of a committed journal's text (a JSON array)
// already shows the change still in place, as already_undone reads it:
// then that finds nothing undone without the other records being decoded.
// False when it cannot tell from that record. Reads only.
Result<bool> in_place_by_first_record(std::string_view journal_json);

// Whether the folder an undo moves an object back into must be made first;
// refusals as rollback_check.cpp says.
Result<bool> parent_to_make(const FileEngine& engine, const fs::path& place, UndoMode mode);

}  // namespace tvl::transaction::detail
