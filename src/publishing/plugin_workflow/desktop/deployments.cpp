/*
 * Answers two independent questions about a deployment: a check on a path's text that reads
 * nothing from disk, and one database query that sets all recorded deployments against the active
 * ones.
 */
#include "publishing/plugin_workflow/desktop/deployments.h"

#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::plugin_workflow::desktop {

bool is_catalog_scratch(const transaction::FileEngine& engine, const std::filesystem::path& directory) {
  if (!directory.has_parent_path() || !directory.has_filename()) return false;
  if (directory.parent_path() != engine.paths().staging() / "plugin-catalog") return false;
  const std::string name = directory.filename().native();
  // 24 is the 8 characters of "release-" plus 16 more, so the loop can start at index 8.
  if (name.size() != 24 || !name.starts_with("release-")) return false;
  for (std::size_t i = 8; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

Result<void> ensure_deployment_not_retired(const transaction::FileEngine& engine, std::string_view transaction_id) {
  auto conn = engine.db().conn();
  // One statement reads both relations, so the two halves cannot see different states of the same
  // deployment.
  const bool retired = TVL_TRY(conn->query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM plugin_deployments WHERE transaction_id=?1) "
      "AND NOT EXISTS(SELECT 1 FROM active_plugin_deployments WHERE transaction_id=?1)",
      transaction_id));
  if (retired)
    return std::unexpected(AppError::conflict("所选部署属于已移除的版本；请重新安装或重新预览草稿")
                               .keyed("plugin.deployment_retired", {}));
  return {};
}

}  // namespace tvl::plugin_workflow::desktop
