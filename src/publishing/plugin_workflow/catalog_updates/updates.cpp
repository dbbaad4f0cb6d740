/*
 * Finds the installed packages that may be updated from the catalog, and looks after an update
 * once it is deployed. The candidate query serves both the listing and the rollback check, which
 * uses it to see whether the update is still the slug's latest committed deployment. The stored
 * deployment record supplies the new and the previous content to the rollback check and to
 * finalize, which brings the registration in line with the transaction's outcome. A rollback of a
 * registered update leaves a row that rolled_back_version reads later.
 */
#include "publishing/plugin_workflow/catalog_updates/updates.h"

#include <tuple>
#include <vector>

#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "publishing/manager_publication_auto/version_order.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/desktop/guards.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/registration.h"

namespace tvl::plugin_workflow::catalog_updates {
namespace {

// The subquery takes the highest generation whose transaction committed: with 3 committed and 4
// still open, 3 is used. The origin join is a left one, so a deployment of kind ?2 without an
// origin row is listed too, with a null plugin_id. A null ?1 lists every slug.
constexpr std::string_view kCandidatesSql = R"SQL(
SELECT p.slug, p.version, d.transaction_id, o.plugin_id
FROM plugins p
JOIN active_plugin_deployments d ON d.generation = (
  SELECT max(a.generation) FROM active_plugin_deployments a JOIN file_transactions t ON t.id = a.transaction_id
  WHERE a.slug = p.slug AND t.status = 'committed')
JOIN file_transactions f ON f.id = d.transaction_id
LEFT JOIN catalog_plugin_origins o ON o.transaction_id = d.transaction_id
WHERE p.source = 'external' AND p.validated = 1 AND (?1 IS NULL OR p.slug = ?1)
  AND (o.transaction_id IS NOT NULL OR f.kind = ?2)
ORDER BY p.slug
)SQL";

AppError registration_gone() { return invalid("云适配包的本地登记已移除").keyed("plugin.cloud_registration_gone", {}); }

}  // namespace

Result<std::vector<CatalogUpdateCandidate>> candidates(db::Connection& conn, const std::optional<std::string>& slug) {
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
  // Row follows the column order of the SELECT; three of its fields are strings, so a swap there
  // would still compile.
  auto rows = TVL_TRY(conn.query_all<Row>(kCandidatesSql, slug, "catalog_plugin_install"));
  std::vector<CatalogUpdateCandidate> out;
  for (auto& [s, version, txn, plugin] : rows) out.push_back({std::move(s), std::move(version), std::move(txn), std::move(plugin)});
  return out;
}

Result<std::vector<CatalogUpdateCandidate>> catalog_update_candidates(const db::Db& db) {
  auto conn = db.conn();
  return candidates(*conn, std::nullopt);
}

Result<UpdateRecord> update_record(db::Connection& conn, std::string_view transaction_id) {
  using Row = std::tuple<std::string, std::string>;
  auto [slug, text] = TVL_TRY(
      conn.query_row<Row>("SELECT slug,package_json FROM plugin_deployments WHERE transaction_id=?1", transaction_id));
  auto record = TVL_TRY(json::from_text<DeploymentRecord>(text));
  // fault: an update row is written by this program with its change
  if (record.schema_version != 1 || record.registration) return std::unexpected(invalid("云适配包更新记录无效"));
  // Checked here because finalize dereferences the previous deployment id without asking again.
  if (!record.previous || !record.previous->deployment_id)
    // fault: an update row is written by this program with its change
    return std::unexpected(invalid("云适配包更新缺少旧版部署记录"));
  return UpdateRecord{std::move(slug), std::move(record.content), std::move(*record.previous)};
}

// Passes only while the update is still the current state in the database, on disk and in the
// registry; otherwise undoing it would discard a later change.
Result<void> validate_rollback(const transaction::FileEngine& engine, std::string_view transaction_id) {
  auto conn = engine.db().conn();
  const auto record = TVL_TRY(update_record(*conn, transaction_id));
  const auto install = TVL_TRY(install_path(engine, record.slug));
  const auto state = TVL_TRY(registry_state_from(*conn, record.slug, install));
  if (!state) return std::unexpected(registration_gone());
  const auto changed = [] {
    return std::unexpected(
        AppError::conflict("适配包在更新后已改变，不能回滚此版本").keyed("plugin.update_changed_after", {}));
  };
  const auto listed = TVL_TRY(candidates(*conn, record.slug));
  // A later committed deployment of the slug puts its own transaction in the list, and a plugin
  // that is no longer external and validated leaves the list empty. Both count as changed.
  if (listed.size() != 1 || listed.front().transaction_id != transaction_id) return changed();
  const auto disk = TVL_TRY(read_content_with_limits(engine, install));
  if (disk.hashes != record.content.hashes) return changed();
  const auto package = TVL_TRY(record.content.package(record.slug));
  if (!TVL_TRY(plugins::matches_registered_adapter(state->adapter_json, package.adapter))) return changed();
  const auto previous = TVL_TRY(record.previous.content.package(record.slug));
  // The rollback brings the previous adapter back, so its ids are checked and not those of the
  // version now installed.
  return desktop::ensure_mcp_ids_free(*conn, record.slug, previous.adapter);
}

