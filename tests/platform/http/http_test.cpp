#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http_server.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

using namespace std::chrono_literals;
using tvl::AppError;
using tvl::Result;
using tvl::error::Kind;
using tvl::error::NetErrorKind;
using tvl::http::Client;
using tvl::http::Flow;
using tvl::http::Request;
using tvl::http::ResponseHead;
using tvl::runtime::CancellationToken;
using tvl::test::Framing;
using tvl::test::HttpExchange;
using tvl::test::HttpServer;

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// What one stream() call saw.
struct Streamed {
  Result<ResponseHead> result = tvl::fail(AppError::other("not run"));
  int heads = 0;
  bool chunk_before_head = false;
  std::vector<std::string> chunks;
  std::string body() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

Streamed stream(const Client& client, const Request& request, const CancellationToken& token,
                std::function<void(const std::string&)> on_piece = {}) {
  Streamed s;
  s.result = client.stream(
      request,
      [&](const ResponseHead&) -> Result<Flow> {
        ++s.heads;
        return Flow::Continue;
      },
      [&](std::string_view piece) -> Result<Flow> {
        if (s.heads == 0) s.chunk_before_head = true;
        s.chunks.emplace_back(piece);
        if (on_piece) on_piece(s.chunks.back());
        return Flow::Continue;
      },
      token);
  return s;
}

std::optional<NetErrorKind> net_kind(const AppError& e) {
  if (const auto* n = e.net_error()) return n->kind;
  return std::nullopt;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Http : public ::testing::Test {
 protected:
  Client client;
  CancellationToken token;
  HttpServer server;
};

TEST_F(Http, StreamedBodyArrivesInPieces) {
  // Each piece waits until the client has seen the one before, so the pieces
  // cannot merge on the way.
  struct Case {
    const char* name;
    Framing framing;
  };
  const Case cases[] = {
      {"chunked", Framing::Chunked}, {"content length", Framing::ContentLength}, {"until close", Framing::UntilClose}};
  const std::vector<std::string> parts = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler may still be winding down when the test body ends; it
    // shares nothing with it by reference.
    auto seen = std::make_shared<std::atomic<int>>(0);
    server.route("/events", [seen, parts, total, framing = c.framing](HttpExchange& ex) {
      ex.head(200, {{"Content-Type", "text/event-stream"}}, framing, total);
      for (int i = 0; i < static_cast<int>(parts.size()); ++i) {
        if (!tvl::test::wait_until([&] { return seen->load() >= i; })) return;
        ex.write(parts[i]);
      }
    });
    auto s = stream(client, get(server.url("/events")), token, [&](const std::string&) { ++*seen; });
    TVL_ASSERT_OK(s.result);
    EXPECT_EQ(s.result->status, 200);
    EXPECT_EQ(s.result->headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(s.heads, 1);
    EXPECT_FALSE(s.chunk_before_head);
    EXPECT_EQ(s.chunks, parts);
  }
}

TEST_F(Http, SendBuffersBodyAndKeepsHeaderOrder) {
  server.route("/h", [](HttpExchange& ex) {
    ex.reply(201, "hello", {{"X-B", "1"}, {"Set-Cookie", "a=1"}, {"x-a", "  2  "}, {"SET-COOKIE", "b=2"}});
  });
  auto r = client.send(get(server.url("/h")), token);
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->headers.get("X-A"), "2");
  EXPECT_EQ(r->headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(r->headers.contains("X-Missing"));
  std::vector<std::string> names;
  for (const auto& [n, v] : r->headers) names.push_back(n);
  auto xb = std::find(names.begin(), names.end(), "X-B");
  auto xa = std::find(names.begin(), names.end(), "x-a");
  ASSERT_NE(xb, names.end());
  EXPECT_LT(xb, xa);
}

TEST_F(Http, RedirectsAreReturnedNotFollowed) {
  server.route("/target", HttpServer::text(200, "followed"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.route("/moved", [&, status](HttpExchange& ex) {
      ex.reply(status, "see elsewhere", {{"Location", server.url("/target")}});
    });
    auto before = server.request_count();
    auto r = client.send(get(server.url("/moved")), token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->headers.get("location"), server.url("/target"));
    EXPECT_EQ(r->body, "see elsewhere");
    EXPECT_EQ(server.request_count(), before + 1);
  }
  for (const auto& req : server.requests()) EXPECT_NE(req.path, "/target");
}

TEST_F(Http, PinnedHostReachesPinnedAddress) {
  server.route("/pinned", HttpServer::text(200, "pinned ok"));
  struct Case {
    const char* name;
    std::string url_host;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"one address", "example.invalid", {"127.0.0.1"}},
      {"host case differs", "EXAMPLE.invalid", {"127.0.0.1"}},
      {"first address refuses, second used", "example.invalid", {"127.0.0.2", "127.0.0.1"}},
      {"IPv6 address refuses, IPv4 used", "example.invalid", {"::1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url_for(c.url_host, "/pinned"));
    req.pins.push_back({"example.invalid", server.port(), c.addresses});
    auto before = server.request_count();
    auto r = client.send(req, token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->body, "pinned ok");
    ASSERT_EQ(server.request_count(), before + 1);
    auto host = server.requests().back().header("Host");
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(tvl::http::redact_url(*host), *host);
    EXPECT_NE(host->find(".invalid:" + std::to_string(server.port())), std::string::npos) << *host;
  }
}

TEST_F(Http, InvalidPinsAreRefused) {
  struct Case {
    const char* name;
    tvl::http::AddressPin pin;
  };
  const Case cases[] = {
      {"host with colon", {"a:b", 80, {"127.0.0.1"}}},
      {"host with comma", {"a,b", 80, {"127.0.0.1"}}},
      {"empty host", {"", 80, {"127.0.0.1"}}},
      {"port zero", {"example.invalid", 0, {"127.0.0.1"}}},
      {"no addresses", {"example.invalid", 80, {}}},
      {"address is a name", {"example.invalid", 80, {"localhost"}}},
      {"address list smuggled", {"example.invalid", 80, {"127.0.0.1,10.0.0.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url_for("example.invalid", "/"));
    req.pins.push_back(c.pin);
    auto r = client.send(req, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net_kind(r.error()), NetErrorKind::Request) << r.error().debug();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpTls, VerificationUsesThePinnedName) {
  HttpServer tls({.tls = true, .tls_names = {"example.invalid"}});
  tls.route("/", HttpServer::text(200, "secure"));
  Client client;
  CancellationToken token;
  struct Case {
    const char* name;
    std::string host;  // in the URL and the pin
    bool trust;        // hand the server's certificate to the client
    std::optional<NetErrorKind> error;
  };
  const Case cases[] = {
      {"trusted, name matches", "example.invalid", true, std::nullopt},
      {"trusted address literal", "127.0.0.1", true, std::nullopt},
      {"untrusted certificate", "example.invalid", false, NetErrorKind::Tls},
      {"name not in certificate", "other.invalid", true, NetErrorKind::Tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(tls.url_for(c.host, "/"));
    if (c.host != "127.0.0.1") req.pins.push_back({c.host, tls.port(), {"127.0.0.1"}});
    if (c.trust) req.test_ca_file = tls.ca_file();
    auto r = client.send(req, token);
    if (!c.error) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(net_kind(r.error()), c.error) << r.error().debug();
    }
  }
}

TEST_F(Http, PlainServerBehindHttpsIsTls) {
  server.route("/", HttpServer::text(200, "plain"));
  auto url = server.url("/");
  url.replace(0, 4, "https");
  auto r = client.send(get(url), token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(net_kind(r.error()), NetErrorKind::Tls) << r.error().debug();
}

// Runs `call` on another thread, cancels once `ready` holds, and returns the
// result; fails the test if the call does not end after the cancel.
template <typename T>
Result<T> cancel_when(HttpServer& server, const CancellationToken& token, const std::function<bool()>& ready,
                      std::function<Result<T>()> call) {
  auto fut = std::async(std::launch::async, std::move(call));
  EXPECT_TRUE(tvl::test::wait_until(ready));
  token.cancel();
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "transfer did not end after cancellation";
    server.stop();  // unblocks the transfer so the test can finish
  }
  return fut.get();
}

TEST_F(Http, CancelEndsStalledTransfer) {
  server.route("/silent", [](HttpExchange& ex) { ex.stall(); });
  server.route("/half", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::ContentLength, 1000);
    ex.write("first");
    ex.stall();
  });
  std::atomic<int> pieces{0};

  {
    SCOPED_TRACE("stalled before the head, send");
    CancellationToken t;
    auto r = cancel_when<tvl::http::Response>(server, t, [&] { return server.request_count() >= 1; },
                                              [&] { return client.send(get(server.url("/silent")), t); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Kind::Cancelled)) << r.error().debug();
  }
  {
    SCOPED_TRACE("stalled mid-body, stream");
    CancellationToken t;
    auto r = cancel_when<ResponseHead>(server, t, [&] { return pieces.load() >= 1; }, [&] {
      return client.stream(
          get(server.url("/half")), [](const ResponseHead&) -> Result<Flow> { return Flow::Continue; },
          [&](std::string_view) -> Result<Flow> {
            ++pieces;
            return Flow::Continue;
          },
          t);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Kind::Cancelled)) << r.error().debug();
  }
  {
    SCOPED_TRACE("cancelled before the call");
    CancellationToken t;
    t.cancel();
    auto before = server.request_count();
    auto r = client.send(get(server.url("/silent")), t);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Kind::Cancelled));
    EXPECT_EQ(server.request_count(), before);
  }
  {
    SCOPED_TRACE("child of a cancelled parent");
    CancellationToken parent;
    auto child = parent.child();
    auto before = server.request_count();
    auto r = cancel_when<tvl::http::Response>(server, parent, [&] { return server.request_count() > before; },
                                              [&] { return client.send(get(server.url("/silent")), child); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Kind::Cancelled));
  }
}

TEST_F(Http, TimeoutsClassifyAsTimeout) {
  server.route("/silent", [](HttpExchange& ex) { ex.stall(); });
  server.route("/half", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::Chunked);
    ex.write("first");
    ex.stall();
  });
  // The server keeps sending, but not fast enough for the total limit.
  server.route("/slow", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::Chunked);
    while (ex.write("x") && ex.pause(20ms)) {
    }
  });
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::chrono::milliseconds> total, idle;
  };
  const Case cases[] = {
      {"total, no head", "/silent", 300ms, std::nullopt},
      {"total, mid-body", "/half", 300ms, std::nullopt},
      {"total, steady trickle", "/slow", 300ms, std::nullopt},
      {"idle, no head", "/silent", std::nullopt, 300ms},
      {"idle, mid-body", "/half", std::nullopt, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url(c.path));
    req.total_timeout = c.total;
    req.idle_timeout = c.idle;
    auto s = stream(client, req, token);
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(net_kind(s.result.error()), NetErrorKind::Timeout) << s.result.error().debug();
  }
}

