#pragma once
// tvl::install undo: what undoes an install, or any recorded change, now,
// as the pages offer it. An install's ways back are told from its record
// alone (status, manifest), so that a list of thousands reads no file; a
// change's rollback is told by the engine's own gate
// (FileEngine::rollback_refusal) and then by its install's status. What is
// offered here may still be refused when pressed, by the checks of its
// files (a file edited since, a path another install took); what is not
// offered here would always be refused, for the reason given, which says
// the way instead.
//
// Locks: rollback_states locks the database for its own statements only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::transaction {
class FileEngine;
}  // namespace tvl::transaction

namespace tvl::install {

// The ways back of one install, as its record tells them. JSON keys in
// order: uninstall, rollback, note (a catalog message or null).
struct InstallUndo {
  // plan_uninstall plans it: enabled, with files, none of them replacing one
  // that stood there.
  bool uninstall = false;
  // Its install's change (the transaction its metadata names) rolls back.
  bool rollback = false;
  // Why one of the two is not offered, and what to do instead: an install
  // over files of the game's own is rolled back, not uninstalled; an
  // install uninstalled, rolled back or replaced since tells why its change
  // no longer rolls back. Null where nothing needs telling.
  std::optional<error::NativeMessage> note;
};
void json_write(json::Writer& w, const InstallUndo& u);

// The ways back of an install of derived `status` whose manifest has files
// (`has_files`), one of them over a file that stood there (`replaced`).
InstallUndo undo_of(std::string_view status, bool has_files, bool replaced);

// Whether a recorded change rolls back now. JSON keys in order:
// transactionId, rollback, refusal (a catalog message or null).
struct RollbackState {
  std::string transaction_id;
  bool rollback = false;
  std::optional<error::NativeMessage> refusal;  // why not, and the way instead
};
void json_write(json::Writer& w, const RollbackState& s);

// The state of each change, in the order asked. A change the engine's gate
// refuses (rolled back already, never carried out, one of its trash items
// deleted for good, undone already: its trash items all restored, or
// every object it moved back where it was), or the install change of an
// install uninstalled, replaced or forgotten since, does not roll back;
// one whose undo stopped midway does (it finishes), as does every other
// committed change.
Result<std::vector<RollbackState>> rollback_states(const transaction::FileEngine& engine,
                                                  const std::vector<std::string>& ids);

}  // namespace tvl::install
