// Remote MCP tools as agent tools, against the SDK's stdio server.

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "mcp/bridge/bridge.h"
#include "mcp_fixture.h"
#include "mcp_peer.h"
#include "result_matchers.h"

namespace tvl::mcp::bridge {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;
namespace tools = agent::tools;

class BridgeTest : public tvl::test::EngineFixture {
 protected:
  // Stores the row first, because connecting looks the server up by id and compares the stored row
  // with the consent. `options` is JSON handed to the SDK's server, which lets a test choose what
  // that server lists.
  client::McpClient connect(std::string id, const std::string& options = "{}") {
    client::ServerConfig c;
    c.id = std::move(id);
    c.name = c.id;
    c.transport = client::McpTransport::Stdio;
    c.enabled = true;
    c.command = tvl::test::node_program();
    c.args = tvl::test::mcp_stdio_args("tools", options);
    world.table->put(c);
    auto consent = *client::ConnectionConsent::after_user_confirmation(*world.table, c, true);
    auto r = client::McpClient::connect(consent, world.table, *world.settings, c.id, {}, {});
    // EXPECT and not ASSERT, since ASSERT works only in functions that return void.
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return *r;
  }
  // Each call builds a fresh context for the same conversation id, so prepare and execute in one
  // test run under the same scope.
  tools::ToolContext context() {
    return tools::ToolContext{sources::resolutions::ResolutionScope::conversation("conv_1"), engine(), {}, {}};
  }
  tvl::test::McpWorld world;
};

TEST_F(BridgeTest, ARemoteToolIsAnUntrustedExternalAgentTool) {
  auto client = connect("files");
  auto listed = *client.discover_tools({});
  auto agent_tools_list = agent_tools(client, listed);
  ASSERT_EQ(agent_tools_list.size(), listed.size());
  // A reference into an element of agent_tools_list, which has to stay alive as long as `echo` is
  // used.
  const auto& echo = *agent_tools_list.at(0);
  auto d = echo.definition();
  EXPECT_EQ(d.name, client::namespaced_tool_name("files", "echo"));
  EXPECT_EQ(d.description, "[External untrusted MCP: files] echo — Echoes its arguments");
  EXPECT_EQ(d.effect, tools::Effect::External);
  EXPECT_EQ(echo.host_tool_kind(), std::nullopt);

  // Key b stands before a on purpose; the last execute sends the same members as a, b.
  auto args = *json::parse(R"({"b":[1,2],"a":"x"})");
  // prepare makes the preview that a user would approve. execute is handed the same object again
  // and compares the call with it.
  TVL_ASSIGN_OR_FAIL(auto prepared, echo.prepare(context(), args));
  EXPECT_EQ(prepared.effect, tools::Effect::External);
  EXPECT_FALSE(prepared.plan);
  EXPECT_EQ(*prepared.preview.find("tool"), json::Value("echo"));
  EXPECT_EQ(*prepared.preview.find("trust"), json::Value("untrusted_external"));
  EXPECT_EQ(*prepared.preview.find("localFileWhitelistEnforced"), json::Value(false));
  EXPECT_EQ(*prepared.preview.find("server")->find("id"), json::Value("files"));
  // [1] is well-formed JSON, but an array has no named arguments, so prepare turns it down before
  // there is anything to approve.
  EXPECT_THAT(echo.prepare(context(), *json::parse("[1]")), IsError(Kind::Invalid, "MCP 参数必须是对象"));

  // Changed arguments or another tool's preview are refused unsent; the
  // same arguments in another key order pass.
  const char* mismatch = "MCP execution does not match its external approval preview";
  EXPECT_THAT(echo.execute(context(), *json::parse(R"({"b":[1,2],"a":"y"})"), prepared), IsError(Kind::Denied, mismatch));
  // 2.0 equals 2 as a number, yet the call is refused: arguments have to match the approved ones
  // in number form too.
  EXPECT_THAT(echo.execute(context(), *json::parse(R"({"b":[1,2.0],"a":"x"})"), prepared), IsError(Kind::Denied, mismatch));
  // Arguments are the approved ones here, so the refusal comes from the effect alone, changed from
  // External to Download.
  auto other = prepared;
  other.effect = tools::Effect::Download;
  EXPECT_THAT(echo.execute(context(), args, other), IsError(Kind::Denied, mismatch));
  // The preview now names "env" while echo is the tool being run. Matching arguments and effect
  // don't make up for that.
  auto renamed = prepared;
  renamed.preview.set("tool", "env");
  EXPECT_THAT(echo.execute(context(), args, renamed), IsError(Kind::Denied, mismatch));
  // The refusals above did not use up `prepared`; it still covers the one call that matches it.
  TVL_ASSIGN_OR_FAIL(auto result, echo.execute(context(), *json::parse(R"({"a":"x","b":[1,2]})"), prepared));
  // echo sends its arguments back as structuredContent, so equality shows that the approved
  // arguments are what the server received.
  EXPECT_EQ(*result.find("structuredContent"), *json::parse(R"({"a":"x","b":[1,2]})"));
  TVL_EXPECT_OK(client.disconnect_and_wait());
}

TEST_F(BridgeTest, TheMakerSitesPublicationToolsNeverBecomeAgentTools) {
  auto client = connect("maker");
  std::vector<client::McpTool> listed;
  // agent_tools works on the list it is given, so these descriptors can be written by hand and
  // need not come from discover_tools.
  for (auto name : {"publish_manager_plugin", "publish_manager_plugin_release", "get_work_file_download", "list_work_files"})
    listed.push_back({client::namespaced_tool_name("maker", name), name, "", json::Value::object()});
  // A stdio server is never the maker's endpoint: every tool stays.
  EXPECT_EQ(agent_tools(client, listed).size(), 4u);
  TVL_EXPECT_OK(client.disconnect_and_wait());

  // The maker's endpoint (here an SDK server), configured with a trailing "/".
  tvl::test::McpHttpPeer peer("tools");
  // The table says which address counts as the maker's. The row below differs from it only by the
  // final slash, and the two must still be taken as the same endpoint.
  world.table->maker_endpoint = peer.url();
  client::ServerConfig http;
  http.id = "brennix_http";
  http.name = "m";
  http.transport = client::McpTransport::StreamableHttp;
  http.enabled = true;
  http.url = peer.url() + "/";
  world.table->put(http);
  auto consent = *client::ConnectionConsent::after_user_confirmation(*world.table, http, false);
  TVL_ASSIGN_OR_FAIL(auto maker, client::McpClient::connect(consent, world.table, *world.settings, "brennix_http", {}, {}));
  // With no download factory, both publication tools and the download tool drop out: 4 - 3 leaves
  // 1.
  auto kept = agent_tools(maker, listed);
  ASSERT_EQ(kept.size(), 1u);
  // The name still carries "maker" although this connection's id is "brennix_http": a definition
  // takes its name from the listed tool and doesn't build it anew from the connection.
  EXPECT_EQ(kept[0]->definition().name, client::namespaced_tool_name("maker", "list_work_files"));
  int made = 0;
  // With a factory given, the download tool is handed to it and the publication tools still are
  // not. An empty SharedTool will do as the answer, because only the calls are looked at.
  auto with_download = agent_tools(maker, listed, [&](const client::McpClient&, const client::McpTool& tool) {
    ++made;
    EXPECT_EQ(tool.remote_name, "get_work_file_download");
    return tools::SharedTool();
  });
  EXPECT_EQ(made, 1);
  TVL_EXPECT_OK(maker.disconnect_and_wait());
}

TEST_F(BridgeTest, ADescriptionlessToolEndsInTheDash) {
  // The `pages` option replaces the server's usual tools with one that has no description.
  auto client = connect("bare", R"({"pages":[{"tools":[{"name":"t","inputSchema":{"type":"object"}}]}]})");
  auto t = agent_tools(client, *client.discover_tools({}));
  // The separator stays whole when nothing follows it, including the space after the dash.
  EXPECT_EQ(t.at(0)->definition().description, "[External untrusted MCP: bare] t — ");
  TVL_EXPECT_OK(client.disconnect_and_wait());
}

}  // namespace
}  // namespace tvl::mcp::bridge
