#pragma once
// The stdio-to-local-server MCP bridge of the "--mcp-stdio" mode: the local
// MCP server module's proxy, blocking until the client side closes.
#include <string>

#include "mcp/mcp_server/stdio_proxy.h"

namespace tvl::main_mode::mcp_proxy {
// True when the bridge ended normally.
inline bool run_stdio_proxy(const std::string& endpoint, const std::string& token) {
  return tvl::mcp::mcp_server::run_stdio_proxy(endpoint, token).has_value();
}
}  // namespace tvl::main_mode::mcp_proxy
