// The server table: row conversion, the store's operations and consent.

#include "mcp/config/servers.h"
#include "mcp/config/config_impl.h"

#include <fmt/format.h>

#include "base/utf8/utf8.h"
#include "mcp/config/migrations.h"
#include "mcp/config/presets.h"
#include "platform/util/util.h"
#include "store/settings/settings.h"

namespace tvl::mcp::config {

namespace {

constexpr std::string_view kNotFound = "MCP server";
constexpr std::string_view kPluginOwnership = "不能通过手动配置设置插件 MCP 归属";

// A server id no row holds (a page opened before it was removed).
AppError not_found(std::string_view id) {
  return AppError::not_found(std::string(kNotFound)).keyed("mcp.server_not_found", {{"id", std::string(id)}});
}

AppError plugin_ownership() {
  return AppError::denied(std::string(kPluginOwnership)).keyed("mcp.plugin_ownership_manual", {});
}

// A conversion failure of one column, as the database layer reports a
// column that does not hold what the record needs.
AppError conversion_error(int column, std::string_view what) {
  return AppError::db(error::SqliteError{.code = 0,
                                         .extended_code = 0,
                                         .message = fmt::format("Conversion error from type Text at index: {}, {}",
                                                                column, what)});
}

// Text that is not valid JSON for the wanted type fails the row under its column index, instead of
// reading as an empty list or map.
template <typename T>
Result<T> json_column(const db::Statement& row, int column) {
  auto text = TVL_TRY(row.get<std::string>(column));
  auto value = json::from_text<T>(text);
  if (!value) return fail(conversion_error(column, value.error().detail()));
  return std::move(*value);
}

Result<ServerConfig> query_one(db::Connection& conn, std::string_view sql, std::string_view id, bool with_active) {
  auto st = TVL_TRY(conn.prepare(sql));
  TVL_TRY(st.bind_all(id));
  if (!TVL_TRY(st.step())) return fail(not_found(id));
  auto config = TVL_TRY(from_row(st));
  // Column 13 is kActivePlugin, which select_by_id_sql appends after columns 0 to 12. A row stored
  // as enabled reads as disabled while its package is inactive; the row itself is not changed.
  if (with_active) config.enabled = config.enabled && TVL_TRY(st.get<bool>(13));
  return config;
}

std::string select_by_id_sql() {
  return fmt::format("SELECT {}, {} FROM mcp_servers WHERE id=?1", kColumns, kActivePlugin);
}

bool valid_secret_key_form(std::string_view key) { return validate_secret_ref(key).has_value(); }

}  // namespace

Result<std::string> args_json(const std::vector<std::string>& args) { return json::to_text(args); }
Result<std::string> env_json(const std::map<std::string, std::string>& env) { return json::to_text(env); }

// Reads by position, so kColumns must list the columns in this order. Column 8 gives the stored
// switch without regard to the package's state, which is the value sync_plugin_servers compares.
// The values are not validated here, and an unknown transport fails the row.
Result<ServerConfig> from_row(const db::Statement& row) {
  ServerConfig c;
  c.id = TVL_TRY(row.get<std::string>(0));
  c.name = TVL_TRY(row.get<std::string>(1));
  const auto transport = TVL_TRY(row.get<std::string>(2));
  if (transport == "streamable_http") c.transport = McpTransport::StreamableHttp;
  else if (transport == "stdio") c.transport = McpTransport::Stdio;
  else return fail(conversion_error(2, fmt::format("unknown MCP transport `{}`", transport)));
  c.command = TVL_TRY(row.get<std::optional<std::string>>(3));
  c.args = TVL_TRY(json_column<std::vector<std::string>>(row, 4));
  c.url = TVL_TRY(row.get<std::optional<std::string>>(5));
  c.env_secret_refs = TVL_TRY((json_column<std::map<std::string, std::string>>(row, 6)));
  c.bearer_secret_ref = TVL_TRY(row.get<std::optional<std::string>>(7));
  c.enabled = TVL_TRY(row.get<std::int64_t>(8)) != 0;
  c.builtin = TVL_TRY(row.get<std::int64_t>(9)) != 0;
  c.credential_url = TVL_TRY(row.get<std::optional<std::string>>(10));
  c.plugin_slug = TVL_TRY(row.get<std::optional<std::string>>(11));
  c.description = TVL_TRY(row.get<std::optional<std::string>>(12));
  return c;
}

// The built-in mark comes from the parameter, and c.builtin is ignored. Validation and holding the
// connection are the caller's part; both insert and sync_plugin_servers validate first.
Result<void> insert_server(db::Connection& conn, const env::Env& env, const ServerConfig& c, bool builtin) {
  const auto args = TVL_TRY(args_json(c.args));
  const auto environment = TVL_TRY(env_json(c.env_secret_refs));
  TVL_TRY(conn.execute(
      "INSERT INTO mcp_servers(id,name,transport,command,args_json,url,env_json,secret_ref,enabled,builtin,"
      "created_at,credential_url,plugin_slug,description) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      c.id, c.name, detail::transport_text(c.transport), c.command, args, c.url, environment, c.bearer_secret_ref, c.enabled,
      builtin, util::timestamp(env), c.credential_url, c.plugin_slug, c.description));
  return {};
}

Result<bool> has_server(db::Connection& conn, std::string_view id) {
  return conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1)", id);
}

