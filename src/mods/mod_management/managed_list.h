#pragma once
// tvl::mod_management managed list — what a game's list of managed mods
// shows and how items leave it. Removing an item never deletes a file, an
// install record or a library row: a planned, never executed install has its
// transaction marked failed and is hidden; a finished install record (or
// one whose files are all gone) is hidden; a library archive is hidden with
// every install made from it, provided none of them is still live.
//
// The install records themselves (reconciliation, the listing, inspection)
// belong to the installs module, which is not part of this layer yet; the
// operations here reach them through `InstallRecords`, which the installs
// module implements and start-up hands to the command layer.
//
// Locks: `remove_inner` takes transaction::write_lock for its whole run and
// then the database mutex (BEGIN IMMEDIATE); the file check of a reviewed
// removal runs before the database is locked. `visible_installs` and
// `preview_record_removal` lock the database only for their own statements.
// Run everything on the blocking pool.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::db {
class Connection;
class Db;
}  // namespace tvl::db
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::mod_management {

// The item to remove, IPC argument `target`: exactly {"kind", "id"} in
// either order with kind "plan", "record" or "archive", or [kind, id].
struct Target {
  enum class Kind { Plan, Record, Archive };
  Kind kind = Kind::Record;
  std::string id;
};
Result<void> json_read(json::Node in, Target& out);

// One install as the installs module lists it: its id, effective status
// and the whole record the page receives, as compact JSON text (written
// straight from the record: a long list is never held as a tree).
struct ListedInstall {
  std::string id;
  std::string status;
  std::string record;
};

// The records as one JSON array, in their order.
std::string records_text(const std::vector<ListedInstall>& listed);

// The installs the user removed from a game's list; one of them stays out
// of the list while it is planned or finished.
struct RemovedInstalls {
  std::set<std::string, std::less<>> ids;
  bool hides(std::string_view id, std::string_view status) const;
};
Result<RemovedInstalls> removed_installs(const db::Db& db, std::string_view game_id);

// What an inspection of an install concludes.
struct InstallVerdict {
  std::string game_id;
  std::string recommended_action;  // "forget_missing_files" when every file is missing
  std::vector<std::string> reasons;
};

// The installs module's operations (see above). Implementations are
// stateless and shared between threads.
class InstallRecords {
 public:
  virtual ~InstallRecords() = default;
  // Locks the database and rewrites the stored statuses in one transaction
  // (ending with restore_membership).
  virtual Result<void> reconcile(const transaction::FileEngine& engine) const = 0;
  // The same on a connection locked and inside the caller's transaction.
  virtual Result<void> reconcile_from(db::Connection& conn) const = 0;
  // The game's installs, newest installed first, effective statuses.
  virtual Result<std::vector<ListedInstall>> read_installs(const transaction::FileEngine& engine,
                                                           std::string_view game_id) const = 0;
  // records_text of read_installs without the installs `removed` hides.
  // Implementations may write it in one piece, without a text per record.
  virtual Result<std::string> write_installs(const transaction::FileEngine& engine, std::string_view game_id,
                                             const RemovedInstalls& removed) const;
  virtual Result<InstallVerdict> inspect_install(const transaction::FileEngine& engine,
                                                 std::string_view install_id) const = 0;
  // Once a removal has retired the never-run plan `transaction_id` (kind
  // "plan", committed, write lock still held): removes what the plan had
  // staged for its copies, which nothing can apply any more. Cannot fail;
  // does nothing by default.
  virtual void plan_retired(const transaction::FileEngine& engine, std::string_view transaction_id) const;
};

// Removes one item of the game's list (see the header comment). With an
// approved status the effective status must still be that one; "enabled"
// is accepted only when every file of the install is verified missing.
Result<void> remove_inner(const transaction::FileEngine& engine, const InstallRecords& installs,
                          std::string_view game_id, const Target& target,
                          std::optional<std::string_view> approved_status);

// remove_inner of kind "record" with the status a reviewer approved.
Result<void> remove_reviewed_record(const transaction::FileEngine& engine, const InstallRecords& installs,
                                    std::string_view game_id, std::string_view install_id, std::string_view status);

// The install's name and effective status, once the record may be dropped.
struct RecordPreview {
  std::string name;
  std::string status;
};
Result<RecordPreview> preview_record_removal(const transaction::FileEngine& engine, const InstallRecords& installs,
                                             std::string_view game_id, std::string_view install_id);

// Succeeds only when the inspection finds every file of the install missing
// (Conflict "不能仅删除这条安装记录：" + the reasons joined with "；").
Result<void> require_missing_files(const transaction::FileEngine& engine, const InstallRecords& installs,
                                   std::string_view game_id, std::string_view install_id);

// Ends a plan that never ran: the transaction, still in `status`
// ("planned" or "approved") with nothing journaled, becomes "failed" with
// `why` as its error; true when it did. On a connection the caller has
// locked, inside its transaction; hiding the install is the caller's.
Result<bool> end_unrun_plan(db::Connection& conn, std::string_view transaction_id, std::string_view status,
                            std::string_view finished_at, std::string_view why);

// The game's installs the list shows: after a reconciliation, every install
// except hidden ones that are planned or finished.
Result<std::vector<ListedInstall>> visible_installs(const transaction::FileEngine& engine,
                                                    const InstallRecords& installs, std::string_view game_id);

// visible_installs as the page receives it: records_text of that list.
Result<std::string> visible_installs_text(const transaction::FileEngine& engine, const InstallRecords& installs,
                                          std::string_view game_id);

}  // namespace tvl::mod_management
