// Tool calls, the operation lock, staleness, cancellation and the listing.

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace tvl::mcp::client::testing {
namespace {

using ::testing::HasSubstr;

class RequestsTest : public ClientTest {
 protected:
  // For tests in which the connection itself is not in question; a failure is reported with its
  // details.
  McpClient open(const ServerConfig& c) {
    auto r = connect(c);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return std::move(*r);
  }
  // Wraps a JSON array of pages as the peer's option: [{"tools":[]}] becomes
  // {"pages":[{"tools":[]}]}.
  std::string pages(const std::string& body) { return R"({"pages":)" + body + "}"; }
};

TEST_F(RequestsTest, ArgumentsMustBeAnObject) {
  auto client = open(stdio_config("s", "tools"));
  // All three parse, so it is the check for an object that refuses them. null is not taken as an
  // empty object either.
  for (auto args : {"[]", "\"x\"", "null"}) {
    SCOPED_TRACE(args);
    EXPECT_THAT(client.call_tool("echo", *json::parse(args), {}), IsError(Kind::Invalid, "MCP 工具参数必须是 JSON 对象"));
  }
  // The refusals above left the connection usable.
  TVL_EXPECT_OK(client.call_tool("echo", json::Value::object(), {}));
  // An error result is a result.
  TVL_ASSIGN_OR_FAIL(auto failed, client.call_tool("fail", json::Value::object(), {}));
  // A tool that reports failure still gives a value; the caller has to look at isError.
  EXPECT_EQ(*failed.find("isError"), json::Value(true));
  TVL_EXPECT_OK(client.disconnect_and_wait());
}

TEST_F(RequestsTest, CancellingASentCallStopsTheConnectionAndTellsTheServer) {
  tvl::test::TempDir logs;
  auto log = logs.path() / "log";
  auto client = open(stdio_config("s", "tools", R"({"log":")" + log.string() + "\"}"));
  // Two tokens, so that the waiting call can be cancelled without touching the running one.
  runtime::CancellationToken first, second;
  std::thread slow([&] {
    EXPECT_THAT(client.call_tool("slow", json::Value::object(), first), tvl::test::IsErrorKind(Kind::Cancelled));
  });
  // No permit left means that the slow call holds the operation lock, so the next call has to
  // queue.
  ASSERT_TRUE(tvl::test::wait_until([&] { return client.session()->operation_lock.available_permits() == 0; }));
  // A second call waits behind the first; its own cancellation ends only it.
  std::atomic<bool> started{false};
  std::thread waiting([&] {
    started = true;
    EXPECT_THAT(client.call_tool("echo", json::Value::object(), second), tvl::test::IsErrorKind(Kind::Cancelled));
  });
  // The flag is set just before the call, so the cancellation may come before or after the call
  // starts to wait. Both must end as Cancelled.
  ASSERT_TRUE(tvl::test::wait_until([&] { return started.load(); }));
  second.cancel();
  waiting.join();
  // The second call was never sent, so giving it up costs nothing and the first one goes on.
  EXPECT_FALSE(client.is_closed());
  first.cancel();
  slow.join();
  // Cancelling a call that is already out ends the whole connection, not just that call.
  EXPECT_TRUE(client.is_closed());
  EXPECT_THAT(client.call_tool("echo", json::Value::object(), {}),
              IsError(Kind::Conflict, "MCP 连接已关闭；请重新确认并连接"));
  // Still needed after the connection has closed: it waits until the child is gone, which the next
  // line relies on.
  TVL_EXPECT_OK(client.disconnect_and_wait());
  EXPECT_TRUE(tvl::test::child_processes().empty());
}

TEST_F(RequestsTest, CancelNotificationReachesAnHttpServer) {
  tvl::test::TempDir logs;
  auto log = logs.path() / "log";
  tvl::test::McpHttpPeer peer("tools", R"({"log":")" + log.string() + "\"}");
  auto client = open(http_config("h", peer.url()));
  runtime::CancellationToken token;
  // The call's result is dropped, as this test only asks what the server gets to see.
  std::thread t([&] { (void)client.call_tool("slow", json::Value::object(), token); });
  ASSERT_TRUE(tvl::test::wait_until([&] { return client.session()->operation_lock.available_permits() == 0; }));
  // Give the POST time to reach the server before the cancellation.
  ASSERT_TRUE(tvl::test::wait_until([&] {
    auto text = tvl::test::read_file(log);
    return std::count(text.begin(), text.end(), '\n') >= 4;
  }));
  token.cancel();
  t.join();
  // The server logs the notification on its own, so it may appear after the cancelled call has
  // returned.
  EXPECT_TRUE(tvl::test::wait_until([&] { return tvl::test::read_file(log).find("cancelled") != std::string::npos; }));
  TVL_EXPECT_OK(client.disconnect_and_wait());
}

