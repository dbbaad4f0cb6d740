#pragma once
// tvl::transaction states: the typed forms of what the engine stores as
// text — the status of a file transaction (its row in file_transactions,
// from a stored plan to a final status), the state of one journal entry, and
// the kind of a stored plan — with their stored texts.
//
// The texts are a storage format: rows are compared with them in SQL
// elsewhere and journals written by earlier versions hold them, so a text
// never changes. A stored text that names no value is refused by the reader
// of the row or record (see each reader), never guessed.
//
// Locks: none. Threads: any.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tvl::transaction {

// The life of one file transaction, in the order it usually passes through
// them: planned -> approved -> applying -> committed, and from committed or
// an interrupted status to rolled_back through rolling_back (recovery_failed
// when an undo stopped half way). A planned or approved plan that a feature
// cancels before it runs ends failed. Recovery that had to leave objects in
// place ends partly_rolled_back.
enum class TransactionStatus : std::uint8_t {
  Planned,         // "planned": stored, waiting for review and approval
  Approved,        // "approved": may be applied once
  Applying,        // "applying"
  Committed,       // "committed": every entry done
  RollingBack,     // "rolling_back"
  RolledBack,      // "rolled_back": every entry undone
  RecoveryFailed,  // "recovery_failed": an undo stopped; start-up tries again
  Failed,          // "failed": cancelled before it ran; nothing was changed
  // "partly_rolled_back": an undo left objects it could not prove its own
  // where they are (its error says which and where their earlier versions
  // are parked); the entries not undone keep their state and their parked
  // originals are kept, so that a later rollback can finish. It blocks
  // nothing and start-up recovery does not take it up again.
  PartlyRolledBack,
};
std::string_view to_text(TransactionStatus status);
std::optional<TransactionStatus> transaction_status_from_text(std::string_view text);
// Committed, rolled back or failed: nothing runs any more (the journal of
// a committed or rolled-back one is stored whole).
bool is_finished(TransactionStatus status);
// Applying, rolling back or recovery failed: start-up recovery rolls it
// back, and no new plan is built or applied while one exists.
bool is_interrupted(TransactionStatus status);

// The progress of one journal entry. Rollback skips pending and undone
// entries and undoes the others from their renames.
enum class JournalState : std::uint8_t {
  Pending,  // "pending": nothing done yet
  Intent,   // "intent": about to run; may have done some renames
  Done,     // "done"
  Undone,   // "undone"
};
std::string_view to_text(JournalState state);
std::optional<JournalState> journal_state_from_text(std::string_view text);
// The texts in declaration order (the JSON reader's variant table).
std::span<const std::string_view> json_variants(JournalState);

// What made a stored plan, which decides the handle and the authority that
// may apply and roll it back.
enum class PlanKind : std::uint8_t {
  Files,                 // "files": a generic plan of the file tools
  LocalAgentFiles,       // "local_agent_files": needs the local agent's authority
  Internal,              // "internal": the manager's own (trash, snapshots)
  LibraryInstall,        // "library_install": copies out of the mod library
  PluginRemove,          // "plugin_remove"
  CatalogPluginInstall,  // "catalog_plugin_install"
  CatalogPluginUpdate,   // "catalog_plugin_update"
};
std::string_view to_text(PlanKind kind);
std::optional<PlanKind> plan_kind_from_text(std::string_view text);
// The kinds applied and rolled back only through the desktop plugin
// operation.
bool is_desktop_plugin_kind(PlanKind kind);

}  // namespace tvl::transaction
