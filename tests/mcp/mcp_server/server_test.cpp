// The local server on 127.0.0.1, reached by the SDK's own client as an
// outside agent and by raw HTTP for what the SDK never sends: the endpoint's
// answers, tokens across starts, cancellation and stopping with calls in
// progress, event-stream comments, and the stored start-up request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "mcp/mcp_server/local_server.h"
#include "mcp_peer.h"
#include "result_matchers.h"

namespace tvl::mcp::mcp_server {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;
using test::DesktopWorld;

// An HTTP answer split at its first blank line. The body is kept as received, with any transfer
// framing still in it, and status stays 0 when too little arrived to hold one.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  // A case-sensitive search of the whole head, so a bare header name works as well as a full line.
  bool has_header(const std::string& line) const { return head.find(line) != std::string::npos; }
  // The first JSON-RPC message of the body, JSON or event stream.
  json::Value message() const {
    // An event stream carries its message after "data: ", six characters, up to the end of that
    // line; a body without that mark is parsed whole. Text that does not parse gives a default
    // value, so a later find shows the failure.
    auto at = body.find("data: ");
    std::string text = at == std::string::npos ? body : body.substr(at + 6, body.find('\n', at) - at - 6);
    auto v = json::parse(text);
    return v ? *v : json::Value();
  }
};

// Sends `bytes` to addr:port and reads until the server closes; each chunk
// received goes to `on_data` first.
std::optional<Reply> raw_exchange(std::uint16_t port, const std::string& bytes, const char* addr = "127.0.0.1",
                              const std::function<void(const std::string&)>& on_data = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each receive to 60 seconds: a server that goes silent ends the read loop with what has
  // arrived instead of hanging the test.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // No value means that nothing accepted the connection. Tests rely on this to tell a closed
    // listener from an empty answer.
    return std::nullopt;
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE would end the test process.
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char chunk[4096];
  // Ends when the server closes (0) or on an error or timeout (-1). The requests built by the
  // fixture ask for "Connection: close", which is what brings the 0.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    raw.append(chunk, static_cast<std::size_t>(n));
    // Passes everything received so far, not just the new chunk, so a text split over two chunks
    // is still found.
    if (on_data) on_data(raw);
  }
  ::close(fd);
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // Without a blank line, end is npos: the head takes all the bytes and the body stays empty.
  r.head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code begins at index 9, after "HTTP/1.1 ", and is three digits long;
  // the size check keeps substr within the text.
  if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
  return r;
}

// Joins the desktop world with one server and the means to send it raw requests. start() fills
// url, port and token, and request() reads them afresh for each message, so a test can assign
// token to speak as another client.
class ServerTest : public ::testing::Test, public DesktopWorld {
 protected:
  void start(ServerOptions options = {}) {
    // emplace destroys a server left from an earlier call before the new one is built.
    server.emplace(desktop(), options);
    auto endpoint = server->start();
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().debug();
    url = *endpoint;
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    // Read only after the start, because each start issues a new token and stores it.
    token = stored_token();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // The defaults form a valid authorized POST, so a case names only what it changes. Designated
  // initializers must follow the order of these fields; moving one breaks the calls that name
  // them.
  struct Post {
    std::string body;
    std::string headers;  // extra header lines
    bool auth = true;
    std::string path = "/mcp";
    std::string method = "POST";
    std::string accept = "application/json, text/event-stream";
    // Unset gives the right Host line, "" leaves it out, and a text holding two lines sends the
    // header twice.
    std::optional<std::string> host_line;  // the whole Host line, "" for none
  };
  // Writes the message by hand so that tests can send headers a normal client would not. The extra
  // header lines must each end in CRLF, since the blank line that closes the head follows them
  // directly.
  std::string request(const Post& p) const {
    std::string r = p.method + " " + p.path + " HTTP/1.1\r\n";
    r += p.host_line ? *p.host_line : "Host: " + host() + "\r\n";
    if (p.auth) r += "Authorization: Bearer " + token + "\r\n";
    if (!p.accept.empty()) r += "Accept: " + p.accept + "\r\n";
    r += "Content-Type: application/json\r\nConnection: close\r\n" + p.headers;
    // Counted from the real body, so a request is cut short only when a test trims the finished
    // text.
    if (p.method == "POST") r += "Content-Length: " + std::to_string(p.body.size()) + "\r\n";
    return r + "\r\n" + p.body;
  }
  // A refused connection is recorded as a failure and gives an empty Reply with status 0; tests
  // that expect a refusal call raw_exchange themselves.
  Reply send(const Post& p) const {
    auto r = raw_exchange(port, request(p));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }
  static std::string initialize(const std::string& version = "2025-11-25") {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
           R"(","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";
  }
  // A session opened by raw requests; its id.
  std::string open_session() const {
    // Opening takes two messages: initialize, whose answer carries the session id in a header,
    // then the initialized notification sent under that id.
    auto r = send({.body = initialize()});
    EXPECT_EQ(r.status, 200);
    auto at = r.head.find("Mcp-Session-Id: ");
    EXPECT_NE(at, std::string::npos);
    // "Mcp-Session-Id: " is 16 characters long; the id runs from there to the end of its line.
    auto id = r.head.substr(at + 16, r.head.find("\r\n", at) - at - 16);
    send({.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})", .headers = session_line(id)});
    return id;
  }
  static std::string session_line(const std::string& id) { return "Mcp-Session-Id: " + id + "\r\n"; }
  // The id is the JSON-RPC request id, which a cancellation notification later names.
  static std::string call(int id, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":{}}})";
  }
  // extra is placed inside the object after the token, so it must bring its own leading comma, as
  // in ,"calls":[...].
  std::string client_options(const std::string& extra = "") const {
    return R"({"url":")" + url + R"(","token":")" + token + "\"" + extra + "}";
  }

