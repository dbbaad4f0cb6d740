// Declared MCP servers turned into server configurations, checked with the
// MCP configuration layer's validation when it is passed in.

#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "games/plugins/plugins.h"
#include "games/plugins/server_config_validator.h"
#include "games/plugins/text_impl.h"
#include "platform/util/util.h"

namespace tvl::plugins {

namespace mcp {

namespace {

// Counts bytes and spells out the ASCII ranges, so locale plays no part and any multi-byte UTF-8
// character is refused.
bool valid_server_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool valid_secret_key(std::string_view key) { return key.size() >= 4 && key.size() <= 128 && key.starts_with("mcp."); }

std::mutex installed_mutex;
// Guarded by installed_mutex; null means nothing is installed and the built-in rules apply.
std::shared_ptr<const ServerConfigValidator> installed_validator;

// Hands out a shared copy, so the caller runs the validator outside the lock and it stays alive
// even if another is installed meanwhile.
std::shared_ptr<const ServerConfigValidator> installed() {
  std::lock_guard lock(installed_mutex);
  return installed_validator;
}

}  // namespace

void install_server_config_validator(ServerConfigValidator validator) {
  // An empty function becomes a null pointer, so installing one brings back the built-in rules
  // instead of leaving something uncallable.
  auto next = validator ? std::make_shared<const ServerConfigValidator>(std::move(validator)) : nullptr;
  std::lock_guard lock(installed_mutex);
  installed_validator = std::move(next);
}

Result<void> validate_server_config(const ServerConfig& config, const ServerConfigValidator& validator) {
  // The MCP configuration layer sits above this one and passes (or installs)
  // its own rules; without them the rules this module depends on are checked
  // here.
  if (validator) return validator(config);
  if (auto own = installed()) return (*own)(config);
  return builtin_server_config_validator(config);
}

Result<void> builtin_server_config_validator(const ServerConfig& config) {
  if (!valid_server_id(config.id))
    return fail(AppError::invalid("MCP server ID must be 1-48 ASCII letters, digits, _ or -").keyed("adapter.tool_id_invalid", {}));
  for (const auto& [name, key] : config.env_secret_refs)
    if (!valid_secret_key(key))
      return fail(AppError::invalid("MCP secrets must reference a key named mcp.*").keyed("adapter.tool_secret_invalid", {}));
  if (config.bearer_secret_ref && !valid_secret_key(*config.bearer_secret_ref))
    return fail(AppError::invalid("MCP secrets must reference a key named mcp.*").keyed("adapter.tool_secret_invalid", {}));
  return {};
}

Result<ServerConfig> PluginMcpServer::config(std::string_view slug, const ServerConfigValidator& validator) const {
  // Slug "demo" with id "files" gives "plugin_demo_files", 17 bytes, which is kept as it is.
  std::string server_id = fmt::format("plugin_{}_{}", slug, id);
  // "plugin_" plus 40 digits is 47 bytes, inside the 48 that valid_server_id accepts. The hash
  // covers the whole long id, so long ids that share a beginning still come out different.
  if (server_id.size() > 48) server_id = fmt::format("plugin_{}", util::sha256_bytes(server_id).substr(0, 40));

  std::map<std::string, std::string> env;
  for (const auto& name : env_secrets) {
    std::string key = fmt::format("mcp.{}.{}", server_id, detail::ascii_lower(name));
    // With a 48-byte server id the prefix takes 53 bytes and leaves 75 for the name. The hash is
    // taken from the name as declared, not from its lower-cased form.
    if (key.size() > 128) key = fmt::format("mcp.{}.{}", server_id, util::sha256_bytes(name));
    // emplace keeps the first entry for a repeated name, so the repeat is reported here and not
    // silently dropped.
    if (!env.emplace(name, std::move(key)).second)
      return fail(AppError::invalid(fmt::format("工具 {} 的凭据环境变量重复", id)).keyed("adapter.tool_env_repeated", {{"tool", id}}));
  }

  ServerConfig out;
  out.id = std::move(server_id);
  out.name = name;
  out.description = description;
  out.transport = transport;
  out.command = command;
  out.args = args;
  out.url = url;
  out.credential_url = credential_url;
  out.env_secret_refs = std::move(env);
  // Reads out.id because server_id was moved from above.
  if (bearer_token) out.bearer_secret_ref = fmt::format("mcp.{}.bearer", out.id);
  out.enabled = false;
  out.builtin = false;
  out.plugin_slug = std::string(slug);

  // Runs last, on the filled-in configuration, so a passed or installed validator can judge every
  // field, including the derived keys.
  auto valid = validate_server_config(out, validator);
  // The argument is the refusal's own text, without the kind's zh-CN prefix.
  if (!valid)
    return fail(AppError::invalid(fmt::format("工具 {} 配置无效：{}", id, valid.error().display()))
                    .keyed("adapter.tool_config_invalid", {{"tool", id}, {"detail", valid.error().detail()}}));
  return out;
}

}  // namespace mcp

Result<std::vector<mcp::ServerConfig>> GameAdapter::mcp_configs(const mcp::ServerConfigValidator& validator) const {
  std::vector<mcp::ServerConfig> out;
  // The views point into mcp_servers, which this const method leaves unchanged while the set is
  // alive.
  std::set<std::string_view> seen;
  for (const auto& server : mcp_servers) {
    // The id must pass the slug rule before it is built into a server id; the first failure ends
    // the conversion and no partial list is returned.
    TVL_TRY(validate_slug(server.id));
    if (!seen.insert(server.id).second)
      return fail(AppError::invalid(fmt::format("适配包内的工具标识重复：{}", server.id))
                      .keyed("adapter.tool_repeated", {{"tool", server.id}}));
    out.push_back(TVL_TRY(server.config(slug, validator)));
  }
  return out;
}

}  // namespace tvl::plugins
