#pragma once
// tvl::http — the HTTP(S) client, over libcurl.
//
// Owns one transfer per call: `Client::send` buffers a whole response (up to
// a cap), `Client::stream` hands the body to a callback piece by piece as it
// arrives (event streams, downloads). Each call builds its own curl handles
// and drops them at the end, so nothing is shared between calls: no
// connection reuse, no DNS cache, no cookies. That keeps an address pin or a
// proxy choice of one request from ever leaking into another. A
// `Connection` is the one exception, for a caller that sends request after
// request to one fixed origin: its calls reuse a connection the server
// keeps open.
//
// Fixed policy, not configurable:
// - Redirects are never followed. A 3xx is returned like any other status,
//   with its Location header; a caller that wants to follow one validates the
//   target and sends a new request.
// - TLS peer and host name verification are always on. `test_ca_file` only
//   replaces the trusted roots, for loopback TLS tests.
// - Only http:// and https:// URLs are accepted, and none with userinfo
//   (curl would send it as Basic authentication on its own).
// - No cookies, no authentication schemes of curl's own, no logging: request
//   headers and bodies never leave this module except on the wire.
// - No User-Agent unless the request names one; no Accept-Encoding unless
//   `decode_content` is set; curl's default form Content-Type and
//   "Expect: 100-continue" are suppressed unless the request sets them.
// - Proxies: none by default, not even from http_proxy/https_proxy/all_proxy
//   in the environment; a request opts in with `use_environment_proxy`.
//
// Cancellation: a call watches its token the whole time. Cancelling wakes the
// transfer's poll at once (curl_multi_wakeup), so even a transfer stalled in
// connect, TLS or a silent body ends promptly. A cancelled call returns
// `AppError::cancelled()` (kind Cancelled, not Net), so callers can tell
// their own cancellation from a network failure.
//
// Errors: every failure is `AppError::net(kind, text)` with a short English
// text naming the host and port only (never the path, query, userinfo or any
// request header value):
//   Request  the request could not be built (bad URL or scheme, userinfo in
//            the URL, bad header name or value, bad address pin)
//   Connect  host name resolution or TCP connect failed (refused,
//            unreachable, unknown host)
//   Timeout  a connect, total or idle timeout of the request ran out
//   Tls      TLS handshake or certificate verification failed
//   Reset    the connection broke off after it was made: reset by the peer,
//            closed before the response or its body was complete
//   Body     the response body exceeds the request's limit, or its content
//            encoding is broken
//   Other    anything else (the curl error code is named in the text)
// An error returned by a caller's callback is passed through unchanged.
//
// Threads: `Client` is immutable and may be used from many threads at once.
// `send` and `stream` block the calling thread for the whole transfer (run
// them on the blocking pool, not on an async worker); the callbacks of
// `stream` run on that same thread, inside the call. No locks are held while
// callbacks run. libcurl is initialised once per process on first use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"

namespace tvl::http {

// A method or header name: an RFC 9110 token (non-empty).
bool is_token(std::string_view s);
// A header value that goes into the request head verbatim: no line break or
// NUL, which would let a value smuggle in headers of its own.
bool is_field_value(std::string_view s);

// One request header. `sensitive` marks a secret (a bearer token, a cookie);
// Authorization, Proxy-Authorization and Cookie count as sensitive anyway.
// Sensitive values are scrubbed from any library text that makes it into an
// error.
struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;
};

// Response headers in the order received, names as sent. Lookups ignore
// ASCII case. Values have surrounding white space removed; folded
// continuation lines are joined with one space.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  void add(std::string name, std::string value);
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// Connections to `host`:`port` go to one of `addresses` (IPv4 or IPv6
// literals, tried in order) instead of what DNS says. The URL, the Host
// header, TLS SNI and certificate verification all keep the name.
struct AddressPin {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

enum class HttpVersion {
  Auto,    // HTTP/2 when TLS negotiates it, else HTTP/1.1; plain http is 1.1
  Http11,  // HTTP/1.1 only
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Content-Length and Transfer-Encoding are refused:
  // the body decides the framing.
  std::vector<Header> headers;
  // Sent with a Content-Length when not empty, and always for POST, PUT and
  // PATCH (an empty body then sends "Content-Length: 0").
  std::string body;

