#pragma once
// A "manager.db" in a fresh data folder, with the MCP migrations installed,
// for the server-table tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mcp/config/migrations.h"
#include "mcp/config/servers.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::mcp::config::fixture {

class TableTest : public ::testing::Test {
 protected:
  TableTest() {
    db::MigrationHooks hooks;
    install_migration_hooks(hooks, [this] { return bases; });
    auto opened = db::Db::open(dir.path() / "manager.db", hooks);
    EXPECT_TRUE(opened) << opened.error().debug();
    db.emplace(std::move(*opened));
    servers.emplace(*db, env);
  }

  // A package row in `plugins`.
  void add_plugin(std::string_view slug, bool enabled = true, bool validated = true) {
    auto conn = db->conn();
    auto r = conn->execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,"
        "created_at,updated_at) VALUES(?1,?1,'Game','1.0.0','external',?2,?3,'/x','{}','t','t')",
        slug, enabled, validated);
    ASSERT_TRUE(r) << r.error().debug();
  }

  std::optional<std::string> column(std::string_view id, std::string_view name) {
    auto conn = db->conn();
    auto r = conn->query_optional<std::optional<std::string>>(
        fmt::format("SELECT CAST({} AS TEXT) FROM mcp_servers WHERE id=?1", name), id);
    EXPECT_TRUE(r) << r.error().debug();
    return r && *r ? **r : std::nullopt;
  }

  void set_digest(std::string_view id) {
    auto conn = db->conn();
    auto r = conn->execute("UPDATE mcp_servers SET startup_digest=x'00' WHERE id=?1", id);
    ASSERT_TRUE(r) << r.error().debug();
  }

  test::TempDir dir;
  test::TestEnv env;
  LegacyBases bases;
  std::optional<db::Db> db;
  std::optional<McpServers> servers;
};

}  // namespace tvl::mcp::config::fixture
