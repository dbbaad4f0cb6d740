#pragma once
// tvl::mcp::client — one live connection to one configured MCP server.
//
// `McpClient::connect` opens it only with a `ConnectionConsent` to the
// exact configuration, checks the stored configuration is still that one,
// starts the server (a stdio child with a cleared environment, or the
// bounded streamable-HTTP transport), runs the handshake within its time
// limit and memory budget and maps every failure to one fixed message.
// Requests on the open connection run one at a time under the connection's
// operation lock, race cancellation, connection loss and frame overflow,
// and a tool call's result comes back with the connection's secrets masked.
// Once a tool call was sent, any failure stops the whole connection: its
// outcome is uncertain. `Session::stop` ends a connection for good.
//
// Thread safety: `McpClient` is a cheap handle; copies share the session
// and may be used from any thread. Blocking calls (connect, requests,
// disconnect) must not run on the window thread. Locks: the operation lock
// (held for a whole request), then the child slot's mutex (held only for
// kill calls and to take the child out).

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mcp/client/catalog.h"
#include "mcp/client/launch.h"
#include "mcp/client/memory.h"
#include "mcp/client/server_table.h"
#include "mcp/protocol/protocol.h"
#include "mcp/redaction/redaction.h"
#include "platform/process/process.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/sync.h"
#include "store/settings/settings.h"

namespace tvl::mcp::client {

// The user's consent to one exact configuration.
class ConnectionConsent {
 public:
  // For automatic starts: enabled, and the remembered digest is exactly the
  // 32-byte confirmation digest of `config`; else Denied
  // "此 MCP 配置没有自动启动授权，请重新确认".
  static Result<ConnectionConsent> from_remembered(const ServerTable& servers, const ServerConfig& config);
  // A stdio server needs the acknowledgement that it runs unsandboxed.
  static Result<ConnectionConsent> after_user_confirmation(const ServerTable& servers, const ServerConfig& config,
                                                          bool accepts_unsandboxed_stdio);
  const ServerConfig& config() const { return config_; }

 private:
  explicit ConnectionConsent(ServerConfig c) : config_(std::move(c)) {}
  ServerConfig config_;
};

// What connections take besides the configuration.
struct ConnectOptions {
  std::shared_ptr<const LaunchRuntime> runtime;  // optional
  MemorySource memory;                           // empty: agent::sse
  EnvLookup env;                                 // empty: this process's environment
};

// The shared state of one connection.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Cancels `closed`, kills the child (its group first when it leads one),
  // leaving it in its slot for the disconnect to reap. Idempotent.
  void stop();

  redaction::ConnectionSecrets secrets;
  std::mutex child_mu;
  std::optional<process::Child> child;
  FrameLimit frame_limit;
  runtime::Semaphore operation_lock{1};
  std::shared_ptr<protocol::ClientService> service;
  tvl::runtime::CancellationToken closed;
  bool kill_process_group = false;
  bool has_secrets = false;
  MemorySource memory;

  Session(FrameLimit limit, tvl::runtime::CancellationToken closed_token) : frame_limit(std::move(limit)), closed(std::move(closed_token)) {}
};

// The guard of the operation lock.
using OperationGuard = runtime::SemaphorePermit;

// How one request ended.
struct RequestOutcome {
  enum class Kind : std::uint8_t { FrameExceeded, Cancelled, Closed, Completed } kind = Kind::Completed;
  Result<json::Value> value = json::Value();
};

class McpClient {
 public:
  static Result<McpClient> connect(const ConnectionConsent& consent, std::shared_ptr<const ServerTable> servers,
                                   const settings::Settings& settings, std::string_view server_id,
                                   const ConnectOptions& options, const tvl::runtime::CancellationToken& token);

  const ServerConfig& config() const { return config_; }
  const std::shared_ptr<const ServerTable>& servers() const { return servers_; }
  const std::shared_ptr<Session>& session() const { return shared_; }

  Result<OperationGuard> lock_operation(const tvl::runtime::CancellationToken& token) const;
  Result<void> ensure_current() const;
  Result<void> check_request_active(const tvl::runtime::CancellationToken& token) const;
  bool is_closed() const;
  // Blocks until the connection closes or `token` is cancelled; true when closed.
  bool disconnected(const tvl::runtime::CancellationToken& token) const;

  // Sends `method` and races its answer against the frame overflow, the
  // caller's token and the connection's end; `timeout` bounds the answer.
  RequestOutcome request(const tvl::runtime::CancellationToken& token, std::optional<std::chrono::milliseconds> timeout,
                         std::string_view method, json::Value params) const;
  // The outcome as an error, the way every caller reports it.
  AppError outcome_error(RequestOutcome::Kind kind) const;

  // Calls the server's own tool; the redacted result object.
  Result<json::Value> call_tool(std::string_view remote_name, const json::Value& arguments,
                                const tvl::runtime::CancellationToken& token) const;
  // The server's tools, page by page, within the budget.
  Result<std::vector<McpTool>> discover_tools(const tvl::runtime::CancellationToken& token) const;
  // Measures a message against the connection's frame limit.
  Result<std::uint64_t> message_bytes(const json::Value& message, std::string_view label) const;

  // Stops the session and reaps the child (at most 3 s).
  Result<void> disconnect_and_wait() const;

  // The document converter's "convert_to_markdown" on the file at the
  // absolute `path` (attachment_converter.cpp): the tool result, or the
  // failure as attachment_call_error words it. A connection that closed
  // meanwhile is stopped and reaped; only `token` gives Cancelled.
  Result<json::Value> call_attachment_converter(const std::filesystem::path& path,
                                                const tvl::runtime::CancellationToken& token) const;

 private:
  McpClient(ServerConfig c, std::shared_ptr<const ServerTable> s, std::shared_ptr<Session> sh)
      : config_(std::move(c)), servers_(std::move(s)), shared_(std::move(sh)) {}
  ServerConfig config_;
  std::shared_ptr<const ServerTable> servers_;
  std::shared_ptr<Session> shared_;
};

// The budget's timeout raced against the caller and the handshake.
struct StartupOutcome {
  enum class Kind : std::uint8_t { Cancelled, TimedOut, Done } kind;
  protocol::Outcome<json::Value> result = json::Value();
};
StartupOutcome bounded_startup(const tvl::runtime::CancellationToken& token, std::chrono::seconds timeout,
                               protocol::PendingRequest& handshake);

std::string startup_failure_hint(const protocol::Failure& failure, std::string_view default_hint);
AppError service_failure(const protocol::Failure& failure);
// Other "MCP 连接已关闭；远端工具可能已经产生外部影响".
AppError connection_closed();
AppError attachment_call_error(const AppError& error);

}  // namespace tvl::mcp::client