  // Members of the fixture are destroyed before its DesktopWorld base, so the server goes before
  // the world it was built from.
  std::optional<LocalMcpServer> server;
  std::string url;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(ServerTest, OutsideAgentSeesTheDesktopAndCallsItsTools) {
  start();
  // The client prints one JSON line for the server's details and a second for the tool list.
  auto lines = tvl::test::run_mcp_client("info", client_options());
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  auto info = json::parse(lines[0]).value();
  EXPECT_EQ(json::to_text(*info.find("server")).value(), R"({"name":"tolvane-desktop","version":"1.0.1"})");
  EXPECT_EQ(json::to_text(*info.find("capabilities")).value(), R"({"tools":{}})");
  EXPECT_EQ(info.find("instructions")->as_string(), std::string(kInstructions));
  EXPECT_EQ(info.find("protocolVersion")->as_string(), "2025-11-25");
  auto tools = json::parse(lines[1]).value().find("tools")->items();
  ASSERT_EQ(tools.size(), 35u);
  EXPECT_EQ(tools[0].as_string(), "tvl_session");
  EXPECT_EQ(tools[1].as_string(), "tvl_events");
  EXPECT_EQ(tools[2].as_string(), "apply_file_ops");
  EXPECT_EQ(tools[34].as_string(), "verify_install_files");
  // Starts at 3, so the first pair compared is tools 2 and 3: the two tvl_ tools lead the list
  // outside the ordering and the other 33 are sorted. The strict comparison also rules out
  // duplicate names among those.
  for (std::size_t i = 3; i < tools.size(); ++i) EXPECT_LT(tools[i - 1].as_string(), tools[i].as_string());

  auto calls = tvl::test::run_mcp_client(
      "call", client_options(R"(,"calls":[{"name":"list_games","arguments":{"x":1}},{"name":"web_search"}])"));
  ASSERT_EQ(calls.size(), 2u);
  auto ok = json::parse(calls[0]).value();
  // The same JSON is expected twice, as structured content and as text, so clients that read
  // either form get the full result.
  EXPECT_EQ(json::to_text(*ok.find("structuredContent")).value(), R"({"tool":"list_games","arguments":{"x":1}})");
  EXPECT_EQ(ok.find("content")->items()[0].find("text")->as_string(), R"({"tool":"list_games","arguments":{"x":1}})");
  EXPECT_FALSE(ok.find("isError")->as_bool());
  EXPECT_EQ(ok.find("resultType"), nullptr);
  // A tool that is not exported is answered with a tool result marked isError, not with a JSON-RPC
  // error, so it arrives as an ordinary line of the client's output.
  auto refused = json::parse(calls[1]).value();
  EXPECT_TRUE(refused.find("isError")->as_bool());
  EXPECT_EQ(refused.find("structuredContent")->find("error")->as_string(),
            AppError::denied("Tool is not exported by the desktop MCP server").display());
}

TEST_F(ServerTest, RawRequestsGetTheEndpointsAnswers) {
  start();
  // One session serves the whole table, so no case in it may end the session; the DELETE comes
  // last for that reason.
  const std::string sid = open_session();
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  struct Case {
    std::string label;
    Post post;
    int status;
    std::string expect;  // a text the reply holds
  };
  const std::string local = "Host: localhost:" + std::to_string(port) + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  // Some rows break two rules at once to fix the order of the checks: a localhost Host, an Origin
  // or another path without a token gives 401, while the same fault with the token gives 403 or
  // 404. The token is thus checked before the rest.
  const Case cases[] = {
      {"Host names localhost", {.body = initialize(), .host_line = local}, 403, R"({"jsonrpc":"2.0","error":)"},
      {"any Origin", {.body = initialize(), .headers = origin}, 403, "Forbidden"},
      {"localhost without token", {.body = initialize(), .auth = false, .host_line = local}, 401,
       "WWW-Authenticate: Bearer"},
      {"Origin without token", {.body = initialize(), .headers = origin, .auth = false}, 401,
       "WWW-Authenticate: Bearer"},
      {"no Host", {.body = initialize(), .host_line = ""}, 403, "Forbidden"},
      {"two Hosts", {.body = initialize(), .host_line = "Host: " + host() + "\r\nHost: " + host() + "\r\n"}, 403,
       "Forbidden"},
      {"other path", {.body = list, .path = "/other"}, 404, ""},
      {"other path without token", {.body = list, .auth = false, .path = "/other"}, 401, "WWW-Authenticate: Bearer"},
      {"GET", {.method = "GET"}, 405, "Allow: POST, DELETE"},
      {"no session", {.body = list}, 400, "Mcp-Session-Id header is required"},
      {"unknown session", {.body = list, .headers = session_line("0123")}, 404, "Session not found"},
      {"unknown version", {.body = list, .headers = session_line(sid) + "MCP-Protocol-Version: 1999-01-01\r\n"}, 400,
       "Unsupported protocol version"},
      {"batch", {.body = "[" + list + "]", .headers = session_line(sid)}, 400, "-32600"},
      {"no client message", {.body = R"({"jsonrpc":"2.0","foo":1})", .headers = session_line(sid)}, 400, "-32600"},
      {"not JSON", {.body = "hello", .headers = session_line(sid)}, 400, ""},
      {"initialize again", {.body = initialize(), .headers = session_line(sid)}, 400, "-32600"},
      {"notification", {.body = R"({"jsonrpc":"2.0","method":"notifications/x"})", .headers = session_line(sid)}, 202,
       ""},
      {"JSON answer", {.body = list, .headers = session_line(sid), .accept = "application/json"}, 200,
       "Content-Type: application/json"},
      {"event stream", {.body = list, .headers = session_line(sid)}, 200, "Content-Type: text/event-stream"},
      {"cursor", {.body = R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":""}})",
                  .headers = session_line(sid)},
       200, "Pagination is not supported"},
      {"other request", {.body = R"({"jsonrpc":"2.0","id":9,"method":"prompts/get"})", .headers = session_line(sid)},
       200, "-32601"},
  };
  for (const auto& c : cases) {
    auto r = send(c.post);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.head;
    // The text may stand in the head or the body. An empty one is found at once in any reply, so
    // those rows check the status alone.
    EXPECT_TRUE(r.head.find(c.expect) != std::string::npos || r.body.find(c.expect) != std::string::npos)
        << c.label << "\n" << r.head << "\n" << r.body;
    // A forbidden request must open no session, even though its body is a valid initialize, and
    // its error must carry no id.
    if (c.status == 403) {
      EXPECT_FALSE(r.has_header("Mcp-Session-Id")) << c.label;
      EXPECT_EQ(r.message().find("id"), nullptr) << c.label;
    }
  }
  // A version the server speaks is agreed to; another gets the newest.
  EXPECT_EQ(send({.body = initialize("2025-03-26")}).message().find("result")->find("protocolVersion")->as_string(),
            "2025-03-26");
  // The same unknown version is refused with 400 when sent as a header on an open session, as in
  // the table above; in initialize it is only an offer, answered with the newest.
  EXPECT_EQ(send({.body = initialize("1999-01-01")}).message().find("result")->find("protocolVersion")->as_string(),
            "2025-11-25");
  // The listener is bound to 127.0.0.1 alone.
  EXPECT_FALSE(raw_exchange(port, request({.body = initialize()}), "127.0.0.2").has_value());
  // DELETE ends the session.
  EXPECT_EQ(send({.headers = session_line(sid), .method = "DELETE"}).status, 200);
  // The ended session gives the same status as an id that never existed.
  EXPECT_EQ(send({.body = list, .headers = session_line(sid)}).status, 404);
}

// Messages nested past what the core's reader takes (enough, at 100,000
// levels, to overflow a recursive parser's stack), as the whole body and as
// a call's arguments: each is refused as a body that is not JSON (400 with
// no body), and the same session answers the next message.
TEST_F(ServerTest, DeeplyNestedMessagesAreRefusedAndTheSessionGoesOn) {
  start();
  const std::string sid = open_session();
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  // For example, 3 levels give "[[[]]]".
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Empty keys keep 100,000 levels inside the body limit (512 KiB).
  auto objects = [](std::size_t n) {
    // Each level costs five bytes, four to open and one to close, so 100,000 levels with the inner
    // 1 take 500,001 bytes, below the limit of 524,288 with room for the call around them.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += R"({"":)";
    return out + "1" + std::string(n, '}');
  };
  // 128 is the shallowest depth expected to be refused; the larger ones show that the refusal does
  // not depend on being near that bound.
  for (std::size_t levels : {128u, 1000u, 100000u}) {
    for (const auto& nested : {arrays(levels), objects(levels)}) {
      const std::string kind = nested.front() == '[' ? "arrays" : "objects";
      // The second form buries the nesting in an otherwise valid call; its closing "}}" ends
      // params and the message.
      const std::string bodies[] = {
          nested,
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_app_status","arguments":)" + nested +
              "}}",
      };
      for (const auto& body : bodies) {
        SCOPED_TRACE(std::to_string(levels) + " " + kind + (body == nested ? " as the body" : " as arguments"));
        auto refused = send({.body = body, .headers = session_line(sid)});
        EXPECT_EQ(refused.status, 400) << refused.head;
        // The empty body tells this refusal from the other 400 answers, which carry a JSON-RPC
        // error such as -32600.
        EXPECT_EQ(refused.body, "");
        // Sent after each refusal and not once at the end, so a lost session shows up at the very
        // message that lost it.
        auto next = send({.body = list, .headers = session_line(sid), .accept = "application/json"});
        EXPECT_EQ(next.status, 200) << next.head;
        EXPECT_NE(next.message().find("result"), nullptr) << next.body;
      }
    }
  }
}

TEST_F(ServerTest, EveryStartHasItsOwnPortAndToken) {
  start();
  const auto first_token = token;
  const auto first_url = url;
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  // A refused start leaves the running server as it was; the stop that follows still succeeds.
  EXPECT_THAT(server->start(), IsError(Kind::Conflict, "Local MCP server is already running or draining"));
  ASSERT_TRUE(server->stop().has_value());
  EXPECT_TRUE(server->stop().has_value());  // stopped: nothing happens
  // Restarts the same object. The fixture's start() would build a new server, so url, port and
  // token are refreshed by hand here.
  auto again = server->start();
  ASSERT_TRUE(again.has_value());
  url = *again;
  port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  token = stored_token();
  for (const auto& t : {first_token, token})
    EXPECT_TRUE(t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos) << t;
  EXPECT_NE(token, first_token);
  EXPECT_NE(url, first_url);
  const auto current = token;
  // request() reads this field when it builds a message, so assigning the old token is enough to
  // speak as a client of the first start.
  token = first_token;
  EXPECT_EQ(send({.body = initialize()}).status, 401);
  token = current;
  EXPECT_EQ(send({.body = initialize()}).status, 200);
}

TEST_F(ServerTest, CancelledCallCountsUntilItsExecutionEnds) {
  // The gates put the steps in a fixed order without sleeping: the call is running, it has noticed
  // the cancellation, it may return.
  test::Gate entered, saw_cancel, finish;
  tools->run = [&](std::string_view, const json::Value&, const tvl::runtime::CancellationToken& cancel) -> Result<ToolOutcome> {
    entered.open();
    // A wait that ends without a cancellation just begins again, so only the cancellation leads
    // out of the loop.
    while (!cancel.wait_for(std::chrono::hours(1))) {
    }
    saw_cancel.open();
    finish.wait();
    return std::unexpected(AppError::cancelled());
  };
  start();
  const auto sid = open_session();
  std::optional<Reply> answer;
  // raw_exchange blocks until the answer is complete, so the call needs a thread of its own;
  // answer is read only after the join.
  std::thread caller([&] { answer = raw_exchange(port, request({.body = call(41, "list_games"), .headers = session_line(sid)})); });
  entered.wait();
  EXPECT_EQ(server->status().active_calls, 1u);
  // The cancellation travels on a second connection and finds its call by the session and the
  // request id 41. The 202 says the notification was accepted, not that the call has ended.
  EXPECT_EQ(send({.body = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41}})",
                  .headers = session_line(sid)})
                .status,
            202);
  saw_cancel.wait();
  // The tool has seen the cancellation but is held at finish, so it still counts as active.
  EXPECT_EQ(server->status().active_calls, 1u);
  finish.open();
  caller.join();
  ASSERT_TRUE(answer.has_value());
  auto message = answer->message();
  // A cancelled call is still answered on its own connection, with a result marked isError.
  auto result = message.find("result");
  ASSERT_TRUE(result && result->find("isError")) << answer->body;
  EXPECT_TRUE(result->find("isError")->as_bool());
  EXPECT_EQ(server->status().active_calls, 0u);
}

