// The MCP page's commands through the headless driver as the page calls
// them, with MCP TypeScript SDK servers as the outside servers (over stdio,
// started by the driver from the configured command, and over streamable
// HTTP on 127.0.0.1) and secrets in the private home's credential store.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "driver_fixture.h"
#include "mcp/client/catalog.h"
#include "mcp_peer.h"
#include "store/db/db.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// The IPC error object of a refusal under its own key, with its arguments.
std::string refusal(std::string_view key, std::string_view args, std::string_view message) {
  return fmt::format(R"({{"key":{},"args":{},"message":{}}})", test::json_quote(key), args, test::json_quote(message));
}

constexpr std::string_view kLocalRefusal = "请使用本地工具的启动和停止控件";
// The peer's one page of two tools.
constexpr std::string_view kTwoTools =
    R"("pages":[{"tools":[{"name":"alpha","description":"A","inputSchema":{"type":"object"}},)"
    R"({"name":"beta","description":"B","inputSchema":{"type":"object"}}]}])";

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + test::json_quote(item);
  return out + "]";
}

class McpDriver : public DriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(start());
  }

  fs::path log_of(std::string_view id) const { return driver.home() / fmt::format("{}.log", id); }
  // A stdio configuration of the "tools" peer that logs to log_of(id), in
  // the written form with every key (description apart).
  std::string stdio_row(std::string_view id, std::string_view extra_args = "", std::string_view pages = kTwoTools) {
    const std::string options = fmt::format(R"({{{},"log":{}}})", pages, test::json_quote(log_of(id).string()));
    auto args = test::mcp_stdio_args("tools", options);
    if (!extra_args.empty()) args.emplace_back(extra_args);
    return fmt::format(
        R"({{"id":"{}","name":"Peer {}","transport":"stdio","command":{},"args":{},"url":null,)"
        R"("env_secret_refs":{{}},"bearer_secret_ref":null,"enabled":true,"builtin":false}})",
        id, id, test::json_quote(test::node_program()), quoted_list(args));
  }
  std::string http_row(std::string_view id, const std::string& url) {
    return fmt::format(
        R"({{"id":"{}","name":"Web {}","transport":"streamable_http","command":null,"args":[],"url":{},)"
        R"("env_secret_refs":{{}},"bearer_secret_ref":null,"enabled":true,"builtin":false}})",
        id, id, test::json_quote(url));
  }
  // The row with a description inserted after "name".
  static std::string described(const std::string& row, std::string_view description) {
    const auto at = row.find(R"(,"transport")");
    return row.substr(0, at) + R"(,"description":)" + test::json_quote(description) + row.substr(at);
  }

  test::HeadlessAnswer create(const std::string& config) {
    return driver.call("mcp_create", R"({"config":)" + config + "}");
  }
  test::HeadlessAnswer connect(const std::string& config, bool accepts) {
    return driver.call("mcp_connect",
                       fmt::format(R"({{"expectedConfig":{},"acceptsUnsandboxedStdio":{}}})", config, accepts));
  }
  std::string connected_answer(std::string_view id) {
    return fmt::format(R"({{"serverId":"{}","tools":["{}","{}"]}})", id, mcp::client::namespaced_tool_name(id, "alpha"),
                       mcp::client::namespaced_tool_name(id, "beta"));
  }
  std::string list() { return driver.call("mcp_list").value; }
  std::string connections() { return driver.call("mcp_connections").value; }
  std::string startup_requests() { return driver.call("mcp_startup_requests").value; }
  std::string log_text(std::string_view id) const {
    return fs::exists(log_of(id)) ? test::read_file(log_of(id)) : std::string();
  }
  // The pid the stdio peer wrote first into its log.
  int peer_pid(std::string_view id) const {
    const auto text = log_text(id);
    if (!text.starts_with("start ")) return -1;
    return std::stoi(text.substr(6));
  }
};

