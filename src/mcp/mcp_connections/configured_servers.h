#pragma once
// tvl::mcp::mcp_connections configured servers — the client's server table
// over the stored MCP server configuration (`mcp::config::McpServers`).
//
// The client keeps its own record of a server (the transport as its JSON
// text); a client record goes over through their common JSON form, so one
// the configuration's strict reader refuses (an unknown transport, say) is
// refused with that reader's error. Digests are the configuration's 32 raw
// bytes.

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
