#pragma once
// The registry's shared state, for the files of this module only.

#include <map>
#include <mutex>
#include <string>

#include "mcp/mcp_connections/connections.h"

namespace tvl::mcp::mcp_connections {

struct McpConnections::State {
  mutable std::mutex mu;
  std::map<std::string, Slot, std::less<>> slots;
};

}  // namespace tvl::mcp::mcp_connections
