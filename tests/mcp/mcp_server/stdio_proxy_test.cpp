// The stdio proxy: its endpoint and token rules, and raw input lines relayed
// over pipes to a real local server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/history/history.h"
#include "desktop_fixture.h"
#include "http_server.h"
#include "mcp/mcp_server/local_server.h"
#include "mcp/mcp_server/stdio_proxy.h"
#include "mcp_peer.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::mcp::mcp_server {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;

const std::string kHex(64, 'a');

TEST(StdioProxyRules, EndpointAndTokenAreCheckedBeforeAnythingIsSent) {
  const std::string rule = "Proxy requires numeric loopback HTTP /mcp and a 256-bit token";
  struct Case {
    std::string endpoint;
    std::string token;
    std::string message;  // empty: the rules pass
  };
  const Case cases[] = {
      {"not a url", kHex, "Invalid desktop MCP endpoint"},
      {"http://localhost:4000/mcp", kHex, rule},
      {"https://127.0.0.1:4000/mcp", kHex, rule},
      {"http://127.0.0.1/mcp", kHex, rule},
      {"http://127.0.0.1:4000/mcp/", kHex, rule},
      {"http://127.0.0.1:4000/mcp?a=1", kHex, rule},
      {"http://127.0.0.1:4000/mcp#top", kHex, rule},
      {"http://user:pw@127.0.0.1:4000/mcp", kHex, rule},
      {"http://10.0.0.1:4000/mcp", kHex, rule},
      {"http://127.0.0.1:4000/mcp", std::string(63, 'a'), rule},
      {"http://127.0.0.1:4000/mcp", std::string(65, 'a'), rule},
      {"http://127.0.0.1:4000/mcp", std::string(63, 'a') + "g", rule},
      {"http://127.0.0.2:1/mcp", kHex, ""},
      {"http://[::1]:1/mcp", std::string(64, 'A'), ""},
      {"http://127.0.0.1:80/mcp", kHex, ""},
      {"http://127.0.0.1:/mcp", kHex, rule},
  };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ::close(in[1]);  // input ends at once: a proxy that passed the rules succeeds
    auto r = run_proxy_io(in[0], out[1], c.endpoint, c.token);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.endpoint << " " << r.error().debug();
    } else {
      EXPECT_THAT(r, IsError(Kind::Invalid, c.message)) << c.endpoint << " " << c.token;
    }
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  }
}

// A stand-in endpoint that never answers a request (each POST stays open
// until the server stops) and takes notifications with 202: the proxy's
// own bounds, seen from outside.
class StdioProxyQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/mcp", [](tvl::test::HttpExchange& ex) {
      auto body = json::parse(ex.request().body);
      if (body && body->is_object() && body->find("id") && body->find("method")) return ex.stall();
      ex.reply(202, "");
    });
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    proxy = std::async(std::launch::async, [this] { return run_proxy_io(in[0], out[1], server.url("/mcp"), kHex); });
  }
  void TearDown() override {
    end_input();
    // A proxy that did not end would hold the test: the stopped server lets
    // its POSTs go.
    if (proxy.valid() && proxy.wait_for(std::chrono::seconds(20)) != std::future_status::ready) server.stop();
    if (proxy.valid()) proxy.wait();
    for (int fd : {in[0], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void end_input() {
    if (in[1] >= 0) ::close(in[1]);
    in[1] = -1;
  }
  static std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n"; }
  // The POSTs the server holds, requests only.
  std::size_t held() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.body.find("\"ping\"") != std::string::npos) ++n;
    return n;
  }
  bool wait_until(const std::function<bool()>& done) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // The proxy's result once it ended, within a generous bound.
  std::optional<Result<void>> ended() {
    if (proxy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return proxy.get();
  }

  tvl::test::HttpServer server;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  std::future<Result<void>> proxy;
};

// Eight forwards wait, four as POSTs and four in the queue; the ninth
// message is refused, also when all of them repeat one id.
class StdioProxyLimitTest : public StdioProxyQueueTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StdioProxyLimitTest, ANinthForwardEndsTheProxy) {
  const bool same_id = GetParam();
  for (int i = 0; i < 8; ++i) send(ping(same_id ? "1" : std::to_string(i + 1)));
  ASSERT_TRUE(wait_until([&] { return held() == 4; }));
  send(ping("9"));
  auto r = ended();
  ASSERT_TRUE(r.has_value()) << "the ninth message was not refused";
  EXPECT_THAT(*r, IsError(Kind::Invalid, "Proxy request limit exceeded"));
  EXPECT_EQ(held(), 4u);
}
INSTANTIATE_TEST_SUITE_P(Ids, StdioProxyLimitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneIdRepeated" : "DistinctIds"; });

TEST_F(StdioProxyQueueTest, EndOfInputEndsTheProxyWhileFourPostsWait) {
  for (int i = 0; i < 6; ++i) send(ping(std::to_string(i + 1)));
  ASSERT_TRUE(wait_until([&] { return held() == 4; }));
  end_input();
  auto r = ended();
  ASSERT_TRUE(r.has_value()) << "end of input was not seen";
  EXPECT_TRUE(r->has_value()) << r->error().debug();
}

TEST_F(StdioProxyQueueTest, ACancellationPassesTheWaitingRequests) {
  for (int i = 0; i < 4; ++i) send(ping(std::to_string(i + 1)));
  ASSERT_TRUE(wait_until([&] { return held() == 4; }));
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})" "\n");
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : server.requests())
      if (r.body.find("notifications/cancelled") != std::string::npos) return true;
    return false;
  }));
  end_input();
  auto r = ended();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value()) << r->error().debug();
}

