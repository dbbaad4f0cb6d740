// The document converter's connection, as the attachment conversion takes
// it: the built-in stdio row only, never asking the user.

#include <algorithm>
#include <mutex>
#include <optional>

#include "mcp/mcp_connections/connections.h"
#include "mcp/mcp_connections/connections_impl.h"

namespace tvl::mcp::mcp_connections {

namespace {
constexpr std::string_view kServer = "markitdown";
}

Result<client::McpClient> McpConnections::markitdown_client(const settings::Settings& settings,
                                                            const agent::tools::ToolRegistry& registry,
                                                            const runtime::CancellationToken& token) const {
  // A missing row gets advice to restore the preset; any other table error goes back unchanged.
  auto config = servers_->get(kServer);
  if (!config) {
    if (config.error().kind() == error::Kind::NotFound)
      return std::unexpected(
          AppError::not_found("缺少内置 MarkItDown MCP，请重启应用恢复预设后，在「设置 → 工具」中启动它。"));
    return std::unexpected(config.error());
  }
  if (!config->builtin || config->transport != client::McpTransport::Stdio)
    return std::unexpected(
        AppError::invalid("聊天附件需要内置的 stdio MarkItDown MCP。请在「设置 → 工具」中恢复该预设并启动。"));
  // A request cancelled by now leaves before the slot table is touched, so it neither reaps a
  // closed connection nor starts one.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());

  std::optional<client::McpClient> closed;
  {
    // Finding, erasing and revoking happen under one lock, so no other caller can take the dead
    // connection in between. The lock ends with this block, before the wait on the client.
    std::lock_guard lock(state_->mu);
    auto it = state_->slots.find(kServer);
    if (it != state_->slots.end())
      if (const auto* c = std::get_if<Connected>(&it->second); c && c->client.is_closed()) {
        // The slot is moved out first because erasing destroys the map's element. A slot still
        // starting, or one whose client is open, stays for `start` to judge.
        Slot slot = std::move(it->second);
        state_->slots.erase(it);
        closed = revoke_slot(std::move(slot), registry);
      }
  }
  if (closed) TVL_TRY(closed->disconnect_and_wait());

  auto started = start(settings, registry, *config, StartOrigin::attachment(token));
  if (!started) {
    const auto& e = started.error();
    if (e.kind() == error::Kind::Denied)
      return std::unexpected(AppError::denied(
          "此 MarkItDown MCP 配置需要启动授权。请确认 stdio 进程使用当前用户的系统权限，或前往「设置 → 工具」启动它。"));
    // Cancellation passes through unwrapped, so the caller can tell an abandoned request from a
    // broken converter.
    if (e.kind() == error::Kind::Cancelled) return std::unexpected(e);
    return std::unexpected(AppError::other("无法使用 MarkItDown MCP。请在「设置 → 工具」中检查连接后重试。" + e.display())
                               .keyed("mcp.markitdown_unavailable", {{"detail", e.detail()}}));
  }
  // The connection lists its tools by their namespaced names, so the bare name would not match.
  const auto want = client::namespaced_tool_name(kServer, "convert_to_markdown");
  const auto& tools = started->first.tools;
  if (std::find(tools.begin(), tools.end(), want) == tools.end())
    return std::unexpected(AppError::unsupported(
        "MarkItDown MCP 未提供 convert_to_markdown。请在「设置 → 工具」中检查内置预设并重新启动。"));
  return std::move(started->second);
}

}  // namespace tvl::mcp::mcp_connections
