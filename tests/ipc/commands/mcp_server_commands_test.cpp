// The local server's three commands through the dispatcher, over a real
// server, database and connection registry.
#include <gtest/gtest.h>

#include "../../mcp/mcp_server/desktop_fixture.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "inline_call.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/mcp_server_commands.h"
#include "mcp/mcp_connections/configured_servers.h"
#include "mcp/mcp_server/local_server.h"

namespace tvl::commands {
namespace {

// Runs mcp_server_start, mcp_server_status and mcp_server_stop against a LocalMcpServer built on
// the DesktopWorld base, which is constructed first and so can be used in the constructor. The
// server is shared by the registry, where the commands find it, and by the fixture, which also
// calls it directly. Each test ends by comparing the whole status text with kStopped.
class McpServerCommands : public ::testing::Test, public mcp::mcp_server::test::DesktopWorld {
 protected:
  McpServerCommands() : dispatcher_(states_, nullptr, nullptr) {
    register_commands(dispatcher_);
    auto d = desktop();
    d.env = &env;
    server_ = std::make_shared<mcp::mcp_server::LocalMcpServer>(std::move(d));
    auto services = std::make_shared<AppServices>();
    services->connections = std::make_shared<mcp::mcp_connections::McpConnections>(
        mcp::mcp_connections::configured_servers(*db, env));
    states_->manage(server_);
    states_->manage(services);
  }
  Reply call(const std::string& command, const std::string& payload = "{}") {
    return call_inline(dispatcher_, command, payload);
  }

  // Declared before dispatcher_ because members are initialised in declaration order and the
  // constructor passes this one on.
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  Dispatcher dispatcher_;
  std::shared_ptr<mcp::mcp_server::LocalMcpServer> server_;
};

constexpr std::string_view kStopped =
    R"({"running":false,"stopping":false,"startupRequested":false,"endpoint":null,)"
    R"("tokenRef":"mcp.local_server.token","activeCalls":0})";

TEST_F(McpServerCommands, StartNeedsTheExactConfirmationWord) {
  EXPECT_EQ(kMcpServerStartConfirmation.size(), 15u);
  const std::string word(kMcpServerStartConfirmation);
  std::string lower = word;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Other case, a trailing space, nothing at all and a missing first letter: the word is neither
  // trimmed nor case-folded before it is compared.
  for (const std::string& wrong : {lower, word + " ", std::string(), word.substr(1)}) {
    auto r = call("mcp_server_start", R"({"confirmation":")" + wrong + "\"}");
    EXPECT_FALSE(r.ok) << wrong;
    EXPECT_NE(r.json.find("需在桌面确认开启本地工具"), std::string::npos) << r.json;
  }
  EXPECT_FALSE(call("mcp_server_start").ok);  // the argument layer's own error
  EXPECT_EQ(call("mcp_server_status").json, kStopped);
}

TEST_F(McpServerCommands, StartStatusAndStop) {
  auto started = call("mcp_server_start", R"({"confirmation":")" + std::string(kMcpServerStartConfirmation) + "\"}");
  ASSERT_TRUE(started.ok) << started.json;
  auto status = json::parse(started.json).value();
  EXPECT_TRUE(status.find("running")->as_bool());
  EXPECT_TRUE(status.find("startupRequested")->as_bool());
  EXPECT_TRUE(status.find("endpoint")->as_string().starts_with("http://127.0.0.1:"));
  // Start answers with the full status, so a status call right after it must agree in every field.
  EXPECT_EQ(json::to_text(json::parse(call("mcp_server_status").json).value()).value(), started.json);
  auto stopped = call("mcp_server_stop");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(stopped.json, "null");
  EXPECT_EQ(call("mcp_server_status").json, kStopped);
  // Sets the startup request while the server is stopped. The second stop must still clear it,
  // since kStopped has startupRequested false.
  ASSERT_TRUE(server_->remember_startup_request().has_value());
  EXPECT_EQ(call("mcp_server_stop").json, "null");
  EXPECT_EQ(call("mcp_server_status").json, kStopped);
}

}  // namespace
}  // namespace tvl::commands
