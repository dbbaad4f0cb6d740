#pragma once
// tvl::mcp::client server table — the MCP server configuration as the client
// reads it, and the operations on the server table that connections use.
//
// The stored configuration (mcp::config, the `mcp_servers` table) reaches
// the client through this interface: `mcp_connections::configured_servers`
// implements it over `McpServers`. Tests implement it in memory.
//
// Thread safety: implementations are shared by every connection and called
// from any thread; each call holds the database mutex for one statement.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::mcp::client {

inline constexpr std::string_view kStdio = "stdio";
inline constexpr std::string_view kStreamableHttp = "streamable_http";

// One configured server.
struct ServerConfig {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string transport;  // kStdio or kStreamableHttp
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> credential_url;
  std::map<std::string, std::string> env_secret_refs;  // variable -> secret reference
  std::optional<std::string> bearer_secret_ref;
  bool enabled = true;
  bool builtin = false;
  std::optional<std::string> plugin_slug;

  bool operator==(const ServerConfig&) const = default;
};

// Equal in every field once `a` is given the description of `b`: an edit
// of the description alone is no change of the connection.
bool same_connection_config(const ServerConfig& a, const ServerConfig& b);

// The record's JSON form: id, name, description (when set), transport,
// command, args, url, credential_url (when set), env_secret_refs,
// bearer_secret_ref, enabled, builtin, plugin_slug (when set). Names of
// secret references only, never values.
void json_write(json::Writer& w, const ServerConfig& config);

class ServerTable {
 public:
  virtual ~ServerTable() = default;

  // The stored configuration; NotFound "MCP server" for an unknown id and
  // for a server of a plugin that is not enabled and validated.
  virtual Result<ServerConfig> get(std::string_view id) const = 0;
  // The remembered start-consent digest, if any.
  virtual Result<std::optional<std::string>> startup_digest(std::string_view id) const = 0;
  // Ids to reconnect at launch, ascending; never "tvl_local".
  virtual Result<std::vector<std::string>> startup_requests() const = 0;
  // Writes `enabled` and clears the remembered digest.
  virtual Result<void> set_enabled(std::string_view id, bool enabled) const = 0;
  // Stores the confirmation digest of `config` after checking that the
  // stored row is still the same connection configuration.
  virtual Result<void> remember_start(const ServerConfig& config) const = 0;
  virtual Result<void> forget_start(std::string_view id) const = 0;
  // Refuses a plugin server (Denied); NotFound for an unknown id.
  virtual Result<void> remove(std::string_view id) const = 0;
  // The active data folder (the directory of the open database).
  virtual Result<std::filesystem::path> active_storage_root() const = 0;

  // Rules of the configuration record.
  virtual Result<void> validate(const ServerConfig& config) const = 0;
  // The 32 raw bytes of SHA-256 over the compact JSON without description
  // and credential_url.
  virtual Result<std::string> confirmation_digest(const ServerConfig& config) const = 0;
  virtual bool matches_http_endpoint(const ServerConfig& config, std::string_view endpoint) const = 0;
  // The download-directory variable of an unchanged built-in mod-source
  // preset, else none.
  virtual std::optional<std::string> source_download_dir_env(const ServerConfig& config) const = 0;
  // The MCP endpoints of the maker's mod site ("brennix_http") and of its
  // second mod site ("brennix_r7q"): build settings.
  virtual std::string maker_mcp_endpoint() const = 0;
  virtual std::string r7q_mcp_endpoint() const = 0;
};

}  // namespace tvl::mcp::client
