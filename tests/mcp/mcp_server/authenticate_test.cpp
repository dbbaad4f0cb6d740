// The gate in front of the endpoint, judged over real HTTP: raw requests
// from a socket to a loopback listener whose only layer behind the gate
// records what reached it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>  // before Boost's awaitable.hpp, which needs it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "mcp/mcp_server/authenticate.h"

namespace tvl::mcp::mcp_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each test runs a GateServer on its own thread, sends it raw bytes through the blocking
// exchange(), and checks the status line and the counters. Inside the server, accept_loop hands
// each connection to serve, which reads only the request head and leaves the rest to authenticate.
// A request that gets through reaches a small service that counts it and answers with its method
// and body size. The service counts before its answer is written, so the counters are settled once
// exchange() has returned that answer.
const std::string kGateToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One request per connection: head, gate, answer, close.
class GateServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed,
  // so a client may connect before the thread runs.
  explicit GateServer(BodyLimits limits) : limits_(limits), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    gate_.secret = std::make_shared<const ServerSecret>(kGateToken);
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because io_.run() returns at once when it has no work; the
    // pending accept keeps it running.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~GateServer() {
    // The accept loop never finishes by itself, so run() has to be stopped before the join, and
    // the join has to come before the members the coroutines use are destroyed.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Called from the test's thread. It cancels only the gate's token; the listener goes on
  // accepting, so later requests still get an answer.
  void close() { gate_.closing.cancel(); }
  int passed() const { return passed_.load(); }
  // Requests whose JSON handed on was not their body's.
  int mismatched() const { return mismatched_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection has its own coroutine, so a client that stalls does not hold up the next
      // accept.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    RequestParser parser;
    // Beast's own body limit would end a large request with a parser error. Lifting it leaves
    // limits_ to decide, and the client gets a status.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    // This read may already pull part of the body into buffer, so the same buffer and parser must
    // go on to authenticate.
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A coroutine lambda keeps its captures in the closure, not in its frame, so next stays a
    // local of serve until authenticate is done. An empty body must come with no JSON at all; any
    // other must equal a fresh parse.
    Service next = [this](Request req, std::optional<json::Value> json) -> asio::awaitable<std::optional<Response>> {
      ++passed_;
      // What the gate hands on is the body it judged, so the service need
      // not parse it again.
      if (req.body().empty() ? json.has_value() : !json || *json != *json::parse(req.body())) ++mismatched_;
      Response res(http::status::ok, req.version());
      res.body() = std::string(req.method_string()) + " " + std::to_string(req.body().size());
      res.prepare_payload();
      co_return std::move(res);
    };
    auto answered = co_await authenticate(gate_, stream, buffer, parser, next, limits_);
    // Without an answer nothing is written, and the connection closes as stream goes out of scope.
    if (!answered) co_return;
    auto& res = *answered;
    res.keep_alive(false);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    // Ends the reply for the client, whose exchange() reads until end of stream, while this side
    // can still receive.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Closing with unread bytes would reset the connection and could take
    // the answer with it; the client closes once it has read the answer.
    for (char sink[4096]; !ec;)
      co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }

  BodyLimits limits_;
  Gate gate_;
  asio::io_context io_;
  // Must stay declared after io_, which its constructor uses.
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Raised on the server's thread and read on the test's, hence atomic.
  std::atomic<int> passed_{0};
  std::atomic<int> mismatched_{0};
  std::thread thread_;
};

