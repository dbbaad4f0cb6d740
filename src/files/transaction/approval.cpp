/*
 * Takes an approval back through one conditional UPDATE, so no other write can fall between
 * checking the plan and changing its status.
 */
#include "files/transaction/approval.h"

#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "store/db/db.h"

namespace tvl::transaction {

Result<bool> withdraw_approval(const FileEngine& engine, const std::string& id) {
  auto guard = write_lock();
  auto conn = engine.db().conn();
  static const std::string sql =
      "UPDATE file_transactions SET status='planned' WHERE id=?1 AND status='approved' AND " +
      std::string(kNothingJournaledSql);
  const auto changed = TVL_TRY(conn->execute(sql, id));
  // Zero rows changed, as for an unknown id, gives false, not an error.
  return changed == 1;
}

}  // namespace tvl::transaction
