// Consent, connecting and the handshake of one MCP connection.

#include <csignal>

#include <fmt/format.h>

#include "mcp/client/bounded_http.h"
#include "mcp/client/client.h"
#include "mcp/client/credentials.h"
#include "files/transaction/write_lock.h"
#include "platform/logging/logging.h"

namespace tvl::mcp::client {

namespace {

// Turns a consent and a stored configuration into a live McpClient, or into one error with nothing
// left running. connect checks the stored configuration against the consent, builds the HTTP or
// stdio transport, and starts the service on it. bounded_startup then waits for the initialize
// answer, and complete_initialize finishes the handshake. A failed handshake goes through one
// cleanup path that cancels `closed`, reaps the child and shuts the service down. After success,
// Session::stop ends the connection and leaves the child in its slot for the disconnect.
constexpr std::string_view kLogTarget = "tvl::mcp";

// The hint is one of the fixed sentences above or in the launch budget, so
// that the page shows it in its own language.
AppError handshake_failed(const std::string& hint) {
  return AppError::other(fmt::format("MCP 启动握手失败。{}未调用任何工具。", hint))
      .keyed("mcp.handshake_failed", {{"hint", hint}});
}

AppError no_remembered_consent() { return AppError::denied("此 MCP 配置没有自动启动授权，请重新确认"); }

// The child's standard input as the stdio transport's writer.
class PipeWriter final : public protocol::ByteWriter {
 public:
  explicit PipeWriter(process::Pipe pipe) : pipe_(std::move(pipe)) {}
  Result<void> write_all(std::string_view bytes) override { return pipe_.write_all(bytes); }
  void close() override { pipe_.close(); }

