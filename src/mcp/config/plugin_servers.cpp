// The mirror of adapter-declared MCP servers.

#include "mcp/config/plugin_servers.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "games/plugins/plugins.h"
#include "mcp/config/config_impl.h"
#include "mcp/config/servers.h"

namespace tvl::mcp::config {

namespace {

// Ids no package may declare. has_server alone would not protect them, because a preset's row can
// be absent, for example after the user removed it, and a package could then claim the id. Besides
// tvl_local these are the ids builtin_presets builds, so a new preset needs its id here too.
constexpr std::array<std::string_view, 9> kBuiltinIds = {
    "modio", "tvl_local", "nexusmods", "playwright", "markitdown", "curseforge", "gamebanana", "brennix_r7q",
    "brennix_http"};

AppError taken(std::string_view id) {
  return AppError::conflict(fmt::format("插件工具 ID 已被占用: {}", id))
      .keyed("mcp.plugin_tool_id_taken", {{"id", std::string(id)}});
}

}  // namespace


// Compares two maps keyed by id, the package's stored rows and its checked declarations. Ids only
// in the second are inserted, ids in both are updated when they differ, and ids only in the first
// are deleted. With rows a, b and declarations b, c it inserts c, compares b and deletes a.
Result<bool> sync_plugin_servers(db::Connection& conn, const env::Env& env, std::string_view slug,
                                 std::span<const ServerConfig> declared) {
  TVL_TRY(plugins::validate_slug(slug));
  // The rows are deleted without being parsed, so one that from_row would refuse does not block
  // the removal.
  if (declared.empty()) return TVL_TRY(conn.execute("DELETE FROM mcp_servers WHERE plugin_slug=?1", slug)) > 0;

  std::map<std::string, ServerConfig> owned;
  {
    // The block ends the SELECT before the first statement that changes the same table.
    auto st = TVL_TRY(conn.prepare(fmt::format("SELECT {} FROM mcp_servers WHERE plugin_slug=?1", kColumns)));
    TVL_TRY(st.bind_all(slug));
    while (TVL_TRY(st.step())) {
      auto row = TVL_TRY(from_row(st));
      owned.emplace(row.id, std::move(row));
    }
  }

  // Every refusal comes before the first write.
  std::map<std::string, ServerConfig> desired;
  for (const auto& record : declared) {
    TVL_TRY(record.validate());
    if (record.builtin || (record.plugin_slug && *record.plugin_slug != slug))
      return fail(AppError::invalid("插件 MCP 配置的归属无效"));
    for (auto id : kBuiltinIds)
      if (record.id == id) return fail(taken(record.id));
    // An id this package already owns is expected here; a row held by anyone else makes it taken.
    if (!owned.contains(record.id) && TVL_TRY(has_server(conn, record.id))) return fail(taken(record.id));
    ServerConfig copy = record;
    // The owner is filled in because a declaration may leave it out, and the comparison with the
    // stored row covers this field too.
    copy.plugin_slug = std::string(slug);
    copy.enabled = false;
    // The message below reads record because copy has been moved from by then.
    if (!desired.emplace(copy.id, std::move(copy)).second)
      return fail(AppError::conflict(fmt::format("重复的插件工具 ID: {}", record.id))
                      .keyed("mcp.plugin_tool_id_duplicate", {{"id", record.id}}));
  }

  bool changed = false;
  for (const auto& [id, want] : desired) {
    const auto stored = owned.find(id);
    if (stored == owned.end()) {
      TVL_TRY(insert_server(conn, env, want, false));
      changed = true;
      continue;
    }
    // `enabled` and the consent are the user's: a declaration that differs
    // in nothing else leaves them alone.
    ServerConfig compared = want;
    compared.enabled = stored->second.enabled;
    if (stored->second.same_connection_config(compared)) {
      if (stored->second.description != want.description)
        changed |= TVL_TRY(conn.execute("UPDATE mcp_servers SET description=?2 WHERE id=?1 AND plugin_slug=?3", id,
                                        want.description, slug)) > 0;
      continue;
    }
    changed |= TVL_TRY(conn.execute(
                   "UPDATE mcp_servers SET name=?2,transport=?3,command=?4,args_json=?5,url=?6,env_json=?7,"
                   "secret_ref=?8,credential_url=?9,description=?10,enabled=0,startup_digest=NULL WHERE id=?1 AND "
                   "plugin_slug=?11",
                   id, want.name, detail::transport_text(want.transport), want.command, TVL_TRY(args_json(want.args)),
                   want.url, TVL_TRY(env_json(want.env_secret_refs)), want.bearer_secret_ref, want.credential_url,
                   want.description, slug)) > 0;
  }
  for (const auto& [id, row] : owned) {
    if (desired.contains(id)) continue;
    changed |= TVL_TRY(conn.execute("DELETE FROM mcp_servers WHERE id=?1 AND plugin_slug=?2", id, slug)) > 0;
  }
  return changed;
}

Result<bool> revoke_plugin_servers(db::Connection& conn, std::string_view slug) {
  // The condition leaves rows that are already revoked out of the count, so a second call in a row
  // returns false.
  return TVL_TRY(conn.execute("UPDATE mcp_servers SET enabled=0,startup_digest=NULL WHERE plugin_slug=?1 AND "
                              "(enabled<>0 OR startup_digest IS NOT NULL)",
                              slug)) > 0;
}

}  // namespace tvl::mcp::config