TEST_F(Http, IdleTimeoutSparesAMovingStream) {
  // Pieces come well within the idle limit, the whole body takes longer.
  server.route("/trickle", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::Chunked);
    for (int i = 0; i < 10 && ex.write("x"); ++i) ex.pause(30ms);
  });
  auto req = get(server.url("/trickle"));
  req.idle_timeout = 5s;
  auto s = stream(client, req, token);
  TVL_ASSERT_OK(s.result);
  EXPECT_EQ(s.body(), "xxxxxxxxxx");
}

TEST_F(Http, BrokenConnectionsClassify) {
  server.route("/short", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::ContentLength, 100);
    ex.write("only ten..");
    ex.close();
  });
  server.route("/short-chunked", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::Chunked);
    ex.write("some");
    ex.close();
  });
  server.route("/rst", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::ContentLength, 100);
    ex.write("some");
    ex.reset();
  });
  server.route("/nothing", [](HttpExchange& ex) { ex.close(); });
  struct Case {
    const char* name;
    std::string url;
    NetErrorKind kind;
  };
  const Case cases[] = {
      {"closed short of Content-Length", server.url("/short"), NetErrorKind::Reset},
      {"closed inside chunked body", server.url("/short-chunked"), NetErrorKind::Reset},
      {"reset mid-body", server.url("/rst"), NetErrorKind::Reset},
      {"closed before any response", server.url("/nothing"), NetErrorKind::Reset},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", NetErrorKind::Connect},
      {"not http", "ftp://127.0.0.1/", NetErrorKind::Request},
      {"malformed URL", "http://exa mple/", NetErrorKind::Request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stream(client, get(c.url), token);
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(net_kind(s.result.error()), c.kind) << s.result.error().debug();
  }
}

