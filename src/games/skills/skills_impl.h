#pragma once
// Private to the skills store: statements run either on the shared handle
// (one lock per statement) or on a connection the caller already holds
// inside its open transaction, so that a plan and its deployment row can be
// stored in one database transaction with the same checks as everywhere
// else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/transaction/write_lock.h"
#include "games/skills/access.h"
#include "games/skills/listing.h"
#include "store/db/db.h"

namespace tvl::transaction {
struct FilePlan;
}

namespace tvl::skills::detail {

class DbAccess {
 public:
  DbAccess(const db::Db& db) : db_(&db) {}              // NOLINT: implicit on purpose
  DbAccess(db::Connection& conn) : conn_(&conn) {}      // NOLINT
  template <typename F>
  auto with(F&& f) const {
    if (conn_) return f(*conn_);
    auto locked = db_->conn();
    return f(*locked);
  }

 private:
  const db::Db* db_ = nullptr;
  db::Connection* conn_ = nullptr;
};

Result<std::optional<SkillInfo>> registry_row(const DbAccess& db, std::string_view name);
Result<std::optional<SkillInfo>> standalone_owner(const DbAccess& db, const storage::AppPaths& paths,
                                                  std::string_view name);
Result<BoundTrash> trash_binding(const DbAccess& db, const storage::AppPaths& paths, std::string_view transaction_id,
                                 const fs::path& location, std::uint64_t size);
Result<fs::path> trash_payload(const DbAccess& db, const storage::AppPaths& paths, const DeploymentRow& row,
                               const DeploymentRecord& record);
Result<void> verify_plan(const DbAccess& db, const storage::AppPaths& paths, const DeploymentRow& row,
                         const DeploymentRecord& record, const transaction::FilePlan& plan);

// The standard place of a name's file, joined without touching the disk.
fs::path standard_location(const storage::AppPaths& paths, std::string_view name);
// The entry names of a real directory reached without links (Io on failure).
Result<std::vector<std::string>> directory_names(const fs::path& directory);
// The path as stored text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// Both reconciliations before reading registry rows; the caller holds the
// skills lock, and the returned guard holds the write lock from then on.
Result<transaction::WriteGuard> reconciled(const transaction::FileEngine& engine, const PluginReconcile& plugins);

}  // namespace tvl::skills::detail