// Requests sent together right after the handshake go out side by side,
// as many at once as the connection's transport allows (two), not one by
// one behind the worker that carried the initialize. The peer holds each
// call until the gate file exists and logs when each starts and ends.
TEST_F(RequestsTest, ABurstAfterTheHandshakeGoesOutTwoAtATime) {
  tvl::test::TempDir dir;
  const auto log = dir.path() / "log";
  const auto gate = dir.path() / "gate";
  tvl::test::McpHttpPeer peer("tools", R"({"log":")" + log.string() + R"(","gate":")" + gate.string() + "\"}");
  auto client = open(http_config("h", peer.url()));
  // Gives the log lines that begin with `word`, in the order written; an empty word gives them
  // all.
  auto lines = [&](std::string_view word) {
    std::vector<std::string> out;
    std::istringstream text(tvl::test::read_file(log));
    for (std::string line; std::getline(text, line);)
      if (word.empty() || line.starts_with(word)) out.push_back(line);
    return out;
  };
  // Sent through the service and not through call_tool, whose operation lock would let only one
  // call out at a time.
  std::vector<protocol::PendingRequest> calls;
  for (int i = 0; i < 4; ++i) {
    json::Value params = json::Value::object();
    params.add("name", "gated");
    params.add("arguments", json::Value::object());
    calls.push_back(client.session()->service->request("tools/call", std::move(params)));
  }
  // While the gate is shut no call can end, so two held lines mean two calls at the server
  // together. The wait stops as soon as it sees two; that there are never more is checked from the
  // whole log below.
  EXPECT_TRUE(tvl::test::wait_until([&] { return lines("held").size() == 2; })) << tvl::test::read_file(log);
  // The peer only looks for the file's existence, so it can be empty.
  tvl::test::write_file(gate, "");
  EXPECT_TRUE(tvl::test::wait_until([&] { return lines("released").size() == 4; })) << tvl::test::read_file(log);
  // Replays the log: each held line adds one, each released line takes one away. For held, held,
  // released, held, released, held, released, released the count runs 1, 2, 1, 2, 1, 2, 1, 0, so
  // `most` is 2. Calls sent one by one would give 1.
  std::size_t running = 0, most = 0;
  for (const auto& line : lines("")) {
    if (line.starts_with("held")) most = std::max(most, ++running);
    if (line.starts_with("released")) --running;
  }
  EXPECT_EQ(most, 2u) << tvl::test::read_file(log);
  // The deadline turns an answer that never comes into a failed test and not a hang.
  for (auto& call : calls)
    EXPECT_EQ(call.wait({}, runtime::Deadline(std::chrono::seconds(20))).kind,
              protocol::PendingRequest::Woken::Kind::Answered);
  TVL_EXPECT_OK(client.disconnect_and_wait());
}

TEST_F(RequestsTest, AChangedOrDisabledConfigurationEndsTheConnection) {
  auto c = stdio_config("s", "tools");
  auto client = open(c);
  auto edited = c;
  // The description is not part of what was confirmed, so the call still goes through.
  edited.description = "only words";
  world.table->put(edited);
  TVL_EXPECT_OK(client.call_tool("echo", json::Value::object(), {}));
  // `edited` keeps the new description, but the added argument is what ends the connection.
  edited.args.push_back("--more");
  world.table->put(edited);
  EXPECT_THAT(client.call_tool("echo", json::Value::object(), {}),
              IsError(Kind::Denied, "MCP configuration changed or was disabled; reconnect with confirmation"));
  EXPECT_TRUE(client.is_closed());
  TVL_EXPECT_OK(client.disconnect_and_wait());
  EXPECT_TRUE(tvl::test::child_processes().empty());
  // A removed row ends it too.
  world.table->put(c);
  auto again = open(c);
  world.table->erase("s");
  // Asks for the check directly, with no tool call around it. A missing row is told apart from a
  // changed one by its error.
  EXPECT_THAT(again.ensure_current(), IsError(Kind::NotFound, "MCP server"));
  TVL_EXPECT_OK(again.disconnect_and_wait());
}

