// Connecting to the SDK's servers over stdio and streamable HTTP.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace tvl::mcp::client::testing {
namespace {

// Variables of ours that no child may see. Set before main, while this
// process has no other thread.
const bool kOurEnvironment = [] {
  ::setenv("FOO_API_KEY", "sk-model-key", 1);
  ::setenv("HTTP_PROXY", "http://proxy.invalid:3128", 1);
  // The value itself has no use; a namespace-scope constant needs an initialiser, and that is what
  // runs the two setenv calls before main.
  return true;
}();

using ::testing::HasSubstr;

class ConnectTest : public ClientTest {
 protected:
  // A failed call is recorded as a test failure and gives a null value.
  json::Value call(const McpClient& client, std::string_view tool, std::string_view args = "{}") {
    auto r = client.call_tool(tool, *json::parse(args), runtime::CancellationToken());
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r ? *r : json::Value();
  }
  // Looks at the first content item only, and gives an empty string when the result has no
  // content.
  std::string text_of(const json::Value& result) {
    const auto* content = result.find("content");
    if (!content || content->items().empty()) return {};
    return content->items()[0].find("text")->as_string();
  }
};

TEST_F(ConnectTest, StdioServerConnectsListsAndCalls) {
  auto c = stdio_config("files", "tools");
  TVL_ASSIGN_OR_FAIL(auto client, connect(c));
  TVL_ASSIGN_OR_FAIL(auto tools, client.discover_tools(runtime::CancellationToken()));
  ASSERT_EQ(tools.size(), 8u);
  EXPECT_EQ(tools[0].remote_name, "echo");
  EXPECT_EQ(tools[0].name, namespaced_tool_name("files", "echo"));
  EXPECT_EQ(tools[0].description, "Echoes its arguments");
  auto result = call(client, "echo", R"({"b":1,"a":"x"})");
  EXPECT_EQ(*result.find("structuredContent"), *json::parse(R"({"b":1,"a":"x"})"));
  TVL_EXPECT_OK(client.disconnect_and_wait());
  EXPECT_TRUE(client.is_closed());
  // No waiting is needed here: disconnect_and_wait returns only after the child has been reaped.
  EXPECT_TRUE(tvl::test::child_processes().empty()) << ::testing::PrintToString(tvl::test::child_processes());
}

TEST_F(ConnectTest, ChildSeesOnlyItsAllowListBudgetAndSecrets) {
  auto c = stdio_config("env", "tools");
  // Maps the variable's name in the child to the name of a stored secret; the value itself never
  // stands in the configuration. The row is put again because stdio_config stored it without this
  // reference.
  c.env_secret_refs = {{"MY_TOKEN", "mcp.env.token"}};
  world.table->put(c);
  world.secret("mcp.env.token", "tok-123");
  TVL_ASSIGN_OR_FAIL(auto client, connect(c));
  auto result = call(client, "env");
  const auto& keys = result.find("structuredContent")->find("keys")->items();
  // An upper bound, as several of these exist only on some platforms. The names that must be
  // present are checked one by one below.
  std::set<std::string> allowed = {"PATH", "MY_TOKEN", "HOME", "USERPROFILE", "SYSTEMROOT", "WINDIR", "TMPDIR", "TEMP", "TMP"};
  std::set<std::string> seen;
  for (const auto& k : keys) seen.insert(k.as_string());
  for (const auto& k : seen) EXPECT_TRUE(allowed.contains(k)) << k;
  EXPECT_TRUE(seen.contains("PATH"));
  EXPECT_TRUE(seen.contains("MY_TOKEN"));
  // Both variables are set in this process, so their absence shows that the child does not simply
  // inherit our environment.
  EXPECT_FALSE(seen.contains("FOO_API_KEY"));
  EXPECT_FALSE(seen.contains("HTTP_PROXY"));
  // HOME can be passed on only if this process has it.
  if (std::getenv("HOME")) {
    EXPECT_TRUE(seen.contains("HOME"));
  }
  // The secret came back masked.
  auto secret = call(client, "secret", R"({"name":"MY_TOKEN"})");
  // The tool's whole text was the secret's value, so nothing but the marker remains.
  EXPECT_EQ(text_of(secret), "[REDACTED]");
  TVL_EXPECT_OK(client.disconnect_and_wait());
}

TEST_F(ConnectTest, UvxBudgetVariablesReachThePlainChild) {
  // A plain command whose file name is not uvx gets no uv variables; the
  // budget follows the configured name, so check the builder directly.
  auto c = stdio_config("uv", "tools");
  // Only the last part of the path makes this a uvx launch. The program need not exist, as the
  // command is built and never started, and the row is not put again because prepare_child gets
  // the configuration directly.
  c.command = "/opt/uv/uvx";
  LaunchContext ctx{&*world.settings, world.table.get(), nullptr, {}, {}};
  // The budget is chosen from the command, and the two UV_ variables checked below follow from
  // that choice.
  auto prepared = prepare_child(c, StartupBudget::stdio(*c.command), ctx);
  ASSERT_TRUE(prepared);
  auto env = prepared->command.environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "UV_HTTP_TIMEOUT=120"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "UV_CONCURRENT_DOWNLOADS=4"), env.end());
  EXPECT_TRUE(prepared->command.env_cleared());
  // A launcher's server is its child: only a group of its own lets a stop
  // reach it.
  EXPECT_TRUE(prepared->kill_process_group);
  EXPECT_TRUE(prepared->command.leads_process_group());
}

