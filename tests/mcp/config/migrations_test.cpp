// Data migrations over databases of earlier versions, built from SQL.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/config/migrations.h"
#include "mcp/config/presets.h"
#include "mcp/config/servers.h"
#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::mcp::config {
namespace {

using error::Kind;
using test::IsError;

// mcp_servers as version 4 wrote it: no credential page, package or
// description yet, and no remembered consent column.
constexpr std::string_view kVersion4Table =
    "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, transport TEXT NOT NULL, command TEXT, "
    "args_json TEXT NOT NULL DEFAULT '[]', url TEXT, env_json TEXT NOT NULL DEFAULT '{}', secret_ref TEXT, "
    "enabled INTEGER NOT NULL DEFAULT 1, builtin INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);";
// And as version 10 wrote it.
constexpr std::string_view kVersion10Table =
    "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, transport TEXT NOT NULL, "
    "command TEXT, args_json TEXT NOT NULL DEFAULT '[]', url TEXT, credential_url TEXT, "
    "env_json TEXT NOT NULL DEFAULT '{}', secret_ref TEXT, enabled INTEGER NOT NULL DEFAULT 1, "
    "builtin INTEGER NOT NULL DEFAULT 0, plugin_slug TEXT, startup_digest BLOB, created_at TEXT NOT NULL);";

class Migrations : public ::testing::Test {
 protected:
  Migrations() { bases.temp = dir.path() / "tmp"; }

  void make_old(std::string_view table, int version, std::string_view rows) {
    auto conn = db::Connection::open(dir.path() / "manager.db");
    ASSERT_TRUE(conn) << conn.error().debug();
    auto r = conn->exec(fmt::format("{}\n{}\nPRAGMA user_version = {};", table, rows, version));
    ASSERT_TRUE(r) << r.error().debug();
  }

  Result<ServerConfig> open_and_get(std::string_view id) {
    db::MigrationHooks hooks;
    install_migration_hooks(hooks, [this] { return bases; });
    // The conversation store's steps are not this module's; a file without
    // conversations needs nothing of them.
    hooks.conversation_categories = [](db::Connection&) -> Result<void> { return {}; };
    hooks.conversation_workspaces = [](db::Connection&) -> Result<void> { return {}; };
    auto db = TVL_TRY(db::Db::open(dir.path() / "manager.db", hooks));
    auto conn = db.conn();
    EXPECT_EQ(*conn->user_version(), db::kSchemaVersion);
    digest_left = TVL_TRY(conn->query_row<bool>("SELECT startup_digest IS NOT NULL FROM mcp_servers WHERE id=?1", id));
    return McpServers::get_from(*conn, id);
  }

  std::string legacy() const { return (dir.path() / "tmp" / "Tolvane" / "Playwright").native(); }
  std::string managed() const { return (dir.path() / "downloads" / "Playwright").native(); }

