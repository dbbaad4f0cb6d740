// The local MCP server across two runs of the whole core in a temporary
// home: started by the user in the first, left running at its end, and
// brought back by the start-up restore in the second with a new endpoint
// and token and the desktop agent connected again.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/runtime/runtime.h"
#include "ipc/commands/app_services.h"
#include "mcp/mcp_server/local_server.h"
#include "result_matchers.h"
#include "shell/app/app.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::app {
namespace {

namespace fs = std::filesystem;
using mcp::mcp_server::LocalMcpServer;
using mcp::mcp_server::McpServerStatus;

std::size_t local_tools(const agent::tools::ToolRegistry& registry) {
  std::size_t n = 0;
  for (const auto& name : registry.names()) n += name.starts_with("mcp__tvl_local__") ? 1 : 0;
  return n;
}

std::string stored_token(const agent::runtime::AgentRuntime& agent) {
  auto read = agent.settings.read_secret(mcp::mcp_server::kTokenKey);
  return read && *read ? std::string((*read)->view()) : std::string();
}

TEST(LocalMcpServerStartup, AServerLeftRunningComesBackAtTheNextStart) {
  test::TempDir tmp;
  ASSERT_EQ(setenv("TVL_DISABLE_ANALYTICS", "1", 1), 0);
  test::TestEnv env;
  env.set_home(fs::canonical(tmp.path()));
  auto config = configure_from_process(env);
  TVL_ASSERT_OK(config);
  Options options;
  options.start_updater = false;

  std::string first_endpoint, first_token;
  std::size_t first_tools = 0;
  {
    managed_state::Registry states;
    auto core = startup(env, config->env, states, options);
    TVL_ASSERT_OK(core);
    auto server = states.get<LocalMcpServer>();
    auto services = states.get<commands::AppServices>();
    auto agent = states.get<agent::runtime::AgentRuntime>();
    ASSERT_TRUE(server && services && services->connections && agent);
    auto started = server->desktop_lifecycle<McpServerStatus>([&](const LocalMcpServer& s) {
                            return s.start_desktop(*services->connections);
                          })
                       .get();
    ASSERT_TRUE(started && *started) << (started ? started->error().debug() : started.error().debug());
    first_endpoint = (*started)->endpoint.value_or("");
    first_token = stored_token(*agent);
    first_tools = local_tools(agent->tools);
    EXPECT_EQ(first_tools, 35u);  // the two session tools and the 33 exported ones
  }  // the core ends without a stop

  {
    managed_state::Registry states;
    auto core = startup(env, config->env, states, options);
    TVL_ASSERT_OK(core);
    auto server = states.get<LocalMcpServer>();
    auto agent = states.get<agent::runtime::AgentRuntime>();
    ASSERT_TRUE(server && agent);
    // The restore task runs in the background of the start; it is done once
    // the desktop agent's tools are back.
    // The bound only keeps a broken restore from hanging the suite.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (local_tools(agent->tools) == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // The restore holds the lifecycle lock until it has ended.
    { std::lock_guard wait_for_restore(server->lifecycle()); }
    auto status = server->status();
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(status.startup_requested);
    ASSERT_TRUE(status.endpoint.has_value());
    EXPECT_NE(*status.endpoint, first_endpoint);
    EXPECT_NE(stored_token(*agent), first_token);
    EXPECT_EQ(local_tools(agent->tools), first_tools);
  }
  ASSERT_EQ(unsetenv("TVL_DISABLE_ANALYTICS"), 0);
}

}  // namespace
}  // namespace tvl::app
