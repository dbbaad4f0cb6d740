// The client's server table over a real "manager.db": the seeded presets as
// the client reads them, consent remembered and checked by its digest, and
// the configuration's own refusals.

#include <gtest/gtest.h>

#include "mcp/client/server_table.h"
#include "mcp/config/migrations.h"
#include "mcp/config/server_config.h"
#include "mcp/config/servers.h"
#include "mcp/mcp_connections/configured_servers.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::mcp::mcp_connections {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

// Members are destroyed in reverse order, so the table and the database go before the temporary
// directory that holds manager.db. Keep dir declared first.
class ConfiguredServersTest : public ::testing::Test {
 protected:
  ConfiguredServersTest() {
    db::MigrationHooks hooks;
    config::install_migration_hooks(hooks, [] { return config::LegacyBases{}; });
    auto opened = db::Db::open(dir.path() / "manager.db", hooks);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // can't be used in a constructor.
    EXPECT_TRUE(opened) << opened.error().debug();
    db.emplace(std::move(*opened));
    auto seeded = config::McpServers(*db, env).seed_presets();
    EXPECT_TRUE(seeded) << seeded.error().debug();
    table = configured_servers(*db, env);
  }

  test::TempDir dir;
  test::TestEnv env;
  std::optional<db::Db> db;
  std::shared_ptr<const client::ServerTable> table;
};

TEST_F(ConfiguredServersTest, PresetsReadAsTheClientsRecordsAndConsentIsRemembered) {
  TVL_ASSIGN_OR_FAIL(auto http, table->get("brennix_http"));
  EXPECT_EQ(http.transport, client::McpTransport::StreamableHttp);
  EXPECT_TRUE(http.builtin);
  EXPECT_TRUE(table->matches_http_endpoint(http, table->maker_mcp_endpoint()));
  TVL_ASSIGN_OR_FAIL(auto browser, table->get("playwright"));
  EXPECT_EQ(browser.transport, client::McpTransport::Stdio);
  TVL_EXPECT_OK(table->validate(browser));

  // The record read back digests as the configuration digests its own.
  TVL_ASSIGN_OR_FAIL(auto stored, config::McpServers(*db, env).get("playwright"));
  TVL_ASSIGN_OR_FAIL(auto own, stored.confirmation_digest());
  TVL_ASSIGN_OR_FAIL(auto digest, table->confirmation_digest(browser));
  // The client carries the digest as a string and the configuration as a byte sequence, so the
  // bytes are copied into a string before comparing.
  EXPECT_EQ(digest, std::string(own.begin(), own.end()));

  TVL_ASSIGN_OR_FAIL(auto before, table->startup_digest("playwright"));
  EXPECT_FALSE(before);
  TVL_ASSERT_OK(table->set_enabled("playwright", true));
  // set_enabled changes the stored row only. The local copy is brought into line so that the
  // record being remembered is the one in the table.
  browser.enabled = true;
  TVL_ASSERT_OK(table->remember_start(browser));
  TVL_ASSIGN_OR_FAIL(auto remembered, table->startup_digest("playwright"));
  TVL_ASSIGN_OR_FAIL(auto now, table->confirmation_digest(browser));
  EXPECT_EQ(remembered, std::optional<std::string>(now));
  // Enabled and remembered together make the preset a start-up request; forgetting the consent
  // alone takes it off again, with the row still enabled.
  TVL_ASSIGN_OR_FAIL(auto requests, table->startup_requests());
  EXPECT_EQ(requests, std::vector<std::string>{"playwright"});
  TVL_ASSERT_OK(table->forget_start("playwright"));
  TVL_ASSIGN_OR_FAIL(auto after, table->startup_requests());
  EXPECT_TRUE(after.empty());

  TVL_ASSIGN_OR_FAIL(auto root, table->active_storage_root());
  // The storage root is the directory that contains manager.db, not the file itself.
  EXPECT_EQ(root, dir.path());
}

TEST_F(ConfiguredServersTest, TheConfigurationsRulesJudgeTheClientsRecords) {
  TVL_ASSIGN_OR_FAIL(auto browser, table->get("playwright"));
  // Only the id differs from the record that validated in the test above; the space in it is
  // outside the allowed characters.
  auto bad_id = browser;
  bad_id.id = "no spaces";
  EXPECT_THAT(table->validate(bad_id), IsError(Kind::Invalid, "MCP server ID must be 1-48 ASCII letters, digits, _ or -"));
  auto stdio = browser;
  // The url is the very endpoint being compared, so the false result comes from the record's stdio
  // transport.
  stdio.url = std::string(table->maker_mcp_endpoint());
  EXPECT_FALSE(table->matches_http_endpoint(stdio, table->maker_mcp_endpoint()));
  EXPECT_THAT(table->get("nobody"), IsError(Kind::NotFound, "MCP server"));
}

}  // namespace
}  // namespace tvl::mcp::mcp_connections