TEST_F(ServerTest, AWaitingEventStreamCarriesCommentsBeforeItsAnswer) {
  test::Gate release;
  tools->run = [&](std::string_view, const json::Value&, const tvl::runtime::CancellationToken&) -> Result<ToolOutcome> {
    release.wait();
    return ToolOutcome{json::Value::object(), false};
  };
  // A short interval makes the first comment come soon; the tool waits for it, so the test needs
  // no sleep.
  start({.keep_alive = std::chrono::milliseconds(200)});
  const auto sid = open_session();
  auto reply = raw_exchange(port, request({.body = call(5, "list_games"), .headers = session_line(sid)}), "127.0.0.1",
                        [&](const std::string& raw) {
                          // The tool cannot return before a comment has reached the client, which
                          // makes the order checked below certain and not a matter of timing. This
                          // runs after each chunk, so the gate may be opened more than once.
                          if (raw.find(": keep-alive") != std::string::npos) release.open();
                        });
  ASSERT_TRUE(reply.has_value());
  auto comment = reply->body.find(": keep-alive");
  auto data = reply->body.find("data: ");
  ASSERT_NE(comment, std::string::npos);
  ASSERT_NE(data, std::string::npos);
  EXPECT_LT(comment, data);
  EXPECT_FALSE(reply->message().find("result")->find("isError")->as_bool());
}

