// mcp_server_stop, mcp_server_start, mcp_server_status: the local MCP
// server as the page starts, stops and watches it. Start and stop run as
// lifecycle tasks of the server, which finish even when the page stops
// waiting.
#include <memory>

#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/mcp_server_commands.h"
#include "mcp/mcp_connections/connections.h"
#include "mcp/mcp_server/local_server.h"

namespace tvl::commands {

Result<std::shared_ptr<mcp::mcp_connections::McpConnections>> connections_of(const AppServices& services) {
  // fault: the core registers its services before it serves the page
  if (!services.connections) return std::unexpected(AppError::other("MCP 连接注册表不可用"));
  return services.connections;
}
namespace {

using mcp::mcp_server::LocalMcpServer;
using mcp::mcp_server::McpServerStatus;

template <typename T>
Result<T> settle(tvl::runtime::Task<Result<T>> task) {
  auto outcome = task.get();
  if (!outcome) return std::unexpected(AppError::other("本地 MCP 生命周期任务未完成"));
  return std::move(*outcome);
}

}  // namespace

void register_mcp_server_commands(Dispatcher& d) {
  d.add_async("mcp_server_stop", [](Call& c) {
    auto server = TVL_ARG(c, c.state<LocalMcpServer>("server"));
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto connections = connections_of(*services);
    if (!connections) return c.reject_error(connections.error());
    answer(c, settle(server->desktop_lifecycle<void>(
                  [connections = *connections](const LocalMcpServer& s) { return s.stop_desktop(*connections); })));
  });
  d.add_async("mcp_server_start", [](Call& c) {
    auto server = TVL_ARG(c, c.state<LocalMcpServer>("server"));
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto confirmation = TVL_ARG(c, c.text("confirmation"));
    if (confirmation != kMcpServerStartConfirmation)
      return c.reject_error(AppError::denied("需在桌面确认开启本地工具"));
    auto connections = connections_of(*services);
    if (!connections) return c.reject_error(connections.error());
    answer(c, settle(server->desktop_lifecycle<McpServerStatus>(
                  [connections = *connections](const LocalMcpServer& s) { return s.start_desktop(*connections); })));
  });
  d.add_async("mcp_server_status", [](Call& c) {
    auto server = TVL_ARG(c, c.state<LocalMcpServer>("server"));
    answer(c, Result<McpServerStatus>(server->status()));
  });
}

}  // namespace tvl::commands