// Sends `bytes` and reads until the server closes; the reply's raw text.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A server that never closes makes recv fail after 30 seconds, so the test fails on its checks
  // instead of hanging.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect: " << std::strerror(errno);
  else {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
      // closed early into an error instead of a SIGPIPE that would kill the test program.
      auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // A failed send still goes on to the read, since an answer may have arrived before the whole
      // body was sent.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// An empty reply gives an empty string, which matches no expected status.
std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// `auth` and `extra` are whole header lines, each with its own "\r\n".
std::string request(const std::string& method, const std::string& target, const std::string& auth,
                    const std::string& body, const std::string& extra = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + extra;
  // A POST states its length even when it is 0; a GET or DELETE without a body sends no length.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// A JSON object of exactly `bytes` bytes.
std::string json_of(std::size_t bytes) { return "{\"a\":\"" + std::string(bytes - 8, 'x') + "\"}"; }

TEST(AuthenticateTest, RequestsAreJudgedInOrder) {
  GateServer server({});
  const std::string ok = "Authorization: Bearer " + kGateToken + "\r\n";
  const std::string escaped_token = "\\u0030" + kGateToken.substr(1);
  struct Case {
    const char* name;
    std::string raw;
    const char* status;
    bool reaches_service;
  };
  // Some rows differ in one thing to pin the order: a query without credentials gets 401, with
  // them 400. The chunked row declares no length, and its 0x80001 bytes are 524289, one more than
  // 512 * 1024.
  const Case cases[] = {
      {"no credentials", request("POST", "/mcp", "", "{}"), "HTTP/1.1 401 Unauthorized", false},
      {"no credentials, with query", request("POST", "/mcp?x=1", "", "{}"), "HTTP/1.1 401 Unauthorized", false},
      {"lower-case scheme", request("POST", "/mcp", "Authorization: bearer " + kGateToken + "\r\n", "{}"),
       "HTTP/1.1 401 Unauthorized", false},
      {"repeated header", request("POST", "/mcp", ok + ok, "{}"), "HTTP/1.1 401 Unauthorized", false},
      {"query", request("POST", "/mcp?x=1", ok, "{}"), "HTTP/1.1 400 Bad Request", false},
      {"empty query", request("POST", "/mcp?", ok, "{}"), "HTTP/1.1 400 Bad Request", false},
      {"body at the limit", request("POST", "/mcp", ok, json_of(512 * 1024)), "HTTP/1.1 200 OK", true},
      {"body over the limit", request("POST", "/mcp", ok, json_of(512 * 1024 + 1)),
       "HTTP/1.1 413 Payload Too Large", false},
      {"chunked body over the limit",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ok + "Transfer-Encoding: chunked\r\n\r\n80001\r\n" + std::string(0x80001, ' ') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", false},
      {"not JSON", request("POST", "/mcp", ok, "{nope"), "HTTP/1.1 400 Bad Request", false},
      {"token in an argument", request("POST", "/mcp", ok, R"({"params":{"arguments":{"k":")" + kGateToken + "\"}}}"),
       "HTTP/1.1 400 Bad Request", false},
      {"escaped token", request("POST", "/mcp", ok, R"({"k":")" + escaped_token + "\"}"),
       "HTTP/1.1 400 Bad Request", false},
      {"GET without body", request("GET", "/mcp", ok, ""), "HTTP/1.1 200 OK", true},
      {"DELETE without body", request("DELETE", "/mcp", ok, ""), "HTTP/1.1 200 OK", true},
      {"other path with token", request("GET", "/other", ok, ""), "HTTP/1.1 200 OK", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server takes all the cases and its count only grows, so each case checks the difference.
    int before = server.passed();
    auto reply = exchange(server.port(), c.raw);
    EXPECT_EQ(status_of(reply), c.status);
    EXPECT_EQ(server.passed() - before, c.reaches_service ? 1 : 0);
    EXPECT_EQ(server.mismatched(), 0);
    if (std::string(c.status).find("401") != std::string::npos) {
      EXPECT_NE(reply.find("WWW-Authenticate: Bearer\r\n"), std::string::npos);
    }
    if (!c.reaches_service) {
      EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
    }
  }
}

TEST(AuthenticateTest, BodyAtTheLimitReachesTheServiceWhole) {
  GateServer server({});
  auto reply = exchange(server.port(), request("POST", "/mcp", "Authorization: Bearer " + kGateToken + "\r\n",
                                               json_of(512 * 1024)));
  // 512 * 1024 is 524288, the size the service saw; the blank line before it marks the start of
  // the reply's body.
  EXPECT_NE(reply.find("\r\n\r\nPOST 524288"), std::string::npos) << status_of(reply);
}

TEST(AuthenticateTest, StalledBodyTimesOut) {
  GateServer server({.max_bytes = 512 * 1024, .deadline = std::chrono::milliseconds(200)});
  // Four of the ten announced bytes are sent and the socket stays open, so only the 200 ms
  // deadline can end the wait.
  std::string raw = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kGateToken +
                    "\r\nContent-Length: 10\r\n\r\n{\"a\"";
  EXPECT_EQ(status_of(exchange(server.port(), raw)), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(server.passed(), 0);
}

TEST(AuthenticateTest, ClosingServerAnswers503BeforeCredentials) {
  GateServer server({});
  server.close();
  // The same request gets 401 from an open gate, so 503 here shows that closing is judged first;
  // the next one shows that a valid token does not help.
  EXPECT_EQ(status_of(exchange(server.port(), request("POST", "/mcp", "", "{}"))),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(status_of(exchange(server.port(), request("GET", "/mcp", "Authorization: Bearer " + kGateToken + "\r\n", ""))),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(server.passed(), 0);
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