TEST_F(ServerTest, StopWaitsForTheCallInProgress) {
  test::Gate entered, finish;
  // Leaves the loop once stop() cancels the call, then waits at finish, which keeps the server
  // draining for as long as the checks need.
  tools->run = [&](std::string_view, const json::Value&, const tvl::runtime::CancellationToken& cancel) -> Result<ToolOutcome> {
    entered.open();
    while (!cancel.wait_for(std::chrono::hours(1))) {
    }
    finish.wait();
    return std::unexpected(AppError::cancelled());
  };
  start();
  const auto sid = open_session();
  std::thread caller([&] { raw_exchange(port, request({.body = call(3, "list_games"), .headers = session_line(sid)})); });
  entered.wait();
  std::optional<Result<void>> stopped;
  // stop() does not return while the call runs, so it too gets a thread.
  std::thread stopper([&] { stopped = server->stop(); });
  while (!server->status().stopping) std::this_thread::yield();
  auto status = server->status();
  EXPECT_FALSE(status.running);
  // While draining, the server is no longer running yet still reports its address; the endpoint is
  // cleared only once the stop is complete.
  EXPECT_EQ(status.endpoint, url);
  EXPECT_EQ(status.active_calls, 1u);
  EXPECT_THAT(server->start(), IsError(Kind::Conflict, "Local MCP server is already running or draining"));
  // A second stop during the drain is refused at once and does not wait alongside the first,
  // unlike a stop after the end, which succeeds.
  EXPECT_THAT(server->stop(), IsError(Kind::Conflict, "Local MCP server is still draining"));
  // Must come before the joins: the stopper waits for the call and the call waits for this gate.
  finish.open();
  stopper.join();
  caller.join();
  ASSERT_TRUE(stopped && stopped->has_value());
  status = server->status();
  EXPECT_FALSE(status.running || status.stopping);
  EXPECT_FALSE(status.endpoint.has_value());
  EXPECT_EQ(status.token_ref, "mcp.local_server.token");
  // The listener is gone, so the connection itself is refused and no reply exists.
  EXPECT_FALSE(raw_exchange(port, request({.body = initialize()})).has_value());
}

