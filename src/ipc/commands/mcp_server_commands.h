#pragma once
// The word the page sends with "mcp_server_start" once the user has
// confirmed on the desktop that outside agents may use the desktop's tools.
// Compared byte for byte.

#include <string_view>

namespace tvl::commands {

inline constexpr std::string_view kMcpServerStartConfirmation = "START_LOCAL_MCP";

}  // namespace tvl::commands
