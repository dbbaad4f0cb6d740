#pragma once
// tvl::mcp::protocol — the client side of the Model Context Protocol
// (revision 2025-11-25): JSON-RPC 2.0 messages, the newline-delimited stdio
// transport, the streamable-HTTP transport (JSON or event-stream answers,
// the session id, the standalone GET stream, DELETE at the end) and the
// client service that numbers requests, matches answers, answers the
// server's pings and sends "notifications/cancelled" for a request its
// caller gave up on. The local MCP server reuses the message helpers.
//
// Model: no coroutines. A transport delivers incoming messages from its own
// threads (one reader thread for stdio; over HTTP a few persistent POST
// workers fed by a queue, and one thread for the GET stream) to the service, which completes the matching
// `PendingRequest`; callers block in `PendingRequest::wait` with the tokens
// that may end the wait early.
//
// Errors of this layer are `Failure` records, not AppError: the MCP client
// maps them to its fixed texts and needs to tell a remote error from a
// transport failure and, for HTTP, the status or the body limit behind it.
//
// Thread safety: `ClientService` and `PendingRequest` may be used from any
// thread. Locks: the service's pending-map mutex and a pending request's own
// mutex, never held while a transport sends or a callback runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "store/settings/settings.h"

namespace tvl::mcp::protocol {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
// Every revision this layer speaks, newest first: the client accepts a
// server that answers with one of them, and the server side agrees to the
// one a client asks for.
inline constexpr std::string_view kSupportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
bool supported_version(std::string_view version);

// ---- failures --------------------------------------------------------------------

struct Failure {
  enum class Kind : std::uint8_t {
    Remote,     // the server answered with a JSON-RPC error
    Transport,  // the message could not be carried
    Closed,     // the service ended before an answer came
    Malformed,  // an answer that is not a JSON-RPC response of the right shape
  };
  Kind kind = Kind::Transport;
  std::string text;  // internal, never shown to users
  // Streamable HTTP only.
  bool http = false;
  std::optional<int> status;               // an unexpected HTTP status
  std::optional<std::uint64_t> body_limit;  // a body over the transport's maximum
  bool memory_limit = false;                // the HTTP operations refused admission
  std::int64_t code = 0;                    // Remote: the JSON-RPC error code
  std::string debug() const { return text; }
};
template <typename T>
using Outcome = std::expected<T, Failure>;

// ---- JSON-RPC messages -------------------------------------------------------------

json::Value make_request(std::uint64_t id, std::string_view method, json::Value params);
json::Value make_notification(std::string_view method, json::Value params);
json::Value make_result(json::Value id, json::Value result);
json::Value make_error(json::Value id, std::int64_t code, std::string_view message);

struct Incoming {
  enum class Kind : std::uint8_t { Request, Notification, Result, Error, Invalid };
  Kind kind = Kind::Invalid;
  json::Value id;      // Request, Result, Error
  std::string method;  // Request, Notification
  json::Value payload; // params, result, or the error object
};
// Classifies one parsed message by the JSON-RPC 2.0 rules.
Incoming classify(json::Value message);

// ---- transports --------------------------------------------------------------------

// Where a transport hands what it receives. Called from transport threads.
class TransportEvents {
 public:
  virtual ~TransportEvents() = default;
  virtual void on_message(json::Value message) = 0;
  // A request whose message could not be carried (HTTP: its POST failed).
  virtual void on_request_failed(const json::Value& id, Failure failure) = 0;
  // No more messages will come. Called at most once.
  virtual void on_closed(std::optional<Failure> why) = 0;
  // One message handed to `send` or `send_text` has been carried, or
  // failed to be (HTTP: a request once its answer is in hand, just before
  // the answer is delivered, else when its POST ended; `failure` names why
  // it failed, for a notification or a response too). Once per message,
  // from a transport thread; a message still queued when the transport
  // closes gets none.
  // Line transports do not call it.
  virtual void on_carried(const std::optional<Failure>& failure) { (void)failure; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts receiving; `events` must outlive close().
  virtual void start(TransportEvents& events) = 0;
  // Sends one message. Over HTTP a request's answer (or failure) comes
  // through the events.
  virtual Outcome<void> send(const json::Value& message) = 0;
  // Sends one message that arrived as JSON text: `text` is what `head` was
  // classified from (a request, notification, result or error). A
  // transport that carries text as it is (HTTP) sends those bytes without
  // building the message again; the default parses them and sends the
  // value, so that a line transport still writes one line per message.
  virtual Outcome<void> send_text(std::string text, const Incoming& head);
  // The handshake finished with this protocol version.
  virtual void initialized(std::string_view) {}
  // Wakes every blocked read and transfer; callable from any thread and from
  // inside a transport callback. Nothing is joined.
  virtual void interrupt() = 0;
  // interrupt(), then ends the session (HTTP: DELETE) and joins the
  // transport's threads. Not from a transport thread.
  virtual void close() = 0;
};

// The byte source of a stdio transport (a child's standard output).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Blocks until bytes arrive; 0 is the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Wakes a blocked read, which then ends the stream. Any thread.
  virtual void interrupt() = 0;
};
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void> write_all(std::string_view bytes) = 0;
  virtual void close() = 0;
};