  // Limit on establishing the connection (TCP and TLS). Without one, curl's
  // own default of 300 s applies (the OS usually gives up earlier).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limit on the whole call, from start to the last body byte.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Limit on silence: the longest wait, from the start, for the next byte of
  // the response (head or body) or for upload progress. Suits streams and
  // downloads that may take long but must keep moving.
  std::optional<std::chrono::milliseconds> idle_timeout;

  std::vector<AddressPin> pins;
  bool use_environment_proxy = false;

  // The largest body accepted, counted after decoding. A larger declared
  // Content-Length fails before any body is read; otherwise the transfer
  // stops as soon as the count passes the limit. `send` applies
  // kDefaultBodyLimit when this is unset; `stream` then has no limit.
  std::optional<std::uint64_t> max_body_bytes;

  std::optional<std::string> user_agent;
  HttpVersion version = HttpVersion::Auto;
  // Ask for and transparently decode compressed bodies (gzip, deflate, br,
  // zstd). Off: the body arrives byte for byte as sent (downloads).
  bool decode_content = false;

  // TEST ONLY: trust exactly the certificates in this PEM file instead of the
  // system roots, so tests can run a TLS server on 127.0.0.1. Verification
  // itself stays on. Production code leaves this empty.
  std::filesystem::path test_ca_file;

  // Appends a header; returns *this for chaining.
  Request& header(std::string name, std::string value, bool sensitive = false);
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

inline constexpr std::uint64_t kDefaultBodyLimit = 64ull * 1024 * 1024;

// What a callback of `stream` wants next.
enum class Flow { Continue, Stop };

// Called once with the final response head (after any 1xx), before any body.
using HeadCallback = std::function<Result<Flow>(const ResponseHead&)>;
// Called with each piece of the body in order; pieces are never empty.
using ChunkCallback = std::function<Result<Flow>(std::string_view)>;

class Client {
 public:
  Client();

  // Sends the request and reads the whole body into memory, up to the body
  // limit. Any status is a success; only transport failures are errors.
  Result<Response> send(const Request& request, const runtime::CancellationToken& token) const;

  // Sends the request and delivers the response as it arrives. Returns the
  // head when the body ended normally or a callback returned Flow::Stop (the
  // connection is then dropped). A callback's error ends the transfer and is
  // returned as is. Failures before the head is complete mean `on_head` never
  // ran; a failure after it (Reset, Timeout, Body...) means the body is
  // incomplete.
  Result<ResponseHead> stream(const Request& request, const HeadCallback& on_head,
                              const ChunkCallback& on_chunk,
                              const runtime::CancellationToken& token) const;
};

// The Client's calls, with a connection cache kept from one call to the
// next: a connection the server leaves open (HTTP/1.1 keep-alive, a body
// read to its end) is used again by the next request to the same origin
// instead of a new one. A call that stops early (Flow::Stop, an error, a
// cancellation) drops its connection as the Client does. One call at a
// time; use it for one fixed origin with the same pins and proxy choice,
// since a kept connection carries them from one request to the next.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Response> send(const Request& request, const runtime::CancellationToken& token);
  Result<ResponseHead> stream(const Request& request, const HeadCallback& on_head, const ChunkCallback& on_chunk,
                              const runtime::CancellationToken& token);

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

// A response's declared body length: its Content-Length when that is one
// plain decimal number, else nullopt (missing, empty, signed, padded). A
// number too large to hold reads as the largest one, so that any limit
// refuses it.
std::optional<std::uint64_t> declared_length(const Headers& headers);

// Gives `body` room for `bytes` in one allocation, before the first piece
// arrives, so that it is never regrown and copied while the pieces are
// appended. A room of megabytes is asked for on huge pages where the system
// allows them: filling fresh memory costs a page fault every 4 KiB, and for
// a body of a few MiB those faults took longer than the copy itself. The
// contents of `body` are kept.
void reserve_body(std::string& body, std::uint64_t bytes);

// `url` without userinfo, query and fragment, for log lines and messages.
// Works on malformed input too (cuts at the first '?' or '#').
std::string redact_url(std::string_view url);

}  // namespace tvl::http
