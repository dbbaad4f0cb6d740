#pragma once
// tvl::mcp::config servers — the table `mcp_servers` of "manager.db": every
// MCP server the application can connect to, as `ServerConfig` records, with
// the remembered start-up consent (the confirmation digest of the exact
// configuration the user last started).
//
// Rows come in three kinds: manual ones (the user's, and the desktop's own
// loopback row "tvl_local"), built-in presets (`builtin` 1; editable and
// deletable like manual rows) and adapter-declared ones (`plugin_slug` set;
// mirrored from their package, never edited or deleted here). A row of a
// package that is disabled or not validated is left out of `list` and reads
// as disabled.
//
// Consent: a stored digest is cleared by every change of what would run
// (a full update, enabling or disabling, a migration's rewrite), so a changed
// command line is never started on an old confirmation. `set_enabled(true)`
// belongs to a start the user confirmed; a start restored from remembered
// consent does not enable a row.
//
// Thread safety and locks: `McpServers` is a cheap handle over the shared
// database; each of its operations holds the database lock for its
// statements (`update` and `remember_start` read and write under one hold)
// and takes no other lock. `credential_status` releases the database lock
// before reading secrets, which lock it themselves. The free functions that
// take a `db::Connection` run under their caller's lock and never lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mcp/config/server_config.h"
#include "store/db/db.h"

namespace tvl::env {
class Env;
}
namespace tvl::settings {
class Settings;
}

namespace tvl::mcp::config {

// The 13 columns every whole-row read selects, in `from_row` order.
inline constexpr std::string_view kColumns =
    "id,name,transport,command,args_json,url,env_json,secret_ref,enabled,builtin,credential_url,plugin_slug,"
    "description";
// True for a row without a package, and for a row of an enabled, validated
// package.
inline constexpr std::string_view kActivePlugin =
    "(plugin_slug IS NULL OR EXISTS ( SELECT 1 FROM plugins WHERE plugins.slug=mcp_servers.plugin_slug AND "
    "plugins.enabled=1 AND plugins.validated=1 ))";
// The desktop's own loopback connection.
inline constexpr std::string_view kLocalServerId = "tvl_local";

// The record of a row read with kColumns first; strict in transport and JSON
// (a Db error), not validated.
Result<ServerConfig> from_row(const db::Statement& row);

// The compact JSON texts a row stores for `args` and `env_secret_refs`.
Result<std::string> args_json(const std::vector<std::string>& args);
Result<std::string> env_json(const std::map<std::string, std::string>& env);

// Inserts the record as it is (no validation, no ownership check), with
// `builtin` as the builtin column, the environment's time as created_at and
// no remembered consent.
Result<void> insert_server(db::Connection& conn, const env::Env& env, const ServerConfig& config, bool builtin);
// Whether any row has this id.
Result<bool> has_server(db::Connection& conn, std::string_view id);
// Success when a row changed; else Denied "不能手动修改或删除插件工具" for an
// existing (adapter-declared) row, NotFound "MCP server" otherwise.
Result<void> manual_mutation_result(db::Connection& conn, std::string_view id, std::int64_t changed);
// Denied "所属插件必须已启用且通过验证才能启动工具".
AppError inactive_plugin_error();

class McpServers {
 public:
  // `env` (the clock of created_at) must outlive the handle.
  McpServers(db::Db db, const env::Env& env) : db_(std::move(db)), env_(&env) {}

  const db::Db& db() const { return db_; }

  // The row, with `enabled` false while its package is inactive. NotFound
  // "MCP server" without a row.
  Result<ServerConfig> get(std::string_view id) const;
  static Result<ServerConfig> get_from(db::Connection& conn, std::string_view id);
  // Rows of inactive packages left out; built-in first, then name, then id.
  Result<std::vector<ServerConfig>> list() const;
  // Refuses a package owner (Denied "不能通过手动配置设置插件 MCP 归属"),
  // validates, inserts with the given builtin flag.
  Result<void> insert(const ServerConfig& config, bool builtin) const;
  // True when the connection configuration changed (a full update, consent
  // cleared); false when only the description changed or nothing (consent
  // kept).
  Result<bool> update(const ServerConfig& config) const;
  // Manual and built-in rows only.
  Result<void> remove(std::string_view id) const;
  // Clears the consent either way; enabling a row of an inactive package is
  // refused with inactive_plugin_error().
  Result<void> set_enabled(std::string_view id, bool enabled) const;
  // Stores the confirmation digest of `config` when it is still the stored
  // configuration (Conflict "配置已变化，请重新确认完整连接配置" otherwise).
  Result<void> remember_start(const ServerConfig& config) const;
  Result<void> forget_start(std::string_view id) const;
  // The stored digest (none while the package is inactive); the database's
  // no-row error without a row.
  Result<std::optional<std::vector<std::uint8_t>>> startup_digest(std::string_view id) const;
  // Enabled rows with remembered consent, "tvl_local" never, by id.
  Result<std::vector<std::string>> startup_requests() const;
  // Secret key → whether a non-blank value is stored, for every key the row
  // references. Values never leave this function.
  Result<std::map<std::string, bool>> credential_status(const settings::Settings& settings,
                                                        std::string_view id) const;

  // The start-up step: inserts the eight presets (built-in, disabled) that
  // have no row, the browser writing into "downloads/Playwright" of the data
  // folder of the open database. Existing rows are never touched.
  Result<void> seed_presets() const;

 private:
  db::Db db_;
  const env::Env* env_;
};

}  // namespace tvl::mcp::config
