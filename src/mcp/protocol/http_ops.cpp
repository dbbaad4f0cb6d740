// The streamable-HTTP exchanges over the application's HTTP client.

#include <memory>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "mcp/protocol/protocol.h"
#include "platform/http/http.h"

namespace tvl::mcp::protocol {

namespace {

// Phrases for failure texts only. Unlisted codes fall to the default: 302 reads "Redirection", 418
// "Unexpected".
std::string_view reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return status >= 300 && status < 400 ? "Redirection" : "Unexpected";
  }
}

// Lower-cases ASCII letters of `text` alone, so `prefix` must be given in lower case. Matching a
// prefix lets "Application/JSON; charset=utf-8" pass for "application/json".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Failure transport(std::string text) {
  Failure f{Failure::Kind::Transport, std::move(text)};
  f.http = true;
  return f;
}

// Cancels the exchange's own token when the head of an answer has not come
// within the limit; without a limit it is the caller's token itself.
class HeadWatch {
 public:
  // A child token lets the timer end this exchange without cancelling the caller's token, which
  // `exchange` later checks to tell the two apart.
  HeadWatch(std::optional<std::chrono::milliseconds> limit, const runtime::CancellationToken& token)
      : token_(limit ? token.child() : token) {
    if (!limit) return;
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      // The predicate is tested before waiting, so a head that arrives before this thread gets
      // here is not missed.
      if (!cv_.wait_for(lock, *limit, [this] { return done_; })) {
        // Set before the cancel, so that whoever sees the cancelled exchange also finds it late.
        late_ = true;
        token_.cancel();
      }
    });
  }
  // Wakes the timer before joining it, so an exchange that failed without a head does not sit out
  // the rest of the limit.
  ~HeadWatch() {
    arrived();
    if (timer_.joinable()) timer_.join();
  }
  HeadWatch(const HeadWatch&) = delete;
  HeadWatch& operator=(const HeadWatch&) = delete;

  const runtime::CancellationToken& token() const { return token_; }
  void arrived() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool late() {
    std::lock_guard lock(mu_);
    return late_;
  }

 private:
  runtime::CancellationToken token_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool late_ = false;
  std::thread timer_;
};

// `post` and `open_stream` build a request with `base` and run it through `exchange`;
// `delete_session` sends its own and looks at no answer. The configured headers go on every
// request.
class CurlHttpOps final : public HttpOps {
 public:
  CurlHttpOps(std::vector<HttpHeaderValue> headers, HttpOpsOptions options, bool kept = false)
      : headers_(std::move(headers)), options_(options) {
    if (kept) connection_ = std::make_unique<http::Connection>();
  }

  // A worker's own operations keep its connection open between POSTs.
  std::shared_ptr<HttpOps> connection() override {
    std::vector<HttpHeaderValue> headers;
    for (const auto& h : headers_) headers.push_back({h.name, h.value.copy(), h.sensitive});
    return std::make_shared<CurlHttpOps>(std::move(headers), options_, true);
  }

  Outcome<HttpAnswer> post(const HttpExchange& ex, const EventSink& on_event,
                           const runtime::CancellationToken& token) override {
    // Owns the request for the whole call, so the copied header values are wiped on every way out.
    Exchange exchanged(base(ex, "POST"));
    http::Request& req = exchanged.req;
    req.header("Content-Type", "application/json");
    req.header("Accept", "application/json, text/event-stream");
    // A copy: the transport may post the same exchange again after reopening a lost session.
    req.body = ex.body;
    return exchange(req, ex, on_event, token, false);
  }

  Outcome<HttpAnswer> open_stream(const HttpExchange& ex, const EventSink& on_event,
                                  const runtime::CancellationToken& token) override {
    Exchange exchanged(base(ex, "GET"));
    http::Request& req = exchanged.req;
    req.header("Accept", "text/event-stream");
    if (ex.last_event_id) req.header("Last-Event-ID", *ex.last_event_id);
    // The last argument marks a GET: no head limit, 405 means refused, and only an event stream
    // counts as success.
    return exchange(req, ex, on_event, token, true);
  }

  // Succeeds once the client returns a response, whatever its status; only a failed send is an
  // error.
  Outcome<void> delete_session(const HttpExchange& ex, const runtime::CancellationToken& token) override {
    Exchange exchanged(base(ex, "DELETE"));
    http::Request& req = exchanged.req;
    // Replaces the total limit `base` chose, so ending a session cannot hold up a closing
    // transport for long.
    req.total_timeout = std::chrono::seconds(2);
    req.max_body_bytes = 64 * 1024;
    auto r = client_.send(req, token);
    if (!r) return std::unexpected(transport(r.error().detail()));
    return {};
  }