TEST_F(Http, BodyLimitIsEnforced) {
  server.route("/declared", HttpServer::text(200, std::string(100, 'a')));
  server.route("/chunked", HttpServer::pieces(200, {"12345678", "12345678"}, 0ms));
  server.route("/exact", HttpServer::pieces(200, {"12345", "67890"}, 0ms));
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool ok;
    int heads;  // whether the stream's head callback ran
  };
  const Case cases[] = {
      {"declared length over the limit", "GET", "/declared", false, 0},
      {"chunked body grows over the limit", "GET", "/chunked", false, 1},
      {"body exactly at the limit", "GET", "/exact", true, 1},
      {"HEAD declares a length but has no body", "HEAD", "/declared", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url(c.path));
    req.method = c.method;
    req.max_body_bytes = 10;
    auto r = client.send(req, token);
    auto s = stream(client, req, token);
    EXPECT_LE(s.body().size(), 10u);
    EXPECT_EQ(s.heads, c.heads);
    if (c.ok) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(r->body, c.method == std::string("HEAD") ? "" : "1234567890");
      EXPECT_TRUE(s.result.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(net_kind(r.error()), NetErrorKind::Body) << r.error().debug();
      ASSERT_FALSE(s.result.has_value());
      EXPECT_EQ(net_kind(s.result.error()), NetErrorKind::Body);
    }
  }
}

