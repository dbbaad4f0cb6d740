/*
 * Checks how MCP servers declared by an adapter package turn into server configurations.
 * PluginMcpServer::config combines the adapter slug with the server's own id, derives secret keys
 * from the result and runs a validator over it. The adapter's mcp_configs converts its list of
 * servers and also refuses repeated ids, while validate reaches the same conversion. Both pass a
 * caller's validator down, so one rule set gives the same error text at all three levels.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "result_matchers.h"

using namespace tvl;
using namespace tvl::plugins;
using mcp::PluginMcpServer;

namespace {

TEST(DeclaredServers, IdsAndSecretKeys) {
  PluginMcpServer server{.id = "catalog", .name = "Catalog", .transport = mcp::McpTransport::StreamableHttp,
                         .url = "https://mcp.example.com/mcp", .bearer_token = true,
                         .env_secrets = {"CATALOG_API_KEY", "Beta"}};
  auto config = TVL_MUST(server.config("demo-tools"));
  // The id is built first and then reused as the middle part of the secret keys, so a change to
  // the id format also changes where stored secrets are looked up.
  EXPECT_EQ(config.id, "plugin_demo-tools_catalog");
  EXPECT_EQ(config.bearer_secret_ref, "mcp.plugin_demo-tools_catalog.bearer");
  // Only the key is lowercased: the map is still indexed by the variable name as declared,
  // CATALOG_API_KEY, while the key ends in catalog_api_key.
  EXPECT_EQ(config.env_secret_refs.at("CATALOG_API_KEY"), "mcp.plugin_demo-tools_catalog.catalog_api_key");
  EXPECT_EQ(config.env_secret_refs.at("Beta"), "mcp.plugin_demo-tools_catalog.beta");
  // A converted server starts disabled, so declaring one in a package does not switch it on.
  EXPECT_FALSE(config.enabled);
  EXPECT_FALSE(config.builtin);
  EXPECT_EQ(config.plugin_slug, "demo-tools");
  EXPECT_EQ(config.url, "https://mcp.example.com/mcp");
  // Map order is by name in byte order: "Beta" before "CATALOG_API_KEY".
  EXPECT_EQ(config.env_secret_refs.begin()->first, "Beta");
  // Converting again gives the same configuration.
  EXPECT_EQ(TVL_MUST(json::to_text(config)), TVL_MUST(json::to_text(TVL_MUST(server.config("demo-tools")))));
}

TEST(DeclaredServers, LongIdsAndKeysAreHashed) {
  // "plugin_" + slug + "_" + id: 7 + 20 + 1 + 20 = 48 bytes, kept.
  const std::string slug(20, 's');
  PluginMcpServer exact{.id = std::string(20, 'i'), .name = "x"};
  EXPECT_EQ(TVL_MUST(exact.config(slug)).id, "plugin_" + slug + "_" + std::string(20, 'i'));

  // One byte more gives 49, past the limit of 48. The id becomes "plugin_" plus the first 40
  // characters of the hash of the whole long id, so 7 + 40 = 47 bytes.
  PluginMcpServer longer{.id = std::string(21, 'i'), .name = "x"};
  const std::string long_id = "plugin_" + slug + "_" + std::string(21, 'i');
  auto config = TVL_MUST(longer.config(slug));
  EXPECT_EQ(config.id, "plugin_" + util::sha256_bytes(long_id).substr(0, 40));
  EXPECT_EQ(config.id.size(), 47u);

  // With the 18-byte prefix these names would give 138-byte keys, so the name part is replaced by
  // its hash. The hash is taken over the name as declared, in capitals, not over the lowercased
  // form.
  const std::string name_a = std::string(120, 'A');
  const std::string name_b = std::string(120, 'B');
  // "mcp.plugin_demo_c." is 18 bytes: a 111-byte name passes 128.
  PluginMcpServer env{.id = "c", .name = "x", .env_secrets = {name_a, name_b}};
  auto refs = TVL_MUST(env.config("demo")).env_secret_refs;
  EXPECT_EQ(refs.at(name_a), "mcp.plugin_demo_c." + util::sha256_bytes(name_a));
  EXPECT_NE(refs.at(name_a), refs.at(name_b));
}

TEST(DeclaredServers, Refusals) {
  auto adapter = fixture::manifest();
  // A repeated variable would give two secrets the same key, so it is refused within one server.
  adapter.mcp_servers = {{.id = "catalog", .name = "A", .env_secrets = {"KEY", "KEY"}}};
  auto dup_env = adapter.mcp_configs();
  ASSERT_FALSE(dup_env);
  EXPECT_EQ(dup_env.error().detail(), "工具 catalog 的凭据环境变量重复");

  // The same variable in two servers is fine: their keys differ.
  adapter.mcp_servers = {{.id = "one", .name = "A", .env_secrets = {"KEY"}}, {.id = "two", .name = "B", .env_secrets = {"KEY"}}};
  auto two = TVL_MUST(adapter.mcp_configs());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0].env_secret_refs.at("KEY"), two[1].env_secret_refs.at("KEY"));

  // The names differ, yet the ids alone decide: both servers would get the same configuration id
  // under this slug.
  adapter.mcp_servers = {{.id = "catalog", .name = "A"}, {.id = "catalog", .name = "B"}};
  auto dup = adapter.mcp_configs();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().detail(), "适配包内的工具标识重复：catalog");

  // Server ids go through the slug rule, hence the slug message for a capital letter.
  adapter.mcp_servers = {{.id = "Catalog", .name = "A"}};
  EXPECT_EQ(adapter.mcp_configs().error().detail(), "无效或保留的适配包 slug: Catalog");

  adapter.mcp_servers.clear();
  EXPECT_TRUE(TVL_MUST(adapter.mcp_configs()).empty());
}

TEST(DeclaredServers, ValidatorPassedIn) {
  // Accepts at most one argument, a limit the default rules do not have, so a refusal proves that
  // this validator ran.
  const mcp::ServerConfigValidator strict = [](const mcp::ServerConfig& c) -> Result<void> {
    if (c.args.size() > 1) return fail(AppError::invalid("too many arguments"));
    return {};
  };
  PluginMcpServer server{.id = "catalog", .name = "A", .args = {"a", "b"}};
  auto r = server.config("demo", strict);
  ASSERT_FALSE(r);
  // The validator's error is wrapped, with the server id in front and its own text kept at the
  // end.
  EXPECT_EQ(r.error().detail(), "工具 catalog 配置无效：无效输入: too many arguments");
  // Without the extra argument the same two-argument server converts, so the refusal above came
  // from strict alone.
  EXPECT_TRUE(server.config("demo"));

  // The adapter's conversions and its validation hand the validator down.
  auto adapter = fixture::manifest();
  adapter.mcp_servers = {server};
  EXPECT_EQ(adapter.mcp_configs(strict).error().detail(), r.error().detail());
  EXPECT_EQ(adapter.validate(strict).error().detail(), r.error().detail());
  TVL_EXPECT_OK(adapter.mcp_configs());

  // The built-in rules: a secret key must be named mcp.* within 4..128 bytes.
  mcp::ServerConfig bad{.id = "ok_id-1", .name = "x", .bearer_secret_ref = "other.key"};
  EXPECT_EQ(mcp::builtin_server_config_validator(bad).error().detail(), "MCP secrets must reference a key named mcp.*");
  // Clears the first fault so that the id is the only one left to report.
  bad.bearer_secret_ref.reset();
  bad.id = "has space";
  EXPECT_EQ(mcp::builtin_server_config_validator(bad).error().detail(),
            "MCP server ID must be 1-48 ASCII letters, digits, _ or -");
}

}  // namespace
