#pragma once
// tvl::mcp::protocol_server — the server side of the Model Context Protocol
// over streamable HTTP: one endpoint that takes POST (client messages) and
// DELETE (the end of a session), refuses GET (this server sends nothing
// unprompted), keeps sessions under the "Mcp-Session-Id" header, agrees on a
// protocol version at initialize and hands every other request of a session
// to that session's `SessionHandler`.
//
// Rules of the endpoint, before any session is touched: a Host header that
// is not exactly the accepted one (a missing or repeated one included) and
// any Origin header get 403, both with a JSON-RPC error without id as body.
// A body that is no client message (a JSON array included: no batches) gets
// 400 with -32600; a message over the per-session size 413. A request other
// than initialize without a session id gets 400, an unknown or ended
// session 404, a version header naming a version we do not speak 400.
// Sessions that clients leave behind are closed: an idle one after
// `idle_expiry`, and, when the factory refuses a new session (the table is
// full), the least recently used idle one, after which the factory is asked
// again. A session with a request running, an answer being streamed or a
// busy handler is never closed this way; a later request naming a closed
// session gets 404, which tells an MCP client to initialize again.
// A request is answered as an event stream (with a comment line every
// `keep_alive` until the answer; an answer ready at once goes as one
// event-stream body with a length) when the POST accepts
// "text/event-stream", else as JSON; notifications and responses get 202. A dropped connection
// does not cancel its request; "notifications/cancelled", DELETE and the
// closing signal do.
//
// Threads: `serve` is a coroutine on the listener's executor, which must run
// one handler at a time (one thread). Handlers run on the runtime's workers
// and may block; their answers come back to the executor by a post. The
// session table has its own mutex (innermost but for a cancellation
// token's).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
// This Boost's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"

namespace tvl::mcp::protocol_server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

// A JSON-RPC error answer.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
};
using Reply = std::expected<json::Value, RpcError>;

inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// What one session of the endpoint answers. Made by the factory for every
// initialize without a session id; dropped once the session has ended and
// no request of it is running.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // The initialize result but its "protocolVersion": capabilities,
  // serverInfo and instructions.
  virtual json::Value server_info() const = 0;
  // Answers one request other than initialize and ping. Runs on a runtime
  // worker and may block; `cancel` fires when the client cancels it, its
  // session ends or the endpoint closes. Methods the handler does not know
  // go to `default_reply`.
  virtual Reply handle(std::string_view method, const json::Value& params,
                       const tvl::runtime::CancellationToken& cancel) = 0;
  // Work of the session still running outside its requests (a call whose
  // client stopped waiting): such a session is never closed for idleness.
  virtual bool busy() const { return false; }
};

// The answer of a server that advertises nothing but what it handles: an
// empty list for the listing and completion requests, -32601 for the rest.
Reply default_reply(std::string_view method);

// A session's handler, or the reason none opens (the client gets 503).
using SessionFactory = std::function<Result<std::shared_ptr<SessionHandler>>()>;

struct ServiceOptions {
  // The one accepted Host value, e.g. "127.0.0.1:4711".
  std::string allowed_host;
  // The largest message a session accepts.
  std::size_t max_message_bytes = 4u << 20;
  std::chrono::milliseconds keep_alive{15'000};
  // Ends every session (and the requests in them) when it fires.
  tvl::runtime::CancellationToken closing;
  SessionFactory factory;
  // A session that is idle (no request running or being answered, its
  // handler not busy) and unused for this long is closed; none: never.
  std::optional<std::chrono::milliseconds> idle_expiry;
  // The clock the expiry reads (the steady clock when empty): a test moves
  // it past the expiry instead of sleeping, which a busy machine can
  // stretch past a session's first call.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class StreamableHttpService {
 public:
  // `io` runs the endpoint's connections; `runtime` the handlers. Both must
  // outlive every request the service answers (a handler still running
  // keeps `io` alive through its shared handle).
  StreamableHttpService(ServiceOptions options, std::shared_ptr<boost::asio::io_context> io,
                        tvl::runtime::Runtime& runtime);
  ~StreamableHttpService();
  StreamableHttpService(const StreamableHttpService&) = delete;
  StreamableHttpService& operator=(const StreamableHttpService&) = delete;

  // Answers one request read from `stream`. None when the answer was
  // written to the stream already (an event stream). `body` is the body's
  // JSON when the caller has parsed it already (it must be what the body
  // holds), so that a large message is not parsed twice.
  boost::asio::awaitable<std::optional<Response>> serve(Request request, boost::beast::tcp_stream& stream,
                                                        std::optional<json::Value> body = std::nullopt);

  // Sessions open now.
  std::size_t session_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvl::mcp::protocol_server