AppError inactive_plugin_error() { return AppError::denied("所属插件必须已启用且通过验证才能启动工具"); }

// The statements of update and remove pass over plugin rows, so zero changed rows has two causes.
// The second query tells them apart: a row that exists belongs to a package and gives denied, no
// row gives not found. The caller must still hold the connection it wrote on, or the answer could
// describe a later state.
Result<void> manual_mutation_result(db::Connection& conn, std::string_view id, std::int64_t changed) {
  if (changed > 0) return {};
  if (TVL_TRY(has_server(conn, id))) return fail(AppError::denied("不能手动修改或删除插件工具"));
  return fail(not_found(id));
}

Result<ServerConfig> McpServers::get_from(db::Connection& conn, std::string_view id) {
  return query_one(conn, select_by_id_sql(), id, true);
}

Result<ServerConfig> McpServers::get(std::string_view id) const {
  auto conn = db_.conn();
  return get_from(*conn, id);
}

// Rows of inactive packages are left out altogether, whereas get still returns them, shown as
// disabled.
Result<std::vector<ServerConfig>> McpServers::list() const {
  auto conn = db_.conn();
  auto st = TVL_TRY(conn->prepare(
      fmt::format("SELECT {} FROM mcp_servers WHERE {} ORDER BY builtin DESC,name,id", kColumns, kActivePlugin)));
  std::vector<ServerConfig> out;
  while (TVL_TRY(st.step())) out.push_back(TVL_TRY(from_row(st)));
  return out;
}

Result<void> McpServers::insert(const ServerConfig& config, bool builtin) const {
  if (config.plugin_slug) return fail(plugin_ownership());
  TVL_TRY(config.validate());
  auto conn = db_.conn();
  return insert_server(*conn, *env_, config, builtin);
}

// Returns true when the connection configuration was rewritten and the consent cleared, false when
// at most the description was. Flipping only the enabled switch counts as a rewrite, because
// same_connection_config compares it. The built-in mark is compared but not written.
Result<bool> McpServers::update(const ServerConfig& config) const {
  if (config.plugin_slug) return fail(plugin_ownership());
  TVL_TRY(config.validate());
  // Serialised before the lock: nothing but the statements runs under it.
  const auto args = TVL_TRY(args_json(config.args));
  const auto environment = TVL_TRY(env_json(config.env_secret_refs));
  auto conn = db_.conn();
  const auto stored = TVL_TRY(get_from(*conn, config.id));
  if (stored.plugin_slug) return fail(plugin_ownership());
  if (stored.same_connection_config(config)) {
    if (stored.description != config.description)
      TVL_TRY(conn->execute("UPDATE mcp_servers SET description=?2 WHERE id=?1 AND plugin_slug IS NULL", config.id,
                            config.description));
    return false;
  }
  const auto changed = TVL_TRY(conn->execute(
      "UPDATE mcp_servers SET name=?2,transport=?3,command=?4,args_json=?5,url=?6,env_json=?7,secret_ref=?8,"
      "enabled=?9,credential_url=?10,description=?11,startup_digest=NULL WHERE id=?1 AND plugin_slug IS NULL",
      config.id, config.name, detail::transport_text(config.transport), config.command, args, config.url, environment,
      config.bearer_secret_ref, config.enabled, config.credential_url, config.description));
  TVL_TRY(manual_mutation_result(*conn, config.id, changed));
  return true;
}

Result<void> McpServers::remove(std::string_view id) const {
  auto conn = db_.conn();
  // Built-in rows can be removed too; seed_presets inserts them again the next time it runs.
  const auto changed = TVL_TRY(conn->execute("DELETE FROM mcp_servers WHERE id=?1 AND plugin_slug IS NULL", id));
  return manual_mutation_result(*conn, id, changed);
}

Result<void> McpServers::set_enabled(std::string_view id, bool enabled) const {
  auto conn = db_.conn();
  // With ?2=0 the condition holds for any row, so a server can be disabled whatever the state of
  // its package, while enabling needs kActivePlugin to hold. Consent is cleared in both
  // directions. When nothing changed although the row exists, enabling with an inactive package is
  // the remaining cause.
  const auto changed = TVL_TRY(conn->execute(
      fmt::format("UPDATE mcp_servers SET enabled=?2,startup_digest=NULL WHERE id=?1 AND (?2=0 OR {})", kActivePlugin),
      id, enabled));
  if (changed > 0) return {};
  if (TVL_TRY(has_server(*conn, id))) return fail(inactive_plugin_error());
  return fail(not_found(id));
}

