#pragma once
// tvl::mod_management install status — the SQL that decides what state an
// install is in, shared by the managed list and the organization queries.
//
// The installs module reads and reconciles its records with this same
// text; it stays here because the installs depend on this module (for
// restore_membership), not the other way round. A restore counts only once
// its transaction committed. Pure text; any thread.

#include <string>
#include <string_view>

namespace tvl::mod_management {

// Over the table name `installs`: "partly_rolled_back", "rolled_back",
// "planned", "superseded", "partially_restored", "uninstalled",
// "removed_missing" or "enabled", in this order of precedence, from the
// install's transactions, replacements, trash items and missing-file
// removals. "partly_rolled_back": the undo of one of its transactions (its
// install's rollback, its uninstall's) left files in place, or stopped
// midway (under way, or refused after its first step, until the next start
// recovers it); the change is neither applied nor undone, and its files are
// on disk.
const std::string& derived_status_sql();

// The derived status for installs with at least one install_transactions
// row, else the stored status: "CASE WHEN EXISTS(...) THEN (derived) ELSE
// installs.status END". The column is qualified so that queries joining
// other tables with a `status` column can embed it.
const std::string& effective_status_sql();

// The archive an install came from: its library entry id, else its
// download's artifact id, else null.
inline constexpr std::string_view kArchiveReferenceSql =
    "COALESCE(json_extract(installs.metadata_json,'$.libraryEntryId'),"
    "json_extract(installs.metadata_json,'$.downloadOrigin.artifactId'))";

// "purged", "removed_missing", "uninstalled" and "rolled_back".
bool inactive(std::string_view status);

}  // namespace tvl::mod_management