// Text in which every 4 KiB page differs from its neighbours, so that a page
// lost, zeroed or moved shows in a comparison.
std::string paged_text(std::size_t size) {
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
  return out;
}

TEST(HttpBody, DeclaredLengthIsOnePlainNumber) {
  struct Case {
    tvl::http::Headers headers;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {{{"Content-Length", "4194304"}}, 4194304},
      {{{"content-length", "0"}}, 0},
      {{{"X-Other", "5"}, {"CONTENT-LENGTH", "12"}, {"Content-Length", "13"}}, 12},
      {{{"Content-Length", "18446744073709551615"}}, 18446744073709551615ull},
      {{{"Content-Length", "18446744073709551616"}}, 18446744073709551615ull},
      {{{"Content-Length", "99999999999999999999999"}}, 18446744073709551615ull},
      {{{"Content-Length", "99999999999999999999x"}}, 18446744073709551615ull},
      {{{"Content-Length", "12x"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "+1"}}, std::nullopt},
      {{{"Content-Length", "12 "}}, std::nullopt},
      {{{"Content-Length", "1,2"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers.entries().back().second);
    EXPECT_EQ(tvl::http::declared_length(c.headers), c.length);
  }
}

TEST(HttpBody, ReservedRoomKeepsTheTextAndHoldsTheBody) {
  constexpr std::size_t kMiB = 1024 * 1024;
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, 2 * kMiB - 1, 2 * kMiB, 4 * kMiB, 4 * kMiB + 7, 9 * kMiB}) {
    SCOPED_TRACE(size);
    for (std::string_view held : {std::string_view(), std::string_view("already here")}) {
      std::string body(held);
      tvl::http::reserve_body(body, size);
      EXPECT_GE(body.capacity(), size);
      EXPECT_EQ(body, held);
      const char* room = body.data();
      const std::string more = paged_text(size > held.size() ? size - held.size() : 0);
      for (std::size_t at = 0; at < more.size(); at += 16384) body.append(std::string_view(more).substr(at, 16384));
      EXPECT_EQ(body.data(), room) << "the body was regrown";
      EXPECT_EQ(body.size(), std::max(size, held.size()));
      EXPECT_TRUE(body.starts_with(held));
      EXPECT_TRUE(std::string_view(body).substr(held.size()) == more);
    }
  }
}

