#pragma once
// Private to the transaction module: what an undo left in place, not as
// before the change (TransactionStatus::PartlyRolledBack), as the undo walk
// of rollback.cpp and the rollback that finishes such a change use it.
// partly_undone.cpp says what it owns.
//
// Locks: the caller holds write_lock(); each reads the database under its
// own statement's lock. Threads: synchronous and blocking.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::storage {
class AppPaths;
}

namespace tvl::transaction::detail {

class RollbackReads;

// The file at `at` when it is a copy of what the rename placed: a regular
// file (not the placed object) with exactly the content the change put
// there, or an empty copy of a folder it made. None for anything else, and
// for renames whose content the journal does not know.
Result<std::optional<safe_fs::FileIdentity>> copy_of_placed(const FileEngine& engine, RollbackReads& reads,
                                                            const JournalEntry& record, const JournalRename& r,
                                                            const fs::path& at);

// Failures an undo settles by leaving the object where it is: the file
// system disagrees with the journal. A database failure is not one of them.
bool settles(const AppError& e);

// The path of a rename that the user knows: its `to`, unless only its
// `from` lies outside the data folder.
const fs::path& root_side(const fs::path& data_root, const JournalRename& r);

// Whether a rename an undo could not put back leaves its place as before
// the change all the same, or as the user chose.
Result<bool> gone_as_before(const storage::AppPaths& layout, const JournalEntry& record, const JournalRename& r);

// The path in the root by which an entry not undone is listed.
const fs::path& listed_path(const fs::path& data_root, const JournalEntry& record);

// Where an entry's earlier version is parked, when something is there;
// never the listed path itself.
Result<std::optional<fs::path>> kept_original(const fs::path& data_root, const JournalEntry& record);

// The folder an entry's last undo step put its object into and that was
// moved away since (see FileEngine::LeftInPlace::folder); none otherwise.
Result<std::optional<fs::path>> folder_moved_away(const storage::AppPaths& layout, const JournalEntry& record);

// The refusal of a rollback that left files in place
// ("transaction.not_fully_undone"): how many, the first, where its earlier
// version is kept. `left` holds each file once and is not empty.
AppError not_fully_undone(std::span<const FileEngine::LeftInPlace> left);

}  // namespace tvl::transaction::detail
