#pragma once
// tvl::mcp::client credentials — the secret values of one connection, read
// from the settings' secret store when the connection is made: environment
// secrets of a stdio server and the authorization header of a
// streamable-HTTP server. Every value handed back also goes into the
// connection's credential filter.
//
// Thread safety: plain functions; the settings serialize their own work.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "mcp/client/server_table.h"
#include "mcp/protocol/protocol.h"
#include "store/settings/settings.h"

namespace tvl::mcp::client {

// A value of 1 to 8,192 bytes without NUL, none when nothing is stored.
// Other "Cannot read encrypted MCP credential" when the store fails;
// Invalid "Invalid MCP credential" for any other value.
Result<std::optional<std::string>> read_secret(const settings::Settings& settings, std::string_view reference);

// The value of one environment secret. Absent only for the built-in Nexus
// Mods key; any other absent value is Invalid
// "请先在「设置 → 工具」中配置该工具所需的凭据".
Result<std::optional<std::string>> stdio_secret(const settings::Settings& settings, const ServerConfig& config,
                                                std::string_view variable, std::string_view reference);

struct HttpAuthorization {
  std::vector<protocol::HttpHeaderValue> headers;  // none, or one sensitive "Authorization"
  std::optional<std::string> credential;
};
Result<HttpAuthorization> http_authorization(const settings::Settings& settings, const ServerTable& servers,
                                             const ServerConfig& config);

}  // namespace tvl::mcp::client