// The process's exit closes the server while a call runs and a client has
// sent half a request: the call is cancelled, neither connection holds the
// serving thread, and the runtime shuts down without waiting for anything
// else. No run starts afterwards.
TEST_F(ServerTest, ClosingAtExitEndsEveryConnectionAndTheServingThread) {
  test::Gate entered;
  // Written on the thread that runs the tool and read by the test, hence atomic.
  std::atomic<bool> cancelled{false};
  tools->run = [&](std::string_view, const json::Value&, const tvl::runtime::CancellationToken& cancel) -> Result<ToolOutcome> {
    entered.open();
    while (!cancel.wait_for(std::chrono::hours(1))) {
    }
    cancelled = true;
    return std::unexpected(AppError::cancelled());
  };
  start();
  const auto sid = open_session();
  std::thread caller([&] { raw_exchange(port, request({.body = call(3, "list_games"), .headers = session_line(sid)})); });
  entered.wait();
  // Head sent, body never: the server reads on.
  int half = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(half, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string head = request({.body = std::string(64, ' ')});
  // Content-Length says 64 but only 32 bytes of the body are sent, so the server has the whole
  // head and keeps waiting for the rest.
  head.resize(head.size() - 32);
  ASSERT_EQ(::send(half, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));

  // Called while both connections are open and the call is running; unlike the stop test, no gate
  // is opened to let the tool go, so the cancellation alone must end it.
  server->close();
  // Run on another thread so that the wait can be bounded: a serving thread that never ends fails
  // the test after 30 seconds with a message.
  auto shut = std::async(std::launch::async, [this] { rt.shutdown(); });
  ASSERT_EQ(shut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the runtime waited for the server";
  // Without a limit, a connection left open would block the next receive for good.
  timeval limit{30, 0};
  ::setsockopt(half, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Cut while its body was awaited, or, when its head came in only after
  // the closing signal, refused as the server closes; never left open.
  char answer[512];
  // 0 is an orderly close, ECONNRESET an abrupt one, and a 503 the late refusal. A timeout also
  // gives -1 but with another errno, so it fails the check.
  const auto got = ::recv(half, answer, sizeof answer, 0);
  // The length is taken only from a positive count; -1 cast to size_t would ask for a huge string.
  const std::string said(answer, got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET) || said.starts_with("HTTP/1.1 503"))
      << "the half-sent request was left open: " << got << " " << said;
  ::close(half);
  // The caller's exchange ends because the server closes its connection; after the join the tool's
  // flag is checked.
  caller.join();
  EXPECT_TRUE(cancelled);
  // After close() a start fails as Cancelled, whereas after stop() it succeeds.
  EXPECT_THAT(server->start(), tvl::test::IsErrorKind(Kind::Cancelled));
}

// Clients that never send DELETE: a full table makes room by closing its
// least recently used idle session, never one with a call running.
TEST_F(ServerTest, SessionsLeftBehindMakeRoomForNewClients) {
  test::Gate entered, finish;
  tools->run = [&](std::string_view, const json::Value&, const tvl::runtime::CancellationToken&) -> Result<ToolOutcome> {
    entered.open();
    finish.wait();
    return ToolOutcome{json::Value::object(), false};
  };
  start();
  // Opened before all the others, so by age alone it would be the first to go; its running call is
  // what protects it.
  const auto busy = open_session();
  std::optional<Reply> answer;
  std::thread caller([&] { answer = raw_exchange(port, request({.body = call(2, "list_games"), .headers = session_line(busy)})); });
  entered.wait();
  std::vector<std::string> left;
  // Keeps the ids in order of opening, so front() is the oldest idle session. The number must
  // exceed the room in the table, or nothing is closed and the 404 below does not come.
  for (int i = 0; i < 40; ++i) left.push_back(open_session());
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  // A complete client must still be able to connect and list the tools with the table full.
  auto lines = tvl::test::run_mcp_client("info", client_options());
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(json::parse(lines[1]).value().find("tools")->items().size(), 35u);
  // The oldest idle session was closed for a newer one; a recent one lives.
  auto oldest = send({.body = list, .headers = session_line(left.front())});
  // A session closed to make room is reported just like one that never existed.
  EXPECT_EQ(oldest.status, 404) << oldest.body;
  EXPECT_NE(oldest.body.find("Session not found"), std::string::npos);
  EXPECT_EQ(send({.body = list, .headers = session_line(left.back())}).status, 200);
  // The session whose call runs survived all of it, and its call ends well.
  EXPECT_EQ(send({.body = list, .headers = session_line(busy)}).status, 200);
  // The running call is released only now, after all the openings, so its session was busy
  // throughout.
  finish.open();
  caller.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(answer->message().find("result")->find("isError")->as_bool()) << answer->body;
}

TEST_F(ServerTest, AnIdleSessionExpiresButOneWithACallDoesNot) {
  test::Gate entered, finish;
  tools->run = [&](std::string_view, const json::Value&, const tvl::runtime::CancellationToken&) -> Result<ToolOutcome> {
    entered.open();
    finish.wait();
    return ToolOutcome{json::Value::object(), false};
  };
  // The expiry's clock moves only when the test moves it, so no session
  // outlives its time by the machine's speed, nor dies before its call.
  std::atomic<std::int64_t> now_ms{0};
  // The idle limit is measured on now_ms, which starts at 0 and stands still between the test's
  // own steps. Any step above 150 makes an idle session expire.
  start({.session_idle = std::chrono::milliseconds(150),
         .session_clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); }});
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  // The status of a request sent past the expiry. The server counts a
  // request as ended just after its answer reaches the client, so a
  // session still answering one is asked again, past the expiry each time,
  // until it is closed.
  auto asked_past_expiry = [&](const std::string& session) {
    int status = 200;
    // The give-up limit uses the real clock, as the test's clock jumps ahead with each round.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status == 200 && std::chrono::steady_clock::now() < until) {
      // 1000 ms is well past the limit of 150. It is added again in each round because a request
      // answered with 200 counts as use and starts the idle time afresh.
      now_ms += 1000;
      status = send({.body = list, .headers = session_line(session)}).status;
    }
    return status;
  };
  // Both sessions are opened at the same clock reading, so the running call is the only difference
  // that matters when the time moves on.
  const auto idle = open_session();
  const auto busy = open_session();
  std::thread caller([&] { raw_exchange(port, request({.body = call(2, "list_games"), .headers = session_line(busy)})); });
  entered.wait();
  EXPECT_EQ(asked_past_expiry(idle), 404);
  now_ms += 1000;
  // The clock is shared, so this session too is far past the limit, by the steps taken for the
  // other one and by this one; the call in progress keeps it.
  EXPECT_EQ(send({.body = list, .headers = session_line(busy)}).status, 200);
  finish.open();
  caller.join();
  // Once its call has ended, the session is idle like any other.
  EXPECT_EQ(asked_past_expiry(busy), 404);
}

