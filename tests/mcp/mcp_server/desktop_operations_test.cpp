// The desktop's start and stop: our own MCP client, through the real
// connection registry, connects the desktop agent to the running server as
// "tvl_local", and a stop or a failed connection leaves no row, no tool and
// no start-up request behind.

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "mcp/client/catalog.h"
#include "mcp/config/servers.h"
#include "mcp/mcp_connections/configured_servers.h"
#include "mcp/mcp_server/local_server.h"
#include "result_matchers.h"

namespace tvl::mcp::mcp_server {
namespace {

using ::testing::HasSubstr;
using tvl::test::IsError;
using Kind = tvl::error::Kind;

class DesktopOperationsTest : public ::testing::Test, public test::DesktopWorld {
 protected:
  LocalMcpServer make_server(agent::tools::ToolRegistry registry = test::full_registry()) {
    auto d = desktop(std::move(registry));
    d.env = &env;
    return LocalMcpServer(std::move(d));
  }
  std::vector<std::string> local_tools(const agent::tools::ToolRegistry& registry) const {
    std::vector<std::string> out;
    for (auto& name : registry.names())
      if (name.starts_with("mcp__tvl_local__")) out.push_back(name);
    return out;
  }
  bool has_row() const { return config::McpServers(*db, env).get(kLocalServerId).has_value(); }

  mcp_connections::McpConnections connections{mcp_connections::configured_servers(*db, env)};
};

TEST_F(DesktopOperationsTest, TheDesktopAgentConnectsAndLeavesWithTheServer) {
  auto registry = test::full_registry();
  auto server = make_server(registry);
  // A row left by an earlier run does not stand in the way.
  auto stale = config::ServerConfig::http(std::string(kLocalServerId), "stale", "http://127.0.0.1:9/mcp");
  ASSERT_TRUE(config::McpServers(*db, env).insert(stale, false).has_value());

  auto started = server.desktop_lifecycle<McpServerStatus>(
                           [this](const LocalMcpServer& s) { return s.start_desktop(connections); })
                     .get();
  ASSERT_TRUE(started && *started) << (started ? (*started).error().debug() : started.error().debug());
  const auto& status = **started;
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.startup_requested);
  ASSERT_TRUE(status.endpoint.has_value());
  auto row = config::McpServers(*db, env).get(kLocalServerId);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->url, status.endpoint);
  EXPECT_EQ(row->bearer_secret_ref, std::string(kTokenKey));
  EXPECT_EQ(row->name, std::string(kLocalServerName));
  // The agent sees the 35 listed tools under the connection's names.
  auto bridged = local_tools(registry);
  EXPECT_EQ(bridged.size(), 35u);
  EXPECT_TRUE(std::find(bridged.begin(), bridged.end(), client::namespaced_tool_name("tvl_local", "list_games")) !=
              bridged.end());

  // A second start waits its turn and is refused; the first connection stays.
  auto second = server.desktop_lifecycle<McpServerStatus>(
                          [this](const LocalMcpServer& s) { return s.start_desktop(connections); })
                    .get();
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(*second, IsError(Kind::Conflict, "Local MCP server is already running or draining"));

  auto stopped =
      server.desktop_lifecycle<void>([this](const LocalMcpServer& s) { return s.stop_desktop(connections); }).get();
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_TRUE(local_tools(registry).empty());
  EXPECT_FALSE(has_row());
  EXPECT_FALSE(server.status().running);
  EXPECT_FALSE(server.startup_requested().value());
  // Stopping again succeeds and still forgets the request.
  ASSERT_TRUE(server.remember_startup_request().has_value());
  EXPECT_TRUE(server.stop_desktop(connections).has_value());
  EXPECT_FALSE(server.startup_requested().value());
}

TEST_F(DesktopOperationsTest, AnAgentThatCannotConnectRollsTheStartBack) {
  auto registry = test::full_registry();
  // The bridged name of one listed tool is taken, so the registration of
  // the connection's tools fails.
  ASSERT_TRUE(registry.register_tool(std::make_shared<test::NamedTool>(
                                        client::namespaced_tool_name("tvl_local", "list_games")))
                  .has_value());
  auto server = make_server(registry);
  auto started = server.start_desktop(connections);
  EXPECT_THAT(started, IsError(Kind::Other, HasSubstr("无法将本地工具连接到 Agent（")));
  auto status = server.status();
  EXPECT_FALSE(status.running || status.stopping);
  EXPECT_FALSE(status.startup_requested);
  EXPECT_FALSE(has_row());
  EXPECT_EQ(local_tools(registry).size(), 1u);  // only the one registered here
}

}  // namespace
}  // namespace tvl::mcp::mcp_server

namespace tvl::mcp::mcp_server {
namespace {

TEST_F(DesktopOperationsTest, StartUpRestoresWhatTheUserLeftStarted) {
  auto registry = test::full_registry();
  auto server = make_server(registry);
  int progress = 0;
  auto count = [&progress] { ++progress; };
  // No request, but a row left by a crash: removed, nothing started.
  ASSERT_TRUE(config::McpServers(*db, env)
                  .insert(config::ServerConfig::http(std::string(kLocalServerId), "left", "http://127.0.0.1:9/mcp"),
                          false)
                  .has_value());
  restore_at_startup(server, connections, count);
  EXPECT_EQ(progress, 1);
  EXPECT_FALSE(has_row());
  EXPECT_FALSE(server.status().running);

  // A request that is no boolean: the restore fails quietly and the
  // remembered connections still get their turn.
  {
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute("INSERT INTO settings (key, value) VALUES (?1, 'yes')", kStartupRequestKey).has_value());
  }
  restore_at_startup(server, connections, count);
  EXPECT_EQ(progress, 2);
  EXPECT_FALSE(server.status().running);

  ASSERT_TRUE(server.remember_startup_request().has_value());
  const auto before = stored_token();
  restore_at_startup(server, connections, count);
  EXPECT_EQ(progress, 3);
  auto status = server.status();
  EXPECT_TRUE(status.running);
  EXPECT_NE(stored_token(), before);
  EXPECT_TRUE(has_row());
  EXPECT_EQ(local_tools(registry).size(), 35u);
  // Running already: a second restore changes nothing.
  restore_at_startup(server, connections, count);
  EXPECT_EQ(server.status().endpoint, status.endpoint);
  EXPECT_TRUE(server.stop_with_agent(connections).has_value());
  EXPECT_TRUE(server.startup_requested().value());  // only the user's stop forgets it
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
