#pragma once
// tvl::install uninstall planning (module install_inspection): a reviewed
// plan that moves every file of a fully deployed install into the trash,
// linked to the install so that its commit makes it "uninstalled"; and the
// proof, at planning and again at apply, that the plan's moves are exactly
// the install's exclusive files.
//
// Locks: `plan_uninstall` takes `transaction::write_lock` first and holds it
// to the end; the database mutex is taken inside it for the services'
// statements and the one transaction that stores the plan. The caller must
// not hold the write lock. `validate_uninstall_apply` runs inside the
// engine's apply, under the write lock. Blocking-pool threads.

#include <filesystem>
#include <map>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "mods/install_inspection/inspection.h"

namespace tvl::runtime {
class CancellationToken;
}

namespace tvl::install {

// Source -> destination of each move of a plan.
using UninstallMoves = std::map<std::filesystem::path, std::filesystem::path>;

// Stores and returns the planned uninstall (kind "internal", summary
// "卸载 <name>"). Refusals are those of uninstall_sources; a cancelled token
// stores nothing and writes no trash manifest.
Result<transaction::FilePlan> plan_uninstall(const transaction::FileEngine& engine, std::string_view install_id);
Result<transaction::FilePlan> plan_uninstall(const transaction::FileEngine& engine, std::string_view install_id,
                                             const runtime::CancellationToken& token);

// Every entry a move of an exclusive source, unchanged, into a free place,
// matching `moves`; both maps used up. Conflict otherwise.
Result<void> validate_uninstall_moves(std::span<const transaction::PlannedEntry> entries, ExclusiveSources sources,
                                      UninstallMoves moves);

// The apply-time proof against the records and the stored trash items.
Result<void> validate_uninstall_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                                      std::string_view install_id);

}  // namespace tvl::install
