// JSON-RPC classification, the event-stream parser, text sent over a line
// transport, and the session id over HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http_server.h"
#include "mcp/protocol/protocol.h"
#include "result_matchers.h"
#include "test_support.h"

namespace {

namespace p = tvl::mcp::protocol;
using tvl::json::Value;

// The result is dereferenced unchecked, so this is only for literals known to be valid JSON.
// Malformed text goes straight to the code under test, as "{nope" does with send_text.
Value parse(std::string_view text) { return *tvl::json::parse(text); }

TEST(Messages, ClassifiesByTheJsonRpcRules) {
  // The Invalid rows fix the edges: a protocol version other than "2.0", a fractional id such as
  // 1.5, an id with neither method, result nor error, and an array at the top level. A method with
  // an id is a Request and without one a Notification.
  struct Case {
    const char* text;
    p::Incoming::Kind kind;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", p::Incoming::Kind::Result},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-1,"message":"x"}})", p::Incoming::Kind::Error},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", p::Incoming::Kind::Request},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", p::Incoming::Kind::Notification},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", p::Incoming::Kind::Invalid},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", p::Incoming::Kind::Invalid},
      {R"({"jsonrpc":"2.0","id":1})", p::Incoming::Kind::Invalid},
      {R"([1])", p::Incoming::Kind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p::classify(parse(c.text)).kind, c.kind);
  }
}

TEST(Messages, RequestsCarryIdMethodAndParams) {
  auto text = tvl::json::to_text(p::make_request(3, "tools/list", Value::object()));
  TVL_ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})");
  // A null Value leaves the "params" member out entirely, while the empty object given to
  // make_request above is written as "params":{}.
  auto note = tvl::json::to_text(p::make_notification("notifications/initialized", Value()));
  EXPECT_EQ(*note, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Runs all chunks through one parser, so whatever a chunk leaves unfinished carries over into the
// next. Feeding stops at the first failing push, and `last`, if given, ends up with the result of
// the last push that was made.
std::vector<p::SseEvent> feed(std::uint64_t max, const std::vector<std::string>& chunks, tvl::Result<void>* last = nullptr) {
  p::SseParser parser(max);
  std::vector<p::SseEvent> out;
  for (const auto& c : chunks) {
    auto r = parser.push(c, [&](p::SseEvent ev) {
      out.push_back(std::move(ev));
      return true;
    });
    // Stored before the break below, so that a failure reaches the caller and not just the
    // successes before it.
    if (last) *last = r;
    if (!r) break;
  }
  return out;
}

TEST(Sse, SplitsEventsAtAnyByteBoundary) {
  // The three events mix LF, CRLF and bare CR line ends. The first has an empty data field and is
  // still delivered, the comment line adds nothing to the second, and the third is ended by two
  // CRs.
  const std::string stream = "id: 1\nretry: 50\ndata:\n\n: comment\nevent: message\ndata: {\"a\":\r\ndata: 1}\r\n\r\nid: 2\rdata: x\r\r";
  // Both ends are included, so one of the two chunks is empty at cut 0 and at the full length. The
  // hard cut falls between the CR and LF after {"a": because an LF taken there as a blank line
  // would end the event early and give four events instead of three.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto events = feed(1024, {stream.substr(0, cut), stream.substr(cut)});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, "1");
    EXPECT_EQ(events[0].retry_ms, 50u);
    EXPECT_EQ(events[0].data, "");
    EXPECT_EQ(events[1].event, "message");
    // Two data lines of one event are joined by a single LF, whatever line end the stream used:
    // {"a": and 1} become {"a":, LF, 1}.
    EXPECT_EQ(events[1].data, "{\"a\":\n1}");
    EXPECT_EQ(events[2].id, "2");
    EXPECT_EQ(events[2].data, "x");
  }
}

TEST(Sse, AnEventOverItsLimitFailsWithTheLibraryText) {
  tvl::Result<void> last;
  // 20000 bytes of data are already too many for a limit of 20000, while the 19999 below pass.
  // That second line is 20005 bytes long with its "data: " prefix, so the prefix does not count
  // against a finished event.
  feed(20000, {"data: " + std::string(20000, 'a') + "\n\n"}, &last);
  EXPECT_THAT(last, tvl::test::IsError(tvl::error::Kind::Other, "SSE event exceeded the maximum size of 20000 bytes"));
  feed(20000, {"data: " + std::string(19999, 'a') + "\n\n"}, &last);
  TVL_EXPECT_OK(last);
  // A line that never ends is refused as it grows, not when it ends.
  feed(100, {"data: " + std::string(60, 'a'), std::string(60, 'a')}, &last);
  // Each chunk fits the limit of 100 alone, but together they make a line of 6 + 60 + 60 = 126
  // bytes with no line end. The parser has to count what it holds across pushes to refuse this.
  EXPECT_FALSE(last.has_value());
}

