/*
 * Serves HTTP on the loopback address as a start/stop state machine whose socket work runs as
 * coroutines on one thread. `start` builds a ServeState, queues the accept loop and hands both to
 * a thread that runs the io_context; a connection then reads its requests in a loop and sends them
 * through `authenticate` to the session service. Once that thread runs, other threads reach the
 * ServeState only through handlers posted to its context. `stop` moves Running to Stopping, drains
 * in a task and ends in the empty state; `close` cuts the run without waiting and bars later
 * starts.
 */
#include "mcp/mcp_server/local_server.h"

#include <limits>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "mcp/mcp_server/authenticate.h"
#include "mcp/mcp_server/desktop_session.h"
#include "platform/logging/logging.h"

namespace tvl::mcp::mcp_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {


// What one run's connections share. Lives on the serve thread; the
// connection coroutines reach it by pointer, as they never outlive that
// thread's run of the context.
struct ServeState {
  // Shared, because Running, Stopping and the drain also hold the context and may post to it or
  // stop it after this struct is gone. Declared first because the acceptor is built from it.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor{*io};
  std::shared_ptr<Shared> shared;
  std::unique_ptr<protocol_server::StreamableHttpService> service;
  // Connections waiting for their next request; closed when the run closes.
  std::set<beast::tcp_stream*> idle;
  // Every open connection; cut when the process exits.
  std::set<beast::tcp_stream*> open;
  // A plain bool is enough: it is read and written only by code running on the serve thread.
  bool closing = false;
};

// One coroutine per connection, one loop pass per request. `buffer` lives outside the loop because
// a read may take in bytes of the following request, which the next pass must find there.
asio::awaitable<void> serve_connection(ServeState* state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  state->open.insert(&stream);
  beast::flat_buffer buffer;
  const Gate gate = state->shared->gate();
  while (!state->closing) {
    RequestParser parser;
    // Lifts Beast's default body limit from this parser; the message size limit of a run is the
    // `max_message_bytes` that `start` gives the service.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    // The stream counts as idle only while its header is awaited, so a graceful close never cuts a
    // request whose header has been read. A header that has arrived only in part still counts as
    // idle.
    state->idle.insert(&stream);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    state->idle.erase(&stream);
    if (ec) break;
    const bool keep_alive = parser.get().keep_alive();
    // A coroutine lambda reaches its captures through the lambda object, so `next` is a named
    // local that lives until the awaited `authenticate` has finished.
    Service next = [state, &stream](Request req,
                                    std::optional<json::Value> body) -> asio::awaitable<std::optional<Response>> {
      const std::string_view target(req.target().data(), req.target().size());
      if (target != kMcpPath) {
        Response res(http::status::not_found, req.version());
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_return std::move(res);
      }
      co_return co_await state->service->serve(std::move(req), stream, std::move(body));
    };
    // A returned response is written here, and its own keep-alive flag decides whether the loop
    // goes on. Without one there is nothing to write, and the request's keep-alive flag and the
    // state of the socket decide.
    auto answered = co_await authenticate(gate, stream, buffer, parser, next);
    if (answered) {
      co_await http::async_write(stream, *answered, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !answered->keep_alive()) break;
    } else if (!keep_alive || !stream.socket().is_open()) {
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  // Must happen before `stream` is destroyed at the end of the coroutine, or `cut_serving` would
  // follow a dangling pointer.
  state->open.erase(&stream);
}

// A failed accept does not end the loop by itself; only closing or an aborted accept does.
asio::awaitable<void> accept_loop(ServeState* state) {
  for (;;) {
    beast::error_code ec;
    auto socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (state->closing || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // An event stream goes out in several small writes (head, event, end);
    // without this each would wait for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    // Nobody awaits a connection, but its pending work keeps `run()` from returning, so the serve
    // thread ends only after its connections have, unless the context is stopped.
    asio::co_spawn(*state->io, serve_connection(state, std::move(socket)), asio::detached);
  }
}

// Graceful end of a run: no new connections, idle ones closed, the others
// finish their request first.
void close_serving(ServeState* state) {
  // The flag also ends an accept loop that was between two accepts: its next accept on the closed
  // acceptor fails with a bad descriptor, not with operation_aborted, and would otherwise be
  // retried forever.
  state->closing = true;
  beast::error_code ignored;
  state->acceptor.close(ignored);
  // Closing makes the pending header read complete with an error later, from the context, so the
  // set does not change during this loop. The coroutine's own erase then finds nothing, which does
  // no harm.
  for (auto* stream : state->idle) stream->socket().close(ignored);
  state->idle.clear();
}

// The end of a run at the process's exit: connections still reading or
// answering are cut as well, so that nothing a client does or leaves
// unfinished keeps the loop going. Answers of the cancelled calls are lost.
void cut_serving(ServeState* state) {
  // May run after an earlier `close_serving` of the same run; closing twice only yields an ignored
  // error.
  close_serving(state);
  beast::error_code ignored;
  // Streams stay in `open` here; each coroutine removes its own once its pending operation has
  // failed.
  for (auto* stream : state->open) stream->socket().close(ignored);
}

// `loop` lives on the serve thread; it is reached only by handlers posted
// to `io`, which run only while that thread runs the context.
struct Running {
  std::string endpoint;
  std::shared_ptr<Shared> shared;
  tvl::runtime::Task<void> serve;
  std::shared_ptr<asio::io_context> io;
  ServeState* loop = nullptr;
  tvl::runtime::CancelRegistration on_closing;
};
// What `status` and `close` still need during the drain. The serve task is absent because the
// drain task owns it by then.
struct Stopping {
  std::string endpoint;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<asio::io_context> io;
  ServeState* loop = nullptr;
};
using ServerState = std::variant<std::monostate, Running, Stopping>;

Result<void> ensure_db(const Desktop& desktop) {
  // fault: the desktop is assembled with its settings before the server starts
  if (!desktop.settings) return std::unexpected(AppError::other("local MCP server has no settings"));
  return {};
}

}  // namespace

// Held by all handles and also by the drain task, so it outlives the handles while a drain runs.
// `state_mu` guards `state` and `closed`.
struct Owner {
  std::mutex state_mu;
  ServerState state;
  std::mutex lifecycle;
  Desktop desktop;
  ServerOptions options;
  // Set by `close`: the process is ending and no run starts any more.
  bool closed = false;

  // Takes no lock: the last reference is going, so no other thread can reach the state.
  ~Owner() {
    if (auto* running = std::get_if<Running>(&state)) running->shared->close();
    if (auto* stopping = std::get_if<Stopping>(&state)) stopping->shared->close();
  }
};

void json_write(json::Writer& w, const McpServerStatus& status) {
  w.begin_object();
  w.key("running").value(status.running);
  w.key("stopping").value(status.stopping);
  w.key("startupRequested").value(status.startup_requested);
  w.key("endpoint");
  if (status.endpoint) {
    w.value(*status.endpoint);
  } else {
    w.null();
  }
  w.key("tokenRef").value(status.token_ref);
  w.key("activeCalls").value(static_cast<std::uint64_t>(status.active_calls));
  w.end_object();
}

LocalMcpServer::LocalMcpServer(Desktop desktop, ServerOptions options) : owner_(std::make_shared<Owner>()) {
  owner_->desktop = std::move(desktop);
  owner_->options = options;
}

std::mutex& LocalMcpServer::lifecycle() const { return owner_->lifecycle; }
const Desktop& LocalMcpServer::desktop() const { return owner_->desktop; }

// The state becomes Running only in the last step, so each early return leaves it empty and a
// later start can try again.
Result<std::string> LocalMcpServer::start() const {
  std::lock_guard lock(owner_->state_mu);
  if (owner_->closed) return std::unexpected(AppError::cancelled());
  if (!std::holds_alternative<std::monostate>(owner_->state))
    return std::unexpected(
        AppError::conflict("Local MCP server is already running or draining").keyed("mcp.local_server_busy", {}));
  const Desktop& desktop = owner_->desktop;
  TVL_TRY(ensure_db(desktop));
  // fault: the desktop is assembled with its runtime before the server starts
  if (!desktop.runtime) return std::unexpected(AppError::other("local MCP server has no runtime"));

  auto serve = std::make_shared<ServeState>();
  beast::error_code ec;
  const tcp::endpoint listen(asio::ip::make_address_v4("127.0.0.1"), 0);
  serve->acceptor.open(listen.protocol(), ec);
  if (!ec) serve->acceptor.bind(listen, ec);
  if (!ec) serve->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(AppError::io(std::error_code(ec.value(), std::system_category()), "bind"));
  auto local = serve->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(AppError::io(std::error_code(ec.value(), std::system_category()), "local address"));
  const std::string address = "127.0.0.1:" + std::to_string(local.port());

  // Comes after the bind, so a start that cannot listen issues no token.
  auto secret = TVL_TRY(issue_secret(*desktop.settings));
  auto shared = std::make_shared<Shared>(std::move(secret), desktop);
  serve->shared = shared;

  protocol_server::ServiceOptions service;
  service.allowed_host = address;
  service.max_message_bytes = kMaxSessionMessage;
  service.keep_alive = owner_->options.keep_alive;
  service.idle_expiry = owner_->options.session_idle;
  service.clock = owner_->options.session_clock;
  service.closing = shared->closing();
  // Held weakly so that the factory does not keep the run's shared state alive; once that is gone,
  // opening a session fails as Cancelled.
  std::weak_ptr<Shared> weak_shared = shared;
  service.factory = [weak_shared]() -> Result<std::shared_ptr<protocol_server::SessionHandler>> {
    auto state = weak_shared.lock();
    if (!state) return std::unexpected(AppError::cancelled());
    auto session = TVL_TRY(open_session(state));
    return session_handler(std::move(session));
  };
  serve->service = std::make_unique<protocol_server::StreamableHttpService>(std::move(service), serve->io,
                                                                           *desktop.runtime);
  // Only queues the loop, as nothing runs before the serve thread calls `run()`. It must be queued
  // by then, since `run()` returns at once when the context has no work.
  asio::co_spawn(*serve->io, accept_loop(serve.get()), asio::detached);

  Running running;
  running.endpoint = "http://" + address + std::string(kMcpPath);
  running.shared = shared;
  running.io = serve->io;
  std::weak_ptr<asio::io_context> weak_io = serve->io;
  // Taken before `serve` is moved into the thread's lambda. The pointer is followed only inside
  // handlers of the context, which run while that lambda still owns the ServeState.
  ServeState* raw = serve.get();
  running.loop = raw;
  running.on_closing = shared->closing().on_cancel([weak_io, raw] {
    if (auto io = weak_io.lock()) asio::post(*io, [raw] { close_serving(raw); });
  });
  // The lambda owns the ServeState for the whole run. An exception out of `run()` becomes the
  // task's Io error, which `stop` later reports as an unexpected end.
  running.serve = desktop.runtime->spawn_thread("mcp-serve", [serve = std::move(serve)]() -> Result<void> {
    try {
      serve->io->run();
    } catch (const std::exception& e) {
      return std::unexpected(AppError::io(std::make_error_code(std::errc::io_error), e.what()));
    }
    return {};
  });
  std::string endpoint = running.endpoint;
  owner_->state = std::move(running);
  return endpoint;
}

// The switch to Stopping is made under the state lock, but the wait is not, so `status` and
// `close` keep working during a long drain and a second `stop` gets the conflict.
Result<void> LocalMcpServer::stop() const {
  std::shared_ptr<Shared> shared;
  tvl::runtime::Task<void> serve;
  std::shared_ptr<asio::io_context> io;
  {
    std::lock_guard lock(owner_->state_mu);
    if (std::holds_alternative<std::monostate>(owner_->state)) return {};
    if (std::holds_alternative<Stopping>(owner_->state))
      return std::unexpected(
          AppError::conflict("Local MCP server is still draining").keyed("mcp.local_server_draining", {}));
    auto& running = std::get<Running>(owner_->state);
    running.shared->close();
    shared = running.shared;
    serve = std::move(running.serve);
    io = running.io;
    std::string endpoint = running.endpoint;
    // Everything needed was taken out beforehand, because this assignment destroys the Running
    // that `running` refers to.
    owner_->state = Stopping{std::move(endpoint), shared, io, running.loop};
  }
  auto owner = owner_;
  auto grace = owner_->options.serve_grace;
  auto drain = owner_->desktop.runtime->spawn(
      [owner, shared, serve = std::move(serve), io, grace]() mutable -> Result<void> {
        // The grace period starts only after this unlimited wait, so a long call does not use it
        // up.
        shared->calls().wait();
        Result<void> result;
        if (!serve.wait_for(grace)) {
          // Connections still open after the calls ended are cut.
          io->stop();
          serve.wait();
        } else if (auto served = serve.get(); !served) {
          result = std::unexpected(AppError::other("Local MCP HTTP server stopped unexpectedly")
                                       .keyed("mcp.local_server_stopped_unexpectedly", {}));
        }
        {
          std::lock_guard lock(owner->state_mu);
          // Reached after a failed serve task too, so the server can be started again even when
          // `stop` returns an error.
          owner->state = std::monostate{};
        }
        return result;
      });
  auto outcome = drain.get();
  // The drain itself yields success or Other, so Cancelled can only mean that the task ended
  // without a result.
  if (!outcome && outcome.error().kind() == error::Kind::Cancelled)
    return std::unexpected(
        AppError::other("Local MCP shutdown task failed").keyed("mcp.local_server_stop_unfinished", {}));
  return outcome;
}

void LocalMcpServer::close() const {
  std::lock_guard lock(owner_->state_mu);
  // Set under the lock `start` holds throughout: a concurrent start has either stored its Running,
  // which is closed below, or sees the flag and fails.
  owner_->closed = true;
  std::shared_ptr<asio::io_context> io;
  ServeState* loop = nullptr;
  if (auto* running = std::get_if<Running>(&owner_->state)) {
    running->shared->close();
    io = running->io;
    loop = running->loop;
  } else if (auto* stopping = std::get_if<Stopping>(&owner_->state)) {
    stopping->shared->close();
    io = stopping->io;
    loop = stopping->loop;
  }
  // The serving loop runs out of work once the calls, which have seen the
  // closing signal, have ended: the thread it runs on can then be joined.
  if (io) asio::post(*io, [loop] { cut_serving(loop); });
}

bool LocalMcpServer::is_stopped() const {
  std::lock_guard lock(owner_->state_mu);
  return std::holds_alternative<std::monostate>(owner_->state);
}

McpServerStatus LocalMcpServer::status() const {
  std::lock_guard lock(owner_->state_mu);
  McpServerStatus status;
  // Reads the database with the state lock held, in the documented lock order. A failure is only
  // logged and leaves the flag false, so the rest of the status is still reported.
  auto requested = startup_requested();
  if (requested) {
    status.startup_requested = *requested;
  } else {
    TVL_WARN(kLogTarget, {{"err", requested.error().display()}}, "无法读取本地 MCP 启动偏好");
  }
  if (auto* running = std::get_if<Running>(&owner_->state)) {
    // A serve thread that ended by itself shows as not running, yet the state stays Running: the
    // endpoint is still reported and `start` refuses until `stop` has been called.
    status.running = !running->serve.is_ready();
    status.endpoint = running->endpoint;
    status.active_calls = running->shared->calls().len();
  } else if (auto* stopping = std::get_if<Stopping>(&owner_->state)) {
    status.stopping = true;
    status.endpoint = stopping->endpoint;
    status.active_calls = stopping->shared->calls().len();
  }
  return status;
}

// Must not take the state lock, which `status` already holds when it calls this. The value is
// parsed as JSON: the text true gives true, while 1 parses as a number and is refused as Invalid.
Result<bool> LocalMcpServer::startup_requested() const {
  TVL_TRY(ensure_db(owner_->desktop));
  auto conn = owner_->desktop.settings->db().conn();
  auto value =
      TVL_TRY(conn->query_optional<std::string>("SELECT value FROM settings WHERE key=?1", kStartupRequestKey));
  if (!value) return false;
  auto parsed = json::parse(*value);
  if (!parsed || !parsed->is_bool()) return std::unexpected(AppError::invalid("本地 MCP 启动偏好必须为布尔值"));
  return parsed->as_bool();
}

// Stores the JSON text that `startup_requested` parses. The upsert lets repeated calls succeed and
// replaces an unreadable value.
Result<void> LocalMcpServer::remember_startup_request() const {
  TVL_TRY(ensure_db(owner_->desktop));
  auto conn = owner_->desktop.settings->db().conn();
  auto done = conn->execute(
      "INSERT INTO settings (key, value) VALUES (?1, 'true') ON CONFLICT(key) DO UPDATE SET value='true'",
      kStartupRequestKey);
  if (!done)
    return std::unexpected(AppError::other("无法保存本地 MCP 启动偏好（" + done.error().detail() + "）")
                               .keyed("mcp.local_startup_not_saved", {{"detail", done.error().detail()}}));
  return {};
}

// Deletes the row instead of storing false, since a missing row already reads as false; with no
// row to delete it still succeeds.
Result<void> LocalMcpServer::forget_startup_request() const {
  TVL_TRY(ensure_db(owner_->desktop));
  auto conn = owner_->desktop.settings->db().conn();
  auto done = conn->execute("DELETE FROM settings WHERE key=?1", kStartupRequestKey);
  if (!done)
    return std::unexpected(AppError::other("无法清除本地 MCP 启动偏好（" + done.error().detail() + "）")
                               .keyed("mcp.local_startup_not_cleared", {{"detail", done.error().detail()}}));
  return {};
}

}  // namespace tvl::mcp::mcp_server
