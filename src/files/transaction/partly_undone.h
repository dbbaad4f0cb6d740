#pragma once
// Private to the transaction module: what an undo left in place, not as
// before the change (TransactionStatus::PartlyRolledBack), as the undo walk
// of rollback.cpp and the rollback that finishes such a change use it.
// partly_undone.cpp says what it owns.
//
// Locks: the caller holds write_lock(); each reads the database under its
// own statement's lock. Threads: synchronous and blocking.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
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

// A place of the engine's own: the data folder (its backups, trash and
// staging) or a retention folder beside the files.
bool engine_place(const fs::path& data_root, const fs::path& p);

// Whether the entry had an earlier version the undo puts back: a file it
// replaced, or the object of a move out of the root.
bool had_earlier(const fs::path& data_root, const JournalEntry& record);

// The path of a rename that the user knows: its `to`, unless only its
// `from` lies outside the data folder.
const fs::path& root_side(const fs::path& data_root, const JournalRename& r);

// What the engine recorded of a transaction's files left
// (file_transaction_left): by the displayed path in the root, the identity
// of the folder an undo step found standing at the place's folder right
// after it moved the object into the folder there, and the object was not
// at the place: the folder it went into was moved away, and this one put
// in its stead (the only proof of a moved folder there is).
// `away`: the places whose folder (or one above, as recorded) such a step
// found gone with nothing in its stead, with that folder, and
// `away_folders` those folders: the object is in the one moved away while
// nothing stands there, and no undo makes a folder there (the files that
// go back into it go back with it).
// `swapped_folders`: the folders of the places in `landed`, each with the
// identity of the folder recorded standing there in its stead: while that
// one stands there, nothing goes back into it (what goes back into the
// folder moved away goes back with it).
struct LeftRecords {
  // The identity recorded standing at `folder` (the folder that went away
  // with the place: its own, or one above it).
  struct Landed {
    safe_fs::FileIdentity instead;
    fs::path folder;
  };
  std::map<std::string, Landed> landed;
  std::map<std::string, fs::path> away;
  std::set<std::string> away_folders;
  std::map<std::string, safe_fs::FileIdentity> swapped_folders;
  // The folders undo walks noted before moving into them, with the
  // identity each had then (none: nothing there).
  std::map<std::string, std::optional<safe_fs::FileIdentity>> noted;
  // Where a folder an undo found moved away was found right then, by the
  // folder (see moved_folder_lost).
  std::map<std::string, fs::path> found_at;
  // Set by the rollback that finishes the change (the user's Finish): a
  // file in a folder moved away that can no longer be found goes with it
  // (Verdict::WentAway), instead of waiting for it.
  bool letting_go = false;
};
// Whether the folder `folder` that an undo found moved away can no longer
// be found: the folder noted there before the undo moved anything into it
// stands neither at its place nor where it was found right after it went
// (none recorded: nowhere the app knows).
Result<bool> moved_folder_lost(const LeftRecords& recorded, const fs::path& folder);
// A folder of `swapped_folders` whose every place in `landed` holds its
// object again (the user moved each file back from the folder moved
// away) is no longer held: the folder standing there is the one the files
// go back into now. `records`: the transaction's journal.
Result<LeftRecords> read_left(const FileEngine& engine, const std::string& id, std::span<const JournalEntry> records);

// What stands at a rename's places now, read from the disk by identity,
// and what its undo does with it. The rename's place is the path of the
// root it concerns: `to` for an object the change brought there (its own
// copy, a file restored from the trash), the place the undo puts it back
// to for an object the change took away (an original it replaced, a file
// it moved into the trash).
enum class Verdict : std::uint8_t {
  // The object (or, settling, a copy of it) is at `to` and its place to go
  // back to is free: the undo moves it.
  Move,
  // Already where the undo puts it, or the earlier version stands at the
  // place: settled.
  Back,
  // The change's own object is nowhere and nothing stands at its place:
  // settled, nothing to say.
  Gone,
  // An object the undo puts back is nowhere the change keeps and its place
  // is empty: settled, and said so ("not found").
  NotFound,
  // The trash item it goes back into was emptied for good (only the user
  // purges one): settled, the object stays where it is, and said so.
  Purged,
  // Something else stands at its place or in its way: left, named.
  Left,
  // The undo put it into the folder at its place, which the engine proved
  // moved away (the folder recorded in its stead at that step still stands
  // there): left until that folder is back or the file is.
  MovedAway,
  // It went away with a folder moved out of the root (Decision::folder),
  // which its proof names, and nothing stands at its place, or the
  // rollback finishing the change lets it go with a folder that can no
  // longer be found: settled, and said so by name.
  WentAway,
};

struct Decision {
  Verdict verdict = Verdict::Back;
  // Move: the object to move (the placed one or its copy).
  safe_fs::FileIdentity moving{};
  bool copy = false;
  // Move: the copy an earlier settling undo parked at the object's undo
  // place in its stead, which gives way to the object itself, back since
  // with a folder put back.
  std::optional<safe_fs::FileIdentity> parked_copy;
  // NotFound, Purged, Left, WentAway: the place in the root; MovedAway: the
  // folder.
  fs::path place;
  // WentAway: the folder it went with.
  fs::path folder;
  // Left: what the undo says of it.
  std::optional<AppError> why;
};

// The one rule for a rename not undone. `mode`: Salvage may take a copy of
// the placed object in its stead. `recorded`: what was recorded of the
// transaction's files left. `vacated`: for a look that moves nothing (the
// checks before Finish), the places an earlier record of the same look
// empties (their normal text); such a look also proves the folder the
// object goes back into can be there. Errors are only failures to read.
Result<Decision> decide(const FileEngine& engine, RollbackReads& reads, const JournalEntry& record,
                        const JournalRename& r, UndoMode mode, const LeftRecords& recorded,
                        const std::unordered_set<std::string>* vacated);

// The path in the root by which an entry not undone is listed.
const fs::path& listed_path(const fs::path& data_root, const JournalEntry& record);

// Where an entry's earlier version is parked, when something is there;
// never the listed path itself.
Result<std::optional<fs::path>> kept_original(const fs::path& data_root, const JournalEntry& record);

// Whether a file of `left` lies below `folder` (a folder the change made,
// which stays while such files do).
bool left_below(std::span<const FileEngine::LeftInPlace> left, const fs::path& folder);

// What a rollback of the entries not undone of `records` would leave, read
// from the disk now with decide, each file once, in undo order: the
// entries that are not settled. `not_found`, when given, gets the places
// settled as not found.
Result<std::vector<FileEngine::LeftInPlace>> still_left(const FileEngine& engine, std::span<const JournalEntry> records,
                                                        const LeftRecords& recorded,
                                                        std::vector<fs::path>* not_found = nullptr,
                                                        std::vector<FileEngine::WentAway>* went_away = nullptr);

// The refusal of a rollback that left files in place
// ("transaction.not_fully_undone",
// "transaction.folder_moved_away"): how many, the first, and what to do
// next. `left` holds each file once and is not empty.
AppError not_fully_undone(std::span<const FileEngine::LeftInPlace> left);

}  // namespace tvl::transaction::detail