// Picks the content that the outcome calls for, checks that the disk holds it and registers it. It
// works on the caller's connection throughout. The slug is returned when the registration was
// rewritten, an empty optional when there was nothing to rewrite.
Result<std::optional<std::string>> finalize(const transaction::FileEngine& engine, db::Connection& conn,
                                            std::string_view transaction_id, transaction::TransactionStatus status,
                                            std::string_view finished_at) {
  const auto record = TVL_TRY(update_record(conn, transaction_id));
  const auto install = TVL_TRY(install_path(engine, record.slug));
  const auto state = TVL_TRY(registry_state_from(conn, record.slug, install));
  if (!state) return std::unexpected(registration_gone());
  const bool committed = status == transaction::TransactionStatus::Committed;
  // Any status other than Committed selects the previous content.
  const Content& chosen = committed ? record.content : record.previous.content;
  std::optional<std::chrono::system_clock::time_point> when;
  if (committed) {
    when = recorded_time(std::string(finished_at));
  } else {
    // The restored package gets the time of its own deployment, not that of the undone update.
    // Without a committed row for it the time stays empty.
    const auto previous_time = TVL_TRY(conn.query_optional<std::optional<std::string>>(
        "SELECT finished_at FROM file_transactions WHERE id=?1 AND status='committed'",
        *record.previous.deployment_id));
    if (previous_time) when = recorded_time(*previous_time);
  }
  const auto disk = TVL_TRY(read_content_with_limits(engine, install));
  // Comes before any database write, so a registration is never written for files that differ from
  // the snapshot.
  if (disk.hashes != chosen.hashes)
    return std::unexpected(AppError::conflict("云适配包文件与事务快照不一致").keyed("plugin.cloud_files_differ", {}));
  if (status == transaction::TransactionStatus::RolledBack) {
    const auto package = TVL_TRY(chosen.package(record.slug));
    // The registry still shows the previous adapter, so the update never got as far as being
    // registered: nothing is rewritten and no rollback is noted.
    if (TVL_TRY(plugins::matches_registered_adapter(state->adapter_json, package.adapter)))
      return std::optional<std::string>{};
    // The update had committed (its package is the registered one), so it is
    // the user who undid it: the start-up update must not bring it back.
    const auto declined = TVL_TRY(record.content.package(record.slug));
    // OR IGNORE lets a repeated run pass when the row is already there.
    TVL_TRY(conn.execute("INSERT OR IGNORE INTO catalog_update_rollbacks(transaction_id,slug,version) VALUES(?1,?2,?3)",
                         std::string(transaction_id), record.slug, declined.adapter.version));
  }
  std::optional<std::string> time;
  if (when) time = util::format_timestamp(*when);
  // Both enabled flags come from the current registration, so switches set by the user survive the
  // update as well as its rollback.
  TVL_TRY(register_in(engine.env(), conn, record.slug, install, chosen, state->enabled, state->skill_enabled, time));
  return std::optional<std::string>(record.slug);
}

// Compares in code rather than with max() in SQL, because text order would put "1.9.0" above
// "1.10.0". The result is empty when the slug has no rollback with a valid version.
Result<std::optional<std::string>> rolled_back_version(const db::Db& db, std::string_view slug) {
  std::vector<std::string> versions;
  {
    auto conn = db.conn();
    versions = TVL_TRY(
        conn->query_all<std::string>("SELECT version FROM catalog_update_rollbacks WHERE slug=?1", std::string(slug)));
  }
  std::optional<std::string> highest;
  for (auto& v : versions) {
    // An unreadable version is passed over, so one bad row does not fail the whole lookup.
    if (!plugins::validate_version(v)) continue;
    if (!highest || manager_publication::automatic::version_cmp(v, *highest) > 0) highest = std::move(v);
  }
  return highest;
}

}  // namespace tvl::plugin_workflow::catalog_updates