TEST_F(ServerTest, TheStartUpRequestIsOneBooleanRow) {
  // Never started: the stored request can be read and written without a listener.
  LocalMcpServer idle(desktop());
  // Writes the row straight into the table, replacing any there, so the test can store values that
  // the server's own methods would not be asked to write.
  auto put = [&](const std::string& value) {
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE "
                              "SET value=excluded.value",
                              kStartupRequestKey, value)
                    .has_value());
  };
  // A missing row reads as false, not as an error.
  EXPECT_EQ(idle.startup_requested().value(), false);
  ASSERT_TRUE(idle.remember_startup_request().has_value());
  EXPECT_EQ(idle.startup_requested().value(), true);
  EXPECT_TRUE(idle.status().startup_requested);
  put("false");
  EXPECT_EQ(idle.startup_requested().value(), false);
  // Neither "true" nor "false", so reading it directly is an error.
  put("yes");
  EXPECT_THAT(idle.startup_requested(), IsError(Kind::Invalid, "本地 MCP 启动偏好必须为布尔值"));
  // status() cannot return that error and reports false for the same row.
  EXPECT_FALSE(idle.status().startup_requested);
  ASSERT_TRUE(idle.forget_startup_request().has_value());
  ASSERT_TRUE(idle.forget_startup_request().has_value());  // no row is no error
  EXPECT_EQ(idle.startup_requested().value(), false);
}

}  // namespace
}  // namespace tvl::mcp::mcp_server

