#pragma once
// tvl::commands — the usage event that one applied desktop plan reports.
//
// apply_plan reports at most one event per plan, and only when exactly one
// kind of change is present: an archive import alone, a trash restore
// alone, or a plugin deployment whose slug the reconciliation right after
// that apply registered. Anything mixed, or nothing of these, reports
// nothing.
//
// Locks: the database mutex for one statement. Threads: blocking; call it
// on the blocking pool.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/transaction/engine.h"

namespace tvl::commands {

// The event names, as the shell's analytics names them too (the command
// layer cannot include the shell).
inline constexpr std::string_view kModArchiveImportCommitted = "mod_archive_import_committed";
inline constexpr std::string_view kTrashRestored = "trash_restored";
inline constexpr std::string_view kPluginInstalled = "plugin_installed";
inline constexpr std::string_view kTransactionRolledBack = "transaction_rolled_back";

// The event of the applied plan `plan_id`, given the slugs the following
// plugin reconciliation registered; none when its rows show no single kind
// of change. Never fails: a failing query is no event.
std::optional<std::string_view> desktop_plan_event(const transaction::FileEngine& engine, const std::string& plan_id,
                                                   std::span<const std::string> registered);

}  // namespace tvl::commands
