#include "mcp/mcp_connections/configured_servers.h"

#include <string>
#include <utility>

#include "base/json/json.h"
#include "mcp/config/presets.h"
#include "mcp/config/server_config.h"
#include "mcp/config/servers.h"
#include "store/db/db.h"

namespace tvl::mcp::mcp_connections {

namespace {

Result<config::ServerConfig> to_config(const client::ServerConfig& c) {
  return json::from_value<config::ServerConfig>(TVL_TRY(json::to_value(c)));
}

client::ServerConfig to_client(const config::ServerConfig& c) {
  client::ServerConfig out;
  out.id = c.id;
  out.name = c.name;
  out.description = c.description;
  out.transport = c.transport == config::McpTransport::Stdio ? client::kStdio : client::kStreamableHttp;
  out.command = c.command;
  out.args = c.args;
  out.url = c.url;
  out.credential_url = c.credential_url;
  out.env_secret_refs = c.env_secret_refs;
  out.bearer_secret_ref = c.bearer_secret_ref;
  out.enabled = c.enabled;
  out.builtin = c.builtin;
  out.plugin_slug = c.plugin_slug;
  return out;
}

class ConfiguredServers final : public client::ServerTable {
 public:
  ConfiguredServers(db::Db db, const env::Env& env) : servers_(std::move(db), env) {}

  Result<client::ServerConfig> get(std::string_view id) const override { return to_client(TVL_TRY(servers_.get(id))); }

  Result<std::optional<std::string>> startup_digest(std::string_view id) const override {
    auto stored = TVL_TRY(servers_.startup_digest(id));
    if (!stored) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(stored->begin(), stored->end()));
  }

  Result<std::vector<std::string>> startup_requests() const override { return servers_.startup_requests(); }

  Result<void> set_enabled(std::string_view id, bool enabled) const override {
    return servers_.set_enabled(id, enabled);
  }

  Result<void> remember_start(const client::ServerConfig& config) const override {
    return servers_.remember_start(TVL_TRY(to_config(config)));
  }

  Result<void> forget_start(std::string_view id) const override { return servers_.forget_start(id); }

  Result<void> remove(std::string_view id) const override { return servers_.remove(id); }

  Result<std::filesystem::path> active_storage_root() const override {
    return servers_.db().conn()->path().parent_path();
  }

  Result<void> validate(const client::ServerConfig& config) const override {
    return TVL_TRY(to_config(config)).validate();
  }

  Result<std::string> confirmation_digest(const client::ServerConfig& config) const override {
    const config::Digest digest = TVL_TRY(TVL_TRY(to_config(config)).confirmation_digest());
    return std::string(digest.begin(), digest.end());
  }

  bool matches_http_endpoint(const client::ServerConfig& config, std::string_view endpoint) const override {
    auto converted = to_config(config);
    return converted && converted->matches_http_endpoint(endpoint);
  }

  std::optional<std::string> source_download_dir_env(const client::ServerConfig& config) const override {
    auto converted = to_config(config);
    if (!converted) return std::nullopt;
    auto name = converted->source_download_dir_env();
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
