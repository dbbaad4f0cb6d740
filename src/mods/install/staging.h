#pragma once
// tvl::install staging directories: where an archive payload is extracted
// for an install plan ("staging/install_" + 32 hex digits), and when such a
// directory goes again. Planning removes it when it fails; once the plan is
// stored its copies read from it, so it stays until the plan's transaction
// is committed or rolled back (the participant below), and start-up removes
// every one that no unfinished transaction reads from (plans abandoned from
// the managed list, runs that ended before the finish).
//
// Removal goes through descriptors only and leaves a link, or anything that
// is not the directory it names, where it is. Failures are logged, never
// reported: the transaction is finished whatever happens to its sources.
//
// Locks: the participant runs where the engine calls `after_finish` (write
// lock held, database free); `sweep_staging` locks the database for one
// query and must run under the write lock or before any plan can be built
// (start-up). Blocking-pool threads.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/participant.h"

namespace tvl::storage {
class AppPaths;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install {

// A fresh "install_" + 32 hex digits path inside the data folder's
// "staging"; nothing is created.
std::filesystem::path new_staging_dir(const storage::AppPaths& paths);

// The install staging directory `path` lies in (its first component below
// "staging", when that is "install_" + 32 lower-case hex digits).
std::optional<std::filesystem::path> staging_dir_of(const storage::AppPaths& paths,
                                                    const std::filesystem::path& path);

// Removes the staging directories a finished transaction's copies read
// from. Start-up registers it on the engine.
std::shared_ptr<const transaction::Participant> make_staging_participant();

// Removes the staging directories the copies of transaction
// `transaction_id` read from, once it is failed or rolled back and so can
// never read them again (a plan the user discarded). Any other status, or a
// plan that does not read, leaves everything in place. Failures are logged.
// Under the write lock, the database free.
void remove_retired_staging(const transaction::FileEngine& engine, std::string_view transaction_id);

// Removes every install staging directory that no planned, approved,
// applying or interrupted transaction copies from.
Result<void> sweep_staging(const transaction::FileEngine& engine);

}  // namespace tvl::install
