/*
 * Serves JSON-RPC over HTTP POST, with sessions that a client opens by "initialize" and ends by
 * DELETE. A POST is checked, tied to its session and, unless it can be answered on the spot,
 * handed to the runtime as a task; the coroutine then waits on a Waiter until the task leaves its
 * message there. The answer goes back as plain JSON or as an event stream, depending on the Accept
 * header. The session table has one mutex and each session another, taken in that order.
 * Cancellation runs down a chain of tokens, from the service's closing token to the session to the
 * single request.
 */
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <map>
#include <vector>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "mcp/protocol/protocol.h"
#include "mcp/protocol_server/protocol_server.h"

namespace tvl::mcp::protocol_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using protocol::Incoming;

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the table, the coroutines serving it and the tasks running its requests, so taking a
// session out of the table does not destroy it under a running handler.
struct Session {
  std::shared_ptr<SessionHandler> handler;
  std::string version;
  tvl::runtime::CancellationToken ended;
  // Guards `running` alone; `serving` and `used` belong to the table's mutex.
  std::mutex mu;
  // The requests running now, by the compact text of their id.
  std::map<std::string, tvl::runtime::CancellationToken> running;
  // Under the table's mutex: the requests being served (from the look-up
  // to the end of the answer) and when the last one began or ended.
  std::size_t serving = 0;
  Clock::time_point used;
};

// Where a handler's answer waits for the executor. The context comes first
// so that it outlives the timer.
struct Waiter {
  // Shared by the waiting coroutine and the task that answers. `message` is guarded by `mu` and
  // stays empty until the answer exists.
  explicit Waiter(std::shared_ptr<asio::io_context> context) : io(std::move(context)), timer(*io) {}
  std::shared_ptr<asio::io_context> io;
  asio::steady_timer timer;
  std::mutex mu;
  std::optional<json::Value> message;
};

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Gives an empty string both for a missing header and for an empty one; has_header tells the two
// apart.
std::string header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  return it == req.end() ? std::string() : std::string(view(it->value()));
}
bool has_header(const Request& req, std::string_view name) {
  return req.find(beast::string_view(name.data(), name.size())) != req.end();
}

json::Value error_without_id(std::int64_t code, std::string_view message) {
  json::Value error = json::Value::object();
  error.add("code", code);
  error.add("message", std::string(message));
  json::Value v = json::Value::object();
  v.add("jsonrpc", "2.0");
  v.add("error", std::move(error));
  return v;
}

Response json_answer(const Request& req, http::status status, const json::Value& body) {
  Response res(status, req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "application/json");
  // A body that cannot be turned into text is sent empty, with the status unchanged.
  res.body() = json::to_text(body).value_or(std::string());
  res.prepare_payload();
  return res;
}

Response refusal(const Request& req, http::status status, std::int64_t code, std::string_view message) {
  return json_answer(req, status, error_without_id(code, message));
}

Response accepted(const Request& req) {
  Response res(http::status::accepted, req.version());
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// Sixteen random bytes become 32 hex digits, high half first: 0xA7 gives "a7". An empty result
// means that the random source failed, and the caller must check for it.
std::string new_session_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id.push_back(kDigits[b >> 4U]);
    id.push_back(kDigits[b & 0x0FU]);
  }
  return id;
}

bool accepts_stream(const Request& req) {
  return header(req, "Accept").find("text/event-stream") != std::string::npos;
}

// JSON text keeps ids of different types apart: the number 1 gives 1, the string gives "1" with
// its quotes.
std::string key_of(const json::Value& id) { return json::to_text(id).value_or(std::string()); }

}  // namespace

// Answers for methods with nothing to offer: "resources/templates/list" gives
// {"resourceTemplates": []}, and a completion gives an empty list of values. Any other name is an
// RPC error.
Reply default_reply(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> kLists[] = {
      {"prompts/list", "prompts"},
      {"resources/list", "resources"},
      {"resources/templates/list", "resourceTemplates"},
  };
  for (auto [name, member] : kLists) {
    if (name != method) continue;
    json::Value v = json::Value::object();
    v.add(std::string(member), json::Value::array());
    return v;
  }
  if (method == "completion/complete") {
    json::Value completion = json::Value::object();
    completion.add("values", json::Value::array());
    json::Value v = json::Value::object();
    v.add("completion", std::move(completion));
    return v;
  }
  return std::unexpected(RpcError{kMethodNotFound, "Method not found"});
}