TEST_F(McpDriver, CreateListConnectAndTheLists) {
  const auto row = stdio_row("peer");
  ASSERT_EQ(create(described(row, "first words")).value, "null");
  // The stored row in the written key order, description after the name.
  EXPECT_NE(list().find(described(row, "first words")), std::string::npos) << list();
  EXPECT_EQ(log_text("peer"), "") << "creating starts nothing";
  EXPECT_EQ(connections(), "[]");
  EXPECT_EQ(startup_requests(), "[]");

  // The page sends back the row the user confirmed; another description
  // needs no new confirmation, any other difference does.
  const auto replace = [&](std::string_view from, std::string_view to) {
    auto out = row;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::vector<std::string> changed = {
      stdio_row("peer", "--extra"),
      replace(R"("name":"Peer peer")", R"("name":"Peer renamed")"),
      replace(R"("enabled":true)", R"("enabled":false)"),
      replace(R"("builtin":false)", R"("builtin":true)"),
      replace(R"("env_secret_refs":{})", R"("env_secret_refs":{"A_API_KEY":"mcp.a"})"),
      replace(R"("url":null)", R"("url":null,"credential_url":"https://example.com/keys")"),
  };
  for (const auto& config : changed)
    EXPECT_EQ(connect(config, true).value, keyed_error("mcp.config_changed", "冲突: 配置已变化，请重新确认完整连接配置")) << config;
  // The same arguments in another order are another command line.
  {
    auto parsed_row = parsed(row);
    auto args = parsed_row.find("args")->items();
    std::swap(args.front(), args.back());
    std::vector<std::string> texts;
    for (const auto& a : args) texts.push_back(a.as_string());
    const auto at = row.find(R"("args":)");
    const auto end = row.find(R"(,"url")");
    const auto swapped = row.substr(0, at) + R"("args":)" + quoted_list(texts) + row.substr(end);
    EXPECT_EQ(connect(swapped, true).value, keyed_error("mcp.config_changed", "冲突: 配置已变化，请重新确认完整连接配置"));
  }
  EXPECT_EQ(connect(row, false).value,
            refusal("mcp.stdio_needs_acknowledgement", R"({"name":"Peer peer"})",
                    "权限被拒绝: stdio MCP runs with your OS user privileges, outside the file whitelist; explicit "
                    "acknowledgement is required"));
  EXPECT_EQ(log_text("peer"), "") << "no process for a refused connection";
  EXPECT_EQ(connections(), "[]");

  auto connected = connect(described(row, "other words"), true);
  ASSERT_TRUE(connected.ok) << connected.value;
  EXPECT_EQ(connected.value, connected_answer("peer"));
  EXPECT_EQ(connections(), "[" + connected_answer("peer") + "]");
  EXPECT_EQ(startup_requests(), R"(["peer"])");
  EXPECT_EQ(connect(row, true).value, keyed_error("mcp.already_connecting", "冲突: MCP 正在启动或已连接"));
  EXPECT_EQ(connections(), "[" + connected_answer("peer") + "]");
}

TEST_F(McpDriver, AStreamableHttpServerConnectsWithoutTheAcknowledgement) {
  test::McpHttpPeer peer("tools", fmt::format("{{{}}}", kTwoTools));
  const auto row = http_row("web", peer.url());
  ASSERT_EQ(create(row).value, "null");
  auto connected = connect(row, false);
  ASSERT_TRUE(connected.ok) << connected.value;
  EXPECT_EQ(connected.value, connected_answer("web"));
  EXPECT_EQ(connections(), "[" + connected_answer("web") + "]");
  EXPECT_EQ(startup_requests(), R"(["web"])");
  EXPECT_EQ(driver.call("mcp_disconnect", R"({"id":"web"})").value, "null");
  EXPECT_EQ(connections(), "[]");
}

// Every way to reach the desktop's own loopback row is refused before the
// table is touched; the row list stays as it was.
TEST_F(McpDriver, TheLocalServerIdIsRefused) {
  const auto before = list();
  const auto local = stdio_row("tvl_local");
  const struct {
    std::string command, payload;
  } cases[] = {
      {"mcp_create", R"({"config":)" + local + "}"},
      {"mcp_connect", R"({"expectedConfig":)" + local + R"(,"acceptsUnsandboxedStdio":true})"},
      {"mcp_credential_status", R"({"id":"tvl_local"})"},
      {"mcp_update", R"({"config":)" + local + "}"},
      {"mcp_remove", R"({"id":"tvl_local"})"},
      {"mcp_disconnect", R"({"id":"tvl_local"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(driver.call(c.command, c.payload).value, keyed_error("mcp.local_server_controls", fmt::format("权限被拒绝: {}", kLocalRefusal))) << c.command;
  EXPECT_EQ(list(), before);
  EXPECT_EQ(log_text("tvl_local"), "");
}

// Bad configurations: the frame's text for what is no configuration, the
// table's errors for the rest; nothing is stored either way.
TEST_F(McpDriver, RefusedConfigurationsLeaveTheTableAlone) {
  const auto row = stdio_row("peer");
  ASSERT_EQ(create(row).value, "null");
  const auto before = list();
  const auto with = [&](std::string_view key, std::string_view value) {
    return row.substr(0, row.size() - 1) + fmt::format(R"(,"{}":{}}})", key, value);
  };
  const std::string frame_prefix = "\"invalid args `config` for command `mcp_create`";
  const struct {
    std::string config;
    std::string answer;  // a prefix for the frame's texts
    bool frame;
  } cases[] = {
      {with("colour", "\"red\""), frame_prefix, true},
      {R"({"id":"x","transport":"stdio","command":"node"})", frame_prefix, true},
      {R"({"id":"x","name":"X","transport":"sse","url":"http://127.0.0.1:1/mcp"})", frame_prefix, true},
      {R"({"id":"x","name":"X","transport":"stdio","command":"node","enabled":"yes"})", frame_prefix, true},
      {with("plugin_slug", "\"pack\""),
       keyed_error("mcp.plugin_ownership_manual", "权限被拒绝: 不能通过手动配置设置插件 MCP 归属"), false},
      {R"({"id":"bad id","name":"X","transport":"stdio","command":"node"})",
       refusal("mcp.server_id_invalid", R"({"id":"bad id"})",
               "无效输入: MCP server ID must be 1-48 ASCII letters, digits, _ or -"),
       false},
      {R"({"id":"x","name":"X","transport":"stdio","command":"node","env_secret_refs":{"HOME":"mcp.k"}})",
       keyed_error("mcp.server_variable_invalid",
                   "无效输入: MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 MODIO_API_BASE_URL"),
       false},
      {R"({"id":"x","name":"X","transport":"streamable_http","url":"http://example.com/mcp"})",
       refusal("mcp.server_url_refused", R"({"name":"X"})",
               "无效输入: MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment"),
       false},
  };
  for (const auto& c : cases) {
    auto r = create(c.config);
    EXPECT_FALSE(r.ok) << c.config;
    if (c.frame) {
      EXPECT_TRUE(r.value.starts_with(c.answer)) << c.config << " → " << r.value;
    }
    else
      EXPECT_EQ(r.value, c.answer) << c.config;
  }
  // A repeated id is the database's constraint error.
  auto again = create(row);
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(again.value.starts_with(R"({"key":"error.db")")) << again.value;
  EXPECT_EQ(list(), before);
  EXPECT_TRUE(driver.call("mcp_connect", R"({"expectedConfig":{"id":"peer"}})").value.starts_with(
      "\"invalid args `expectedConfig` for command `mcp_connect`"));
  EXPECT_EQ(driver.call("mcp_connect", R"({"expectedConfig":)" + row + "}").value,
            missing_key("mcp_connect", "acceptsUnsandboxedStdio"));
  // A declared server that no package declares: the packages are brought
  // up to date, then the row is missing.
  const auto declared = stdio_row("declared");
  EXPECT_EQ(connect(declared.substr(0, declared.size() - 1) + R"(,"plugin_slug":"pack"})", true).value,
            refusal("mcp.server_not_found", R"({"id":"declared"})", "未找到: MCP server"));
  EXPECT_EQ(log_text("peer"), "");
  EXPECT_EQ(log_text("declared"), "");
}

// The refusals of the tools' settings as the window shows them: in English
// no Chinese word, and a server gone since the page opened named by its id;
// in Chinese the sentences they always were.
TEST_F(McpDriver, RefusalsReadInTheWindowsLanguage) {
  const auto row = stdio_row("peer");
  ASSERT_EQ(create(row).value, "null");
  const auto with = [&](std::string_view key, std::string_view value) {
    return row.substr(0, row.size() - 1) + fmt::format(R"(,"{}":{}}})", key, value);
  };
  auto renamed = row;
  renamed.replace(renamed.find(R"("name":"Peer peer")"), 18, R"("name":"Peer renamed")");
  const struct {
    const char* name;
    std::string answer;
    const char* named;  // what the English text names, or empty
  } cases[] = {
      {"a plugin's field on a manual server", create(with("plugin_slug", "\"pack\"")).value, ""},
      {"a variable that is no credential's", create(with("env_secret_refs", R"({"HOME":"mcp.k"})")).value, ""},
      {"a configuration changed since it was confirmed", connect(renamed, true).value, ""},
      {"a stale server id", driver.call("mcp_remove", R"({"id":"ghost"})").value, "\"ghost\""},
      {"a stale server id's credentials", driver.call("mcp_credential_status", R"({"id":"ghost"})").value,
       "\"ghost\""},
  };
  const auto chinese = [](const std::string& text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
      if (static_cast<unsigned char>(text[i]) >= 0xE4 && static_cast<unsigned char>(text[i]) <= 0xE9) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = json::parse(c.answer);
    ASSERT_TRUE(refusal) << c.answer;
    const auto english = shown_in(*refusal, "en");
    EXPECT_FALSE(chinese(english)) << english;
    EXPECT_NE(english.find(c.named), std::string::npos) << english;
    EXPECT_TRUE(chinese(shown_in(*refusal, "zh-CN"))) << c.answer;
  }
  EXPECT_EQ(list().find(R"("plugin_slug")"), std::string::npos);
}

TEST_F(McpDriver, CredentialStatusNamesEachReferenceOnce) {
  const auto secrets = [&](std::string_view id, std::string_view refs) {
    return fmt::format(R"({{"id":"{}","name":"S","transport":"stdio","command":"node","env_secret_refs":{}}})", id,
                       refs);
  };
  ASSERT_EQ(create(secrets("twice", R"({"A_API_KEY":"mcp.shared","B_TOKEN":"mcp.shared"})")).value, "null");
  ASSERT_EQ(create(secrets("two", R"({"A_API_KEY":"mcp.blank","B_TOKEN":"mcp.set"})")).value, "null");
  ASSERT_EQ(create(secrets("none", "{}")).value, "null");
  const auto status = [&](std::string_view id) {
    return driver.call("mcp_credential_status", fmt::format(R"({{"id":"{}"}})", id)).value;
  };
  EXPECT_EQ(status("twice"), R"({"mcp.shared":false})");
  EXPECT_EQ(status("none"), "{}");
  ASSERT_EQ(driver.call("set_secret", R"({"key":"mcp.shared","value":"s3cret"})").value, "null");
  ASSERT_EQ(driver.call("set_secret", R"({"key":"mcp.blank","value":"   "})").value, "null");
  ASSERT_EQ(driver.call("set_secret", R"({"key":"mcp.set","value":"v"})").value, "null");
  EXPECT_EQ(status("twice"), R"({"mcp.shared":true})");
  EXPECT_EQ(status("two"), R"({"mcp.blank":false,"mcp.set":true})");
  EXPECT_EQ(status("ghost"), refusal("mcp.server_not_found", R"({"id":"ghost"})", "未找到: MCP server"));

  // A stored reference outside the "mcp." form fails the whole answer, even
  // beside a valid one that holds a secret.
  {
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    TVL_ASSERT_OK(db->conn()->exec(
        R"(UPDATE mcp_servers SET env_json='{"A_API_KEY":"mcp.set","B_TOKEN":"model.api_key"}' WHERE id='two')"));
  }
  const auto answer = status("two");
  EXPECT_EQ(answer, refusal("mcp.secret_ref_invalid", R"({"reference":"model.api_key"})",
                            "无效输入: MCP secrets must reference a key named mcp.*"));
  EXPECT_EQ(answer.find("s3cret"), std::string::npos);
}

// Changing and removing a server retire its live connection unless only
// the description changed; disconnecting forgets its start at launch and
// ends its process.
TEST_F(McpDriver, UpdateRemoveAndDisconnectRetireTheConnection) {
  const auto row = stdio_row("peer");
  ASSERT_EQ(create(row).value, "null");
  ASSERT_TRUE(connect(row, true).ok);
  const auto live = "[" + connected_answer("peer") + "]";

  EXPECT_EQ(driver.call("mcp_update", R"({"config":)" + described(row, "now described") + "}").value, "null");
  EXPECT_EQ(connections(), live);
  EXPECT_EQ(startup_requests(), R"(["peer"])");
  EXPECT_NE(list().find(described(row, "now described")), std::string::npos);

  auto plugin = row.substr(0, row.size() - 1) + R"(,"plugin_slug":"pack"})";
  EXPECT_EQ(driver.call("mcp_update", R"({"config":)" + plugin + "}").value, keyed_error("mcp.plugin_tools_fixed", "权限被拒绝: 不能手动修改插件工具"));
  EXPECT_EQ(connections(), live);

  const int first = peer_pid("peer");
  ASSERT_GT(first, 0) << log_text("peer");
  const auto changed = stdio_row("peer", "--extra");
  EXPECT_EQ(driver.call("mcp_update", R"({"config":)" + changed + "}").value, "null");
  EXPECT_EQ(connections(), "[]");
  EXPECT_EQ(startup_requests(), "[]") << "a changed command line needs a new confirmation";
  EXPECT_TRUE(test::wait_until([&] { return ::kill(first, 0) != 0 && errno == ESRCH; }));

  // Disconnect: gone from both lists, its process ended.
  fs::remove(log_of("peer"));
  ASSERT_EQ(connect(changed, true).value, connected_answer("peer"));
  ASSERT_EQ(startup_requests(), R"(["peer"])");
  const int second = peer_pid("peer");
  ASSERT_GT(second, 0);
  EXPECT_EQ(driver.call("mcp_disconnect", R"({"id":"peer"})").value, "null");
  EXPECT_EQ(connections(), "[]");
  EXPECT_EQ(startup_requests(), "[]");
  EXPECT_TRUE(test::wait_until([&] { return ::kill(second, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(driver.call("mcp_disconnect", R"({"id":"peer"})").value, "null") << "twice is no error";

  // Remove a connected manual server: out of the list and the connections.
  ASSERT_EQ(connect(changed, true).value, connected_answer("peer"));
  EXPECT_EQ(driver.call("mcp_remove", R"({"id":"peer"})").value, "null");
  EXPECT_EQ(connections(), "[]");
  EXPECT_EQ(list().find(R"("id":"peer")"), std::string::npos);
  EXPECT_EQ(driver.call("mcp_remove", R"({"id":"peer"})").value,
            refusal("mcp.server_not_found", R"({"id":"peer"})", "未找到: MCP server"));
  EXPECT_EQ(driver.call("mcp_update", R"({"config":)" + changed + "}").value,
            refusal("mcp.server_not_found", R"({"id":"peer"})", "未找到: MCP server"));
}

// A start in progress holds its slot: a second start is refused at once,
// nothing is listed, and a disconnect cancels the first.
TEST_F(McpDriver, AStartInProgressRefusesASecondUntilItsDisconnect) {
  const auto row = stdio_row("slow", "", R"("pages":[{"hang":true}])");
  ASSERT_EQ(create(row).value, "null");
  const int first = driver.send(
      "mcp_connect", fmt::format(R"({{"expectedConfig":{},"acceptsUnsandboxedStdio":true}})", row));
  ASSERT_TRUE(test::wait_until([&] { return log_text("slow").find("list -") != std::string::npos; }))
      << log_text("slow");
  EXPECT_EQ(connect(row, true).value, keyed_error("mcp.already_connecting", "冲突: MCP 正在启动或已连接"));
  EXPECT_EQ(connections(), "[]");
  const int pid = peer_pid("slow");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(driver.call("mcp_disconnect", R"({"id":"slow"})").value, "null");
  auto ended = driver.wait_for(first);
  EXPECT_FALSE(ended.ok);
  EXPECT_TRUE(ended.value.starts_with(R"({"key":"error.cancelled")")) << ended.value;
  EXPECT_EQ(connections(), "[]");
  EXPECT_EQ(startup_requests(), "[]");
  EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// The local server's status as the page reads it, stopped.
TEST_F(McpDriver, TheLocalServerStatusWhileStopped) {
  EXPECT_EQ(driver.call("mcp_server_status").value,
            R"({"running":false,"stopping":false,"startupRequested":false,"endpoint":null,)"
            R"("tokenRef":"mcp.local_server.token","activeCalls":0})");
}

}  // namespace
}  // namespace tvl::commands
