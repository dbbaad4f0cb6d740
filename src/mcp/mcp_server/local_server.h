#pragma once
// tvl::mcp::mcp_server::LocalMcpServer — the owner of the local MCP server:
// Stopped, Running (a listener on 127.0.0.1 with a port chosen at every
// start, this run's token and shared state, the serve task) or Stopping
// (closed and draining). `start` binds, issues a new token, builds the
// endpoint "/mcp" behind the gate and serves; `stop` closes the run's shared
// state and waits in a drain task for the calls in progress (no limit) and
// then at most 5 s for the HTTP server; `status` reports the record the IPC
// layer shows. The start-up request is one settings row.
//
// A handle is cheap to copy; copies share one `Owner`. When the last handle
// goes, a running or draining server is closed (nothing is waited for).
//
// Threads: any. Locks, outer to inner: the lifecycle lock (held by the
// desktop operations around start, stop and restore), the state lock (held
// by `start` from its check to its final state, never across the drain), the
// database connection's mutex, the shared state's open-flag mutex.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "mcp/mcp_connections/connections.h"
#include "mcp/mcp_server/shared.h"

namespace tvl::mcp::mcp_server {

// The log target of the server's warnings.
inline constexpr std::string_view kLogTarget = "tvl::mcp_server";
inline constexpr std::string_view kLocalServerId = "tvl_local";
inline constexpr std::string_view kLocalServerName = "本地 MCP（Tolvane）";
inline constexpr std::string_view kStartupRequestKey = "mcp.local_server.startup_requested";
inline constexpr std::string_view kMcpPath = "/mcp";
// The largest message one session accepts; results may be larger.
inline constexpr std::size_t kMaxSessionMessage = 524'288;
// How long an idle session lives unused: long enough for an agent that
// pauses between tasks, short enough that crashed clients do not linger.
inline constexpr std::chrono::minutes kSessionIdle{60};

struct McpServerStatus {
  bool running = false;
  bool stopping = false;
  bool startup_requested = false;
  std::optional<std::string> endpoint;
  std::string token_ref{kTokenKey};
  std::size_t active_calls = 0;
};

// {"running", "stopping", "startupRequested", "endpoint" (null when
// stopped), "tokenRef", "activeCalls"}, in this order.
void json_write(json::Writer& w, const McpServerStatus& status);

struct ServerOptions {
  // The comment line of an event stream that waits for its answer.
  std::chrono::milliseconds keep_alive{15'000};
  // How long the drain waits for the HTTP server after the calls.
  std::chrono::milliseconds serve_grace{5'000};
  // A session its client left behind without DELETE (no call running, no
  // answer streaming) is closed after this long unused; a full table
  // closes its least recently used idle session sooner.
  std::chrono::milliseconds session_idle{kSessionIdle};
  // The clock of that expiry; the steady clock when empty (a test moves it).
  std::function<std::chrono::steady_clock::time_point()> session_clock;
};

struct Owner;

class LocalMcpServer {
 public:
  // State Stopped; binds and reads nothing. `desktop.runtime` must outlive
  // the server and `desktop.settings` must be set.
  explicit LocalMcpServer(Desktop desktop, ServerOptions options = {});

  // The endpoint "http://127.0.0.1:<port>/mcp". Conflict "Local MCP server
  // is already running or draining"; Io when the listener cannot be bound or
  // read; the token errors of `issue_secret`. A failed start leaves Stopped.
  Result<std::string> start() const;
  // Stopped: success. Stopping: Conflict "Local MCP server is still
  // draining". Running: closes and drains; Other "Local MCP HTTP server
  // stopped unexpectedly" when the HTTP server had failed, Other "Local MCP
  // shutdown task failed" when the drain ended without a result.
  Result<void> stop() const;
  McpServerStatus status() const;
  // The process's exit, before its runtime shuts down: what dropping the
  // last handle does (the run's shared state closed, so that the listener
  // and the sessions close and the calls are cancelled), and every
  // connection cut, so that the HTTP server's loop and its thread end as
  // soon as the cancelled calls have. Nothing is waited for and the state
  // is left as it is; every later `start` fails Cancelled. Idempotent.
  void close() const;
  // True in the state Stopped (waits while a start holds the state).
  bool is_stopped() const;

  // The stored start-up request: no row false; a JSON boolean; else Invalid
  // "本地 MCP 启动偏好必须为布尔值".
  Result<bool> startup_requested() const;
  Result<void> remember_startup_request() const;
  Result<void> forget_startup_request() const;

  // ---- the desktop's own connection and the desktop operations -----------
  // `start`, then the desktop agent connected as server "tvl_local" (an
  // earlier connection and row removed first; the row inserted, the
  // connection started, the row removed again when that fails: Other
  // "无法将本地工具连接到 Agent（…）"), then with `remember` the start-up
  // request stored. A failure after `start` is rolled back by
  // `stop_with_agent`, whose own failure is only logged.
  Result<void> start_with_agent(const mcp_connections::McpConnections& connections, bool remember) const;
  // `stop` and `disconnect_agent` side by side; with both failing, the stop
  // error is logged and the disconnection's returned.
  Result<void> stop_with_agent(const mcp_connections::McpConnections& connections) const;
  // The "tvl_local" connection, its tools and its row removed; Other
  // "无法清理本地 MCP 的 Agent 连接（…）".
  Result<void> disconnect_agent(const mcp_connections::McpConnections& connections) const;
  // The user's start: `start_with_agent` remembering the start, then the
  // status. Run through `desktop_lifecycle`, as are the two below.
  Result<McpServerStatus> start_desktop(const mcp_connections::McpConnections& connections) const;
  // The user's stop: the start-up request forgotten, then
  // `stop_with_agent` (run even when forgetting failed).
  Result<void> stop_desktop(const mcp_connections::McpConnections& connections) const;

  // The start-up's restore: nothing unless Stopped; else the leftover
  // "tvl_local" connection and row removed, and with the start-up request
  // stored, `start_with_agent` without storing it again. Run through
  // `desktop_lifecycle`.
  Result<void> restore_if_requested(const mcp_connections::McpConnections& connections) const;

  // Runs `operation` under the lifecycle lock as a task of its own, so
  // that it completes when its caller stops waiting. The task's own error
  // means it ended without a result; the inner one is the operation's.
  template <typename T>
  tvl::runtime::Task<Result<T>> desktop_lifecycle(std::function<Result<T>(const LocalMcpServer&)> operation) const {
    return desktop().runtime->spawn([server = *this, operation = std::move(operation)]() -> Result<Result<T>> {
      std::lock_guard lock(server.lifecycle());
      return Result<Result<T>>(std::in_place, operation(server));
    });
  }

  // Serialises the desktop's start, stop and restore. A plain mutex: not
  // strictly first come, first served.
  std::mutex& lifecycle() const;
  const Desktop& desktop() const;

 private:
  std::shared_ptr<Owner> owner_;
};

// The start-up restore task's body (blocking): the local server's
// restore through the lifecycle lock (a failure only logged, as "could not
// restore local MCP server"), one `progress`, then the remembered
// connections, with `progress` after each. Never fails. `stop` (the
// process's exit) abandons the remembered connections still being opened.
void restore_at_startup(const LocalMcpServer& server, const mcp_connections::McpConnections& connections,
                        const std::function<void()>& progress, const tvl::runtime::CancellationToken& stop = {});

}  // namespace tvl::mcp::mcp_server
