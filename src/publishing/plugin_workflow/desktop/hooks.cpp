/*
 * Keeps the registry rows in step with where a desktop transaction left the package files. Before
 * a rollback, validate_plugin_rollback checks that the result would still fit the current
 * registry. When a final status is saved, finalize_desktop_transaction loads the stored deployment
 * record and either registers the package from it or deletes its rows, and for a committed removal
 * it first has verify_parked_package compare the moved folder with that record. The removed flag
 * in plugin_removals carries the outcome of one finalization to the next.
 */
#include "publishing/plugin_workflow/desktop/hooks.h"

#include <tuple>

#include "base/paths/paths.h"
#include "games/games/registration.h"
#include "mcp/config/plugin_servers.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/catalog_updates/updates.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/desktop/deployments.h"
#include "publishing/plugin_workflow/desktop/guards.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/registration.h"

namespace tvl::plugin_workflow::desktop {
namespace {

using transaction::PlanKind;
using transaction::TransactionStatus;

}  // namespace

Result<std::optional<std::string>> finalize_desktop_transaction(const transaction::FileEngine& engine,
                                                                db::Connection& conn,
                                                                const transaction::Finishing& txn) {
  if (txn.kind == PlanKind::CatalogPluginUpdate)
    return catalog_updates::finalize(engine, conn, txn.id, txn.status, txn.finished_at);
  const bool install = txn.kind == PlanKind::CatalogPluginInstall;
  if (!install && txn.kind != PlanKind::PluginRemove) return std::optional<std::string>{};
  const bool committed = txn.status == TransactionStatus::Committed;

  using Row = std::tuple<std::string, std::string, std::optional<std::string>, bool>;
  // Both queries yield the same four columns, so one tuple serves either kind; an install has no
  // saved package time and no removed flag, hence the constants NULL and 0.
  const auto [slug, package_json, package_time, removed] = TVL_TRY(conn.query_row<Row>(
      install ? "SELECT slug,package_json,NULL,0 FROM plugin_deployments WHERE transaction_id=?1"
              : "SELECT slug,package_json,package_updated_at,removed FROM plugin_removals WHERE transaction_id=?1",
      txn.id));
  const auto install_dir = TVL_TRY(install_path(engine, slug));
  const auto record = TVL_TRY(json::from_text<DeploymentRecord>(package_json));
  // fault: the record is written by this program with its change
  if (record.schema_version != 1 || record.previous) return std::unexpected(invalid("桌面适配包事务记录无效"));
  auto state = TVL_TRY(registry_state_from(conn, slug, install_dir));
  // A committed removal must still find its registration and the unchanged folder in its new
  // place. Both are checked before any row is deleted, so an error here leaves the registry as it
  // was.
  if (!install && committed) {
    if (!state)
      return std::unexpected(
          AppError::conflict("适配包登记在移除期间已改变").keyed("plugin.registry_changed_removal", {}));
    TVL_TRY(verify_parked_package(engine, conn, txn.id, install_dir, record));
  }

  // The package belongs in the registry after a committed install, or after a removal that was
  // undone. An install that ends otherwise, and a committed removal, take the other branch and
  // unregister. A removal that fails at its first attempt still reads removed as 0, so neither
  // branch runs and the existing registration stays.
  const bool restore = (install && committed) || (!install && !committed && removed);
  if (restore) {
    const auto mismatch = [] {
      return std::unexpected(
          AppError::conflict("适配包登记或文件与事务快照不一致").keyed("plugin.registry_snapshot_differs", {}));
    };
    // Registering needs a free slug and a folder whose hashes equal the record; otherwise rows
    // would describe files that are not the ones on disk.
    if (state) return mismatch();
    const auto disk = TVL_TRY(read_content_with_limits(engine, install_dir));
    if (disk.hashes != record.content.hashes) return mismatch();
    // An undone removal gets back the package time saved with it, while an install takes its own
    // finish time, or none when that time cannot be converted.
    std::optional<std::string> when = package_time;
    if (install) {
      when.reset();
      if (auto at = recorded_time(std::string(txn.finished_at))) when = util::format_timestamp(*at);
    }
    TVL_TRY(register_in(engine.env(), conn, slug, install_dir, record.content, record.plugin_enabled,
                        record.skill_enabled, when));
    // The game comes after its package and on the same connection, so an error in either one fails
    // the whole finalization.
    if (install && record.registration)
      TVL_TRY(record.registration->register_with(engine.env(), conn, engine.paths(), slug));
  } else if (state && (install || committed)) {
    // Checked again here because a game may have been bound since the transaction was planned;
    // deleting the rows would leave that game with an adapter that is no longer registered.
    TVL_TRY(ensure_unbound(conn, slug));
    const auto package = TVL_TRY(record.content.package(slug));
    if (!TVL_TRY(plugins::matches_registered_adapter(state->adapter_json, package.adapter)))
      return std::unexpected(
          AppError::conflict("适配包归属或版本在执行期间已改变").keyed("plugin.owner_version_changed", {}));
    TVL_TRY(mcp::config::sync_plugin_servers(conn, engine.env(), slug, {}));
    // Name, source and location must all match, so a skill of the same name from another source or
    // folder is kept. The plugins delete below is narrowed the same way.
    TVL_TRY(conn.execute("DELETE FROM skills WHERE name=?1 AND source='external' AND location=?2", slug,
                         paths::display_path(install_dir / "SKILL.md")));
    TVL_TRY(conn.execute("DELETE FROM plugins WHERE slug=?1 AND source='external' AND install_path=?2", slug,
                         paths::display_path(install_dir)));
  }
  // Committing stores 1, which is what lets a later rollback of this removal choose the restore
  // branch; that rollback then stores 0 again.
  if (!install)
    TVL_TRY(conn.execute("UPDATE plugin_removals SET removed=?2 WHERE transaction_id=?1", txn.id, committed));
  return std::optional<std::string>(slug);
}

Result<void> verify_parked_package(const transaction::FileEngine& engine, db::Connection& conn,
                                   std::string_view transaction_id, const std::filesystem::path& install_dir,
                                   const DeploymentRecord& record) {
  // The destination is known only from the stored plan, since its folder name was generated when
  // the removal was planned.
  const auto text = TVL_TRY(conn.query_row<std::string>("SELECT plan_json FROM file_transactions WHERE id=?1", transaction_id));
  const auto plan = TVL_TRY(transaction::from_json<transaction::FilePlan>(text));
  // fault: a removal plan is made of one move by this program
  if (plan.entries.size() != 1) return std::unexpected(invalid("适配包移除必须移动一个完整包目录"));
  const auto& entry = plan.entries.front();
  // fault: a removal plan is made of one move by this program
  if (entry.operation.op != transaction::Op::Move) return std::unexpected(invalid("适配包移除未使用可回滚的移动操作"));
  const auto parked_wrong = [] {
    return std::unexpected(AppError::conflict("移除的适配包与已校验快照不一致").keyed("plugin.parked_differs", {}));
  };
  const auto& dst = entry.operation.dst;
  // The plan must start at the install folder, end directly under removed-plugins, and have
  // recorded nothing at the destination beforehand.
  if (!paths::same_path(entry.operation.src, install_dir) || entry.before || !dst.has_parent_path() ||
      !paths::same_path(dst.parent_path(), engine.paths().backups() / "removed-plugins"))
    return parked_wrong();
  const auto parked = TVL_TRY(read_content_with_limits(engine, dst));
  if (parked.hashes != record.content.hashes) return parked_wrong();
  return {};
}

Result<void> validate_plugin_rollback(const transaction::FileEngine& engine, const std::string& transaction_id,
                                      transaction::PlanKind kind) {
  TVL_TRY(ensure_deployment_not_retired(engine, transaction_id));
  if (kind == PlanKind::CatalogPluginUpdate) return catalog_updates::validate_rollback(engine, transaction_id);
  auto conn = engine.db().conn();
  if (kind == PlanKind::PluginRemove) {
    using Row = std::tuple<std::string, bool, std::string>;
    // Superseded means a later removal still in effect, or a committed deployment newer than the
    // last one this removal knew. With a last deployment at rowid 7, a committed rowid 8 refuses
    // the rollback and 7 itself does not. Without a last deployment coalesce gives 0, so any
    // committed deployment of the slug with a positive rowid refuses it.
    const auto [slug, superseded, package_json] = TVL_TRY(conn->query_row<Row>(
        "SELECT r.slug,"
        " EXISTS(SELECT 1 FROM plugin_removals later WHERE later.slug=r.slug AND later.sequence>r.sequence"
        "        AND later.removed=1)"
        " OR EXISTS(SELECT 1 FROM plugin_deployments d JOIN file_transactions f ON f.id=d.transaction_id"
        "        WHERE d.slug=r.slug AND f.status='committed' AND d.rowid>coalesce("
        "          (SELECT l.rowid FROM plugin_deployments l WHERE l.transaction_id=r.last_deployment_id),0)),"
        " r.package_json FROM plugin_removals r WHERE r.transaction_id=?1",
        transaction_id));
    const auto stale = [] {
      return std::unexpected(AppError::conflict("已存在更新的适配包安装或移除操作，不能直接恢复旧包")
                                 .keyed("plugin.newer_package_change", {}));
    };
    if (superseded) return stale();
    const auto install_dir = engine.paths().plugins() / "games" / slug;
    if (TVL_TRY(registry_state_from(*conn, slug, install_dir))) return stale();
    const auto record = TVL_TRY(json::from_text<DeploymentRecord>(package_json));
    const auto package = TVL_TRY(record.content.package(slug));
    // The rollback registers the package again, and its MCP ids may have been claimed while it was
    // gone.
    return ensure_mcp_ids_free(*conn, slug, package.adapter);
  }
  if (kind == PlanKind::CatalogPluginInstall) {
    const auto slug =
        TVL_TRY(conn->query_row<std::string>("SELECT slug FROM plugin_deployments WHERE transaction_id=?1", transaction_id));
    // Rolling back an install unregisters the package, so a bound game has to stop it here, before
    // the finalization repeats the check.
    return ensure_unbound(*conn, slug);
  }
  return {};
}

}  // namespace tvl::plugin_workflow::desktop
