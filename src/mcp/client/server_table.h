#pragma once
// tvl::mcp::client server table — the operations on the MCP server table
// that connections use.
//
// A server is the configuration's own record (`config::ServerConfig`). The
// stored configuration (the `mcp_servers` table) reaches the client through
// this interface: `mcp_connections::configured_servers` implements it over
// `McpServers`. Tests implement it in memory.
//
// Thread safety: implementations are shared by every connection and called
// from any thread; each call holds the database mutex for one statement.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mcp/config/server_config.h"

namespace tvl::mcp::client {

// One configured server: its JSON form and `same_connection_config` (an
// edit of the description alone is no change of the connection) are the
// configuration's.
using ServerConfig = config::ServerConfig;
using McpTransport = config::McpTransport;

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