TEST_F(Http, LargeBodiesArriveByteForByte) {
  constexpr std::size_t kMiB = 1024 * 1024;
  HttpServer tls{HttpServer::Options{.tls = true}};
  for (std::size_t size : {2 * kMiB - 1, 2 * kMiB, 4 * kMiB + 7}) {
    const auto text = std::make_shared<const std::string>(paged_text(size));
    for (Framing framing : {Framing::ContentLength, Framing::Chunked}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, framing == Framing::Chunked ? "chunked" : "content length"));
      tls.route("/big", [text, framing](HttpExchange& ex) {
        ex.head(200, {}, framing, text->size());
        for (std::size_t at = 0; at < text->size(); at += 65536) ex.write(std::string_view(*text).substr(at, 65536));
      });
      auto req = get(tls.url("/big"));
      req.test_ca_file = tls.ca_file();
      req.max_body_bytes = 8 * kMiB;
      auto r = client.send(req, token);
      TVL_ASSERT_OK(r);
      EXPECT_TRUE(r->body == *text);
      auto s = stream(client, req, token);
      TVL_ASSERT_OK(s.result);
      EXPECT_TRUE(s.body() == *text);
    }
  }
}

TEST_F(Http, CallbacksStopOrFailTheTransfer) {
  server.route("/body", HttpServer::pieces(200, {"one", "two", "three"}, 5ms));
  {
    SCOPED_TRACE("head says stop");
    int chunks = 0;
    auto r = client.stream(
        get(server.url("/body")), [](const ResponseHead&) -> Result<Flow> { return Flow::Stop; },
        [&](std::string_view) -> Result<Flow> {
          ++chunks;
          return Flow::Continue;
        },
        token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(chunks, 0);
  }
  {
    SCOPED_TRACE("chunk says stop");
    int chunks = 0;
    auto r = client.stream(
        get(server.url("/body")), [](const ResponseHead&) -> Result<Flow> { return Flow::Continue; },
        [&](std::string_view) -> Result<Flow> {
          ++chunks;
          return Flow::Stop;
        },
        token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(chunks, 1);
  }
  {
    SCOPED_TRACE("chunk fails");
    auto r = client.stream(
        get(server.url("/body")), [](const ResponseHead&) -> Result<Flow> { return Flow::Continue; },
        [&](std::string_view) -> Result<Flow> { return tvl::fail(AppError::invalid("decoder refused")); }, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(Kind::Invalid));
    EXPECT_EQ(r.error().detail(), "decoder refused");
  }
}

TEST_F(Http, RequestIsSentAsGiven) {
  server.fallback(HttpServer::text(200, "ok"));
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::optional<std::string> content_length;
  };
  const Case cases[] = {
      {"GET", "GET", "", std::nullopt},
      {"POST with body", "POST", "{\"a\":1}", "7"},
      {"POST empty", "POST", "", "0"},
      {"PUT", "PUT", "data", "4"},
      {"DELETE", "DELETE", "", std::nullopt},
      {"HEAD", "HEAD", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url("/echo?x=1"));
    req.method = c.method;
    req.body = c.body;
    req.header("Accept", "text/event-stream").header("X-First", "1").header("X-Empty", "");
    auto before = server.request_count();
    auto r = client.send(req, token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->body, c.method == "HEAD" ? "" : "ok");
    ASSERT_EQ(server.request_count(), before + 1);
    const auto got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/echo");
    EXPECT_EQ(got.query, "x=1");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Content-Length"), c.content_length);
    EXPECT_EQ(got.header("Accept"), "text/event-stream");
    EXPECT_EQ(got.header("X-Empty"), "");
    // Nothing of curl's own that a caller did not ask for.
    EXPECT_FALSE(got.header("User-Agent"));
    EXPECT_FALSE(got.header("Content-Type"));
    EXPECT_FALSE(got.header("Expect"));
    EXPECT_FALSE(got.header("Accept-Encoding"));
    auto first = std::find_if(got.headers.begin(), got.headers.end(), [](auto& h) { return h.first == "X-First"; });
    auto accept = std::find_if(got.headers.begin(), got.headers.end(), [](auto& h) { return h.first == "Accept"; });
    EXPECT_LT(accept, first);
  }
}

TEST_F(Http, OptionalRequestHeaders) {
  server.fallback(HttpServer::text(200, "ok"));
  auto req = get(server.url("/"));
  req.method = "POST";
  req.body = std::string(2 * 1024 * 1024, 'b');  // big enough for curl to want 100-continue
  req.user_agent = "Tolvane/1.0.1";
  req.header("Content-Type", "application/json");
  auto r = client.send(req, token);
  TVL_ASSERT_OK(r);
  const auto got = server.requests().back();
  EXPECT_EQ(got.header("User-Agent"), "Tolvane/1.0.1");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_FALSE(got.header("Expect"));
  EXPECT_EQ(got.body.size(), req.body.size());
}

TEST_F(Http, BadRequestPartsAreRefusedWithoutEcho) {
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
  };
  const Case cases[] = {
      {"header value with line break", [](Request& r) { r.header("X-Secret", "SECRETVALUE\r\nX-Evil: 1"); }},
      {"header value with NUL", [](Request& r) { r.header("X-Secret", std::string("SECRET\0VALUE", 12)); }},
      {"header name with space", [](Request& r) { r.header("X Bad", "SECRETVALUE"); }},
      {"content length from caller", [](Request& r) { r.header("Content-Length", "5"); }},
      {"method with space", [](Request& r) { r.method = "GET /x"; }},
      {"user agent with line break", [](Request& r) { r.user_agent = "SECRETVALUE\nX: y"; }},
      {"credentials in the URL", [](Request& r) { r.url.insert(r.url.find("//") + 2, "user:SECRETVALUE@"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url("/"));
    c.spoil(req);
    auto r = client.send(req, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net_kind(r.error()), NetErrorKind::Request);
    EXPECT_EQ(r.error().detail().find("SECRET"), std::string::npos) << r.error().detail();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpSecrets, ErrorTextsCarryNoQueryOrSecret) {
  HttpServer server;
  HttpServer tls({.tls = true});
  server.route("/secretpath/stall", [](HttpExchange& ex) { ex.stall(); });
  server.route("/secretpath/short", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::ContentLength, 100);
    ex.write("x");
    ex.close();
  });
  server.route("/secretpath/big", HttpServer::text(200, std::string(100, 'a')));
  tls.fallback(HttpServer::text(200, "ok"));
  Client client;
  CancellationToken token;
  auto with_secrets = [&](const std::string& origin, const std::string& path) {
    return origin + "/secretpath/" + path + "?token=QUERYSECRET&sig=abc#FRAGSECRET";
  };
  auto origin = [](const HttpServer& s) { return s.url(""); };
  struct Case {
    const char* name;
    std::string url;
    bool small_limit;
  };
  const Case cases[] = {
      {"refused", with_secrets("http://127.0.0.1:" + std::to_string(closed_port()), "x"), false},
      {"timeout", with_secrets(origin(server), "stall"), false},
      {"reset", with_secrets(origin(server), "short"), false},
      {"body limit", with_secrets(origin(server), "big"), true},
      {"untrusted TLS", with_secrets(origin(tls), "x"), false},
      {"credentials in the URL",
       "http://USERSECRET:PASSSECRET@127.0.0.1:" + std::to_string(server.port()) + "/secretpath/big", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(c.url);
    req.total_timeout = 300ms;
    if (c.small_limit) req.max_body_bytes = 10;
    req.header("Authorization", "Bearer HEADERSECRET").header("X-Api-Key", "KEYSECRET", true);
    auto r = client.send(req, token);
    ASSERT_FALSE(r.has_value());
    const std::string texts = r.error().display() + "\n" + r.error().debug();
    for (const char* secret :
         {"USERSECRET", "PASSSECRET", "QUERYSECRET", "FRAGSECRET", "HEADERSECRET", "KEYSECRET", "secretpath", "sig="})
      EXPECT_EQ(texts.find(secret), std::string::npos) << secret << " in: " << texts;
  }
}

TEST(HttpRedact, UrlsLoseUserinfoQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"https://user:pw@example.com:8443/a?x=1#f", "https://example.com:8443/a"},
      {"https://user@example.com", "https://example.com"},
      {"https://example.com/p@th?q=1", "https://example.com/p@th"},
      {"https://a@b@example.com/", "https://example.com/"},
      {"https://example.com?token=1", "https://example.com"},
      {"https://example.com/x#frag?not", "https://example.com/x"},
      {"user:pw@host/path?q", "host/path"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tvl::http::redact_url(c.in), c.out);
  }
}

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Http, EnvironmentProxyOnlyWhenAsked) {
  HttpServer proxy;
  proxy.fallback(HttpServer::text(200, "via proxy"));
  server.route("/direct", HttpServer::text(200, "direct"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  EnvVar a("http_proxy", proxy_url), b("HTTPS_PROXY", proxy_url), c("ALL_PROXY", proxy_url), d("no_proxy", "");
  auto req = get(server.url("/direct"));
  {
    SCOPED_TRACE("default ignores the environment");
    auto r = client.send(req, token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->body, "direct");
    EXPECT_EQ(proxy.request_count(), 0u);
  }
  {
    SCOPED_TRACE("opted in");
    req.use_environment_proxy = true;
    auto r = client.send(req, token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->body, "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, server.url("/direct"));
  }
}

std::string gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(Http, ContentDecodingOnlyWhenAsked) {
  const std::string text(2000, 'z');
  const std::string packed = gzip(text);
  server.route("/gz", HttpServer::text(200, packed, {{"Content-Encoding", "gzip"}}));
  auto req = get(server.url("/gz"));
  {
    SCOPED_TRACE("off: bytes as sent");
    auto r = client.send(req, token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->body, packed);
  }
  {
    SCOPED_TRACE("on: decoded");
    req.decode_content = true;
    auto r = client.send(req, token);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->body, text);
    EXPECT_TRUE(server.requests().back().header("Accept-Encoding").has_value());
  }
  {
    SCOPED_TRACE("on: the limit counts decoded bytes");
    req.max_body_bytes = packed.size() + 1;
    auto r = client.send(req, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net_kind(r.error()), NetErrorKind::Body);
  }
}

TEST_F(Http, OneClientManyThreads) {
  server.route("/n", [](HttpExchange& ex) { ex.reply(200, ex.request().query); });
  constexpr int kThreads = 8, kEach = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto q = std::to_string(t) + "-" + std::to_string(i);
        auto r = client.send(get(server.url("/n?" + q)), token);
        if (r && r->body == q) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace

namespace {

// A keep-alive server that counts the connections it accepts and answers
// every request on them with a short body, as many as come.
class CountingServer {
 public:
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++accepted;
        serving_.emplace_back([c] {
          std::string in;
          char buf[4096];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
            in.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
              in.erase(0, end + 4);
              const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
              (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
          }
          ::close(c);
        });
      }
    });
  }
  ~CountingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : serving_) t.detach();  // they end when their client goes
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> serving_;
};

TEST(HttpConnection, RequestsAfterTheFirstReuseItsConnection) {
  CountingServer server;
  Request req;
  req.url = server.url();
  {
    tvl::http::Connection kept;
    for (int i = 0; i < 3; ++i) {
      auto r = kept.send(req, CancellationToken());
      TVL_ASSERT_OK(r);
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(server.accepted.load(), 1);
  }
  // The plain client keeps nothing: one connection per request.
  Client client;
  for (int i = 0; i < 2; ++i) TVL_ASSERT_OK(client.send(req, CancellationToken()));
  EXPECT_EQ(server.accepted.load(), 3);
}

}  // namespace
