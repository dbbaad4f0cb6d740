/*
 * Answers the workflow's questions about a slug and its deployments with read-only queries on the
 * plugin, skill, deployment and file transaction tables. A slug passes external_slug when no row
 * of another source holds its name; the registry probes then also require existing rows to point
 * at the expected install folder. Reconciliation uses both before it writes, and takes its
 * candidate packages from the deployment list.
 */
#include "publishing/plugin_workflow/probes.h"

#include <tuple>

#include "base/paths/paths.h"
#include "games/plugins/plugins.h"
#include "games/skills/system.h"

namespace tvl::plugin_workflow {

Result<void> external_slug(const transaction::FileEngine& engine, std::string_view slug) {
  TVL_TRY(plugins::validate_slug(slug));
  if (skills::system_skill(slug) != nullptr)
    return std::unexpected(
        AppError::denied("系统 Skill slug 已保留，请使用新 slug").keyed("plugin.system_skill_name", {}));
  auto conn = engine.db().conn();
  struct Table {
    std::string_view name, sql, key;
  };
  static constexpr Table kTables[] = {
      {"plugins", "SELECT source FROM plugins WHERE slug=?1", "plugin.name_taken_plugin"},
      {"skills", "SELECT source FROM skills WHERE name=?1", "plugin.name_taken_skill"},
  };
  // A slug without a row in a table is free there, and an "external" row is accepted because the
  // workflow may replace its own. Only the source is compared here; the location is left to
  // registry_state_from.
  for (const auto& [table, sql, key] : kTables) {
    const auto source = TVL_TRY(conn->query_optional<std::string>(sql, slug));
    if (source && *source != "external")
      return std::unexpected(
          AppError::conflict("保留已有 " + std::string(table) + " 来源，不接管: " + std::string(slug))
              .keyed(key, {{"slug", std::string(slug)}}));
  }
  return {};
}

Result<std::optional<RegistryState>> registry_state_from(db::Connection& conn, std::string_view slug,
                                                         const std::filesystem::path& install_path) {
  using PluginRow = std::tuple<std::string, std::string, bool, bool, std::string>;
  using SkillRow = std::tuple<std::string, std::string, bool>;
  const auto plugin = TVL_TRY(conn.query_optional<PluginRow>(
      "SELECT source,install_path,enabled,validated,adapter_json FROM plugins WHERE slug=?1", slug));
  const auto skill =
      TVL_TRY(conn.query_optional<SkillRow>("SELECT source,location,enabled FROM skills WHERE name=?1", slug));
  const auto foreign = [] {
    return std::unexpected(
        AppError::conflict("已有插件或 Skill 路径/来源不属于此部署，拒绝接管").keyed("plugin.foreign_owner", {}));
  };
  if (plugin && (std::get<0>(*plugin) != "external" ||
                 !paths::same_path(std::filesystem::path(std::get<1>(*plugin)), install_path)))
    return foreign();
  // The skill row is checked even when there is no plugin row, so a foreign skill of this name
  // gives a conflict rather than an empty answer.
  if (skill && (std::get<0>(*skill) != "external" ||
                !paths::same_path(std::filesystem::path(std::get<1>(*skill)), install_path / "SKILL.md")))
    return foreign();
  if (!plugin) return std::optional<RegistryState>{};
  RegistryState state;
  state.adapter_json = std::get<4>(*plugin);
  state.enabled = std::get<2>(*plugin);
  state.validated = std::get<3>(*plugin);
  state.skill_enabled = skill ? std::get<2>(*skill) : true;
  return std::optional<RegistryState>(std::move(state));
}

Result<std::optional<RegistryState>> registry_state(const transaction::FileEngine& engine, std::string_view slug,
                                                    const std::filesystem::path& install_path) {
  // Takes the connection itself, so a caller that already holds one must use registry_state_from
  // instead.
  auto conn = engine.db().conn();
  return registry_state_from(*conn, slug, install_path);
}

Result<std::vector<DeploymentRow>> deployment_rows(const db::Db& db) {
  using Row = std::tuple<std::string, std::string, std::string, std::string, std::string, std::optional<std::string>>;
  auto conn = db.conn();
  // The left join keeps a deployment whose transaction row is gone and reports it as "missing", a
  // status reconciliation never accepts as proof of a package. The descending generation order
  // matters to callers that take the first match as the newest.
  auto rows = TVL_TRY(conn->query_all<Row>(
      "SELECT p.transaction_id,p.slug,p.install_path,coalesce(f.status,'missing'),coalesce(f.kind,''),f.finished_at "
      "FROM active_plugin_deployments p LEFT JOIN file_transactions f ON f.id=p.transaction_id "
      "ORDER BY p.generation DESC"));
  std::vector<DeploymentRow> out;
  out.reserve(rows.size());
  for (auto& [id, slug, path, status, kind, finished] : rows)
    out.push_back({std::move(id), std::move(slug), std::move(path), std::move(status), std::move(kind),
                   std::move(finished)});
  return out;
}

Result<std::string> transaction_status(const db::Db& db, std::string_view transaction_id) {
  auto conn = db.conn();
  auto status =
      TVL_TRY(conn->query_optional<std::string>("SELECT status FROM file_transactions WHERE id=?1", transaction_id));
  // Unlike deployment_rows, which substitutes "missing", an absent transaction is an error here.
  if (!status)
    return std::unexpected(AppError::not_found("文件事务: " + std::string(transaction_id))
                               .keyed("plugin.change_missing", {{"id", std::string(transaction_id)}}));
  return *status;
}

}  // namespace tvl::plugin_workflow
