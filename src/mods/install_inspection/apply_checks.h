#pragma once
// tvl::install::replacement ownership checks at apply, rollback and trash
// restore (module install_inspection): the file engine's hooks that refuse
// a change touching another live install's files, bringing back a
// forgotten install, leaving two installs of one project in a game, undoing
// a replacement out of order, or acting on files that changed since they
// were recorded. They change nothing.
//
// In namespace install::replacement with the ownership scan they build on;
// in this module because the rollback check inspects installs and the apply
// check proves uninstalls, which sit above the scan.
//
// Locks: the engine calls them with its write lock held; each takes the
// database mutex only for its own statements and releases it before another
// check or the ownership scan takes it again. Blocking-pool threads.

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/error/error.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "files/trash/trash.h"
#include "mods/install_replacement/ownership.h"

namespace tvl::runtime {
class CancellationToken;
}

namespace tvl::install::replacement {

// Before an approved plan is applied: replacements, plain installs and
// uninstalls are proven again; any other plan passes.
Result<void> validate_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan);

// Before a committed transaction is rolled back. True when it is an
// install's or a replacement's install transaction and its rollback is
// allowed (the engine then proves the placed payloads too). The install's
// inspection judges every recorded file, whatever their number and size;
// a file that is still the very object the transaction placed is left to
// that proof to hash instead of being read twice, so only the engine's
// rollback may rely on a true answer. `records`: the committed journal the
// engine is rolling back. `token`, when given, cancels the inspection of a
// large install.
Result<bool> validate_rollback(const transaction::FileEngine& engine, const std::string& transaction_id,
                               std::span<const transaction::JournalEntry> records,
                               const runtime::CancellationToken* token = nullptr);

// Rolling back a move into the trash (an uninstall, or any trash plan).
Result<void> validate_trash_rollback(const transaction::FileEngine& engine, const std::string& transaction_id);

// Restored destinations against what live installs own and against the
// claims of the uninstalls the items came from.
Result<void> validate_trash_restore_ownership(const transaction::FileEngine& engine,
                                              std::span<const std::filesystem::path> destinations,
                                              std::span<const trash::OwnershipClaim> claims);

// Install id -> the keys returned to it.
using ClaimsByInstall = std::map<std::string, KeySet>;
Result<void> verify_restore_claims(const transaction::FileEngine& engine, const KeySet& unclaimed,
                                   const ClaimsByInstall& claims);

// The engine participant running validate_apply before every apply and
// validate_rollback before every committed rollback. Start-up registers it
// before the trash's.
std::shared_ptr<const transaction::Participant> make_participant();

}  // namespace tvl::install::replacement
