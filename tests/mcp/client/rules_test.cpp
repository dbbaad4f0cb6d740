// Credentials, start-up budgets, the Chromium decision and consent.

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "mcp/client/credentials.h"

namespace tvl::mcp::client::testing {
namespace {

class RulesTest : public ClientTest {};

TEST_F(RulesTest, SecretValuesMustBeShortTextWithoutNul) {
  world.secret("k.ok", std::string(8192, 's'));
  world.secret("k.long", std::string(8193, 's'));
  world.secret("k.empty", "");
  world.secret("k.nul", std::string("a\0b", 3));
  EXPECT_EQ(read_secret(*world.settings, "k.ok")->value_or(""), std::string(8192, 's'));
  for (auto key : {"k.long", "k.empty", "k.nul"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(read_secret(*world.settings, key), IsError(Kind::Invalid, "Invalid MCP credential"));
  }
  EXPECT_EQ(*read_secret(*world.settings, "k.absent"), std::nullopt);
  world.store->fail = true;
  EXPECT_THAT(read_secret(*world.settings, "k.ok"), IsError(Kind::Other, "Cannot read encrypted MCP credential"));
}

TEST_F(RulesTest, OnlyTheBuiltinNexusKeyMayBeMissing) {
  ServerConfig c;
  c.id = "nexusmods";
  c.builtin = true;
  EXPECT_EQ(*stdio_secret(*world.settings, c, "NEXUSMODS_API_KEY", "mcp.nexusmods.api_key"), std::nullopt);
  const char* configure = "请先在「设置 → 工具」中配置该工具所需的凭据";
  EXPECT_THAT(stdio_secret(*world.settings, c, "NEXUSMODS_API_KEY", "mcp.nexusmods.other"), IsError(Kind::Invalid, configure));
  c.builtin = false;
  EXPECT_THAT(stdio_secret(*world.settings, c, "NEXUSMODS_API_KEY", "mcp.nexusmods.api_key"), IsError(Kind::Invalid, configure));
}

TEST_F(RulesTest, HttpAuthorizationByEndpoint) {
  ServerConfig c;
  c.id = "x";
  c.transport = McpTransport::StreamableHttp;
  c.url = "https://example.invalid/mcp";
  auto none = http_authorization(*world.settings, *world.table, c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->headers.empty());
  c.bearer_secret_ref = "mcp.x.key";
  EXPECT_THAT(http_authorization(*world.settings, *world.table, c),
              IsError(Kind::Invalid, "请先在「设置 → 工具」中配置该工具所需的凭据"));
  for (auto url : {world.table->r7q_endpoint, world.table->maker_endpoint + "/"}) {
    c.url = url;
    auto keyless = http_authorization(*world.settings, *world.table, c);
    ASSERT_TRUE(keyless);
    EXPECT_TRUE(keyless->headers.empty());
  }
  world.secret("mcp.x.key", "kéy");
  c.url = world.table->r7q_endpoint;
  EXPECT_EQ(http_authorization(*world.settings, *world.table, c)->headers.at(0).value, "kéy");
  c.url = world.table->maker_endpoint;
  auto bearer = http_authorization(*world.settings, *world.table, c);
  EXPECT_EQ(bearer->headers.at(0).value, "Bearer kéy");
  EXPECT_TRUE(bearer->headers.at(0).sensitive);
  EXPECT_EQ(bearer->credential, "kéy");
  for (auto bad : {"a\tb", "a\nb", "a\xc2\x85"}) {
    world.secret("mcp.x.key", bad);
    EXPECT_THAT(http_authorization(*world.settings, *world.table, c), IsError(Kind::Invalid, "MCP HTTP 凭据包含无效字符"));
  }
}

TEST(StartupBudget, ChosenFromTheCommandsFileName) {
  struct Case {
    const char* command;
    int seconds;
    const char* hint;
    std::size_t env;
  } cases[] = {
      {"UVX", 600, "uvx 首次启动可能需要下载 Python 和依赖包，请检查网络和 uv 缓存。", 2},
      {"/usr/bin/uvx.exe", 600, "uvx 首次启动可能需要下载 Python 和依赖包，请检查网络和 uv 缓存。", 2},
      {"uvx.cmd", 120, "请确认命令和参数正确，且服务使用 stdio 传输。", 0},
      {"/opt/tools/npx", 120, "npx 首次启动可能需要下载 npm 包，请检查网络和 npm 缓存。", 0},
      {"NPX.CMD", 120, "npx 首次启动可能需要下载 npm 包，请检查网络和 npm 缓存。", 0},
      {"", 120, "请确认命令和参数正确，且服务使用 stdio 传输。", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto b = StartupBudget::stdio(c.command);
    EXPECT_EQ(b.timeout.count(), c.seconds);
    EXPECT_EQ(b.hint, c.hint);
    EXPECT_EQ(b.env.size(), c.env);
  }
  EXPECT_EQ(StartupBudget::http().timeout.count(), 20);
  EXPECT_FALSE(launcher_from_command("/opt/tools/npx"));
  EXPECT_EQ(launcher_from_command("UvX.ExE"), Launcher::Uvx);
}

TEST(ManagedChromium, TheLastBrowserValueCounts) {
  struct Case {
    std::vector<std::string> args;
    bool managed;
  } cases[] = {
      {{"--browser=chromium"}, true},
      {{"--browser", "chromium"}, true},
      {{"--browser"}, false},
      {{"--browser=firefox"}, false},
      {{"--cdp-endpoint=http://x", "--browser=chromium"}, false},
      {{"--browser=chromium", "--cdp-endpoint=http://x"}, false},
      {{"--browser=chrome", "--browser=chromium"}, true},
      {{"--browser=chromium", "--browser=chrome"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(uses_managed_chromium(c.args), c.managed);
  }
}

TEST_F(RulesTest, RememberedConsentNeedsTheExactDigest) {
  auto c = http_config("s", "http://127.0.0.1:1/mcp");
  const char* denied = "此 MCP 配置没有自动启动授权，请重新确认";
  EXPECT_THAT(ConnectionConsent::from_remembered(*world.table, c), IsError(Kind::Denied, denied));
  auto digest = *world.table->confirmation_digest(c);
  for (auto wrong : {digest.substr(0, 31), digest + "x", std::string(32, 'x')}) {
    world.table->set_digest("s", wrong);
    EXPECT_THAT(ConnectionConsent::from_remembered(*world.table, c), IsError(Kind::Denied, denied));
  }
  world.table->set_digest("s", digest);
  TVL_EXPECT_OK(ConnectionConsent::from_remembered(*world.table, c));
  c.enabled = false;
  EXPECT_THAT(ConnectionConsent::from_remembered(*world.table, c), IsError(Kind::Denied, denied));
}

TEST_F(RulesTest, StdioNeedsTheAcknowledgement) {
  auto s = stdio_config("s", "tools");
  EXPECT_THAT(ConnectionConsent::after_user_confirmation(*world.table, s, false),
              IsError(Kind::Denied,
                      "stdio MCP runs with your OS user privileges, outside the file whitelist; explicit "
                      "acknowledgement is required"));
  TVL_EXPECT_OK(ConnectionConsent::after_user_confirmation(*world.table, s, true));
  auto h = http_config("h", "http://127.0.0.1:1/mcp");
  TVL_EXPECT_OK(ConnectionConsent::after_user_confirmation(*world.table, h, false));
}

}  // namespace
}  // namespace tvl::mcp::client::testing
