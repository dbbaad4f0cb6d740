// Start-up recovery: each transaction a crash interrupted is undone as far
// as the disk allows, before anything else may change files; a plan whose
// apply stopped before it changed anything goes back to waiting for review.

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "files/transaction/approval.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"
#include "files/transaction/transaction_impl.h"
#include "files/transaction/write_lock.h"
#include "store/db/db.h"

namespace tvl::transaction {

namespace {

namespace pf = safe_fs::platform;

// Whether nothing of an interrupted apply reached the user's files: no
// entry done, and the object of every journaled rename still at its source
// and not at its target (a rename is atomic, and the identity survives it).
// A path that cannot be read counts as changed, leaving the plan to the
// rollback.
bool nothing_ran(std::span<const JournalEntry> records) {
  for (const auto& record : records) {
    if (record.state != JournalState::Pending && record.state != JournalState::Intent) return false;
    // A journal written before renames were recorded cannot tell whether an
    // entry it marked begun moved anything: the rollback settles it.
    if (!record.renames) {
      if (record.state == JournalState::Intent) return false;
      continue;
    }
    for (const auto& r : *record.renames) {
      const auto at_from = pf::identity(r.from);
      if (!at_from || !*at_from || **at_from != r.identity) return false;
      const auto at_to = pf::identity(r.to);
      if (!at_to || (*at_to && **at_to == r.identity)) return false;
    }
  }
  return true;
}

// An apply stopped before its first rename ran (after its status, its
// records or the journal of renames about to run were stored) goes back to
// "planned", as an apply refused before it ran does: the window can apply
// it again or discard it, and an install it belongs to is listed as
// planned. True when it went back. The engine's own leftovers go with it:
// the checked copy of an original that was to be replaced (it stands
// where a later apply puts its backup), then the records, then the work
// folders (which the start-up sweep removes too, should this stop before).
// The caller holds the write lock.
Result<bool> return_unrun(const FileEngine& engine, const std::string& id) {
  const RollbackRow row = TVL_TRY(engine.rollback_row(id));
  if (row.status != TransactionStatus::Applying || is_desktop_plugin_kind(row.kind)) return false;
  std::vector<JournalEntry> records;
  {
    auto conn = engine.db().conn();
    auto decoded = FileEngine::decode_journal(*conn, id, row.journal_json);
    // A journal that cannot be read is the rollback's to report.
    if (!decoded) return false;
    records = std::move(*decoded);
  }
  if (!nothing_ran(records)) return false;
  for (const auto& record : records)
    if (record.entry.before) TVL_TRY(detail::remove_owned(record.backup, detail::Owned::File, std::nullopt));
  {
    auto conn = engine.db().conn();
    auto txn = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
    TVL_TRY(conn->execute("DELETE FROM file_transaction_journal WHERE transaction_id=?1", id));
    TVL_TRY(conn->execute("DELETE FROM file_transaction_entries WHERE transaction_id=?1", id));
    TVL_TRY(conn->execute("UPDATE file_transactions SET status='planned',journal_json='[]',error=NULL,finished_at=NULL "
                          "WHERE id=?1 AND status='applying'",
                          id));
    TVL_TRY(txn.commit());
  }
  (void)detail::remove_work_dirs(engine.paths(), id, records);
  detail::prune_retention(records);
  return true;
}

// Plans a stop left "approved" (after the approval, before the apply stored
// anything) go back to "planned". Only at start-up: no apply of this
// process is between its approval and its run then. The desktop plugin
// kinds are approved and applied by one operation of their own, which
// settles them.
Result<void> withdraw_stale_approvals(const FileEngine& engine) {
  std::vector<std::tuple<std::string, std::string>> rows;
  {
    auto conn = engine.db().conn();
    rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::string>>(
        "SELECT id,kind FROM file_transactions WHERE status='approved' ORDER BY created_at")));
  }
  for (const auto& [id, kind_text] : rows) {
    const PlanKind kind = TVL_TRY(detail::stored_kind(kind_text));
    if (!is_desktop_plugin_kind(kind)) TVL_TRY(withdraw_approval(engine, id));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> FileEngine::recover_interrupted() const {
  TVL_TRY(withdraw_stale_approvals(*this));
  const std::vector<std::string> ids = TVL_TRY(interrupted_ids());
  std::vector<std::string> done;
  const FileEngine engine = with_local_agent_authority(true);
  for (const auto& id : ids) {
    auto guard = write_lock();
    if (TVL_TRY(return_unrun(engine, id))) continue;
    TVL_TRY(engine.rollback_checked(id, Authority::Desktop, UndoMode::Salvage));
    done.push_back(id);
  }
  return done;
}

}  // namespace tvl::transaction