// A reader that has nothing until it is interrupted, and a writer that keeps
// what it is given.
struct IdleReader final : p::ByteReader {
  // Blocks until interrupt() and then returns 0 bytes. The predicate also covers an interrupt that
  // comes before the read: `woken` is never reset, so such a read, and every later one, returns at
  // once.
  tvl::Result<std::size_t> read(std::span<char>) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
    return 0;
  }
  void interrupt() override {
    // The flag changes under the mutex, so a reader that has just tested it and is about to wait
    // cannot miss the notification.
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};
struct KeptWriter final : p::ByteWriter {
  // Only a reference is kept, because the transport takes ownership of the writer. The string must
  // therefore outlive the transport; in the test it is declared first and so destroyed last.
  explicit KeptWriter(std::string& into) : out(into) {}
  tvl::Result<void> write_all(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  void close() override {}
  std::string& out;
};
// Ignores every event; the test that uses it looks only at what was written and at what send_text
// returns.
struct NoEvents final : p::TransportEvents {
  void on_message(Value) override {}
  void on_request_failed(const Value&, p::Failure) override {}
  void on_closed(std::optional<p::Failure>) override {}
};

TEST(StdioTransport, TextIsSentAsOneCompactLine) {
  std::string written;
  auto transport = p::stdio_transport(std::make_unique<IdleReader>(), std::make_unique<KeptWriter>(written));
  NoEvents events;
  transport->start(events);
  // Text over several lines would break the framing; it goes as one line.
  const std::string text = "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"notifications/x\"\n}";
  auto head = p::classify(parse(text));
  TVL_EXPECT_OK(transport->send_text(text, head));
  // The head is valid but the text is not, so the text itself has to be checked. The comparison of
  // `written` below also shows that no byte of the refused text went out.
  EXPECT_FALSE(transport->send_text("{nope", head).has_value());
  // `events` is declared after `transport` and so is destroyed before it; closing here ends the
  // transport's work while its listener still exists.
  transport->close();
  EXPECT_EQ(written, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n");
}

// A client sends its next message as soon as it has the initialize answer;
// that message must carry the session id of the answer's response.
TEST(HttpTransport, TheMessageAfterTheInitializeAnswerCarriesTheSessionId) {
  tvl::test::HttpServer server;
  server.route("/mcp", [](tvl::test::HttpExchange& ex) {
    // The closing quote is part of the search, so "notifications/initialized" does not match and
    // is answered with 202 like any other notification.
    if (ex.request().body.find("\"initialize\"") == std::string::npos) {
      ex.reply(202, "");
      return;
    }
    // The session id is in the response head, which goes out before the event. A client can
    // therefore know the id by the time it delivers the answer.
    ex.head(200, {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "s1"}});
    ex.write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
  });
  struct Events final : p::TransportEvents {
    // Blocks the delivery until the server has seen a second request, for at most 1000 waits of 10
    // ms, about ten seconds. If the transport stored the session id only after this callback
    // returned, the second request would go out without it.
    void on_message(Value) override {
      // Sent from inside the delivery, and waited for, as a quick client
      // would: nothing later can set the id in the meantime.
      (void)transport->send(parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
      for (int i = 0; i < 1000 && server->requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void on_request_failed(const Value&, p::Failure) override {}
    void on_closed(std::optional<p::Failure>) override {}
    p::Transport* transport = nullptr;
    tvl::test::HttpServer* server = nullptr;
  } events;
  auto transport = p::http_transport(p::curl_http_ops({}), server.url("/mcp"));
  // Both pointers must be set before start() and the first send, since on_message dereferences
  // them.
  events.transport = transport.get();
  events.server = &server;
  transport->start(events);
  TVL_EXPECT_OK(transport->send(parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")));
  for (int i = 0; i < 1000 && server.requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transport->close();
  const auto requests = server.requests();
  // At least two, not exactly two, so a further request from the transport does not fail the test.
  // Index 1 is the message sent from inside on_message.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s1");
}

// The bearer header goes with every POST of every worker, each of which
// holds its own copy: requests side by side and a notification beside
// them all carry the whole value.
TEST(HttpTransport, EveryWorkerSendsTheBearerHeader) {
  tvl::test::HttpServer server;
  server.route("/mcp", [](tvl::test::HttpExchange& ex) {
    const auto& body = ex.request().body;
    if (body.find("\"id\"") == std::string::npos) return (void)ex.reply(202, "");
    // Takes the one character after the five of "id":, so it works only for single-digit ids in
    // compact JSON. The test uses 1 to 3; a body with "id":2 is answered with id 2.
    const std::string id = body.substr(body.find("\"id\":") + 5, 1);
    ex.reply(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})", {{"Content-Type", "application/json"}});
  });
  struct Events final : p::TransportEvents {
    void on_message(Value) override {}
    void on_request_failed(const Value&, p::Failure) override {}
    void on_closed(std::optional<p::Failure>) override {}
    void on_carried(const std::optional<p::Failure>&) override { ++carried; }
    // Atomic because the callbacks run on the transport's side while the test thread polls the
    // count. It should reach 4: three pings and one notification.
    std::atomic<int> carried{0};
  } events;
  std::vector<p::HttpHeaderValue> headers;
  headers.push_back(p::bearer_authorization("t0ken"));
  // Checked here because the vector is moved into the HTTP operations just below and can't be read
  // afterwards.
  EXPECT_EQ(headers[0].name, "Authorization");
  EXPECT_TRUE(headers[0].sensitive);
  auto transport = p::http_transport(p::curl_http_ops(std::move(headers)), server.url("/mcp"));
  transport->start(events);
  for (int i = 1; i <= 3; ++i)
    TVL_EXPECT_OK(transport->send(parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})")));
  TVL_EXPECT_OK(transport->send(parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")));
  EXPECT_TRUE(tvl::test::wait_until([&] { return events.carried == 4; }));
  transport->close();
  const auto requests = server.requests();
  EXPECT_GE(requests.size(), 4u);
  // Only POSTs are checked, so a request with another method can't fail the loop. A missing header
  // compares as an empty string, and the body printed with a mismatch tells which message it was.
  for (const auto& r : requests)
    if (r.method == "POST") { EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer t0ken") << r.body; }
}

// A server that forgot the session answers 404; the client opens a new one
// with its first initialize and sends the message again, as MCP clients
// must. The new initialize's answer is not delivered a second time.
TEST(HttpTransport, ALostSessionIsOpenedAgainUnlessTurnedOff) {
  for (bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "reopen" : "off");
    // Shared between the handler, which holds its own copy of the pointer, and the test, which
    // reads the count at the end.
    auto sessions = std::make_shared<std::atomic<int>>(0);
    tvl::test::HttpServer server;
    // Each initialize opens session s1, s2 and so on. A request with an id gets 404 while fewer
    // than two sessions exist, even with the correct id s1, so the first session always counts as
    // lost. It succeeds only after a second initialize and with s2.
    server.route("/mcp", [sessions](tvl::test::HttpExchange& ex) {
      const auto& body = ex.request().body;
      if (body.find("\"initialize\"") != std::string::npos) {
        const int n = ++*sessions;
        ex.reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})",
                 {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s" + std::to_string(n)}});
        return;
      }
      if (body.find("\"id\"") == std::string::npos) return (void)ex.reply(202, "");
      // Only the newest session is known.
      if (ex.request().header("Mcp-Session-Id") != "s" + std::to_string(sessions->load()) || sessions->load() < 2)
        return (void)ex.reply(404, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"}})",
                              {{"Content-Type", "application/json"}});
      ex.reply(200, R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})", {{"Content-Type", "application/json"}});
    });
    struct Events final : p::TransportEvents {
      void on_message(Value v) override {
        std::lock_guard lock(mu);
        messages.push_back(tvl::json::to_text(v).value_or(""));
      }
      void on_request_failed(const Value&, p::Failure f) override {
        std::lock_guard lock(mu);
        // A failure without an HTTP status is recorded as 0, which keeps it apart from the 404
        // expected below.
        failures.push_back(f.status.value_or(0));
      }
      void on_closed(std::optional<p::Failure>) override {}
      void on_carried(const std::optional<p::Failure>&) override { ++carried; }
      std::mutex mu;
      std::vector<std::string> messages;
      std::vector<int> failures;
      std::atomic<int> carried{0};
    } events;
    p::HttpTransportOptions options;
    options.reopen_lost_session = reopen;
    auto transport = p::http_transport(p::curl_http_ops({}), server.url("/mcp"), options);
    transport->start(events);
    TVL_EXPECT_OK(transport->send(parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")));
    // tools/list must not go out before the initialize is done, or it would have no session to
    // lose. Both waits poll the carried count for up to about five seconds.
    for (int i = 0; i < 1000 && events.carried < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TVL_EXPECT_OK(transport->send(parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")));
    for (int i = 0; i < 1000 && events.carried < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    transport->close();
    std::lock_guard lock(events.mu);
    if (reopen) {
      EXPECT_EQ(events.messages, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                                            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})"}));
      EXPECT_TRUE(events.failures.empty());
      const auto requests = server.requests();
      // The expected order is initialize (s1), tools/list refused with 404, initialize again (s2),
      // notifications/initialized, and tools/list once more. Indexes 3 and 4 are the last two, and
      // both must carry the new id.
      ASSERT_GE(requests.size(), 5u);
      EXPECT_NE(requests[3].body.find("notifications/initialized"), std::string::npos);
      EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "s2");
      EXPECT_EQ(requests[4].header("Mcp-Session-Id"), "s2");
    } else {
      // With reopening off the 404 reaches the caller as a failure of the request, and the session
      // count of 1 shows that no second initialize was sent.
      EXPECT_EQ(events.failures, std::vector<int>{404});
      EXPECT_EQ(sessions->load(), 1);
    }
  }
}

}  // namespace
