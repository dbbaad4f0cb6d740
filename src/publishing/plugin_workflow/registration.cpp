/*
 * Writes and withdraws the database registration of an installed package, and checks a registered
 * package against its files and deployments. The caller of `register_in` supplies the connection,
 * the transaction and the change notification, while `disable` handles all three itself. Both
 * store paths through `paths::display_path`, so the text written at registration is the text
 * matched when switching off. `verified_installed_content` takes a registry entry such as
 * `registered_plugin` returns and gives back the content read from disk once manifest and hashes
 * agree.
 */
#include "publishing/plugin_workflow/registration.h"

#include <vector>

#include "base/paths/paths.h"
#include "games/games/registration.h"
#include "mcp/config/plugin_servers.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/records.h"

namespace tvl::plugin_workflow {

Result<bool> register_in(const env::Env& env, db::Connection& conn, std::string_view slug,
                         const std::filesystem::path& install_path, const Content& content, bool plugin_enabled,
                         bool skill_enabled, const std::optional<std::string>& registered_at) {
  // Parsing comes before the first statement, so content that is no valid package for this slug
  // fails with no row written.
  const auto package = TVL_TRY(content.package(slug));
  const auto& adapter = package.adapter;
  const std::string now = util::now();
  const std::string location = paths::display_path(install_path / "SKILL.md");
  // On insert ?9 fills both created_at and updated_at; on conflict only updated_at moves. The
  // update leaves `source` alone and does not test it, so a row of another source would be
  // overwritten here: ownership must be settled before the call.
  TVL_TRY(conn.execute(
      "INSERT INTO plugins(slug,name,game_name,version,description,source,enabled,validated,install_path,"
      "adapter_json,created_at,updated_at,package_updated_at) VALUES(?1,?2,?3,?4,?5,'external',?6,1,?7,?8,?9,?9,?10) "
      "ON CONFLICT(slug) DO UPDATE SET name=excluded.name,game_name=excluded.game_name,version=excluded.version,"
      "description=excluded.description,enabled=excluded.enabled,validated=1,install_path=excluded.install_path,"
      "adapter_json=excluded.adapter_json,updated_at=excluded.updated_at,"
      "package_updated_at=excluded.package_updated_at",
      slug, adapter.name, adapter.game_name.value_or(adapter.name), adapter.version, package.skill.description,
      plugin_enabled, paths::display_path(install_path), content.adapter_json, now, registered_at));
  TVL_TRY(conn.execute(
      "INSERT INTO skills(name,description,location,source,enabled,created_at) VALUES(?1,?2,?3,'external',?4,?5) "
      "ON CONFLICT(name) DO UPDATE SET description=excluded.description,location=excluded.location,"
      "enabled=excluded.enabled",
      slug, package.skill.description, location, skill_enabled, now));
  TVL_TRY(games::refresh_bound_game_names(env, conn, adapter));
  const auto configs = TVL_TRY(adapter.mcp_configs());
  const std::vector<mcp::config::ServerConfig> declared(configs.begin(), configs.end());
  return mcp::config::sync_plugin_servers(conn, env, slug, declared);
}

Result<bool> disable(const transaction::FileEngine& engine, std::string_view slug,
                     const std::filesystem::path& install_path) {
  bool matched = false;
  bool servers_changed = false;
  {
    auto conn = engine.db().conn();
    // Runs before the transaction opens, so a refusal leaves every row untouched.
    TVL_TRY(registry_state_from(*conn, slug, install_path));
    auto tx = TVL_TRY(conn->begin());
    matched = TVL_TRY(conn->execute("UPDATE plugins SET enabled=0,validated=0,updated_at=?3 "
                                    "WHERE slug=?1 AND source='external' AND install_path=?2",
                                    slug, paths::display_path(install_path), util::now())) > 0;
    // The count is dropped: the result speaks for the `plugins` row alone, and a missing skill row
    // is no failure.
    TVL_TRY(conn->execute("UPDATE skills SET enabled=0 WHERE name=?1 AND source='external' AND location=?2", slug,
                          paths::display_path(install_path / "SKILL.md")));
    // An empty declaration list makes the sync remove the slug's servers.
    servers_changed = TVL_TRY(mcp::config::sync_plugin_servers(*conn, engine.env(), slug, {}));
    TVL_TRY(tx.commit());
  }
  // Stays outside the block above: the connection, and with it the database mutex, is gone by now,
  // so a handler may use the database without blocking on this thread.
  if (servers_changed)
    if (auto handler = engine.plugin_mcp_change_handler()) handler(std::string(slug));
  return matched;
}

Result<plugins::PluginInfo> registered_plugin(const transaction::FileEngine& engine, std::string_view slug) {
  auto listed = TVL_TRY(plugins::list_plugins(engine.db()));
  for (auto& plugin : listed)
    if (plugin.slug == slug) return std::move(plugin);
  return std::unexpected(AppError::not_found("适配包: " + std::string(slug))
                             .keyed("adapter.not_found", {{"slug", std::string(slug)}}));
}

Result<Content> verified_installed_content(const transaction::FileEngine& engine, const plugins::PluginInfo& plugin,
                                           const std::filesystem::path& install_path) {
  if (!plugin.validated)
    return std::unexpected(AppError::denied("适配包未通过完整性校验").keyed("plugin.adapter_unverified", {}));
  auto content = TVL_TRY(read_content_with_limits(engine, install_path));
  const auto package = TVL_TRY(content.package(plugin.slug));
  std::string stored;
  {
    auto conn = engine.db().conn();
    // The manifest text is fetched by slug because the comparison below needs the stored JSON. The
    // block ends the mutex hold before `deployment_record`, which locks it again.
    stored = TVL_TRY(conn->query_row<std::string>("SELECT adapter_json FROM plugins WHERE slug=?1", plugin.slug));
  }
  // The version is compared first: a row at 1.2.0 with 1.3.0 on disk is denied without looking at
  // the stored manifest.
  if (package.adapter.version != plugin.version ||
      !TVL_TRY(plugins::matches_registered_adapter(stored, package.adapter)))
    return std::unexpected(
        AppError::denied("适配包内容与已校验登记不一致").keyed("plugin.adapter_content_differs", {}));
  // Any committed deployment of the slug may match, not just the latest. A record that fails its
  // own proof ends the search with that error, even if another row would match.
  for (const auto& row : TVL_TRY(deployment_rows(engine.db()))) {
    if (row.slug != plugin.slug || row.status != "committed") continue;
    const auto record = TVL_TRY(deployment_record(engine, row));
    // The checks above cover only the manifest, so an edited SKILL.md that still parses is caught
    // here by its differing hash.
    if (record.content.hashes == content.hashes) return content;
  }
  return std::unexpected(AppError::denied("适配包缺少匹配的已提交部署").keyed("plugin.adapter_no_deployment", {}));
}

}  // namespace tvl::plugin_workflow
