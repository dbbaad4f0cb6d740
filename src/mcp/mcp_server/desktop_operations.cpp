// The desktop agent's own connection to the local server and the user's
// start and stop built on it.

#include <optional>
#include <string_view>

#include "mcp/config/servers.h"
#include "mcp/mcp_server/local_server.h"
#include "platform/logging/logging.h"

namespace tvl::mcp::mcp_server {

namespace {

// Two clean-up steps that both ran: `preferred`'s failure when it failed,
// else `other`'s outcome. When both failed, `other`'s error goes to the log
// so that neither is lost.
Result<void> first_failure(Result<void> preferred, Result<void> other, std::string_view message) {
  if (!preferred && !other) TVL_WARN(kLogTarget, {{"err", other.error().display()}}, "{}", message);
  if (!preferred) return preferred;
  return other;
}

// Replaces the local server's row and connects the agent through it. The row is inserted before
// the start and taken out again if that start fails, so a failed attempt does not leave it behind.
Result<void> connect_agent(const LocalMcpServer& server, const mcp_connections::McpConnections& connections,
                           const std::string& endpoint) {
  const Desktop& desktop = server.desktop();
  // Any earlier connection and row go first, so that the row written below carries the endpoint
  // just passed in.
  TVL_TRY(connections.disconnect_local(desktop.tools));
  auto row = config::ServerConfig::http(std::string(kLocalServerId), std::string(kLocalServerName), endpoint);
  row.bearer_secret_ref = std::string(kTokenKey);
  row.enabled = true;
  // fault: the desktop is assembled with its environment before the server starts
  if (!desktop.env) return std::unexpected(AppError::other("local MCP server has no environment"));
  config::McpServers servers(desktop.settings->db(), *desktop.env);
  TVL_TRY(servers.insert(row, false));
  auto started = connections.start(*desktop.settings, desktop.tools, row, mcp_connections::StartOrigin::local());
  if (!started) {
    (void)servers.remove(kLocalServerId);
    // The start's error is what the caller needs, so the removal's own result is dropped.
    return std::unexpected(std::move(started).error());
  }
  return {};
}

}  // namespace

// Works as all or nothing: the listener, the agent's connection and, if asked, the remembered
// request. A failure after the listener is up undoes everything through `stop_with_agent`, and the
// caller still gets the first error, as a failed rollback is only logged.
Result<void> LocalMcpServer::start_with_agent(const mcp_connections::McpConnections& connections,
                                              bool remember) const {
  auto endpoint = TVL_TRY(start());
  Result<void> outcome = connect_agent(*this, connections, endpoint);
  if (!outcome)
    outcome = std::unexpected(AppError::other("无法将本地工具连接到 Agent（" + outcome.error().display() + "）")
                                  .keyed("mcp.local_agent_not_connected", {{"detail", outcome.error().detail()}}));
  // Remembered last, so a start that could not connect the agent is not repeated at the next
  // launch.
  if (outcome && remember) outcome = remember_startup_request();
  if (!outcome) {
    if (auto rolled_back = stop_with_agent(connections); !rolled_back)
      TVL_WARN(kLogTarget, {{"err", rolled_back.error().display()}},
               "回滚本地 MCP 启动时未能完成清理");
  }
  return outcome;
}

Result<void> LocalMcpServer::stop_with_agent(const mcp_connections::McpConnections& connections) const {
  // The agent's session ends while the server drains its calls.
  auto disconnecting =
      desktop().runtime->spawn_blocking([this, &connections] { return disconnect_agent(connections); });
  // The result is kept rather than returned at once: the task above borrows `this` and
  // `connections`, so its `get` must be reached before this function ends, even when stopping
  // fails.
  auto stopped = stop();
  return first_failure(disconnecting.get(), std::move(stopped), "本地 MCP 监听器关闭失败");
}

Result<void> LocalMcpServer::disconnect_agent(const mcp_connections::McpConnections& connections) const {
  auto done = connections.disconnect_local(desktop().tools);
  if (!done)
    return std::unexpected(AppError::other("无法清理本地 MCP 的 Agent 连接（" + done.error().display() + "）")
                               .keyed("mcp.local_agent_not_disconnected", {{"detail", done.error().detail()}}));
  return {};
}

Result<McpServerStatus> LocalMcpServer::start_desktop(const mcp_connections::McpConnections& connections) const {
  TVL_TRY(start_with_agent(connections, true));
  return status();
}

Result<void> LocalMcpServer::stop_desktop(const mcp_connections::McpConnections& connections) const {
  // A failure to forget does not end the stop. If forgetting fails and stopping succeeds, the
  // server is down and the caller gets the forgetting error.
  auto forgotten = forget_startup_request();
  return first_failure(std::move(forgotten), stop_with_agent(connections), "关闭本地 MCP 时未能完成清理");
}

Result<void> LocalMcpServer::restore_if_requested(const mcp_connections::McpConnections& connections) const {
  // A server that is already up is left alone, since the disconnect below would cut its agent's
  // connection.
  if (!is_stopped()) return {};
  // Runs before the request is looked up, so a row left by an earlier run goes even when no start
  // is wanted.
  TVL_TRY(disconnect_agent(connections));
  if (!TVL_TRY(startup_requested())) return {};
  return start_with_agent(connections, false);
}

void restore_at_startup(const LocalMcpServer& server, const mcp_connections::McpConnections& connections,
                        const std::function<void()>& progress, const tvl::runtime::CancellationToken& stop) {
  auto outcome = server.desktop_lifecycle<void>(
                           [&connections](const LocalMcpServer& s) { return s.restore_if_requested(connections); })
                     .get();
  // Stands when the lifecycle task itself fails; otherwise the inner result of the restore
  // replaces it.
  Result<void> restored = std::unexpected(AppError::other("本地 MCP 生命周期任务未完成"));
  if (outcome) restored = std::move(*outcome);
  if (!restored) TVL_WARN(kLogTarget, {{"error", restored.error().display()}}, "could not restore local MCP server");
  if (progress) progress();
  const Desktop& desktop = server.desktop();
  // The other servers come after the local one has finished, and its failure does not hold them
  // back.
  if (desktop.settings) connections.restore_requested(*desktop.settings, desktop.tools, progress, stop);
}

}  // namespace tvl::mcp::mcp_server