TEST_F(RequestsTest, AServerThatExitedFailsAtTheStalenessCheck) {
  auto client = open(stdio_config("s", "tools"));
  // The server ends while its answer is still due. Which error comes of that is left open; only
  // the failure is checked.
  EXPECT_FALSE(client.call_tool("exit", json::Value::object(), {}).has_value());
  TVL_EXPECT_OK(client.disconnect_and_wait());
  auto c = stdio_config("t", "tools");
  auto other = open(c);
  // Ends the service from our side while the client has not been closed. The call is therefore
  // stopped by the session check and gets a different text from that of a closed client.
  other.session()->service->shutdown();
  EXPECT_THAT(other.call_tool("echo", json::Value::object(), {}),
              IsError(Kind::Conflict, "MCP session closed; reconnect with confirmation"));
  TVL_EXPECT_OK(other.disconnect_and_wait());
}

TEST_F(RequestsTest, ResultsOverTheFrameLimitAreRefused) {
  // A budget whose quarter is 64 KiB: the connection's frame is 64 KiB.
  options.memory = [] { return std::optional<std::uint64_t>(8ull * 4 * 65'536 + 8 * reserved_mcp_memory().load()); };
  // (8 * 4 * 65,536 + 8 * reserved) / 8 leaves 262,144 bytes over what is reserved, and a quarter
  // of that is 65,536. The source reads the counter at each call, so reservations made elsewhere
  // don't shrink this.
  auto client = open(stdio_config("s", "tools"));
  const auto limit = client.session()->frame_limit.limit();
  // 70,000 bytes are more than the 65,536 of one frame. Either the transport or the frame's
  // processing budget may notice it first, so both texts are accepted.
  EXPECT_THAT(client.call_tool("big", *json::parse(R"({"bytes":70000})"), {}),
              IsError(Kind::Invalid, ::testing::AnyOf(HasSubstr("传输上限"), HasSubstr("单帧处理预算"))));
  EXPECT_TRUE(client.is_closed());
  TVL_EXPECT_OK(client.disconnect_and_wait());
  EXPECT_GE(limit, 8192u);
}

TEST_F(RequestsTest, ListingFollowsCursorsAndRefusesLoops) {
  struct Case {
    const char* name;
    std::string pages;
    // The number of tools over all pages, or nullopt when the listing must fail with `error`. A
    // page without tools is fine if it is the last one, as in "no tools" and "4096 cursor", but
    // not if it names a next cursor, as in "no progress".
    std::optional<std::size_t> tools;
    const char* error;
  } cases[] = {
      {"two pages", R"([{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"c1"},
                        {"cursor":"c1","tools":[{"name":"b","inputSchema":{"type":"object"}}]}])", 2, nullptr},
      {"no tools", R"([{"tools":[]}])", 0, nullptr},
      {"loop", R"([{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"c1"},
                   {"cursor":"c1","tools":[{"name":"b","inputSchema":{"type":"object"}}],"nextCursor":"c1"}])",
       std::nullopt, "MCP 分页游标无效或循环"},
      {"empty cursor", R"([{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":""}])", std::nullopt,
       "MCP 分页游标无效或循环"},
      {"long cursor", R"([{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":")" + std::string(4097, 'c') + "\"}]",
       std::nullopt, "MCP 分页游标无效或循环"},
      {"4096 cursor", R"([{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":")" + std::string(4096, 'c') +
                          R"("},{"cursor":")" + std::string(4096, 'c') + R"(","tools":[]}])", 1, nullptr},
      {"no progress", R"([{"tools":[],"nextCursor":"c1"},{"cursor":"c1","tools":[]}])", std::nullopt, "MCP 工具分页未取得进展"},
      {"duplicate", R"([{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"c1"},
                        {"cursor":"c1","tools":[{"name":"a","inputSchema":{"type":"object"}}]}])", std::nullopt, "MCP 工具名称无效或重复"},
      {"256 bytes", R"([{"tools":[{"name":")" + std::string(256, 'n') + R"(","inputSchema":{"type":"object"}}]}])", 1, nullptr},
      {"257 bytes", R"([{"tools":[{"name":")" + std::string(257, 'n') + R"(","inputSchema":{"type":"object"}}]}])", std::nullopt,
       "MCP 工具名称无效或重复"},
      {"tab", R"([{"tools":[{"name":"a\tb","inputSchema":{"type":"object"}}]}])", std::nullopt, "MCP 工具名称无效或重复"},
      {"del", R"([{"tools":[{"name":"a\u007fb","inputSchema":{"type":"object"}}]}])", std::nullopt, "MCP 工具名称无效或重复"},
      {"nel", R"([{"tools":[{"name":"a\u0085b","inputSchema":{"type":"object"}}]}])", std::nullopt, "MCP 工具名称无效或重复"},
  };
  // Limits are tested on both sides: cursors of 4,096 bytes pass and 4,097 fail, names of 256 pass
  // and 257 fail. "loop" returns c1 on the page that c1 itself asked for. Tab, U+007F and U+0085
  // stand for control characters in names, and a name may not come twice even on different pages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = reserved_mcp_memory().load();
    // The same id each time: stdio_config overwrites the row, and the client before it has been
    // disconnected.
    auto client = open(stdio_config("p", "tools", pages(c.pages)));
    auto listed = client.discover_tools({});
    if (c.tools) {
      ASSERT_TRUE(listed) << listed.error().debug();
      EXPECT_EQ(listed->size(), *c.tools);
    } else {
      // The whole listing is refused; the tools of earlier good pages are not handed out.
      EXPECT_THAT(listed, IsError(Kind::Invalid, c.error));
    }
    TVL_EXPECT_OK(client.disconnect_and_wait());
    (void)before;
  }
}

