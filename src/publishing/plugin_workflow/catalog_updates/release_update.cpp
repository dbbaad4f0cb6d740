/*
 * Replaces an installed catalog package with a newer release, and notes the catalog origin of a
 * draft. The update reads the candidate again, then compares the files on disk and the
 * registration with the stored deployment record, and only then hands over to the catalog
 * deployment. Both locks are held across these steps, so what was checked still holds when the
 * deployment starts. The origin row written for a draft is what the candidate query later joins to
 * learn the plugin id.
 */
#include "publishing/plugin_workflow/catalog_updates/release_update.h"

#include <optional>
#include <string>

#include "files/transaction/write_lock.h"
#include "games/plugins/plugins.h"
#include "publishing/manager_publication_auto/version_order.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/records.h"

namespace tvl::plugin_workflow::catalog_updates {

Result<void> update_catalog_release(const transaction::FileEngine& engine, const CatalogUpdateCandidate& candidate,
                                    desktop::CatalogRelease release) {
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  const AppError changed =
      AppError::conflict("适配包或来源已改变，跳过本次自动更新").keyed("plugin.auto_update_changed", {});
  // A candidate without a plugin id is matched by slug alone. The version must be strictly
  // greater: an equal one compares as 0 and is refused.
  if (release.slug != candidate.slug || (candidate.plugin_id && *candidate.plugin_id != release.plugin_id) ||
      manager_publication::automatic::version_cmp(release.version, candidate.version) <= 0) {
    return std::unexpected(changed);
  }
  {
    // The block gives the connection back before the helpers below, which are handed the engine
    // rather than this connection.
    auto conn = engine.db().conn();
    const auto now = TVL_TRY(candidates(*conn, candidate.slug));
    if (now.empty() || now.front() != candidate) return std::unexpected(changed);
  }
  TVL_TRY(external_slug(engine, candidate.slug));
  const auto install = TVL_TRY(install_path(engine, candidate.slug));
  const auto state = TVL_TRY(registry_state(engine, candidate.slug, install));
  if (!state) return std::unexpected(invalid("适配包登记不存在").keyed("plugin.adapter_unregistered", {}));
  auto installed = TVL_TRY(read_content_with_limits(engine, install));
  const auto package = TVL_TRY(installed.package(candidate.slug));
  std::string record_json;
  {
    auto conn = engine.db().conn();
    record_json = TVL_TRY(conn->query_row<std::string>(
        "SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", candidate.transaction_id));
  }
  const auto record = TVL_TRY(json::from_text<DeploymentRecord>(record_json));
  // Three things must agree with the deployment: the file hashes, the adapter's version and the
  // registered adapter. A local edit to any of them stops the update, so it is not overwritten.
  if (installed.hashes != record.content.hashes || package.adapter.version != candidate.version ||
      !TVL_TRY(plugins::matches_registered_adapter(state->adapter_json, package.adapter))) {
    return std::unexpected(
        AppError::conflict("本地适配包与原部署不一致，跳过本次自动更新").keyed("plugin.auto_update_local_differs", {}));
  }
  // The replaced content and its deployment id travel with the new deployment; update_record
  // refuses an update that lacks them. The two enabled flags are taken from the current
  // registration.
  PreviousPackage previous;
  previous.content = std::move(installed);
  previous.deployment_id = candidate.transaction_id;
  previous.plugin_enabled = state->enabled;
  previous.skill_enabled = state->skill_enabled;
  return desktop::deploy_catalog_locked(engine, write, release, install, std::nullopt, previous);
}

Result<void> record_catalog_draft_origin(const transaction::FileEngine& engine, std::string_view draft_id,
                                         std::string_view plugin_id, const PackageHashes& hashes) {
  const auto draft = TVL_TRY(get_draft(engine, draft_id));
  auto conn = engine.db().conn();
  TVL_TRY(conn->execute(
      "INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) VALUES(?1,?2,?3,?4)",
      draft.write_transaction_id, std::string(plugin_id), hashes.adapter_sha256, hashes.skill_sha256));
  return {};
}

}  // namespace tvl::plugin_workflow::catalog_updates
