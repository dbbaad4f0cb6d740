// The mirror of adapter-declared servers: all or nothing, and what belongs
// to the user (enabled, consent) left alone while the declaration holds.

#include <gtest/gtest.h>

#include "fixture.h"
#include "mcp/config/plugin_servers.h"

namespace tvl::mcp::config {
namespace {

using error::Kind;
using test::IsError;

class PluginServers : public fixture::TableTest {
 protected:
  PluginServers() { add_plugin("pack"); }

  Result<bool> sync(std::vector<ServerConfig> list) {
    auto conn = db->conn();
    return sync_plugin_servers(*conn, env, "pack", list);
  }

  static ServerConfig declared(std::string id, std::string description = "d") {
    auto c = ServerConfig::stdio(std::move(id), "Tool", "node", {"tool.js"});
    c.description = std::move(description);
    c.plugin_slug = "pack";
    return c;
  }
};

TEST_F(PluginServers, RerunOverAUserEnabledRowChangesNothing) {
  TVL_ASSIGN_OR_FAIL(auto first, sync({declared("plugin_pack_a")}));
  EXPECT_TRUE(first);
  TVL_ASSERT_OK(servers->set_enabled("plugin_pack_a", true));
  TVL_ASSIGN_OR_FAIL(auto enabled, servers->get("plugin_pack_a"));
  TVL_ASSERT_OK(servers->remember_start(enabled));

  TVL_ASSIGN_OR_FAIL(auto rerun, sync({declared("plugin_pack_a")}));
  EXPECT_FALSE(rerun);
  TVL_ASSIGN_OR_FAIL(auto after, servers->get("plugin_pack_a"));
  EXPECT_TRUE(after.enabled);
  EXPECT_TRUE(column("plugin_pack_a", "startup_digest"));

  // A new description alone keeps both too.
  TVL_ASSIGN_OR_FAIL(auto described, sync({declared("plugin_pack_a", "new text")}));
  EXPECT_TRUE(described);
  TVL_ASSIGN_OR_FAIL(auto kept, servers->get("plugin_pack_a"));
  EXPECT_TRUE(kept.enabled);
  EXPECT_TRUE(column("plugin_pack_a", "startup_digest"));

  // A changed command line is written back disabled, without consent.
  auto changed = declared("plugin_pack_a", "new text");
  changed.args.push_back("--more");
  TVL_ASSIGN_OR_FAIL(auto rewritten, sync({changed}));
  EXPECT_TRUE(rewritten);
  TVL_ASSIGN_OR_FAIL(auto disabled, servers->get("plugin_pack_a"));
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.args, changed.args);
  EXPECT_FALSE(column("plugin_pack_a", "startup_digest"));
}

TEST_F(PluginServers, RefusalsLeaveTheTableUntouched) {
  TVL_ASSERT_OK(sync({declared("plugin_pack_a")}));
  TVL_ASSERT_OK(servers->insert(ServerConfig::stdio("manual", "Manual", "node", {}), false));
  struct Case {
    const char* name;
    std::vector<ServerConfig> list;
    Kind kind;
    const char* message;
  };
  auto foreign = declared("plugin_pack_b");
  foreign.plugin_slug = "other";
  auto builtin = declared("plugin_pack_b");
  builtin.builtin = true;
  const std::vector<Case> cases = {
      {"preset id", {declared("plugin_pack_b"), declared("playwright")}, Kind::Conflict, "插件工具 ID 已被占用: playwright"},
      {"manual row's id", {declared("manual")}, Kind::Conflict, "插件工具 ID 已被占用: manual"},
      {"twice", {declared("plugin_pack_b"), declared("plugin_pack_b")}, Kind::Conflict, "重复的插件工具 ID: plugin_pack_b"},
      {"another owner", {foreign}, Kind::Invalid, "插件 MCP 配置的归属无效"},
      {"built-in", {builtin}, Kind::Invalid, "插件 MCP 配置的归属无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(sync(c.list), IsError(c.kind, c.message));
    EXPECT_FALSE(column("plugin_pack_b", "id"));
    EXPECT_TRUE(column("plugin_pack_a", "id"));
  }
  auto conn = db->conn();
  EXPECT_THAT(sync_plugin_servers(*conn, env, "Bad Slug", {}), IsError(Kind::Invalid, ::testing::HasSubstr("slug")));
}

TEST_F(PluginServers, EmptyListDeletesAndRevokeReportsChanges) {
  auto unowned = declared("plugin_pack_a");
  unowned.plugin_slug.reset();
  TVL_ASSERT_OK(sync({unowned, declared("plugin_pack_c")}));
  TVL_ASSIGN_OR_FAIL(auto stored, servers->get("plugin_pack_a"));
  EXPECT_EQ(stored.plugin_slug, std::optional<std::string>("pack"));

  TVL_ASSERT_OK(servers->set_enabled("plugin_pack_a", true));
  {
    auto conn = db->conn();
    TVL_ASSIGN_OR_FAIL(auto revoked, revoke_plugin_servers(*conn, "pack"));
    EXPECT_TRUE(revoked);
    TVL_ASSIGN_OR_FAIL(auto again, revoke_plugin_servers(*conn, "pack"));
    EXPECT_FALSE(again);
  }
  TVL_ASSIGN_OR_FAIL(auto dropped, sync({}));
  EXPECT_TRUE(dropped);
  TVL_ASSIGN_OR_FAIL(auto none, sync({}));
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace tvl::mcp::config
