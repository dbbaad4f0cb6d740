/*
 * Adapts the stored server configuration to the table interface that the MCP client reads. Row
 * reads, consent changes and removal forward to one configuration handle, while validation,
 * digests and endpoint tests are answered by the record passed in. Digests change type on the way:
 * the stored one and the freshly computed one both leave as raw bytes in a string, so the two can
 * be compared directly. Apart from that handle the adapter holds no state.
 */
#include "mcp/mcp_connections/configured_servers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "mcp/config/presets.h"
#include "mcp/config/server_config.h"
#include "mcp/config/servers.h"
#include "store/db/db.h"

namespace tvl::mcp::mcp_connections {

namespace {

class ConfiguredServers final : public client::ServerTable {
 public:
  ConfiguredServers(db::Db db, const env::Env& env) : servers_(std::move(db), env) {}

  Result<client::ServerConfig> get(std::string_view id) const override { return servers_.get(id); }

  Result<std::optional<std::string>> startup_digest(std::string_view id) const override {
    auto stored = TVL_TRY(servers_.startup_digest(id));
    // A row without remembered consent gives an empty optional, not an empty string and not an
    // error, so callers can tell "never confirmed" from a failed read.
    if (!stored) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(stored->begin(), stored->end()));
  }

  Result<std::vector<std::string>> startup_requests() const override { return servers_.startup_requests(); }

  Result<void> set_enabled(std::string_view id, bool enabled) const override {
    return servers_.set_enabled(id, enabled);
  }

  Result<void> remember_start(const client::ServerConfig& config) const override {
    return servers_.remember_start(config);
  }

  Result<void> forget_start(std::string_view id) const override { return servers_.forget_start(id); }

  Result<void> remove(std::string_view id) const override { return servers_.remove(id); }

  Result<std::filesystem::path> active_storage_root() const override {
    // The folder follows from the path of the open database: for "/data/manager.db" the result is
    // "/data".
    return servers_.db().conn()->path().parent_path();
  }

  Result<void> validate(const client::ServerConfig& config) const override { return config.validate(); }

  Result<std::string> confirmation_digest(const client::ServerConfig& config) const override {
    const config::Digest digest = TVL_TRY(config.confirmation_digest());
    std::string bytes(digest.size(), '\0');
    // The bytes are binary and may include zeros, so the string is sized from the digest and must
    // be read by its length, never as terminated text.
    std::copy(digest.begin(), digest.end(), bytes.begin());
    return bytes;
  }

  bool matches_http_endpoint(const client::ServerConfig& config, std::string_view endpoint) const override {
    return config.matches_http_endpoint(endpoint);
  }

  std::optional<std::string> source_download_dir_env(const client::ServerConfig& config) const override {
    auto name = config.source_download_dir_env();
    if (!name) return std::nullopt;
    return std::string(*name);
  }

  std::string maker_mcp_endpoint() const override { return std::string(config::maker_mcp_endpoint()); }
  std::string r7q_mcp_endpoint() const override { return std::string(config::r7q_mcp_endpoint()); }

 private:
  config::McpServers servers_;
};

}  // namespace

std::shared_ptr<const client::ServerTable> configured_servers(db::Db db, const env::Env& env) {
  return std::make_shared<const ConfiguredServers>(std::move(db), env);
}

}  // namespace tvl::mcp::mcp_connections
