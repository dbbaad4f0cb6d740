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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::db {
class Connection;
class Statement;
}

namespace tvl::transaction::detail {

// What apply's pre-flight saw of an entry before anything changed.
struct ApplyEvidence {
  std::optional<safe_fs::FileIdentity> target_identity;  // entries with `before`
  std::optional<safe_fs::FileIdentity> source_identity;  // moves; copies of library installs
};

// A copy's payload made ahead of the entry (during apply's pre-flight), in
// the entry's work directory as "payload": the new file, still open and not
// flushed, and the fingerprint of exactly the bytes written through it,
// which the pre-flight found equal to the plan's.
struct CopiedPayload {
  safe_fs::Fd fd;
  Fingerprint fingerprint;
};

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
// renames performed after each. Only one per thread; not for production use.
class BatchRenameProbe {
 public:
  explicit BatchRenameProbe(std::function<void(std::size_t)> observe);
  ~BatchRenameProbe();
  BatchRenameProbe(const BatchRenameProbe&) = delete;
  BatchRenameProbe& operator=(const BatchRenameProbe&) = delete;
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

}  // namespace tvl::transaction::detail
