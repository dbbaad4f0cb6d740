#pragma once
// tvl::mcp::mcp_connections configured servers — the client's server table
// over the stored MCP server configuration (`mcp::config::McpServers`).
//
// The client reads the configuration's own records; the rules, digests (32
// raw bytes) and endpoint tests are the configuration's.

#include <memory>

#include "mcp/client/server_table.h"

namespace tvl::db {
class Db;
}
namespace tvl::env {
class Env;
}

namespace tvl::mcp::mcp_connections {

// The server table the registry reads, over `db` ("manager.db", its MCP
// migrations run). `env` (the clock of inserted rows) must outlive it.
std::shared_ptr<const client::ServerTable> configured_servers(db::Db db, const env::Env& env);

}  // namespace tvl::mcp::mcp_connections
