#pragma once
// Private to the configuration module: helpers its files share.

#include <string_view>

#include "mcp/config/server_config.h"

namespace tvl::mcp::config::detail {

// The stored text of a transport.
inline std::string_view transport_text(McpTransport t) {
  return t == McpTransport::StreamableHttp ? "streamable_http" : "stdio";
}

}  // namespace tvl::mcp::config::detail