TEST_F(ConnectTest, OversizedHandshakeLineClosesAndReapsTheChild) {
  // 16,777,217 is one byte over the largest frame of 16,777,216.
  auto c = stdio_config("big", "big-line", R"({"bytes":16777217})");
  auto r = connect(c);
  EXPECT_THAT(r, IsError(Kind::Invalid, "MCP stdio 单条消息超过本连接的传输上限（16777216 字节），连接已关闭。"));
  // connect gave back no client that could be disconnected, so it must have reaped the child
  // itself before returning the error.
  EXPECT_TRUE(tvl::test::child_processes().empty()) << ::testing::PrintToString(tvl::test::child_processes());
}

TEST_F(ConnectTest, ChecksBeforeAnyByteIsSent) {
  auto c = stdio_config("s", "tools");
  // One consent serves the whole test while the stored row changes beneath it, so each error comes
  // from comparing the two at connect time.
  auto consent = *ConnectionConsent::after_user_confirmation(*world.table, c, true);
  auto stored = c;
  // Arguments are part of what was confirmed, so a single extra one asks for a new confirmation.
  stored.args.push_back("--extra");
  world.table->put(stored);
  EXPECT_THAT(McpClient::connect(consent, world.table, *world.settings, "s", options, {}),
              IsError(Kind::Conflict, "MCP configuration changed; confirm again"));
  // Starts from `c` again, which leaves the disabled flag as the only difference. Without this the
  // added argument could be what is reported.
  stored = c;
  stored.enabled = false;
  world.table->put(stored);
  EXPECT_THAT(McpClient::connect(consent, world.table, *world.settings, "s", options, {}),
              IsError(Kind::Denied, "MCP server is disabled"));
  // With the confirmed row back in place, the cancelled token is the only reason left to refuse.
  world.table->put(c);
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_THAT(McpClient::connect(consent, world.table, *world.settings, "s", options, cancelled),
              tvl::test::IsErrorKind(Kind::Cancelled));
  // This consent is for "s". An id with no row is reported as missing, not as a changed
  // configuration.
  EXPECT_THAT(McpClient::connect(consent, world.table, *world.settings, "missing", options, {}),
              IsError(Kind::NotFound, "MCP server"));
  // A new description alone is no change; the client keeps the stored one.
  stored = c;
  stored.description = "new words";
  world.table->put(stored);
  TVL_ASSIGN_OR_FAIL(auto client, McpClient::connect(consent, world.table, *world.settings, "s", options, {}));
  EXPECT_EQ(client.config().description, "new words");
  TVL_EXPECT_OK(client.disconnect_and_wait());
  // Covers the refused attempts above as well: none of them left a child running.
  EXPECT_TRUE(tvl::test::child_processes().empty());
}

TEST_F(ConnectTest, MissingProgramAndMissingSecret) {
  auto c = stdio_config("s", "tools");
  c.command = "/nonexistent/mcp-server";
  world.table->put(c);
  EXPECT_THAT(connect(c), IsError(Kind::Other, "找不到 MCP 启动程序。请确认已安装，并在应用的 PATH 中，或将命令设置为绝对路径。"));
  // Back to a program that exists, so the missing secret is the only thing wrong.
  c.command = tvl::test::node_program();
  // Names a secret that the test never stores.
  c.env_secret_refs = {{"API_KEY", "mcp.s.key"}};
  world.table->put(c);
  EXPECT_THAT(connect(c), IsError(Kind::Invalid, "请先在「设置 → 工具」中配置该工具所需的凭据"));
}

