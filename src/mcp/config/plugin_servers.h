#pragma once
// tvl::mcp::config plugin servers — the rows of `mcp_servers` that adapter
// packages declare, kept in step with the package by the plugin workflow.
//
// `sync_plugin_servers` makes a package's rows equal to its declarations,
// all or nothing: every declaration is checked before the first write (a
// built-in id, another owner's id or a repeated id refuses the whole list).
// The comparison leaves out what belongs to the user, `enabled` and the
// remembered consent: an unchanged declaration is a no-op, and a changed one
// is rewritten disabled and without consent.
//
// Both functions run on a connection whose lock the caller holds, inside the
// caller's transaction (the plugin workflow rolls back on any error), and
// take no lock.

#include <span>
#include <string_view>

#include "base/error/error.h"
#include "mcp/config/server_config.h"
#include "store/db/db.h"

namespace tvl::env {
class Env;
}

namespace tvl::mcp::config {

// True when a statement changed a row. An empty list deletes every row of
// the package. `env` gives the insertion time of new rows.
Result<bool> sync_plugin_servers(db::Connection& conn, const env::Env& env, std::string_view slug,
                                 std::span<const ServerConfig> declared);
// Disables every row of the package and clears its consent; true when a row
// changed.
Result<bool> revoke_plugin_servers(db::Connection& conn, std::string_view slug);

}  // namespace tvl::mcp::config