class StdioProxyTest : public ::testing::Test, public test::DesktopWorld {
 protected:
  void SetUp() override {
    server.emplace(desktop());
    auto endpoint = server->start();
    ASSERT_TRUE(endpoint.has_value());
    url = *endpoint;
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      auto n = ::write(in[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // The next output line.
  std::string line() {
    std::string l;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') l.push_back(c);
    return l;
  }

  std::optional<LocalMcpServer> server;
  std::string url;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
};

TEST_F(StdioProxyTest, LinesAreSkippedAnsweredOrRelayed) {
  std::optional<Result<void>> result;
  std::thread proxy([&] { result = run_proxy_io(in[0], out[1], url, stored_token()); });
  send("\n");
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
       R"("capabilities":{},"clientInfo":{"name":"pipe","version":"1"}}})"
       "\r\n");
  auto init = json::parse(line()).value();
  EXPECT_EQ(init.find("result")->find("protocolVersion")->as_string(), "2025-06-18");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  send(std::string(600'000, 'x') + "\n");  // too long: discarded
  send("plain text\n");                     // not JSON: skipped
  send("{}\n");                             // no client message: answered
  auto invalid = json::parse(line()).value();
  EXPECT_EQ(invalid.find("error")->find("code")->as_signed(), -32600);
  EXPECT_EQ(invalid.find("error")->find("message")->as_string(), "Invalid request");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
  auto listed = json::parse(line()).value();
  EXPECT_EQ(listed.find("id")->as_unsigned(), 2u);
  EXPECT_EQ(listed.find("result")->find("tools")->items().size(), 35u);
  // A line goes on as it was written: spaces and escapes reach the server,
  // and so does a line of the largest length, spaces and all.
  send(R"( { "jsonrpc" : "2.0", "id" : "p\u0031", "method" : "ping" } )" "\n");
  auto spaced = json::parse(line()).value();
  EXPECT_EQ(spaced.find("id")->as_string(), "p1");
  EXPECT_TRUE(spaced.find("result"));
  const std::string head = R"({"jsonrpc":"2.0","id":3,"method":"ping")";
  send(head + std::string(kMaxProxyLine - head.size() - 2, ' ') + "}\n");
  auto largest = json::parse(line()).value();
  EXPECT_EQ(largest.find("id")->as_unsigned(), 3u);
  EXPECT_TRUE(largest.find("result"));
  ::close(in[1]);
  in[1] = -1;
  proxy.join();
  ASSERT_TRUE(result && result->has_value());
}

TEST_F(StdioProxyTest, AStoppedServerEndsTheProxyWithAnError) {
  std::optional<Result<void>> result;
  std::thread proxy([&] { result = run_proxy_io(in[0], out[1], url, stored_token()); });
  ASSERT_TRUE(server->stop().has_value());
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
       R"("capabilities":{},"clientInfo":{"name":"pipe","version":"1"}}})"
       "\n");
  proxy.join();
  EXPECT_THAT(*result, IsError(Kind::Other, "Desktop MCP proxy request failed"));
}

}  // namespace
}  // namespace tvl::mcp::mcp_server

namespace tvl::mcp::mcp_server {
namespace {


// The SDK's stdio client starts the executable in its proxy mode and sees
// what an HTTP client sees.
TEST_F(StdioProxyTest, TheSdkReachesTheDesktopThroughTheExecutable) {
  if (!std::filesystem::exists(tvl::test::built_program("tolvane"))) GTEST_SKIP() << "built without the desktop executable";
  const std::string options = R"({"command":")" + tvl::test::built_program("tolvane").string() + R"(","env":{"TVL_MCP_ENDPOINT":")" + url +
                              R"(","TVL_MCP_TOKEN":")" + stored_token() + R"("})";
  auto info = tvl::test::run_mcp_client("info", options + "}");
  ASSERT_EQ(info.size(), 2u) << (info.empty() ? "" : info[0]);
  auto names = json::parse(info[1]).value().find("tools")->items();
  EXPECT_EQ(names.size(), 35u);
  auto calls = tvl::test::run_mcp_client(
      "call", options + R"(,"calls":[{"name":"list_games","arguments":{}},)"
                        R"({"name":"tvl_session","arguments":{"title":"Outside agent"}}]})");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(json::parse(calls[0]).value().find("isError")->as_bool()) << calls[0];
  auto session = json::parse(calls[1]).value();
  const auto id = session.find("structuredContent")->find("conversationId")->as_string();
  EXPECT_TRUE(id.size() == 37 && id.starts_with("conv_") &&
              id.find_first_not_of("0123456789abcdef", 5) == std::string::npos)
      << calls[1];
  EXPECT_EQ(history::History(*db).get_conversation(id).value().conversation.title, "Outside agent");
}

