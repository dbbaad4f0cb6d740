// Reading the secrets of an MCP connection.

#include "mcp/client/credentials.h"

#include "mcp/client/client_impl.h"

namespace tvl::mcp::client {

namespace {
// Turns the secret references in a server's configuration into values from the encrypted settings
// store. read_secret does the lookup and the checks for both transports. stdio_secret and
// http_authorization then decide whether an absent value may pass or must stop the connection with
// configure_first.
AppError configure_first() { return AppError::invalid("请先在「设置 → 工具」中配置该工具所需的凭据"); }

using client::detail::has_control;
}  // namespace

Result<std::optional<std::string>> read_secret(const settings::Settings& settings, std::string_view reference) {
  auto stored = settings.read_secret(reference);
  if (!stored)
    return std::unexpected(
        AppError::other("Cannot read encrypted MCP credential").keyed("mcp.credential_unreadable", {}));
  if (!*stored) return std::optional<std::string>();
  std::string value((*stored)->view());
  // Both ends are checked: 8,192 bytes pass and 8,193 fail. A NUL would cut the value short in a
  // child's environment. The error names the reference, never the value.
  if (value.empty() || value.size() > 8192 || value.find('\0') != std::string::npos)
    return std::unexpected(
        AppError::invalid("Invalid MCP credential")
            .keyed("mcp.credential_invalid", {{"reference", std::string(reference)}}));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> stdio_secret(const settings::Settings& settings, const ServerConfig& config,
                                                std::string_view variable, std::string_view reference) {
  auto value = TVL_TRY(read_secret(settings, reference));
  if (value) return value;
  // All four conditions must hold, so a server that reuses the id without being built in still
  // gets the configure error.
  if (config.builtin && config.id == "nexusmods" && variable == "NEXUSMODS_API_KEY" &&
      reference == "mcp.nexusmods.api_key")
    return std::optional<std::string>();
  return std::unexpected(configure_first());
}

Result<HttpAuthorization> http_authorization(const settings::Settings& settings, const ServerTable& servers,
                                             const ServerConfig& config) {
  HttpAuthorization auth;
  if (!config.bearer_secret_ref) return auth;
  const bool r7q = servers.matches_http_endpoint(config, servers.r7q_mcp_endpoint());
  auto value = TVL_TRY(read_secret(settings, *config.bearer_secret_ref));
  if (!value) {
    // These two endpoints may connect without a stored value; the result then has no header and no
    // credential.
    if (r7q || servers.matches_http_endpoint(config, servers.maker_mcp_endpoint())) return auth;
    return std::unexpected(configure_first());
  }
  if (has_control(*value)) return std::unexpected(AppError::invalid("MCP HTTP 凭据包含无效字符"));
  // The r7q endpoint gets the stored text unchanged as the whole header value.
  auth.headers.push_back(r7q ? protocol::HttpHeaderValue{"Authorization", settings::SecretText(*value), true}
                             : protocol::bearer_authorization(*value));
  // Moved last, because the header above is built from the same string.
  auth.credential = std::move(*value);
  return auth;
}

}  // namespace tvl::mcp::client
