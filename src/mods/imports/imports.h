#pragma once
// tvl::imports — local archives added to the mod library in two reviewed
// steps. `plan_import_archive` checks the picked file, copies it read-only
// into a private scratch directory of staging while hashing it, reads it
// again, and stores a reviewed file plan that copies the scratch file to a
// fresh destination in staging ("staging/imports/{artifact id}/{name}").
// Once the user has applied that plan, `register_imported_mod` files the
// destination into a game's library through the import ingest.
//
// Nothing outside staging is written and the picked file is never changed.
// An import that fails, is refused or is cancelled before its plan is
// stored removes its scratch directory, and so does a review the user
// discards (a refused file's among them); a plan stored by an import is
// marked failed when the import fails after storing it (so that no
// reviewable plan is left that registration would refuse), and its scratch
// goes too. Start-up removes the scratch of plans that can no longer be
// applied (failed, rolled back, none). After a successful registration
// the scratch file and the staging copy are removed: the library keeps its
// own copy.
//
// Locks, in order: IMPORT_LOCK (whole planning call), then
// transaction::write_lock (validation and copy only; released before the
// plan is stored, since plan_file_ops takes it itself), then the database
// mutex for single statements. `register_imported_mod` takes no lock of its
// own (the library ingest takes the write lock).
//
// Seams: the IPC commands `plan_import_archive` (argument "path") and
// `register_imported_mod` ("gameId", "transactionId") come with the
// command layer, which runs these on the blocking pool. Threads:
// synchronous and blocking.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/records.h"
#include "mods/mod_library/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::imports {

// At most one import is planned at a time.
extern std::mutex IMPORT_LOCK;

// The largest accepted archive: 4 GiB exactly.
inline constexpr std::uint64_t kMaxImportBytes = std::uint64_t{4} << 30;

struct ImportPreview {
  std::string filename;
  std::filesystem::path source_path;  // as the caller passed it
  std::filesystem::path artifact_path;
  std::string sha256;
  std::uint64_t size = 0;
  transaction::FilePlan plan;
  std::vector<std::string> warnings;
  std::vector<error::NativeMessage> warning_messages;  // `warnings` keyed, one for one
  // Set when the staged copy is no archive the app can read (its heads told
  // so): the refusal an install would give, so that the review says it
  // before the file is filed, and offers neither filing nor install.
  std::optional<error::NativeMessage> archive_problem;
};
// {"filename","sourcePath","artifactPath","sha256","size","plan","warnings"},
// then "warningMessages" when there are any and "archiveProblem" when set.
void json_write(json::Writer& w, const ImportPreview& preview);

// The identity of a source file read through an open descriptor.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  Timestamp status_change;
  std::uint32_t mode = 0;
  std::optional<Timestamp> birth;
  std::uint64_t size = 0;
  Timestamp modification;
  bool operator==(const Stamp&) const = default;
};

// Checks, copies and plans the import of the archive at `path`. The checks
// and their English messages, in order: the name (UTF-8, one portable name,
// an archive extension), the path (absolute, no "..", no link on the way,
// ordinary ancestors, outside the data folder), the file (ordinary, at most
// 4 GiB, one link), and that it does not change while read twice.
// A folder is told as one ("import.folder"), a path with nothing there
// by its name ("import.missing"); a relative path ("import.not_absolute"),
// a name the import cannot take ("import.bad_filename") and a file of
// another type ("import.not_archive_type") name the path too. The copy keeps the staging volume's
// reserve (Invalid "磁盘空间不足：…", keyed "import.no_space"); other
// refusals of the system are told with the path and the system's reason
// ("import.io_failed"). `cancel` (the application's quit) is looked at
// between chunks of the copy and the second read: Cancelled. Whatever fails
// before the plan is stored, or with it, leaves no scratch behind.
// A tar's second read is the walk of the whole archive, so that one cut
// short is told as a cut zip is. A file that is no archive the app can read
// is answered with `archive_problem` set (its review offers only Discard).
Result<ImportPreview> plan_import_archive(const transaction::FileEngine& engine, const std::filesystem::path& path,
                                          const runtime::CancellationToken& cancel = {});

// Start-up: removes every scratch directory, and every destination
// directory in "staging/imports", whose import plan can never be applied
// any more — no plan stored for it, or its plan failed or rolled back.
// Those of a plan still waiting (planned, approved) or being recovered
// stay; so do those of a committed plan, which the filing removes. Must run
// before any import can be planned. Removal goes through descriptors and
// leaves links alone; failures are logged.
Result<void> sweep_scratch(const transaction::FileEngine& engine);

// The user's Discard of an import review: the plan of `transaction_id`,
// still waiting and never run, is retired as failed (as a cancelled plan
// is), and its scratch copy is removed at once. A plan already failed or
// rolled back only has what is left of it removed, so a second Discard is
// harmless.
// NotFound "import.discard_missing" when no import has that plan; Conflict
// "import.discard_ran" when it was applied (History rolls it back). Takes
// transaction::write_lock, then the database for one transaction.
Result<void> discard_import(const transaction::FileEngine& engine, std::string_view transaction_id);

// Files the applied import of `transaction_id` into the game's library;
// Denied "仅能归类由桌面文件选择器导入且已提交的归档" unless that transaction is a
// committed import.
Result<mod_library::LibraryEntry> register_imported_mod(const transaction::FileEngine& engine,
                                                        std::string_view game_id, std::string_view transaction_id);

}  // namespace tvl::imports
