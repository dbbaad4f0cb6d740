/*
 * Switches installed packages on or off and reads them back, after a reconciliation has brought
 * the registry in line with the disk. The two operations that take a slug hold the workflow and
 * write locks themselves and call reconcile_locked; the two reads at the end leave locking to
 * reconcile_deployments. Enabling and reading both go through verified_installed_content, so
 * neither goes by the registry row alone.
 */
#include "publishing/plugin_workflow/enabling.h"

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "mcp/config/plugin_servers.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "publishing/plugin_workflow/registration.h"

namespace tvl::plugin_workflow {

Result<plugins::PluginInfo> set_enabled(const transaction::FileEngine& engine, std::string_view slug, bool enabled) {
  const auto workflow = workflow_lock();
  TVL_TRY(plugins::validate_slug(slug));
  const auto write = transaction::write_lock();
  // Comes before the row is read, so that the checks below see the reconciled state.
  TVL_TRY(reconcile_locked(engine));
  auto plugin = TVL_TRY(registered_plugin(engine, slug));
  const fs::path install = engine.paths().plugins() / "games" / std::string(slug);
  if (plugin.source != "external" || !paths::same_path(plugin.install_path, install))
    return std::unexpected(
        AppError::denied("不能切换来源或安装位置未知的适配包").keyed("plugin.toggle_unknown_source", {}));
  // Only enabling needs intact files; a package that fails verification can still be switched off.
  if (enabled) TVL_TRY(verified_installed_content(engine, plugin, install));
  bool revoked = false;
  {
    auto conn = engine.db().conn();
    auto tx = TVL_TRY(conn->begin());
    // Repeats the source and path just checked, so a row that changed owner or place matches
    // nothing and the count is 0 instead of 1.
    const auto changed = TVL_TRY(conn->execute(
        "UPDATE plugins SET enabled=?2,updated_at=?3 WHERE slug=?1 AND source=?4 AND install_path=?5", slug, enabled,
        util::now(), plugin.source, paths::display_path(plugin.install_path)));
    if (changed != 1)
      return std::unexpected(AppError::conflict("适配包归属在切换时已改变").keyed("plugin.toggle_changed", {}));
    // Shares the transaction with the update, so the plugin cannot be stored as off while its
    // servers keep their old state.
    if (!enabled) revoked = TVL_TRY(mcp::config::revoke_plugin_servers(*conn, slug));
    TVL_TRY(tx.commit());
  }
  // Runs after the commit and outside the connection's scope, so the handler finds the new state
  // stored and the database free. It is skipped when nothing was revoked or no handler is set.
  if (revoked)
    if (auto handler = engine.plugin_mcp_change_handler()) handler(std::string(slug));
  plugin.enabled = enabled;
  return plugin;
}

Result<PluginPackageBaseline> read_plugin_package(const transaction::FileEngine& engine, std::string_view slug) {
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  TVL_TRY(external_slug(engine, slug));
  TVL_TRY(reconcile_locked(engine));
  const auto plugin = TVL_TRY(registered_plugin(engine, slug));
  const auto install = TVL_TRY(install_path(engine, slug));
  if (!paths::same_path(plugin.install_path, install))
    return std::unexpected(AppError::denied("适配包安装位置与登记不一致").keyed("plugin.install_place_differs", {}));
  {
    auto conn = engine.db().conn();
    // Compares the location as text, so the skill row must hold the path exactly as display_path
    // writes it.
    const bool skill = TVL_TRY(
        conn->query_row<bool>("SELECT EXISTS(SELECT 1 FROM skills WHERE name=?1 AND source=?2 AND location=?3)", slug,
                              plugin.source, paths::display_path(install / "SKILL.md")));
    if (!skill)
      return std::unexpected(
          AppError::denied("适配包的 Skill 位置或来源与登记不一致").keyed("plugin.skill_place_differs", {}));
  }
  auto content = TVL_TRY(verified_installed_content(engine, plugin, install));
  return PluginPackageBaseline{plugin.slug, plugin.version, std::move(content.adapter_json),
                               std::move(content.skill_markdown), plugin.enabled};
}

Result<std::vector<plugins::PluginInfo>> reconciled_plugins(const transaction::FileEngine& engine) {
  TVL_TRY(reconcile_deployments(engine));
  return plugins::list_plugins(engine.db());
}

Result<plugins::GameAdapter> game_adapter(const transaction::FileEngine& engine, std::string_view game_id) {
  // Only a failure matters here; the game and its adapter are read afterwards, from the reconciled
  // registry.
  TVL_TRY(reconcile_deployments(engine));
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  if (!game.adapter_slug) return std::unexpected(AppError::not_found("游戏尚未绑定适配包"));
  return plugins::adapter_for(engine.db(), *game.adapter_slug);
}

}  // namespace tvl::plugin_workflow