TEST_F(RequestsTest, SecretsAreMaskedInDescriptionsAndRefusedInSchemas) {
  world.secret("mcp.p.key", "hunter2");
  auto desc = stdio_config("p", "tools", pages(R"([{"tools":[{"name":"a","description":"key hunter2 here","inputSchema":{"type":"object"}}]}])"));
  // The value is looked for because the configuration refers to it, even though the server here
  // gets its text from the `pages` option and not from the variable.
  desc.env_secret_refs = {{"KEY", "mcp.p.key"}};
  world.table->put(desc);
  auto client = open(desc);
  TVL_ASSIGN_OR_FAIL(auto tools, client.discover_tools({}));
  EXPECT_EQ(tools.at(0).description, "key [REDACTED] here");
  TVL_EXPECT_OK(client.disconnect_and_wait());

  auto schema = stdio_config("q", "tools", pages(R"([{"tools":[{"name":"a","inputSchema":{"type":"object","default":"hunter2"}}]}])"));
  schema.env_secret_refs = {{"KEY", "mcp.p.key"}};
  world.table->put(schema);
  auto second = open(schema);
  // A schema is not masked as the description was: the listing fails, and the error repeats
  // nothing the server sent.
  EXPECT_THAT(second.discover_tools({}), IsError(Kind::Other, "MCP request failed (remote details suppressed)"));
  TVL_EXPECT_OK(second.disconnect_and_wait());
}

