// What the layers above ask the engine instead of reading its tables and
// walking its folders themselves: the folders an undo set aside in the
// roots' ".tvl-retained" (set_aside_folders), and retiring a plan that
// never ran (retire_unapplied). The engine owns that layout and those
// states; a caller that wrote or walked them itself would have to follow
// every change of them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/transaction/approval.h"
#include "files/transaction/engine.h"
#include "files/transaction/states.h"
#include "files/transaction/transaction_impl.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::transaction {

Result<std::map<std::string, std::vector<fs::path>>> FileEngine::set_aside_folders() const {
  std::map<std::string, std::vector<fs::path>> out;
  std::error_code ec;
  for (const auto& root : TVL_TRY(roots())) {
    const fs::path retained = root / ".tvl-retained";
    if (!fs::is_directory(fs::symlink_status(retained, ec))) continue;
    for (fs::directory_iterator it(retained, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      if (fs::directory_iterator(it->path(), ec) == fs::directory_iterator()) continue;
      out[it->path().filename().string()].push_back(it->path());
    }
  }
  if (out.empty()) return out;
  auto conn = db().conn();
  for (auto it = out.begin(); it != out.end();) {
    const auto status =
        TVL_TRY(conn->query_optional<std::string>("SELECT status FROM file_transactions WHERE id=?1", it->first));
    const bool ended = status && (*status == to_text(TransactionStatus::RolledBack) ||
                                  *status == to_text(TransactionStatus::PartlyRolledBack));
    it = ended ? std::next(it) : out.erase(it);
  }
  return out;
}

Result<TransactionStatus> FileEngine::retire_unapplied(const std::string& id, std::string_view why) const {
  auto conn = db().conn();
  static const std::string sql =
      "UPDATE file_transactions SET status='failed',finished_at=?2,error=?3 WHERE id=?1 AND status IN "
      "('planned','approved') AND " +
      std::string(kNothingJournaledSql);
  const auto changed = TVL_TRY(conn->execute(sql, id, util::timestamp(env()), why));
  if (changed == 1) return TransactionStatus::Failed;
  const auto status = TVL_TRY(conn->query_row<std::string>("SELECT status FROM file_transactions WHERE id=?1", id));
  return detail::stored_status(status);
}

}  // namespace tvl::transaction