 private:
  // One exchange's request; the header values it copied are wiped when the
  // exchange ends, as the values they copy are.
  struct Exchange {
    explicit Exchange(http::Request r) : req(std::move(r)) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
      for (auto& h : req.headers) settings::wipe(h.value);
    }
    http::Request req;
  };

  http::Request base(const HttpExchange& ex, std::string method) const {
    http::Request req;
    req.method = std::move(method);
    req.url = ex.url;
    req.connect_timeout = options_.connect_timeout;
    req.idle_timeout = options_.idle_timeout;
    for (const auto& h : headers_) req.header(h.name, std::string(h.value.view()), h.sensitive);
    if (ex.session_id) req.header("Mcp-Session-Id", *ex.session_id);
    if (ex.protocol_version) req.header("MCP-Protocol-Version", *ex.protocol_version);
    // The exchange's own limit wins over the configured one, such as the 2 seconds the transport
    // gives a notification.
    req.total_timeout = ex.total_timeout ? ex.total_timeout : options_.total_timeout;
    return req;
  }

  // The head decides the answer's form and how the chunks are treated. Refusals stop the transfer
  // without an error and become failures only after it has ended.
  Outcome<HttpAnswer> exchange(http::Request& req, const HttpExchange& ex, const EventSink& on_event,
                               const runtime::CancellationToken& token, bool get) const {
    HttpAnswer answer;
    enum class Body { None, Json, Stream, Error } body = Body::None;
    SseParser parser(ex.max_event_size);
    // The error raised while reading the body, kept to tell it from the client's own failures
    // below.
    std::optional<AppError> own;
    auto on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
      answer.status = head.status;
      if (auto sid = head.headers.get("Mcp-Session-Id")) answer.session_id = std::string(*sid);
      std::string_view type = head.headers.get("Content-Type").value_or("");
      // Must come before the general status check, which would turn a server without a standalone
      // stream into a failure.
      if (get && head.status == 405) {
        answer.form = HttpAnswer::Form::Refused;
        return http::Flow::Stop;
      }
      if (head.status < 200 || head.status >= 300) {
        body = Body::Error;
        return http::Flow::Stop;
      }
      if (head.status == 202 || head.status == 204) {
        answer.form = HttpAnswer::Form::Accepted;
        return http::Flow::Stop;
      }
      if (starts_with_ci(type, "text/event-stream")) {
        answer.form = HttpAnswer::Form::Stream;
        body = Body::Stream;
        return http::Flow::Continue;
      }
      if (starts_with_ci(type, "application/json") && !get) {
        answer.form = HttpAnswer::Form::Json;
        body = Body::Json;
        return http::Flow::Continue;
      }
      // A GET answered with anything but an event stream fails even on success: 200 with JSON
      // gives "HTTP 200 Unexpected".
      if (get) {
        body = Body::Error;
        return http::Flow::Stop;
      }
      // A POST's success of another type, or of none, counts as accepted; its body is read and
      // dropped.
      answer.form = HttpAnswer::Form::Accepted;
      return http::Flow::Continue;
    };
    auto on_chunk = [&](std::string_view piece) -> Result<http::Flow> {
      switch (body) {
        case Body::Json:
          // Checked before appending, so the kept body never exceeds the limit: with 2,097,152
          // bytes, a body of exactly that size passes and one more byte fails.
          if (answer.body.size() + piece.size() > ex.max_event_size) {
            own = AppError::other("body limit")
                      .keyed("mcp.http_response_too_large", {{"bytes", std::to_string(ex.max_event_size)}});
            return std::unexpected(*own);
          }
          answer.body.append(piece);
          return http::Flow::Continue;
        case Body::Stream: {
          auto pushed = parser.push(piece, on_event);
          if (!pushed) {
            own = pushed.error();
            return std::unexpected(pushed.error());
          }
          // A stopped parser ends the transfer without an error, so the caller still gets an
          // answer.
          return parser.stopped() ? http::Flow::Stop : http::Flow::Continue;
        }
        default:
          return http::Flow::Continue;
      }
    };
    HeadWatch watch(get ? std::nullopt : options_.head_timeout, token);
    auto timed_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
      // Ends the head limit before the head is judged; the body may take longer than that limit.
      watch.arrived();
      return on_head(head);
    };
    auto r = connection_ ? connection_->stream(req, timed_head, on_chunk, watch.token())
                         : client_.stream(req, timed_head, on_chunk, watch.token());
    if (!r) {
      // A missed limit also cancels the exchange's token, so this test must precede the one for
      // cancellation. If the caller cancelled too, that wins. Only a set limit can be late, so
      // reading it here is valid.
      if (watch.late() && !token.is_cancelled()) {
        return std::unexpected(transport(fmt::format("no answer within {} ms", options_.head_timeout->count())));
      }
      if (r.error().kind() == error::Kind::Cancelled) return std::unexpected(Failure{Failure::Kind::Closed, "cancelled"});
      if (own) {
        if (body == Body::Json) {
          Failure f = transport(fmt::format("HTTP response body exceeds {} bytes", ex.max_event_size));
          f.body_limit = ex.max_event_size;
          return std::unexpected(std::move(f));
        }
        // The text must stay unchanged: the transport's `listen` recognises an over-size event by
        // how it begins.
        return std::unexpected(transport(own->detail()));
      }
      return std::unexpected(transport(r.error().detail()));
    }
    if (body == Body::Error) {
      Failure f = transport(fmt::format("HTTP {} {}", answer.status, reason(answer.status)));
      // The transport reads this status: 404 on a known session makes it try to open a new one.
      f.status = answer.status;
      return std::unexpected(std::move(f));
    }
    // A stream form says only that the stream ended normally; whether the awaited message came is
    // for the caller's sink to know.
    return answer;
  }

  std::vector<HttpHeaderValue> headers_;
  HttpOpsOptions options_;
  http::Client client_;
  std::unique_ptr<http::Connection> connection_;
};

}  // namespace

HttpHeaderValue bearer_authorization(std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string text;
  // Reserving the full size, 71 bytes for a 64-digit token, keeps the appends from reallocating
  // and leaving a copy of the token behind that the wipe below would miss.
  text.reserve(kScheme.size() + token.size());
  text.append(kScheme).append(token);
  HttpHeaderValue header{"Authorization", settings::SecretText(text), true};
  settings::wipe(text);
  return header;
}

// These operations keep no connection of their own; a worker gets one that does through
// `connection`.
std::shared_ptr<HttpOps> curl_http_ops(std::vector<HttpHeaderValue> headers, HttpOpsOptions options) {
  return std::make_shared<CurlHttpOps>(std::move(headers), options);
}

}  // namespace tvl::mcp::protocol
