/*
 * Takes an installed package out of use by moving its folder, after proving that the files are the
 * registered ones. remove_installed_plugin runs the checks from cheap lookups to reading the whole
 * folder, then builds a plan with a single move. persist_authorized stores that plan together with
 * a snapshot of content and flags, and only then does apply_authorized touch the files. The
 * snapshot is what the transaction hooks later compare with the moved folder and register from on
 * a rollback.
 */
#include "publishing/plugin_workflow/desktop/removal.h"

#include <span>

#include "files/transaction/write_lock.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/desktop/guards.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "publishing/plugin_workflow/records.h"
#include "publishing/plugin_workflow/registration.h"

namespace tvl::plugin_workflow::desktop {

void json_write(json::Writer& w, const PluginRemovalReceipt& v) {
  w.begin_object().field("transactionId", v.transaction_id).end_object();
}

Result<void> persist_authorized(const db::Db& db, const transaction::FilePlan& plan, const RemovalRow& row) {
  auto conn = db.conn();
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(transaction::FileEngine::persist_plan_kind(*conn, plan, transaction::PlanKind::PluginRemove));
  // The subquery notes the slug's newest deployment at this moment, or null when there is none.
  // The rollback check uses it as the mark beyond which a committed deployment counts as newer.
  TVL_TRY(conn->execute(
      "INSERT INTO plugin_removals(transaction_id,slug,last_deployment_id,package_json,package_updated_at) "
      "VALUES(?1,?2,(SELECT transaction_id FROM plugin_deployments WHERE slug=?2 ORDER BY rowid DESC LIMIT 1),?3,?4)",
      plan.id, row.slug, row.package_json, row.package_updated_at));
  // Approval shares the commit with the two inserts, so an approved removal cannot exist without
  // its plugin_removals row.
  TVL_TRY(conn->execute("UPDATE file_transactions SET status='approved' WHERE id=?1", plan.id));
  return tx.commit();
}

Result<PluginRemovalReceipt> remove_installed_plugin(const transaction::FileEngine& engine, std::string_view slug) {
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  TVL_TRY(external_slug(engine, slug));
  const auto install = TVL_TRY(install_path(engine, slug));
  // Runs before the registry is read, so the checks below judge the state it leaves behind.
  TVL_TRY(reconcile_locked(engine));
  {
    // The block gives the connection back before the calls below that take the engine and do their
    // own reads.
    auto conn = engine.db().conn();
    TVL_TRY(ensure_unbound(*conn, slug));
  }
  const auto plugin = TVL_TRY(registered_plugin(engine, slug));
  const auto state = TVL_TRY(registry_state(engine, slug, install));
  if (!state) return std::unexpected(invalid("适配包登记不存在").keyed("plugin.adapter_unregistered", {}));
  if (!state->validated)
    return std::unexpected(
        AppError::conflict("适配包未通过完整性校验，请先恢复原有包文件再移除").keyed("plugin.remove_unverified", {}));
  TVL_TRY(engine.stable_path(install, transaction::PathRules::Guarded));
  auto content = TVL_TRY(read_content_with_limits(engine, install));
  // The validated flag alone is not enough: the files are read afresh, and both their version and
  // their adapter must match the registration before the folder may move.
  const auto package = TVL_TRY(content.package(slug));
  if (package.adapter.version != plugin.version ||
      !TVL_TRY(plugins::matches_registered_adapter(state->adapter_json, package.adapter)))
    return std::unexpected(
        AppError::conflict("适配包文件与登记不一致，不会移动未知文件").keyed("plugin.remove_files_differ", {}));
  const auto destination =
      TVL_TRY(checked_path(engine, engine.paths().backups() / "removed-plugins" / util::new_id("package")));
  const auto move = transaction::FileOp::move(install, destination);
  const auto summary =
      error::NativeMessage::make("plan.adapter_remove", {{"slug", std::string(slug)}, {"version", plugin.version}});
  auto plan = TVL_TRY(engine.build_plan_with_sources(std::span(&move, 1), summary.message,
                                                     transaction::PathRules::Internal));
  plan.summary_message = summary;
  // A set before means the planner found something at the destination, which the move must not
  // replace.
  if (plan.entries.empty() || plan.entries.front().before)
    return std::unexpected(AppError::conflict("适配包备份位置已存在").keyed("plugin.backup_place_taken", {}));
  // Both enabled flags are saved because the registry rows that hold them are deleted on commit.
  // No previous package is set; the finalizing hook rejects a removal record that has one.
  DeploymentRecord record;
  record.content = std::move(content);
  record.plugin_enabled = state->enabled;
  record.skill_enabled = state->skill_enabled;
  const auto record_json = TVL_TRY(json::to_text(record));
  TVL_TRY(persist_authorized(engine.db(), plan, {std::string(slug), record_json, plugin.updated_at}));
  TVL_TRY(apply_authorized(engine, plan.id));
  return PluginRemovalReceipt{plan.id};
}

}  // namespace tvl::plugin_workflow::desktop
