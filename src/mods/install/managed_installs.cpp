/*
 * Hands the managed list's calls on to the free functions for install records and staging, passing
 * them the engine's database where they read or write rows. The object holds just the inspection
 * callback given at construction, and inspections go through it.
 */
#include "mods/install/managed_installs.h"

#include "files/transaction/engine.h"
#include "mods/install/records.h"
#include "mods/install/staging.h"

namespace tvl::install {

// The namespace is spelled out because the member of the same name would otherwise hide the free
// function.
Result<void> ManagedInstalls::reconcile(const transaction::FileEngine& engine) const {
  return install::reconcile(engine.db());
}

// Works on the caller's connection and begins no transaction of its own, unlike the variant above.
Result<void> ManagedInstalls::reconcile_from(db::Connection& conn) const { return install::reconcile_from(conn); }

Result<std::vector<mod_management::ListedInstall>> ManagedInstalls::read_installs(
    const transaction::FileEngine& engine, std::string_view game_id) const {
  return install::list_records(engine.db(), game_id);
}

// The answer is a single JSON array as text, "[]" when no row is left to show.
Result<std::string> ManagedInstalls::write_installs(const transaction::FileEngine& engine, std::string_view game_id,
                                                    const mod_management::RemovedInstalls& removed) const {
  return install::write_records(engine.db(), game_id, removed);
}

// Calling an empty std::function throws, so the seam is tested first and its absence becomes an
// error value.
Result<mod_management::InstallVerdict> ManagedInstalls::inspect_install(const transaction::FileEngine& engine,
                                                                        std::string_view install_id) const {
  // fault: start-up registers the inspection before any command runs
  if (!inspect_) return std::unexpected(AppError::unsupported("安装检查尚未接入"));
  return inspect_(engine, install_id);
}

// Returns nothing, so the caller learns no outcome of the removal.
void ManagedInstalls::plan_retired(const transaction::FileEngine& engine, std::string_view transaction_id) const {
  remove_retired_staging(engine, transaction_id);
}

}  // namespace tvl::install
