#pragma once
// Seam: the stdio-to-local-server MCP bridge. The local MCP server module
// provides the real bridge (it builds its own multi-threaded runtime and
// blocks until the client side closes); until it exists the bridge reports
// failure, so the proxy mode exits with status 1 and its fixed message.
#include <string>

namespace tvl::main_mode::mcp_proxy {
// True when the bridge ended normally.
inline bool run_stdio_proxy(const std::string& /*endpoint*/, const std::string& /*token*/) { return false; }
}  // namespace tvl::main_mode::mcp_proxy