struct StreamableHttpService::Impl : std::enable_shared_from_this<Impl> {
  Impl(ServiceOptions o, std::shared_ptr<asio::io_context> context, tvl::runtime::Runtime& rt)
      : options(std::move(o)), io(std::move(context)), runtime(rt) {}

  ServiceOptions options;
  std::shared_ptr<asio::io_context> io;
  // Held by reference, so the runtime must outlive this object.
  tvl::runtime::Runtime& runtime;
  // Guards `sessions` and the `serving` and `used` members of each session in it.
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  tvl::runtime::CancelRegistration on_close;

  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }

  // The session, counted as served until `release`.
  std::shared_ptr<Session> use(const std::string& id) {
    // Look-up and count happen under one lock; otherwise expire() or evict_one() could close the
    // session between the two.
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    ++it->second->serving;
    it->second->used = now();
    return it->second;
  }
  void release(Session& session) {
    std::lock_guard lock(mu);
    --session.serving;
    // Stamped again at the end, so that a long request does not count as idle time.
    session.used = now();
  }

  // Under `mu`.
  static bool idle(Session& s) {
    // busy() is called with the table's mutex held, so it must not call back into this service,
    // which would lock the same mutex again.
    if (s.serving > 0 || s.handler->busy()) return false;
    std::lock_guard lock(s.mu);
    // A request whose client hung up is no longer counted in `serving` but still stands here, and
    // keeps its session from being closed.
    return s.running.empty();
  }
  static void end(std::vector<std::shared_ptr<Session>>& gone) {
    for (auto& s : gone) s->ended.cancel();
    gone.clear();  // a closed session's handler goes here, outside the table's mutex
  }
  // Closes the idle sessions unused for longer than the expiry.
  void expire() {
    if (!options.idle_expiry) return;
    std::vector<std::shared_ptr<Session>> gone;
    {
      std::lock_guard lock(mu);
      const auto before = now() - *options.idle_expiry;
      for (auto it = sessions.begin(); it != sessions.end();) {
        // The comparison is strict: a session unused for exactly the expiry stays. The time is
        // tested first because idle() takes a lock and asks the handler.
        if (it->second->used < before && idle(*it->second)) {
          gone.push_back(std::move(it->second));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Called after the lock is released, since cancelling and destroying handlers can run code
    // that needs the table.
    end(gone);
  }
  // Closes the least recently used idle session; false when none is idle.
  bool evict_one() {
    std::vector<std::shared_ptr<Session>> gone;
    {
      std::lock_guard lock(mu);
      auto oldest = sessions.end();
      // idle() is asked only of a session older than the best so far. With last uses at 5 (busy),
      // 7 and 9, the one at 7 is chosen.
      for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if ((oldest == sessions.end() || it->second->used < oldest->second->used) && idle(*it->second)) oldest = it;
      if (oldest == sessions.end()) return false;
      gone.push_back(std::move(oldest->second));
      sessions.erase(oldest);
    }
    end(gone);
    return true;
  }
  // A session for a new initialize: when the factory refuses, idle sessions
  // are closed one by one, oldest first, until it accepts or none is left.
  Result<std::shared_ptr<SessionHandler>> open() {
    if (!options.factory) return std::unexpected(AppError::cancelled());
    for (;;) {
      auto handler = options.factory();
      // Each further round has closed one session, so the loop ends at the latest when evict_one
      // finds none idle; the factory's last error is then returned.
      if (handler || options.closing.is_cancelled() || !evict_one()) return handler;
    }
  }

  void end_all() {
    std::unordered_map<std::string, std::shared_ptr<Session>> gone;
    {
      std::lock_guard lock(mu);
      // Swapping empties the table in one step under the lock; the tokens are cancelled and the
      // sessions let go outside it.
      gone.swap(sessions);
    }
    for (auto& [id, s] : gone) s->ended.cancel();
  }

  asio::awaitable<std::optional<Response>> serve(Request req, beast::tcp_stream& stream, std::optional<json::Value> body);
  asio::awaitable<std::optional<Response>> post(Request req, beast::tcp_stream& stream, std::optional<json::Value> body);
  asio::awaitable<std::optional<Response>> answer(const Request& req, beast::tcp_stream& stream,
                                                  std::shared_ptr<Waiter> waiter, std::optional<std::string> session_id);
  void run_request(const std::shared_ptr<Session>& session, Incoming in, const std::shared_ptr<Waiter>& waiter);
};

StreamableHttpService::StreamableHttpService(ServiceOptions options, std::shared_ptr<asio::io_context> io,
                                             tvl::runtime::Runtime& runtime)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(io), runtime)) {
  // The registration is stored in Impl itself, so a strong pointer in the callback would keep Impl
  // alive through its own member.
  std::weak_ptr<Impl> weak = impl_;
  impl_->on_close = impl_->options.closing.on_cancel([weak] {
    if (auto impl = weak.lock()) impl->end_all();
  });
}