  test::TempDir dir;
  LegacyBases bases;
  bool digest_left = true;
};

TEST_F(Migrations, PinnedBrowserRowOfVersion10EndsManagedAndBundled) {
  make_old(kVersion10Table, 10,
           "INSERT INTO mcp_servers(id,name,description,transport,command,args_json,builtin,startup_digest,created_at) "
           "VALUES('playwright','Playwright MCP','在独立的浏览器会话中打开、浏览和操作网页。','stdio','npx',"
           "'[\"--yes\",\"@playwright/mcp@0.0.85\",\"--headless\",\"--isolated\",\"--no-webmcp\"]',1,x'01','t');");
  TVL_ASSIGN_OR_FAIL(auto row, open_and_get("playwright"));
  EXPECT_EQ(row.command, std::optional<std::string>("tvl-playwright"));
  EXPECT_EQ(row.args, playwright_v17_args(managed()));
  EXPECT_EQ(row.description, std::optional<std::string>(kBrowserDescription));
  EXPECT_FALSE(digest_left);
}

TEST_F(Migrations, UserEditedBrowserRowIsLeftAlone) {
  make_old(kVersion10Table, 10,
           "INSERT INTO mcp_servers(id,name,transport,command,args_json,builtin,startup_digest,created_at) "
           "VALUES('playwright','Playwright MCP','stdio','npx',"
           "'[\"--yes\",\"@playwright/mcp@0.0.85\",\"--headless\",\"--isolated\",\"--no-webmcp\",\"--mine\"]',1,x'01','t');");
  TVL_ASSIGN_OR_FAIL(auto row, open_and_get("playwright"));
  EXPECT_EQ(row.command, std::optional<std::string>("npx"));
  EXPECT_EQ(row.args.back(), "--mine");
  EXPECT_TRUE(digest_left);
}

TEST_F(Migrations, FloatingBrowserRowMovesThroughEveryState) {
  make_old(kVersion10Table, 11,
           "INSERT INTO mcp_servers(id,name,transport,command,args_json,builtin,created_at) "
           "VALUES('playwright','Playwright MCP','stdio','npx',"
           "'[\"--yes\",\"@playwright/mcp@latest\",\"--headless\",\"--isolated\",\"--no-webmcp\"]',1,'t');");
  TVL_ASSIGN_OR_FAIL(auto row, open_and_get("playwright"));
  EXPECT_EQ(row.command, std::optional<std::string>("tvl-playwright"));
  EXPECT_EQ(row.args, playwright_v17_args(managed()));
}

TEST_F(Migrations, PinnedListsStayPinned) {
  make_old(kVersion10Table, 10,
           "INSERT INTO mcp_servers(id,name,transport,command,args_json,builtin,startup_digest,created_at) "
           "VALUES('modio','mod.io MCP','stdio','uvx','[\"modio-mcp==1.0.0\"]',1,x'01','t');");
  TVL_ASSIGN_OR_FAIL(auto row, open_and_get("modio"));
  EXPECT_EQ(row.args, std::vector<std::string>{"modio-mcp==1.0.0"});
  EXPECT_TRUE(digest_left);
}

TEST_F(Migrations, Version4RowsGainTextsAndTheHttpForm) {
  const auto old_markitdown = fmt::format(
      R"(["--default-index","{}","--with","azure-ai-contentunderstanding==1.2.0b3","markitdown-mcp==0.0.1a8"])",
      python_index_mirror());
  make_old(kVersion4Table, 4,
           fmt::format("INSERT INTO mcp_servers(id,name,transport,command,args_json,builtin,created_at) VALUES"
                       "('markitdown','MarkItDown MCP','stdio','uvx','{}',1,'t'),"
                       "('brennix_r7q','R7Q MCP (brennix-mcp)','stdio','uvx','[\"brennix-mcp\"]',1,'t'),"
                       "('brennix_http','Brennix','streamable_http',NULL,'[]',1,'t');"
                       "UPDATE mcp_servers SET env_json='{{\"BRENNIX_API_KEY\":\"mcp.brennix_r7q.api_key\"}}' "
                       "WHERE id='brennix_r7q';"
                       "UPDATE mcp_servers SET url='{}', secret_ref='mcp.brennix_http.api_key' WHERE id='brennix_http';",
                       old_markitdown, maker_mcp_endpoint()));
  TVL_ASSIGN_OR_FAIL(auto markitdown, open_and_get("markitdown"));
  EXPECT_EQ(markitdown.args, markitdown_args());
  EXPECT_EQ(markitdown.description, std::optional<std::string>("将 PDF、Office 文档和网页等内容转换为 Markdown 文本。"));
  TVL_ASSIGN_OR_FAIL(auto r7q, open_and_get("brennix_r7q"));
  EXPECT_EQ(r7q.transport, McpTransport::StreamableHttp);
  EXPECT_EQ(r7q.url, std::optional<std::string>(r7q_mcp_endpoint()));
  EXPECT_EQ(r7q.bearer_secret_ref, std::optional<std::string>("mcp.brennix_r7q.api_key"));
  EXPECT_TRUE(r7q.env_secret_refs.empty());
  EXPECT_EQ(r7q.name, "R7Q MCP");
  EXPECT_EQ(r7q.credential_url, std::optional<std::string>(r7q_credential_page()));
  TVL_EXPECT_OK(r7q.validate());
  TVL_ASSIGN_OR_FAIL(auto maker, open_and_get("brennix_http"));
  EXPECT_EQ(maker.credential_url, std::optional<std::string>(maker_credential_page()));
}

TEST_F(Migrations, RelocationMovesOnlyTheStockDirectory) {
  test::TestEnv env;
  {
    TVL_ASSIGN_OR_FAIL(auto db, db::Db::open(dir.path() / "manager.db"));
    TVL_ASSERT_OK(McpServers(db, env).seed_presets());
  }
  TVL_ASSIGN_OR_FAIL(auto conn, db::Connection::open(dir.path() / "manager.db"));
  const auto moved = dir.path() / "elsewhere";
  TVL_ASSERT_OK(relocate_playwright_storage(conn, dir.path(), moved));
  TVL_ASSIGN_OR_FAIL(auto row, McpServers::get_from(conn, "playwright"));
  EXPECT_EQ(row.args.back(), (moved / "downloads" / "Playwright").native());
  EXPECT_EQ(stock_playwright_receipt_dir(row, (moved / "downloads" / "Playwright").native()),
            std::optional<std::string>((moved / "downloads" / "Playwright").native()));
  // A row pointing elsewhere stays where it points.
  TVL_ASSERT_OK(relocate_playwright_storage(conn, dir.path(), dir.path() / "third"));
  TVL_ASSIGN_OR_FAIL(auto same, McpServers::get_from(conn, "playwright"));
  EXPECT_EQ(same.args.back(), (moved / "downloads" / "Playwright").native());
  EXPECT_FALSE(stock_playwright_receipt_dir(same, managed()));
}

TEST(LegacyDirectory, FirstUsableBaseWins) {
  LegacyBases bases;
  bases.home = std::filesystem::path("relative/home");
  bases.temp = std::filesystem::path("/tmp");
  EXPECT_EQ(legacy_default_playwright_output_dir(bases), std::optional<std::string>("/tmp/Tolvane/Playwright"));
  bases.data = std::filesystem::path("/data");
  EXPECT_EQ(legacy_default_playwright_output_dir(bases), std::optional<std::string>("/data/Tolvane/Playwright"));
  EXPECT_FALSE(legacy_default_playwright_output_dir(LegacyBases{}));
  EXPECT_THAT(managed_playwright_output_dir("relative"),
              IsError(Kind::Invalid, "无法确定 Playwright MCP 下载目录的绝对路径"));
}

}  // namespace
}  // namespace tvl::mcp::config