// One JSON-RPC message per line, each line ending in "\n"; a line that is
// not JSON is skipped.
std::unique_ptr<Transport> stdio_transport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer);

// One server-sent event.
struct SseEvent {
  std::string id;
  std::string event;
  std::string data;
  std::optional<std::uint64_t> retry_ms;
};

// Splits an event stream into events at any byte boundary. An event whose
// data grows past `max_event` bytes fails with the text "SSE event exceeded
// the maximum size of {max_event} bytes".
class SseParser {
 public:
  explicit SseParser(std::uint64_t max_event) : max_(max_event) {}
  Result<void> push(std::string_view chunk, const std::function<bool(SseEvent)>& on_event);
  bool stopped() const { return stopped_; }

 private:
  Result<void> line(std::string_view l, const std::function<bool(SseEvent)>& on_event);
  std::uint64_t max_;
  std::string partial_;
  SseEvent current_;
  bool has_data_ = false;
  bool last_cr_ = false;
  bool stopped_ = false;
};
std::string sse_overflow_text(std::uint64_t max_event);

// One HTTP exchange of the streamable-HTTP transport.
struct HttpExchange {
  std::string url;
  std::string body;                             // POST only
  std::optional<std::string> session_id;        // Mcp-Session-Id
  std::optional<std::string> protocol_version;  // MCP-Protocol-Version
  std::optional<std::string> last_event_id;     // Last-Event-ID (GET)
  std::uint64_t max_event_size = 16u << 20;     // also the JSON body limit
  std::optional<std::chrono::milliseconds> total_timeout;
};
struct HttpAnswer {
  enum class Form : std::uint8_t { Accepted, Json, Stream, Refused };
  Form form = Form::Accepted;
  int status = 0;
  std::optional<std::string> session_id;
  std::string body;  // Json
};
using EventSink = std::function<bool(SseEvent)>;  // false: stop reading

// The HTTP operations the streamable-HTTP transport performs, supplied by
// the application (the MCP client bounds them by its memory budget). Errors
// are Transport failures with `http` set: a status other than 2xx (GET: also
// other than 405, which is `Refused`) gives `status` and the text "HTTP
// {status} {reason}"; a JSON body over `max_event_size` gives `body_limit`;
// an over-size event the `sse_overflow_text`.
class HttpOps {
 public:
  virtual ~HttpOps() = default;
  // Operations for one caller at a time that may keep their connection
  // open between exchanges (a transport's worker holds one each). The
  // default shares these operations, with no connection kept.
  virtual std::shared_ptr<HttpOps> connection() { return nullptr; }
  virtual Outcome<HttpAnswer> post(const HttpExchange& exchange, const EventSink& on_event,
                                   const runtime::CancellationToken& token) = 0;
  virtual Outcome<HttpAnswer> open_stream(const HttpExchange& exchange, const EventSink& on_event,
                                          const runtime::CancellationToken& token) = 0;
  virtual Outcome<void> delete_session(const HttpExchange& exchange, const runtime::CancellationToken& token) = 0;
};