StreamableHttpService::~StreamableHttpService() {
  // The callback is removed first, then the sessions are ended here directly. Tasks that still run
  // hold their own session pointers.
  impl_->on_close.reset();
  impl_->end_all();
}

std::size_t StreamableHttpService::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

asio::awaitable<std::optional<Response>> StreamableHttpService::serve(Request request, beast::tcp_stream& stream,
                                                                      std::optional<json::Value> body) {
  // This copy keeps Impl alive across the suspensions below, even if the service is destroyed
  // meanwhile. An awaitable starts only when awaited, so the service must still exist at that
  // point.
  auto impl = impl_;
  co_return co_await impl->serve(std::move(request), stream, std::move(body));
}

asio::awaitable<std::optional<Response>> StreamableHttpService::Impl::serve(Request req, beast::tcp_stream& stream,
                                                                            std::optional<json::Value> body) {
  // DNS rebinding: a page may reach a loopback port under a name it
  // controls, and a browser always names its page in Origin.
  auto [first, last] = req.equal_range(http::field::host);
  // Exactly one Host header is accepted, equal to allowed_host character for character, including
  // any port. An Origin header is refused whatever its value.
  if (first == last || std::next(first) != last || view(first->value()) != options.allowed_host ||
      req.find(http::field::origin) != req.end())
    co_return refusal(req, http::status::forbidden, -32000, "Forbidden");

  // Expiry has no timer of its own: old sessions are closed when the next request gets this far.
  expire();
  if (req.method() == http::verb::post) co_return co_await post(std::move(req), stream, std::move(body));
  if (req.method() == http::verb::delete_) {
    if (!has_header(req, kSessionHeader))
      co_return refusal(req, http::status::bad_request, -32000, "Bad Request: Mcp-Session-Id header is required");
    std::shared_ptr<Session> gone;
    {
      std::lock_guard lock(mu);
      if (auto it = sessions.find(header(req, kSessionHeader)); it != sessions.end()) {
        gone = it->second;
        // Erased under the lock, so of two concurrent DELETEs for one session the second gets 404.
        sessions.erase(it);
      }
    }
    if (!gone) co_return refusal(req, http::status::not_found, -32001, "Session not found");
    // Requests still running hold child tokens of this one and are cancelled with it; the answer
    // does not wait for them to finish.
    gone->ended.cancel();
    Response res(http::status::ok, req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_return res;
  }
  // GET would open a stream for messages the server starts; it starts none.
  auto res = refusal(req, http::status::method_not_allowed, -32000, "Method not allowed");
  res.set(http::field::allow, "POST, DELETE");
  co_return res;
}

asio::awaitable<std::optional<Response>> StreamableHttpService::Impl::post(Request req, beast::tcp_stream& stream,
                                                                           std::optional<json::Value> body) {
  if (req.body().size() > options.max_message_bytes)
    co_return refusal(req, http::status::payload_too_large, -32000, "Message too large");
  // A body the caller has already parsed is used as it is, which saves a second parse.
  auto parsed = body ? Result<json::Value>(std::move(*body)) : json::parse(req.body());
  // A JSON array is never classified, so batches of messages are not unpacked.
  Incoming in = parsed && !parsed->is_array() ? protocol::classify(std::move(*parsed)) : Incoming{};
  if (in.kind == Incoming::Kind::Invalid)
    co_return refusal(req, http::status::bad_request, kInvalidRequest, "Invalid Request");
  if (has_header(req, kVersionHeader) && !protocol::supported_version(header(req, kVersionHeader)))
    co_return refusal(req, http::status::bad_request, -32000, "Bad Request: Unsupported protocol version");

  if (in.kind == Incoming::Kind::Request && in.method == "initialize") {
    if (has_header(req, kSessionHeader))
      co_return refusal(req, http::status::bad_request, kInvalidRequest, "Invalid Request: Server already initialized");
    auto handler = open();
    if (!handler)
      co_return json_answer(req, http::status::service_unavailable,
                            protocol::make_error(in.id, -32000, handler.error().display()));
    auto session = std::make_shared<Session>();
    // Set before the session enters the table: a default time point is the clock's epoch, and the
    // session could look expired at once.
    session->used = now();
    session->handler = std::move(*handler);
    session->ended = options.closing.child();
    const json::Value* asked = in.payload.is_object() ? in.payload.find("protocolVersion") : nullptr;
    // A supported version the client asked for is echoed; a missing, non-string or unsupported one
    // gets the server's own, and the client decides whether to go on.
    session->version = asked && asked->is_string() && protocol::supported_version(asked->as_string())
                           ? asked->as_string()
                           : std::string(protocol::kProtocolVersion);
    json::Value result = json::Value::object();
    result.add("protocolVersion", session->version);
    json::Value info = session->handler->server_info();
    if (info.is_object())
      for (auto& m : info.members()) result.add(m.key, m.value);
    auto id = new_session_id();
    if (id.empty())
      co_return json_answer(req, http::status::internal_server_error,
                            protocol::make_error(in.id, kInternalError, "Cannot create session"));
    {
      std::lock_guard lock(mu);
      // Checked under the same mutex that end_all takes: a session added before closing is found
      // by end_all, and a later one is stopped here.
      if (options.closing.is_cancelled())
        co_return refusal(req, http::status::service_unavailable, -32000, "Server is closing");
      sessions.emplace(id, session);
    }
    auto waiter = std::make_shared<Waiter>(io);
    // The message is in place before answer() is called, so initialize takes the path without
    // waiting.
    waiter->message = protocol::make_result(in.id, std::move(result));
    co_return co_await answer(req, stream, waiter, id);
  }

  if (!has_header(req, kSessionHeader))
    co_return refusal(req, http::status::bad_request, -32000, "Bad Request: Mcp-Session-Id header is required");
  auto session = use(header(req, kSessionHeader));
  if (!session) co_return refusal(req, http::status::not_found, -32001, "Session not found");
  // Served until this request's answer is out; the session then counts as
  // used at that moment.
  struct Served {
    Impl& impl;
    Session& session;
    // Runs on every way out, including destruction of a suspended coroutine. `session` is declared
    // earlier and so destroyed later, which keeps the reference valid here.
    ~Served() { impl.release(session); }
  } served{*this, *session};

  switch (in.kind) {
    case Incoming::Kind::Notification: {
      if (in.method == "notifications/cancelled" && in.payload.is_object()) {
        if (const json::Value* id = in.payload.find("requestId")) {
          std::lock_guard lock(session->mu);
          // Only the token is cancelled; the task removes its own entry when the handler returns.
          // An unknown or finished id is ignored, and the client gets 202 all the same.
          if (auto it = session->running.find(key_of(*id)); it != session->running.end()) it->second.cancel();
        }
      }
      co_return accepted(req);
    }
    case Incoming::Kind::Result:
    case Incoming::Kind::Error:
      // This server sends no requests, so no answer is awaited.
      co_return accepted(req);
    default:
      break;
  }
  auto waiter = std::make_shared<Waiter>(io);
  if (in.method == "ping") {
    waiter->message = protocol::make_result(in.id, json::Value::object());
  } else {
    run_request(session, std::move(in), waiter);
  }
  // No session id is passed: the header is sent only in the answer to initialize.
  co_return co_await answer(req, stream, waiter, std::nullopt);
}

void StreamableHttpService::Impl::run_request(const std::shared_ptr<Session>& session, Incoming in,
                                              const std::shared_ptr<Waiter>& waiter) {
  auto key = key_of(in.id);
  tvl::runtime::CancellationToken cancel = session->ended.child();
  {
    std::lock_guard lock(session->mu);
    // Registered before the task starts, so the task cannot try to remove an entry that is not
    // there yet, and a cancel notice can find the request from the beginning.
    session->running.insert_or_assign(key, cancel);
  }
  // The task owns what it needs, so a client that hangs up does not end it.
  runtime.spawn([session, waiter, cancel, key, in = std::move(in)]() mutable {
    Reply reply = session->handler->handle(in.method, in.payload, cancel);
    json::Value message = reply ? protocol::make_result(in.id, std::move(*reply))
                                : protocol::make_error(in.id, reply.error().code, reply.error().message);
    {
      std::lock_guard lock(session->mu);
      // A second request with the same id replaces the first one's entry. Comparing tokens keeps
      // the first task, when it ends, from removing the entry of the second.
      if (auto it = session->running.find(key); it != session->running.end() && it->second == cancel)
        session->running.erase(it);
    }
    {
      std::lock_guard lock(waiter->mu);
      // Stored after the entry is gone, so the id is free again before the client sees the answer,
      // and before the wake-up, so the coroutine finds the message.
      waiter->message = std::move(message);
    }
    std::weak_ptr<Waiter> weak = waiter;
    // A timer must not be used from two threads at once, so the cancel is posted to its context.
    // The queued handler holds a weak pointer because a strong one would let the context's queue
    // own a Waiter that owns the context.
    asio::post(*waiter->io, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  });
}

// Returns a response for the caller to send, or nullopt when everything has already been written
// to the stream here.
asio::awaitable<std::optional<Response>> StreamableHttpService::Impl::answer(const Request& req,
                                                                             beast::tcp_stream& stream,
                                                                             std::shared_ptr<Waiter> waiter,
                                                                             std::optional<std::string> session_id) {
  auto ready = [&]() -> std::optional<json::Value> {
    std::lock_guard lock(waiter->mu);
    // Takes the message out, so a caller must keep the result: a second call finds nothing.
    return std::exchange(waiter->message, std::nullopt);
  };
  const bool stream_mode = accepts_stream(req);
  std::optional<json::Value> message = ready();
  if (!stream_mode) {
    while (!message) {
      // The 24 hours only bound a single wait; the task's cancel normally ends it, and after any
      // other wake-up the loop waits again.
      waiter->timer.expires_after(std::chrono::hours(24));
      beast::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      message = ready();
    }
    // The status is 200 for a JSON-RPC error too; the error is in the body.
    auto res = json_answer(req, http::status::ok, *message);
    if (session_id) res.set(beast::string_view(kSessionHeader.data(), kSessionHeader.size()), *session_id);
    co_return res;
  }

  // An answer that is ready at once (ping, initialize, a quick tool) goes
  // as a whole event-stream body in one write, and the connection stays
  // open for the next request.
  if (message) {
    Response res(http::status::ok, req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    if (session_id) res.set(beast::string_view(kSessionHeader.data(), kSessionHeader.size()), *session_id);
    // A data line ends at the first newline, so the JSON text has to be on one line; the blank
    // line completes the event.
    res.body() = "event: message\ndata: " + json::to_text(*message).value_or("{}") + "\n\n";
    res.prepare_payload();
    co_return res;
  }

  http::response<http::empty_body> head(http::status::ok, req.version());
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (session_id) head.set(beast::string_view(kSessionHeader.data(), kSessionHeader.size()), *session_id);
  head.keep_alive(req.keep_alive());
  // The length is unknown while the handler still runs, so the body goes out in chunks.
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  beast::error_code ec;
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  auto write = [&](const std::string& text) -> asio::awaitable<bool> {
    beast::error_code wec;
    // The chunk refers to `text` without copying it. The string passed in lives until the co_await
    // on write() is over, which covers the whole write.
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)),
                               asio::redirect_error(asio::use_awaitable, wec));
    co_return !wec;
  };
  // A request keeps running when its client hangs up; only the wait for it
  // ends here.
  bool open = !ec;
  while (open) {
    // Looked at again after every suspension: the wake-up may have come
    // while the header or a comment was being written.
    if (!message) message = ready();
    if (message) break;
    waiter->timer.expires_after(options.keep_alive);
    beast::error_code wait_ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    message = ready();
    // No error means that the timer really ran out, not that it was cancelled. The line starts
    // with a colon, which an event-stream reader skips, and a failed write shows that the client
    // is gone.
    if (!message && !wait_ec) open = co_await write(": keep-alive\n\n");
  }
  // With `open` still true the loop can only have ended by its break, so `message` holds a value
  // here.
  if (open) open = co_await write("event: message\ndata: " + json::to_text(*message).value_or("{}") + "\n\n");
  if (open) {
    // The last chunk marks the end of the body; without it a client on a kept-alive connection
    // would go on waiting.
    co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    open = !ec;
  }
  // The caller gets no response object from which to see that the connection should end, so the
  // sending side is shut down here.
  if (!open || !req.keep_alive()) {
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  co_return std::nullopt;
}

}  // namespace tvl::mcp::protocol_server