 private:
  process::Pipe pipe_;
};

// How long a server whose start was abandoned has to end on SIGTERM before
// it is killed: time to end what it started itself, as a launcher that
// forwards the signal to its server does. A server that leads a process
// group (a browser it drives among its members) is asked as a group, so
// that no member depends on the leader passing the signal on.
constexpr auto kAbandonGrace = std::chrono::milliseconds(500);

// Kills a child whose start failed and reaps it; a reaping failure is
// only logged. An abandoned start (cancelled by its caller or the exit)
// asks the child to end first.
void kill_and_reap(Session& session, bool abandoned) {
  std::optional<process::Child> child;
  {
    // The child leaves its slot under the lock, but the waits below run without it. A later
    // Session::stop finds the slot empty and cannot signal a process that was already reaped.
    std::lock_guard lock(session.child_mu);
    child = std::move(session.child);
    // A moved-from optional still counts as holding a value, so the slot has to be emptied
    // explicitly.
    session.child.reset();
  }
  // An HTTP connection has no child to end.
  if (!child) return;
  const pid_t pid = child->pid();
  if (abandoned) {
    // A negative pid addresses the whole group. The pid > 0 test matters because kill with 0 would
    // signal this process's own group.
    if (session.kill_process_group && pid > 0) ::kill(-pid, SIGTERM);
    (void)child->kill(SIGTERM);
    (void)child->wait_for(kAbandonGrace);
  }
  // Its group outlives a leader that has ended, and is killed all the same.
  if (session.kill_process_group && pid > 0) ::kill(-pid, SIGKILL);
  (void)child->kill(SIGKILL);
  if (auto r = reap_child(*child); !r)
    TVL_WARN(kLogTarget, {{"cleanup", r.error().detail()}}, "could not reap MCP child after startup failure");
}

}  // namespace

// ---- consent -------------------------------------------------------------------------

Result<ConnectionConsent> ConnectionConsent::from_remembered(const ServerTable& servers, const ServerConfig& config) {
  // Succeeds only for a valid, enabled configuration whose current digest equals the remembered
  // one. A missing digest, one of another length or a different one gives the same refusal as a
  // disabled server.
  TVL_TRY(servers.validate(config));
  if (!config.enabled) return std::unexpected(no_remembered_consent());
  auto remembered = TVL_TRY(servers.startup_digest(config.id));
  auto digest = TVL_TRY(servers.confirmation_digest(config));
  if (remembered && remembered->size() == 32 && *remembered == digest) return ConnectionConsent(config);
  return std::unexpected(no_remembered_consent());
}

Result<ConnectionConsent> ConnectionConsent::after_user_confirmation(const ServerTable& servers,
                                                                    const ServerConfig& config,
                                                                    bool accepts_unsandboxed_stdio) {
  TVL_TRY(servers.validate(config));
  // Streamable HTTP starts no local process, so it passes whatever the flag says; stdio passes
  // only with the flag set.
  if (accepts_unsandboxed_stdio || config.transport == McpTransport::StreamableHttp) return ConnectionConsent(config);
  return std::unexpected(AppError::denied(
                             "stdio MCP runs with your OS user privileges, outside the file whitelist; explicit "
                             "acknowledgement is required")
                             .keyed("mcp.stdio_needs_acknowledgement", {{"name", config.name}}));
}

// ---- session -------------------------------------------------------------------------

void Session::stop() {
  // Cancelled before the lock is taken, so that those waiting on `closed` wake even while another
  // thread holds child_mu.
  closed.cancel();
  std::lock_guard lock(child_mu);
  // Empty for an HTTP connection, and after the child was taken out to be reaped.
  if (!child) return;
  if (kill_process_group && child->pid() > 0) ::kill(-child->pid(), SIGKILL);
  (void)child->kill(SIGKILL);
}

Session::~Session() {
  stop();
  // The service is assigned only after the session is built, so it can still be null here.
  if (service) service->shutdown();
}

// ---- handshake -----------------------------------------------------------------------

StartupOutcome bounded_startup(const runtime::CancellationToken& token, std::chrono::seconds timeout,
                               protocol::PendingRequest& handshake) {
  // The wait ends on the caller's token, the deadline or the handshake itself. Only Done carries
  // the handshake's result; for the other two kinds `result` is just a default value, so callers
  // must look at `kind` first.
  const runtime::CancellationToken* tokens[] = {&token};
  auto woken = handshake.wait(tokens, runtime::Deadline(timeout));
  switch (woken.kind) {
    case protocol::PendingRequest::Woken::Kind::Token: return {StartupOutcome::Kind::Cancelled};
    case protocol::PendingRequest::Woken::Kind::TimedOut: return {StartupOutcome::Kind::TimedOut};
    default: return {StartupOutcome::Kind::Done, handshake.take()};
  }
}

std::string startup_failure_hint(const protocol::Failure& f, std::string_view default_hint) {
  // Specific hints exist only for HTTP transport failures; the rest get the budget's hint. An HTTP
  // 500 without memory_limit or body_limit also falls through to the default.
  if (f.kind != protocol::Failure::Kind::Transport || !f.http) return std::string(default_hint);
  if (f.memory_limit) return "MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。";
  if (f.status == 401) return "HTTP 401，身份验证失败，请检查此连接的密钥。";
  if (f.status == 403) return "HTTP 403，服务拒绝访问，请检查密钥权限。";
  if (f.body_limit) return "握手 HTTP 响应超过 SDK 传输上限。";
  return std::string(default_hint);
}

// ---- connect -------------------------------------------------------------------------

Result<McpClient> McpClient::connect(const ConnectionConsent& consent, std::shared_ptr<const ServerTable> servers,
                                     const settings::Settings& settings, std::string_view server_id,
                                     const ConnectOptions& options, const runtime::CancellationToken& token) {
  auto stored = TVL_TRY(servers->get(server_id));
  TVL_TRY(servers->validate(stored));
  if (!stored.enabled)
    return std::unexpected(
        AppError::denied("MCP server is disabled").keyed("mcp.server_disabled", {{"name", stored.name}}));
  // The consent may be older than the stored entry, so both must describe the same connection.
  // From here on `stored` is what gets used.
  if (!consent.config().same_connection_config(stored))
    return std::unexpected(
        AppError::conflict("MCP configuration changed; confirm again").keyed("mcp.config_changed", {}));
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());

  // One token goes to the frame limit, the session and the service, tying an over-size frame, a
  // stop and the end of the service together.
  runtime::CancellationToken closed;
  std::vector<std::string> secret_list;
  std::unique_ptr<protocol::Transport> transport;
  StartupBudget budget;
  std::shared_ptr<Session> session;