#include "platform/logging/logging.h"

namespace tvl::mcp::mcp_server {
namespace {

// The token reaches neither the day's log nor the database, whatever was
// refused, failed or logged along the way.
TEST_F(ServerTest, TheTokenIsNeverWrittenDown) {
  // Kept apart from the world's own directory so that logs and database files are searched
  // separately below.
  tvl::test::TempDir logs;
  auto guard = logging::init(logs.path());
  ASSERT_TRUE(guard.has_value());
  // Reads the token when the call runs, after start() has set it, so the tool's error really holds
  // the live token.
  tools->run = [this](std::string_view, const json::Value&, const runtime::CancellationToken&) -> Result<ToolOutcome> {
    return std::unexpected(AppError::other("failed while holding " + token));
  };
  start();
  const auto right = token;
  // Well-formed but wrong, so the refusal is for the value and not the shape.
  token = std::string(64, '0');
  EXPECT_EQ(send({.body = initialize()}).status, 401);
  token = right;
  EXPECT_EQ(send({.body = initialize(), .headers = "Origin: http://evil.example\r\n"}).status, 403);
  const auto sid = open_session();
  auto failed = send({.body = call(9, "list_games"), .headers = session_line(sid)});
  // The failure's text reaches the client with the token replaced; finding the mark as well shows
  // that the message was redacted and not merely dropped.
  EXPECT_EQ(failed.body.find(right), std::string::npos);
  EXPECT_NE(failed.body.find("[REDACTED]"), std::string::npos) << failed.body;
  {
    // The block gives the connection back before status() reads the same database.
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute("INSERT INTO settings (key, value) VALUES (?1, 'yes')", kStartupRequestKey).has_value());
  }
  EXPECT_FALSE(server->status().startup_requested);  // logs its warning
  ASSERT_TRUE(server->stop().has_value());
  // Writes out buffered log lines before the files are read; otherwise the search could miss them.
  if (*guard) (*guard)->flush();
  std::string written;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) written += tvl::test::read_file(entry.path());
  // Proves that the log was written and read, so the next check does not pass merely because the
  // text is empty.
  EXPECT_NE(written.find("无法读取本地 MCP 启动偏好"), std::string::npos);
  EXPECT_EQ(written.find(right), std::string::npos);
  // Searches the raw bytes of each regular file in the world's directory, which covers the
  // database as it lies on disk and not just what its queries return.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.is_regular_file()) { EXPECT_EQ(tvl::test::read_file(entry.path()).find(right), std::string::npos) << entry.path(); }
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