// A header of every request, the Authorization header in practice: its
// value is held as a secret, wiped when released, and so is each copy the
// operations make of it for one exchange.
struct HttpHeaderValue {
  std::string name;
  settings::SecretText value;
  bool sensitive = false;
};
// "Authorization: Bearer <token>", sensitive; the text is built in place,
// so no other copy of the token is left behind.
HttpHeaderValue bearer_authorization(std::string_view token);
// Per-use settings of the HTTP operations.
struct HttpOpsOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest silence of a response before it fails; none: no limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The longest wait for the status and headers of a POST's answer; its
  // body then runs under the request's own limits. None: no such limit.
  std::optional<std::chrono::milliseconds> head_timeout;
  // The whole-request limit of an exchange that sets none of its own.
  std::optional<std::chrono::milliseconds> total_timeout;
};
// HttpOps over the application's HTTP client: `headers` go with every
// request; redirects are never followed; connect timeout 10 s; no request
// or read timeout unless `options` sets them.
std::shared_ptr<HttpOps> curl_http_ops(std::vector<HttpHeaderValue> headers, HttpOpsOptions options = {});

struct HttpTransportOptions {
  std::uint64_t max_event_size = 16u << 20;
  // POSTs of requests at once; further messages wait in the transport's
  // queue and `send` returns at once. Notifications and responses (short
  // POSTs the server answers with 202, each within 2 s) go out one at a
  // time beside them, so that a cancellation is not held up by the requests
  // it is about.
  std::size_t max_posts_in_flight = 2;
  // Wait before the standalone GET stream is opened again after it ended.
  std::chrono::milliseconds reconnect_delay{2000};
  // False: an event stream that ended is never opened again (neither the
  // standalone GET stream nor a POST's stream cut short).
  bool reopen_streams = true;
  // A session the server no longer knows (404 to a message that carried
  // its id) is opened again, as MCP clients must: the first initialize's
  // bytes again, "notifications/initialized", then the message once more.
  // Off: the 404 is that message's failure.
  bool reopen_lost_session = true;
  // An event stream that carried a request's answer is read to its end
  // (the server closes it after the answer), so that the connection stays
  // open for the next POST; off, the stream is dropped at the answer, for
  // servers that might keep it open.
  bool finish_answered_streams = false;
};
std::unique_ptr<Transport> http_transport(std::shared_ptr<HttpOps> ops, std::string url,
                                          HttpTransportOptions options = {});

// ---- the client service ------------------------------------------------------------

class ClientService;

// One request sent and not yet answered. Dropping it unanswered tells the
// server with "notifications/cancelled".
class PendingRequest {
 public:
  struct State;
  PendingRequest() = default;
  PendingRequest(PendingRequest&&) noexcept;
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  // What ended a wait: the answer, one of the given tokens (its index), or
  // the deadline.
  struct Woken {
    enum class Kind : std::uint8_t { Answered, Token, TimedOut } kind;
    std::size_t token = 0;
  };
  // Waits; the tokens are checked in the order given before the answer at
  // every wake-up, so a cancellation wins over an answer that came with it.
  Woken wait(std::span<const runtime::CancellationToken* const> tokens, const runtime::Deadline& deadline);
  // The answer (the "result" member), once Answered. Takes it out.
  Outcome<json::Value> take();

 private:
  friend class ClientService;
  explicit PendingRequest(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void abandon();
  std::shared_ptr<State> state_;
};

struct ClientInfo {
  std::string name = "tolvane";
  std::string version = "0";
};

class ClientService : public std::enable_shared_from_this<ClientService> {
 public:
  // Starts the transport. Cancelling `shutdown` stops the service (the
  // transport is interrupted and every pending request fails Closed).
  static std::shared_ptr<ClientService> start(std::unique_ptr<Transport> transport,
                                              runtime::CancellationToken shutdown);
  ~ClientService();

  // Sends "initialize" with our info and no capabilities. Returns the
  // pending answer; `complete_initialize` takes the result.
  PendingRequest begin_initialize(const ClientInfo& info);
  // Checks the initialize result, sends "notifications/initialized" and
  // tells the transport the version.
  Outcome<void> complete_initialize(const json::Value& result);

  PendingRequest request(std::string_view method, json::Value params);
  Outcome<void> notify(std::string_view method, json::Value params);

  // The service's own stop signal: set when the transport ended or the
  // service stopped.
  const runtime::CancellationToken& stopped() const { return stopped_; }
  // False once the service was shut down (its task handle is gone).
  bool running() const;
  // Stops and joins the transport. Not from a transport thread.
  void shutdown();

  struct Core;

 private:
  ClientService() = default;
  std::shared_ptr<Core> core_;
  runtime::CancellationToken stopped_;
  runtime::CancelRegistration on_shutdown_;
};

}  // namespace tvl::mcp::protocol