  if (stored.transport == McpTransport::StreamableHttp) {
    FrameLimit frame(kMaxFrame, "HTTP SSE 事件", closed);
    auto auth = TVL_TRY(http_authorization(settings, *servers, stored));
    // The credential joins the secrets to mask before any request is sent.
    if (auth.credential) secret_list.push_back(*auth.credential);
    auto filter = TVL_TRY(redaction::ConnectionSecrets::create(secret_list));
    auto ops = std::make_shared<BoundedHttp>(protocol::curl_http_ops(std::move(auth.headers)), frame, options.memory);
    transport = protocol::http_transport(std::move(ops), *stored.url, protocol::HttpTransportOptions{});
    budget = StartupBudget::http();
    session = std::make_shared<Session>(frame, closed);
    session->secrets = std::move(filter);
  } else {
    McpMemory memory(options.memory);
    // The granted size may be smaller than kMaxFrame. `memory` later moves into the frame reader,
    // so the reservation lasts as long as the reader does.
    auto frame_size = TVL_TRY(memory.frame_bytes(kMaxFrame));
    FrameLimit frame(frame_size, "stdio 单条消息", closed);
    budget = StartupBudget::stdio(stored.command.value_or(""));
    LaunchContext ctx{&settings, servers.get(), options.runtime.get(), options.env, token};
    auto prepared = TVL_TRY(prepare_child(stored, budget, ctx));
    secret_list = prepared.secrets;
    auto filter = TVL_TRY(redaction::ConnectionSecrets::create(secret_list));
    std::optional<transaction::WriteGuard> write_guard;
    // For a plugin's server the write lock is held from the second configuration check until the
    // child is spawned, so no writer that takes this lock can change things in between. Early
    // returns release it through the optional.
    if (stored.plugin_slug) write_guard.emplace(transaction::write_lock());
    // Preparing the child and waiting for the lock can take time, so cancellation is checked once
    // more before a process exists.
    if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
    if (write_guard) {
      // Read again under the lock, because the entry may have changed since the first comparison.
      auto again = TVL_TRY(servers->get(server_id));
      if (!consent.config().same_connection_config(again))
        return std::unexpected(AppError::conflict("配置已变化，请重新确认完整连接配置"));
    }
    auto child = TVL_TRY(spawn_child(prepared.command));
    // Released right after the spawn, so the handshake does not hold up other writers.
    write_guard.reset();
    session = std::make_shared<Session>(frame, closed);
    session->secrets = std::move(filter);
    session->kill_process_group = prepared.kill_process_group;
    // Both pipes are taken before the child moves into the session's slot.
    auto out = child.take_stdout();
    auto in = child.take_stdin();
    {
      std::lock_guard lock(session->child_mu);
      session->child.emplace(std::move(child));
    }
    transport = protocol::stdio_transport(std::make_unique<StdioFrameReader>(std::move(out), frame, std::move(memory)),
                                          std::make_unique<PipeWriter>(std::move(in)));
  }
  session->has_secrets = !secret_list.empty();
  session->memory = options.memory;
  session->service = protocol::ClientService::start(std::move(transport), closed);

  protocol::ClientInfo info{"tolvane", TVL_VERSION};
  auto handshake = session->service->begin_initialize(info);
  auto outcome = bounded_startup(token, budget.timeout, handshake);
  std::optional<AppError> failure;
  switch (outcome.kind) {
    case StartupOutcome::Kind::Cancelled: failure = AppError::cancelled(); break;
    case StartupOutcome::Kind::TimedOut:
      failure = AppError::other(
                    fmt::format("MCP 启动超时（{} 秒）。{}未调用任何工具。", budget.timeout.count(), budget.hint))
                    .keyed("mcp.startup_timed_out",
                           {{"seconds", std::to_string(budget.timeout.count())}, {"hint", budget.hint}});
      break;
    case StartupOutcome::Kind::Done:
      // Done means only that the wait ended. Startup succeeds when there is an answer and
      // complete_initialize accepts it; a failure of either gets a hint in the same way.
      if (!outcome.result) {
        failure = handshake_failed(startup_failure_hint(outcome.result.error(), budget.hint));
      } else if (auto done = session->service->complete_initialize(*outcome.result); !done) {
        failure = handshake_failed(startup_failure_hint(done.error(), budget.hint));
      }
      break;
  }
  if (failure) {
    // An over-size frame is the more exact cause, so its error replaces the timeout, handshake or
    // even cancellation error.
    if (session->frame_limit.overflowed()) failure = session->frame_limit.error();
    session->closed.cancel();
    handshake = protocol::PendingRequest();
    // Judged by the outcome and not by `failure`, which the overflow may have replaced. Only a
    // cancelled start gets the 500 ms grace; a server that timed out or failed is killed at once.
    kill_and_reap(*session, outcome.kind == StartupOutcome::Kind::Cancelled);
    session->service->shutdown();
    return std::unexpected(std::move(*failure));
  }
  return McpClient(std::move(stored), std::move(servers), std::move(session));
}

}  // namespace tvl::mcp::client
