// The parts of the server configuration the client owns itself.

#include "mcp/client/server_table.h"

namespace tvl::mcp::client {

// Levelling the description first lets the record's own equality compare everything else, so a
// field covered by that equality counts as a connection change.
bool same_connection_config(const ServerConfig& a, const ServerConfig& b) {
  ServerConfig copy = a;
  copy.description = b.description;
  return copy == b;
}

void json_write(json::Writer& w, const ServerConfig& c) {
  w.begin_object().field("id", c.id).field("name", c.name);
  // Description, credential_url and plugin_slug are left out when unset, whereas command and url
  // are written in every case.
  if (c.description) w.field("description", *c.description);
  w.field("transport", c.transport).field("command", c.command).field("args", c.args).field("url", c.url);
  if (c.credential_url) w.field("credential_url", *c.credential_url);
  w.field("env_secret_refs", c.env_secret_refs)
      .field("bearer_secret_ref", c.bearer_secret_ref)
      .field("enabled", c.enabled)
      .field("builtin", c.builtin);
  if (c.plugin_slug) w.field("plugin_slug", *c.plugin_slug);
  w.end_object();
}

}  // namespace tvl::mcp::client
