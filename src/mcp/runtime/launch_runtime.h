#pragma once
// tvl::mcp::runtime launch runtime — the bundled Node/npm/uv runtime as the
// MCP client starts launcher commands ("npx", "uvx") and the browser server
// on it.

#include <memory>

#include "mcp/client/launch.h"
#include "mcp/runtime/runtime.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::mcp::runtime {

// The client's launch runtime over `bundle`: the root prepared on `pool`'s
// blocking pool (a cancelled token returns at once while the work runs on),
// commands and checks as runtime.h gives them. `pool` must outlive it.
std::shared_ptr<const client::LaunchRuntime> launch_runtime(McpRuntime bundle, tvl::runtime::Runtime& pool);

}  // namespace tvl::mcp::runtime