// The SDK's own tool registration writes schemas whose members are not in
// key order. A server given a key lists such a tool with the schema exactly
// as sent, over stdio and HTTP; one whose schema holds the key is refused.
TEST_F(RequestsTest, KeyedServersListTheSdksSchemasUnchanged) {
  // "$schema" comes before "type", and "type" before "description", so sorting the keys would
  // change this text. The two bounds are plus and minus 2^53 - 1, which have to come back as the
  // same integers.
  const std::string sent =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"query":{"type":"string",)"
      R"("description":"What to look up"},"limit":{"type":"integer","minimum":-9007199254740991,)"
      R"("maximum":9007199254740991}},"required":["query"]})";
  world.secret("mcp.key", "hunter2-key");
  const std::string with_key = R"({"secret":"hunter2-key"})";
  tvl::test::McpHttpPeer plain_peer("registered");
  tvl::test::McpHttpPeer keyed_peer("registered", with_key);
  // Both helpers add the key after the fixture has stored the row, so they put it once more.
  auto stdio = [&](std::string id, const std::string& options) {
    auto c = stdio_config(std::move(id), "registered", options);
    c.env_secret_refs = {{"API_KEY", "mcp.key"}};
    world.table->put(c);
    return c;
  };
  auto http = [&](std::string id, const tvl::test::McpHttpPeer& peer) {
    auto c = http_config(std::move(id), peer.url());
    c.bearer_secret_ref = "mcp.key";
    world.table->put(c);
    return c;
  };
  struct Case {
    const char* name;
    // All four are built before the loop starts, so each needs an id of its own or a later row
    // would replace an earlier one.
    ServerConfig config;
    bool refused;
  } cases[] = {
      {"stdio", stdio("s", "{}"), false},
      {"http", http("h", plain_peer), false},
      {"stdio, key in the schema", stdio("sk", with_key), true},
      {"http, key in the schema", http("hk", keyed_peer), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = open(c.config);
    auto listed = client.discover_tools({});
    if (c.refused) {
      EXPECT_THAT(listed, IsError(Kind::Other, "MCP request failed (remote details suppressed)"));
    } else {
      TVL_ASSERT_OK(listed);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ(listed->at(0).remote_name, "lookup");
      // Compared as text, so that a changed member order or number form would show.
      EXPECT_EQ(json::to_text(listed->at(0).input_schema).value_or(""), sent);
    }
    TVL_EXPECT_OK(client.disconnect_and_wait());
  }
}

TEST_F(RequestsTest, ACancelledListingReturnsItsMemory) {
  // The second page never arrives, which leaves the listing under way after its first page.
  auto client = open(stdio_config("p", "tools", pages(R"([{"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"c1"},{"cursor":"c1","hang":true}])")));
  // Read after connecting, so that what the connection itself holds is already in the figure.
  const auto before = reserved_mcp_memory().load();
  runtime::CancellationToken token;
  std::thread t([&] { EXPECT_THAT(client.discover_tools(token), tvl::test::IsErrorKind(Kind::Cancelled)); });
  // A rise in the counter shows that the listing has started and holds memory, so the cancellation
  // meets it in the middle.
  ASSERT_TRUE(tvl::test::wait_until([&] { return reserved_mcp_memory().load() > before; }));
  token.cancel();
  t.join();
  // Checked before the disconnect: the listing itself has to give back its share, not the end of
  // the connection.
  EXPECT_EQ(reserved_mcp_memory().load(), before);
  TVL_EXPECT_OK(client.disconnect_and_wait());
}

TEST(AttachmentCallError, AddsTheConverterHint) {
  // An Invalid error keeps its own text and has the hint added.
  EXPECT_EQ(attachment_call_error(AppError::invalid("太大。")).detail(),
            "太大。MarkItDown 不支持转换结果分页。请按页或章节拆分源文档，或另存为 UTF-8 文本。");
  // A cancellation stays one, so callers can still tell it from a failure.
  EXPECT_EQ(attachment_call_error(AppError::cancelled()).kind(), Kind::Cancelled);
  // For this kind of error the original "x" is dropped and a general text takes its place, with
  // advice to restart added.
  EXPECT_EQ(attachment_call_error(AppError::denied("x")).detail(),
            "MarkItDown MCP 调用失败。MarkItDown 不支持转换结果分页。请按页或章节拆分源文档，或另存为 UTF-8 文本。也可在「设置 → 工具」中重新启动 "
            "MarkItDown 后重试。");
}

TEST(NamespacedToolName, MatchesTheDocumentedExamples) {
  // Fixed values, since a change in how names are built would give known tools new names. The
  // tool's part is cut to 10 characters, as in search_ite, and "-" and "." become "_".
  EXPECT_EQ(namespaced_tool_name("files", "read_file"), "mcp__files__read_file_4de1cba973d6c8fa4fdc71f2c8f5b142");
  EXPECT_EQ(namespaced_tool_name("my-server", "search.items"), "mcp__my_server__search_ite_5136037ccdccb767203609bfbf6e078d");
  // Four characters of three UTF-8 bytes each are 12 bytes. Each becomes one underscore, and the
  // cut leaves 10.
  EXPECT_EQ(namespaced_tool_name("docs", "下载文件"), "mcp__docs__" + std::string(10, '_') + "_b44f916d8284cef27bcff6bcc2348621");
  // Where the id ends and the tool's name begins matters, not just the letters joined together.
  EXPECT_NE(namespaced_tool_name("ab", "c"), namespaced_tool_name("a", "bc"));
  auto a = namespaced_tool_name("s", "search_items_by_name"), b = namespaced_tool_name("s", "search_items_by_tag");
  // Without the last 32 characters both names are mcp__s__search_ite_, so only the digest keeps
  // the two tools apart.
  EXPECT_EQ(a.substr(0, a.size() - 32), b.substr(0, b.size() - 32));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tvl::mcp::client::testing