// Stores consent for the configuration the caller passes in, not for whatever the row holds by
// now: if the row was edited in between, the comparison gives a conflict and no digest is written.
// A differing description is let through, since the digest leaves it out.
Result<void> McpServers::remember_start(const ServerConfig& config) const {
  const auto digest = TVL_TRY(config.confirmation_digest());
  auto conn = db_.conn();
  const auto stored = TVL_TRY(get_from(*conn, config.id));
  if (!stored.same_connection_config(config))
    return fail(AppError::conflict("配置已变化，请重新确认完整连接配置"));
  // A row without a package may store consent while disabled; a package's row must be enabled and
  // its package active. get_from has just found the row on this connection, so zero changes means
  // that condition failed, not that the id is missing.
  const auto changed = TVL_TRY(conn->execute(
      fmt::format("UPDATE mcp_servers SET startup_digest=?2 WHERE id=?1 AND (plugin_slug IS NULL OR (enabled=1 AND {}))",
                  kActivePlugin),
      config.id, db::BlobRef{digest}));
  if (changed == 0) return fail(inactive_plugin_error());
  return {};
}

// Succeeds as well when the id has no row or the row has no digest, so it can be repeated.
Result<void> McpServers::forget_start(std::string_view id) const {
  auto conn = db_.conn();
  TVL_TRY(conn->execute("UPDATE mcp_servers SET startup_digest=NULL WHERE id=?1", id));
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>> McpServers::startup_digest(std::string_view id) const {
  auto conn = db_.conn();
  // The CASE hides the digest of an inactive package without deleting it, so it can be read again
  // if the package becomes active and the row was left alone.
  return conn->query_row<std::optional<std::vector<std::uint8_t>>>(
      fmt::format("SELECT CASE WHEN {} THEN startup_digest END FROM mcp_servers WHERE id=?1", kActivePlugin), id);
}

Result<std::vector<std::string>> McpServers::startup_requests() const {
  auto conn = db_.conn();
  // Selects by the presence of a digest and does not compare it with the present configuration.
  return conn->query_all<std::string>(
      fmt::format("SELECT id FROM mcp_servers WHERE startup_digest IS NOT NULL AND enabled=1 AND id<>?1 AND {} "
                  "ORDER BY id",
                  kActivePlugin),
      kLocalServerId);
}

Result<std::map<std::string, bool>> McpServers::credential_status(const settings::Settings& settings,
                                                                  std::string_view id) const {
  ServerConfig config;
  {
    auto conn = db_.conn();
    // The connection is released at the end of this block, before any secret is read.
    config = TVL_TRY(get_from(*conn, id));
  }
  std::vector<std::string> keys;
  for (const auto& [variable, key] : config.env_secret_refs) keys.push_back(key);
  if (config.bearer_secret_ref) keys.push_back(*config.bearer_secret_ref);
  std::map<std::string, bool> out;
  for (const auto& key : keys) {
    // Several variables may share one key; it is read and reported once.
    if (out.contains(key)) continue;
    // from_row does not validate, so a stored reference is checked before it is used to read a
    // secret.
    if (!valid_secret_key_form(key)) return fail(AppError::invalid("MCP secrets must reference a key named mcp.*")
                      .keyed("mcp.secret_ref_invalid", {{"reference", key}}));
    auto value = settings.read_secret(key);
    if (!value) return fail(AppError::other("无法读取 MCP 凭据状态"));
    // A secret of nothing but white space reports false, like an absent one.
    out.emplace(key, value->has_value() && !utf8::trim_white_space((*value)->view()).empty());
  }
  return out;
}

Result<void> McpServers::seed_presets() const {
  std::string output_dir;
  {
    auto conn = db_.conn();
    const auto root = TVL_TRY(active_storage_root(*conn));
    // On most starts every preset is stored already: nothing to insert.
    bool missing = false;
    // This pass looks only at ids, so the browser's arguments can stay empty. The output directory
    // they need is worked out only once a preset is found missing.
    for (const auto& preset : builtin_presets(kBrowserCommand, {}, kBrowserDescription))
      if (!TVL_TRY(has_server(*conn, preset.id))) missing = true;
    if (!missing) return {};
    output_dir = TVL_TRY(managed_playwright_output_dir(root));
  }
  // insert takes the connection itself, so these calls wait until the block above has released it.
  for (const auto& preset : builtin_presets(kBrowserCommand, playwright_v17_args(output_dir), kBrowserDescription)) {
    auto inserted = insert(preset, true);
    // The loop tries all presets, not just the missing ones. An insert that breaks a constraint,
    // as for an id already stored, is passed over, which leaves that row with the user's edits
    // untouched; another error ends the seeding.
    if (!inserted && !db::is_constraint_violation(inserted.error())) return inserted;
  }
  return {};
}

}  // namespace tvl::mcp::config
