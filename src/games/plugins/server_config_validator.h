#pragma once
// The validator of declared MCP servers that the adapter-package layer runs
// when a caller passes none (`plugins::mcp::validate_server_config`). The MCP
// configuration layer above owns the full rules and installs them here once
// at start-up, before any package is read; until then, and after an empty
// one is installed, the built-in rules apply. Safe from any thread: the
// installed validator is swapped under a mutex and copied out to run.

#include "games/plugins/plugins.h"

namespace tvl::plugins::mcp {

void install_server_config_validator(ServerConfigValidator validator);

}  // namespace tvl::plugins::mcp