TEST_F(ConnectTest, HttpServerAnswersAsJsonOrEventStream) {
  for (const char* form : {R"({"json":true})", R"({"json":false})"}) {
    SCOPED_TRACE(form);
    // A new directory for each form; otherwise the lines logged by the first server could satisfy
    // the checks on the second.
    tvl::test::TempDir logs;
    // Drops the closing brace of `form` and appends the log path, so {"json":true} becomes
    // {"json":true,"log":"..."}.
    std::string options_text = std::string(form).substr(0, std::string(form).size() - 1) + R"(,"log":")" +
                               (logs.path() / "log").string() + "\"}";
    tvl::test::McpHttpPeer peer("tools", options_text);
    auto c = http_config("web", peer.url());
    c.bearer_secret_ref = "mcp.web.key";
    world.table->put(c);
    world.secret("mcp.web.key", "web-secret");
    TVL_ASSIGN_OR_FAIL(auto client, connect(c));
    TVL_ASSIGN_OR_FAIL(auto tools, client.discover_tools({}));
    EXPECT_EQ(tools.size(), 8u);
    auto auth = call(client, "auth");
    // The server saw "Bearer web-secret"; what comes back is masked.
    EXPECT_EQ(text_of(auth), "Bearer [REDACTED]");
    TVL_EXPECT_OK(client.disconnect_and_wait());
    // The server writes its log in its own time, so the DELETE that ends the session may show up
    // after disconnect_and_wait has returned.
    EXPECT_TRUE(tvl::test::wait_until([&] {
      return tvl::test::read_file(logs.path() / "log").find("DELETE") != std::string::npos;
    }));
    auto log = tvl::test::read_file(logs.path() / "log");
    EXPECT_THAT(log, HasSubstr("POST - -"));            // initialize: no session yet
    EXPECT_THAT(log, HasSubstr("2025-11-25"));          // later requests carry the version
    EXPECT_THAT(log, HasSubstr("GET "));                // the standalone stream was asked for
  }
}

TEST_F(ConnectTest, HttpStatusesGiveTheirHints) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {401, "MCP 启动握手失败。HTTP 401，身份验证失败，请检查此连接的密钥。未调用任何工具。"},
      {403, "MCP 启动握手失败。HTTP 403，服务拒绝访问，请检查密钥权限。未调用任何工具。"},
      {500, "MCP 启动握手失败。请检查服务地址和网络连接。未调用任何工具。"},
  };
  // 401 and 403 each have a hint of their own; 500 gets the general one about address and network.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    tvl::test::McpHttpPeer peer("status", "{\"status\":" + std::to_string(c.status) + "}");
    auto config = http_config("h", peer.url());
    EXPECT_THAT(connect(config), IsError(Kind::Other, c.text));
  }
}

TEST_F(ConnectTest, HttpBudgetTooSmallForAPostGivesTheMemoryHint) {
  tvl::test::McpHttpPeer peer("tools");
  auto c = http_config("h", peer.url());
  // Exactly the admission of one POST, with nothing over for the 32,768 bytes that the smallest
  // event grant needs. The POST that carries initialize is therefore refused by the budget.
  options.memory = [] { return std::optional<std::uint64_t>(8 * 33'554'432ull); };  // 32 MiB budget
  EXPECT_THAT(connect(c), IsError(Kind::Other,
                                  "MCP 启动握手失败。MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。未调用任何工具。"));
}

TEST_F(ConnectTest, HttpServerThatNeverAnswersTimesOutAfterTwentySeconds) {
  tvl::test::McpHttpPeer peer("silent");
  auto c = http_config("h", peer.url());
  // The limit is not shortened for the test, so it really takes about twenty seconds.
  EXPECT_THAT(connect(c), IsError(Kind::Other, "MCP 启动超时（20 秒）。请检查服务地址和网络连接。未调用任何工具。"));
}

TEST_F(ConnectTest, CancellingDuringTheHandshakeLeavesNoChild) {
  auto c = stdio_config("s", "silent");
  runtime::CancellationToken token;
  // Waits for a child to exist so that the cancellation lands after the launch. The outcome of the
  // wait is ignored: if it times out, the token is cancelled all the same and join() can return.
  std::thread canceller([&] {
    tvl::test::wait_until([] { return !tvl::test::child_processes().empty(); });
    token.cancel();
  });
  EXPECT_THAT(connect(c, token), tvl::test::IsErrorKind(Kind::Cancelled));
  canceller.join();
  EXPECT_TRUE(tvl::test::child_processes().empty());
}

}  // namespace
}  // namespace tvl::mcp::client::testing
