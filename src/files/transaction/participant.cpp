// The participant interface's defaults: every check passes, the work at a
// final status reports nothing, and nothing reacts.

#include "files/transaction/participant.h"

#include <iterator>

namespace tvl::transaction {

void FinishReport::merge(FinishReport other) {
  mod_installed = mod_installed || other.mod_installed;
  mcp_changed.insert(mcp_changed.end(), std::make_move_iterator(other.mcp_changed.begin()),
                     std::make_move_iterator(other.mcp_changed.end()));
}

Result<void> Participant::check_apply(const FileEngine&, const FilePlan&, PlanKind) const { return {}; }

Result<RollbackProof> Participant::check_rollback(const FileEngine&, const std::string&, PlanKind,
                                                  std::span<const JournalEntry>) const {
  return RollbackProof::Journal;
}

Result<FinishReport> Participant::at_finish(const FileEngine&, db::Connection&, const Finishing&) const {
  return FinishReport{};
}

void Participant::after_finish(const FileEngine&, const Finishing&, const FinishReport&) const {}

}  // namespace tvl::transaction
