#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS.
//
//   tvl::test::HttpServer server;                       // listens at once
//   server.route("/hello", HttpServer::text(200, "hi"));
//   server.route("/events", [](HttpExchange& ex) {
//     ex.head(200, {{"Content-Type", "text/event-stream"}});   // chunked
//     ex.write("data: 1\n\n");
//     ex.pause(std::chrono::milliseconds(20));
//     ex.write("data: 2\n\n");
//   });                                                  // finished on return
//   server.route("/hang", [](HttpExchange& ex) { ex.stall(); });
//   ... client requests server.url("/hello") ...
//   EXPECT_EQ(server.requests().at(0).header("Accept"), "*/*");
//
// Each connection runs on its own thread; a handler may block (pause, stall,
// wait for a test condition) without holding up other connections.
// Connections are kept alive between requests unless the client or the
// response says otherwise. Unrouted paths answer 404. Every request is
// recorded (after its body was read, before its handler runs).
//
// stop() (also run by the destructor) wakes stalled handlers, shuts down
// every open connection and joins all threads; it does not wait for clients.
// Handlers run on server threads: share state with the test through atomics
// or a mutex. A handler may still be finishing after the client has its
// answer, up to stop(): what it captures by reference must outlive the
// server (declare the server after it), otherwise capture by value or
// through a shared_ptr. The server ignores SIGPIPE for the whole process (a client
// that hangs up must not kill the test).
//
// TLS: with Options::tls the server makes a fresh self-signed certificate
// for Options::tls_names (and 127.0.0.1) and writes it to ca_file(); hand
// that file to the client as its only trusted root. It speaks HTTP/1.1 only
// (no ALPN), so clients fall back from HTTP/2.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvl::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before '?'
  std::string query;   // after '?', empty when none
  HeaderList headers;  // in order, names as sent
  std::string body;    // de-chunked when sent chunked

  // The first value of a header (name compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

// How a response body is delimited.
enum class Framing {
  Chunked,        // Transfer-Encoding: chunked; each write() is one chunk
  ContentLength,  // Content-Length as given to head(); writes go out raw
  UntilClose,     // no length; the connection closes after the body
};

// One request being answered, handed to a handler. All writes go out at
// once (no buffering), so a client sees each write() as it happens. Every
// writing call returns false once the client is gone or the server stops;
// later calls are then no-ops.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const RecordedRequest& request() const = 0;

  // Sends the status line and headers. The server adds the framing header
  // (Transfer-Encoding or Content-Length or "Connection: close"); pass the
  // rest. `content_length` is what Content-Length announces, which may be
  // more than is then written (see close()).
  virtual bool head(int status, const HeaderList& headers = {}, Framing framing = Framing::Chunked,
                    std::size_t content_length = 0) = 0;
  // Sends part of the body. Empty pieces are skipped.
  virtual bool write(std::string_view bytes) = 0;
  // Ends the body (the last chunk for Chunked). Returning from the handler
  // does this too.
  virtual bool finish() = 0;
  // A whole response with a Content-Length body.
  virtual bool reply(int status, std::string_view body, const HeaderList& headers = {}) = 0;

  // Waits `how_long`, or less when the server stops; false when stopping.
  virtual bool pause(std::chrono::milliseconds how_long) = 0;
  // Blocks until the server stops, sending nothing more: a silent peer.
  virtual void stall() = 0;
  // Closes the connection now with a FIN: mid-body when the body is not
  // finished, before any response when no head was sent.
  virtual void close() = 0;
  // Drops the connection with a TCP reset (RST) instead.
  virtual void reset() = 0;

  virtual bool stopping() const = 0;
};

using Handler = std::function<void(HttpExchange&)>;

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    // Names the certificate covers, besides the address 127.0.0.1.
    std::vector<std::string> tls_names = {"localhost"};
    // Where it listens: a loopback IPv4 address (host order) and a port (0:
    // any free one). A fixed port below 1024 needs root; construction throws
    // when the bind fails.
    std::uint32_t address = 0x7f000001;
    std::uint16_t port = 0;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The same with another host name, for requests pinned to this server.
  std::string url_for(std::string_view host, std::string_view path = "/") const;
  // PEM file of the certificate (TLS only; empty otherwise).
  std::filesystem::path ca_file() const;

  // Routes requests whose path (without query) equals `path`, any method.
  // Replaces an earlier handler of the same path. Safe while running.
  void route(std::string path, Handler handler);
  // Handles every path without a route (default: 404).
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

  // Ready-made handlers.
  static Handler text(int status, std::string body, HeaderList headers = {});
  // The pieces as separate writes, `gap` apart.
  static Handler pieces(int status, std::vector<std::string> parts, std::chrono::milliseconds gap,
                        Framing framing = Framing::Chunked, HeaderList headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvl::test