// Outside calls that wait at the desktop until the test lets them go; how
// many wait now and the most that ever waited at once.
class HeldCalls final : public SessionTools {
 public:
  Result<ToolOutcome> events(const DesktopSession&, const json::Value&) const override {
    {
      std::lock_guard lock(mu_);
      most_ = std::max(most_, ++now_);
    }
    gate_.wait();
    std::lock_guard lock(mu_);
    --now_;
    return ToolOutcome{json::Value::object(), false};
  }
  void release() const { gate_.open(); }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::size_t most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  mutable test::Gate gate_;
  mutable std::mutex mu_;
  mutable std::size_t now_ = 0;
  mutable std::size_t most_ = 0;
};

// The executable in its proxy mode over two pipes.
class ProxyProcess {
 public:
  ProxyProcess(const std::string& endpoint, const std::string& token) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string program = tvl::test::built_program("tolvane").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("TVL_MCP_ENDPOINT", endpoint.c_str(), 1);
      ::setenv("TVL_MCP_TOKEN", token.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "--mcp-stdio", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ProxyProcess() {
    end_input();
    if (pid_ > 0 && !ended()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next output line, or none when nothing came within the limit.
  std::optional<std::string> line() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void end_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The exit status once the process has ended within a generous limit.
  bool ended(int* status = nullptr) {
    if (pid_ <= 0) return true;
    int st = 0;
    const bool done = tvl::test::wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; },
                                            std::chrono::seconds(20));
    if (!done) return false;
    pid_ = -1;
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// An outside agent's eight calls, sent together right after initialize,
// reach the desktop four at a time: the proxy's POSTs all go out, not one
// after the other behind the worker that carried the initialize. Each is
// answered once the desktop lets them go.
TEST(StdioProxyBurst, EightCallsAfterInitializeReachTheServerFourAtATime) {
  if (!std::filesystem::exists(tvl::test::built_program("tolvane"))) GTEST_SKIP() << "built without the desktop executable";
  test::DesktopWorld world;
  auto held = std::make_shared<HeldCalls>();
  auto desktop = world.desktop();
  desktop.session_tools = held;
  LocalMcpServer server(std::move(desktop));
  auto endpoint = server.start();
  ASSERT_TRUE(endpoint.has_value());
  ProxyProcess proxy(*endpoint, world.stored_token());
  proxy.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
             R"("capabilities":{},"clientInfo":{"name":"burst","version":"1"}}})" "\n");
  auto init = proxy.line();
  ASSERT_TRUE(init.has_value());
  ASSERT_NE(init->find("\"result\""), std::string::npos) << *init;
  // No notification in between: a forward still in flight would be one of
  // the eight the proxy admits.
  std::string burst;
  for (int i = 1; i <= 8; ++i)
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"tvl_events","arguments":{}}})" "\n";
  proxy.send(burst);
  EXPECT_TRUE(tvl::test::wait_until([&] { return held->waiting() == 4; }, std::chrono::seconds(20)))
      << held->waiting() << " calls reached the desktop";
  held->release();
  std::set<std::string> answered;
  for (int i = 0; i < 8; ++i) {
    auto answer = proxy.line();
    ASSERT_TRUE(answer.has_value()) << answered.size() << " answers";
    auto parsed = json::parse(*answer).value();
    ASSERT_TRUE(parsed.find("result")) << *answer;
    answered.insert(json::to_text(*parsed.find("id")).value());
  }
  EXPECT_EQ(answered.size(), 8u);
  EXPECT_EQ(held->most(), 4u) << "at most four POSTs at once";
  proxy.end_input();
  int status = -1;
  ASSERT_TRUE(proxy.ended(&status));
  EXPECT_EQ(status, 0);
  TVL_EXPECT_OK(server.stop());
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
