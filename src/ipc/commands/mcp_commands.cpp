// The MCP page's commands: the configured outside servers, their stored
// secrets, connecting one the user confirmed in full, the live connections
// and the servers reconnected at launch, and disconnecting, changing and
// removing a server together with its live connection.
//
// The desktop's own loopback connection "tvl_local" follows the local
// server's start and stop; these commands refuse it before any table work.
// Table work, connection starts and revokes block (the database, a child
// process, a remote handshake) and run as one closure on the blocking pool;
// no secret value leaves the closure that read it.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/runtime.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "mcp/config/server_config.h"
#include "mcp/config/servers.h"
#include "mcp/mcp_connections/connections.h"
#include "publishing/plugin_workflow/reconcile.h"

namespace tvl::commands {
namespace {

using agent::runtime::AgentRuntime;
using mcp::config::McpServers;
using mcp::config::ServerConfig;
using mcp::mcp_connections::ConnectionInfo;
using mcp::mcp_connections::McpConnections;
using mcp::mcp_connections::TableChange;

AppError local_server_refusal() { return AppError::denied("请使用本地工具的启动和停止控件"); }
bool is_local(std::string_view id) { return id == mcp::config::kLocalServerId; }

Result<McpServers> servers_of(const AppServices& services) {
  // fault: the core registers its services before it serves the page
  if (!services.db || !services.env) return std::unexpected(AppError::unsupported("数据库未打开"));
  return McpServers(*services.db, *services.env);
}

}  // namespace

void register_mcp_commands(Dispatcher& d) {
  d.add_async("mcp_startup_requests", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto servers = servers_of(*services);
    if (!servers) return c.reject_error(servers.error());
    answer(c, blocking(c, std::move(*servers), [](McpServers s) { return s.startup_requests(); }));
  });
  d.add_async("mcp_connections", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto connections = connections_of(*services);
    if (!connections) return c.reject_error(connections.error());
    answer(c, Result<std::vector<ConnectionInfo>>((*connections)->list()));
  });
  d.add_async("mcp_disconnect", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto id = TVL_ARG(c, c.text("id"));
    if (is_local(id)) return c.reject_error(local_server_refusal());
    auto connections = connections_of(*services);
    if (!connections) return c.reject_error(connections.error());
    answer(c, blocking(c, *connections, [&](const std::shared_ptr<McpConnections>& registry) {
             return registry->disconnect(agent->tools, id);
           }));
  });
  d.add_async("mcp_connect", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto expected = TVL_ARG(c, c.typed<ServerConfig>("expectedConfig"));
    auto accepts = TVL_ARG(c, c.boolean("acceptsUnsandboxedStdio"));
    auto connections = connections_of(*services);
    if (!connections) return c.reject_error(connections.error());
    // A declared server is judged against the packages as they are on disk
    // now, not as the last reconciliation left the registry.
    if (expected.plugin_slug) {
      auto engine = file_engine(*services);
      if (!engine) return c.reject_error(engine.error());
      auto reconciled = blocking(c, std::move(*engine), [](const transaction::FileEngine& e) -> Result<void> {
        TVL_TRY(plugin_workflow::reconcile_deployments(e));
        return {};
      });
      if (!reconciled) return c.reject_error(reconciled.error());
    }
    // The start blocks until the server answered its tool list or failed;
    // quitting abandons it (the server's process is ended).
    answer(c, blocking(c, *connections, [&](const std::shared_ptr<McpConnections>& registry) {
             return registry->connect(agent->settings, agent->tools, expected, accepts, c.quit_token());
           }));
  });
  d.add_async("mcp_remove", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto id = TVL_ARG(c, c.text("id"));
    if (is_local(id)) return c.reject_error(local_server_refusal());
    auto servers = servers_of(*services);
    if (!servers) return c.reject_error(servers.error());
    auto connections = connections_of(*services);
    if (!connections) return c.reject_error(connections.error());
    answer(c, blocking(c, *connections, [&](const std::shared_ptr<McpConnections>& registry) {
             const McpServers& table = *servers;
             return registry->revoke(id, mcp::mcp_connections::RetiringAction([&] { return table.remove(id); }),
                                     agent->tools);
           }));
  });
  d.add_async("mcp_update", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto config = TVL_ARG(c, c.typed<ServerConfig>("config"));
    if (is_local(config.id)) return c.reject_error(local_server_refusal());
    if (config.plugin_slug) return c.reject_error(AppError::denied("不能手动修改插件工具"));
    auto servers = servers_of(*services);
    if (!servers) return c.reject_error(servers.error());
    auto connections = connections_of(*services);
    if (!connections) return c.reject_error(connections.error());
    answer(c, blocking(c, *connections, [&](const std::shared_ptr<McpConnections>& registry) {
             const McpServers& table = *servers;
             // An edit of the description alone keeps the live connection:
             // what runs and the user's consent to it are unchanged.
             mcp::mcp_connections::TableAction change = [&]() -> Result<TableChange> {
               return TVL_TRY(table.update(config)) ? TableChange::Retire : TableChange::Keep;
             };
             return registry->revoke(config.id, change, agent->tools);
           }));
  });
  d.add_async("mcp_create", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto config = TVL_ARG(c, c.typed<ServerConfig>("config"));
    if (is_local(config.id)) return c.reject_error(local_server_refusal());
    auto servers = servers_of(*services);
    if (!servers) return c.reject_error(servers.error());
    answer(c, blocking(c, std::move(*servers), [&](const McpServers& s) { return s.insert(config, false); }));
  });
  d.add_async("mcp_credential_status", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto id = TVL_ARG(c, c.text("id"));
    if (is_local(id)) return c.reject_error(local_server_refusal());
    auto servers = servers_of(*services);
    if (!servers) return c.reject_error(servers.error());
    answer(c, blocking(c, std::move(*servers),
                       [&](const McpServers& s) { return s.credential_status(agent->settings, id); }));
  });
  d.add_async("mcp_list", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto servers = servers_of(*services);
    if (!servers) return c.reject_error(servers.error());
    answer(c, blocking(c, std::move(*servers), [](const McpServers& s) { return s.list(); }));
  });
}

}  // namespace tvl::commands
