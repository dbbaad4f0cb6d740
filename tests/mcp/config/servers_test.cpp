// The server table over a real "manager.db": reads, manual changes, consent
// and credential status.

#include <algorithm>

#include <gtest/gtest.h>

#include "base/error/texts.h"
#include "fixture.h"
#include "mcp/config/presets.h"
#include "store/settings/settings.h"

namespace tvl::mcp::config {
namespace {

using error::Kind;
using test::IsError;
using Table = fixture::TableTest;

// Starts nothing by itself: it only fills a stdio configuration. Tests that need the row enabled
// set that field on the result.
ServerConfig manual(std::string id, std::string name = "Manual") {
  return ServerConfig::stdio(std::move(id), std::move(name), "node", {"server.js"});
}

// Goes through insert_server on a raw connection because servers->insert answers Denied for a
// configuration that carries a plugin_slug, as ManualChangesAndOwnership checks.
Result<void> insert_plugin_row(db::Db& db, const env::Env& env, std::string_view id, std::string_view slug,
                               bool enabled) {
  auto c = manual(std::string(id), "Plugin");
  c.plugin_slug = std::string(slug);
  c.enabled = enabled;
  auto conn = db.conn();
  return insert_server(*conn, env, c, false);
}

TEST_F(Table, InactivePackageRowsAreHiddenAndReadDisabled) {
  add_plugin("pack", /*enabled=*/false);
  // Stored with enabled=true, so the false read back below comes from the plugin being off and not
  // from the column.
  TVL_ASSERT_OK(insert_plugin_row(*db, env, "plugin_pack_a", "pack", true));
  TVL_ASSERT_OK(servers->insert(manual("m1"), false));
  TVL_ASSIGN_OR_FAIL(auto listed, servers->list());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "m1");
  // Reading by id still finds the row that list() left out, with its plugin ownership intact.
  TVL_ASSIGN_OR_FAIL(auto row, servers->get("plugin_pack_a"));
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.plugin_slug, std::optional<std::string>("pack"));

  EXPECT_THAT(servers->set_enabled("plugin_pack_a", true),
              IsError(Kind::Denied, "所属插件必须已启用且通过验证才能启动工具"));
  // Plants a digest so that the disable below has something to clear. Switching off is allowed
  // while the plugin is inactive, and it drops the remembered consent with it.
  set_digest("plugin_pack_a");
  TVL_EXPECT_OK(servers->set_enabled("plugin_pack_a", false));
  EXPECT_FALSE(column("plugin_pack_a", "startup_digest"));
  EXPECT_THAT(servers->set_enabled("nobody", true), IsError(Kind::NotFound, "MCP server"));
}

TEST_F(Table, ManualChangesAndOwnership) {
  add_plugin("pack");
  TVL_ASSERT_OK(insert_plugin_row(*db, env, "plugin_pack_a", "pack", false));
  auto owned = manual("x");
  owned.plugin_slug = "pack";
  EXPECT_THAT(servers->insert(owned, false), IsError(Kind::Denied, "不能通过手动配置设置插件 MCP 归属"));
  EXPECT_THAT(servers->remove("plugin_pack_a"), IsError(Kind::Denied, "不能手动修改或删除插件工具"));
  EXPECT_THAT(servers->remove("nobody"), IsError(Kind::NotFound, "MCP server"));
  // The rewrite names no plugin; its id is the only link to the owned row. An update therefore
  // cannot strip ownership by leaving plugin_slug out.
  auto rewrite = manual("plugin_pack_a");
  EXPECT_THAT(servers->update(rewrite), IsError(Kind::Denied, "不能通过手动配置设置插件 MCP 归属"));

  TVL_ASSERT_OK(servers->insert(manual("m1"), false));
  // The same id a second time comes back as a database error. The matcher leaves the message open,
  // so only the kind is fixed here.
  EXPECT_THAT(servers->insert(manual("m1"), false), IsError(Kind::Db, ::testing::_));
  auto bad = manual("m2");
  // One space is not empty, yet it is refused: a name has to hold something visible.
  bad.name = " ";
  EXPECT_THAT(servers->insert(bad, false), IsError(Kind::Invalid, "Invalid MCP display name"));
}

TEST_F(Table, DescriptionOnlyUpdateKeepsConsent) {
  auto c = manual("m1");
  c.enabled = true;
  TVL_ASSERT_OK(servers->insert(c, false));
  // Consent is tied to the stored configuration: remember_start writes the digest that
  // confirmation_digest() computes for the same record, and the comparison below is byte for byte.
  TVL_ASSERT_OK(servers->remember_start(c));
  TVL_ASSIGN_OR_FAIL(auto stored, servers->startup_digest("m1"));
  TVL_ASSIGN_OR_FAIL(auto expected, c.confirmation_digest());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<std::uint8_t>(expected.begin(), expected.end()));

  c.description = "now described";
  // The result of update tells whether more than the description changed. False here means the
  // text was written while the startup digest stayed.
  TVL_ASSIGN_OR_FAIL(auto changed, servers->update(c));
  EXPECT_FALSE(changed);
  EXPECT_EQ(column("m1", "description"), std::optional<std::string>("now described"));
  EXPECT_TRUE(column("m1", "startup_digest"));

  // Arguments are part of what the user agreed to, so one more of them makes the update a full one
  // and clears the digest.
  c.args.push_back("--more");
  TVL_ASSIGN_OR_FAIL(auto full, servers->update(c));
  EXPECT_TRUE(full);
  EXPECT_FALSE(column("m1", "startup_digest"));

  // A built-in flag that differs is a full update; the column stays.
  c.builtin = true;
  TVL_ASSIGN_OR_FAIL(auto flagged, servers->update(c));
  EXPECT_TRUE(flagged);
  EXPECT_EQ(column("m1", "builtin"), std::optional<std::string>("0"));
}

TEST_F(Table, RememberedConsentRules) {
  auto c = manual("m1");
  c.enabled = true;
  TVL_ASSERT_OK(servers->insert(c, false));
  // Same id, different arguments: consent can't be recorded for a configuration that differs from
  // the stored one. The refusal leaves the row usable, and remembering the real one then succeeds.
  auto other = c;
  other.args = {"other.js"};
  EXPECT_THAT(servers->remember_start(other), IsError(Kind::Conflict, "配置已变化，请重新确认完整连接配置"));
  TVL_ASSERT_OK(servers->remember_start(c));
  TVL_ASSERT_OK(servers->insert(ServerConfig::http(std::string(kLocalServerId), "Local", "http://127.0.0.1:1/mcp"),
                                false));
  // The local server's row gets both a digest and enabled=1, the same two things that put m1 in
  // the list. Its absence from startup_requests is therefore due to its id.
  set_digest(kLocalServerId);
  {
    auto conn = db->conn();
    TVL_ASSERT_OK(conn->execute("UPDATE mcp_servers SET enabled=1 WHERE id=?1", kLocalServerId));
  }
  TVL_ASSIGN_OR_FAIL(auto requests, servers->startup_requests());
  EXPECT_EQ(requests, std::vector<std::string>{"m1"});
  // m1 stays enabled, so the empty list afterwards shows that being enabled without a digest is
  // not enough to start.
  TVL_ASSERT_OK(servers->forget_start("m1"));
  TVL_ASSIGN_OR_FAIL(auto after, servers->startup_requests());
  EXPECT_TRUE(after.empty());
  // An unknown id is a Db error here, unlike get, set_enabled and remove, which answer NotFound.
  EXPECT_THAT(servers->startup_digest("nobody"), IsError(Kind::Db, ::testing::_));
}

TEST_F(Table, SeedingInsertsEightDisabledPresetsOnce) {
  TVL_ASSERT_OK(servers->seed_presets());
  // Ordering by rowid exposes the order in which the presets were inserted, which the list below
  // fixes along with their ids.
  auto conn_ids = [&] {
    auto conn = db->conn();
    return conn->query_all<std::tuple<std::string, std::int64_t, std::int64_t>>(
        "SELECT id,builtin,enabled FROM mcp_servers ORDER BY rowid");
  };
  TVL_ASSIGN_OR_FAIL(auto rows, conn_ids());
  const std::vector<std::string> order = {"brennix_http", "brennix_r7q", "playwright", "markitdown",
                                          "modio",        "curseforge",  "gamebanana", "nexusmods"};
  ASSERT_EQ(rows.size(), order.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(std::get<0>(rows[i]), order[i]);
    EXPECT_EQ(std::get<1>(rows[i]), 1);
    EXPECT_EQ(std::get<2>(rows[i]), 0);
  }
  TVL_ASSIGN_OR_FAIL(auto browser, servers->get("playwright"));
  EXPECT_EQ(browser.command, std::optional<std::string>("tvl-playwright"));
  // The browser's download folder is built from the database's own directory and stands last in
  // the arguments. The edit below relies on that position.
  EXPECT_EQ(browser.args.back(), (dir.path() / "downloads" / "Playwright").native());

  // A user's edit survives the next start; a removed preset comes back.
  auto edited = browser;
  // Appended after the folder, so if seeding again overwrote the row, back() would be the folder
  // and not this flag.
  edited.args.push_back("--user-choice");
  edited.enabled = true;
  TVL_ASSIGN_OR_FAIL(auto changed, servers->update(edited));
  EXPECT_TRUE(changed);
  TVL_ASSERT_OK(servers->remove("modio"));
  TVL_ASSERT_OK(servers->seed_presets());
  TVL_ASSIGN_OR_FAIL(auto again, servers->get("playwright"));
  EXPECT_EQ(again.args.back(), "--user-choice");
  EXPECT_TRUE(again.enabled);
  TVL_ASSIGN_OR_FAIL(auto modio, servers->get("modio"));
  // The modio preset names a variable for its download folder; markitdown has none and gives an
  // empty optional.
  EXPECT_EQ(modio.source_download_dir_env(), std::optional<std::string_view>("MODIO_DOWNLOAD_DIR"));
  TVL_ASSIGN_OR_FAIL(auto markitdown, servers->get("markitdown"));
  EXPECT_FALSE(markitdown.source_download_dir_env());
}

TEST(Presets, ValidPinnedAndReferencingOnlyTheirKeys) {
  // A set, so a key used by several variables counts once. The equality below fails both when a
  // preset gains an unexpected key and when one disappears.
  std::set<std::string> refs;
  for (const auto& preset : builtin_presets("tvl-playwright", {"--output-dir", "/tmp/x"}, kBrowserDescription)) {
    SCOPED_TRACE(preset.id);
    TVL_EXPECT_OK(preset.validate());
    for (const auto& arg : preset.args) {
      // The substring search also catches a package spec such as "pkg@latest", while the two flags
      // are compared as whole arguments.
      EXPECT_EQ(arg.find("@latest"), std::string::npos) << arg;
      EXPECT_NE(arg, "--upgrade");
      EXPECT_NE(arg, "--prerelease");
    }
    for (const auto& [variable, key] : preset.env_secret_refs) refs.insert(key);
    if (preset.bearer_secret_ref) refs.insert(*preset.bearer_secret_ref);
    if (preset.credential_url) {
      EXPECT_TRUE(preset.credential_url->starts_with("https://"));
    }
  }
  EXPECT_EQ(refs, (std::set<std::string>{"mcp.brennix_http.api_key", "mcp.brennix_r7q.api_key",
                                         "mcp.modio.api_base_url", "mcp.modio.api_key", "mcp.curseforge.api_key",
                                         "mcp.nexusmods.api_key"}));
  // Picks the preset by position, so whichever comes first must be the one that matches the maker
  // endpoint.
  auto maker = builtin_presets("x", {}, "")[0];
  EXPECT_TRUE(maker.matches_http_endpoint(maker_mcp_endpoint()));
}

// The connect dialog shows a preset's description in the window's language
// by its exact zh-CN text: a reworded preset must bring its catalog entry.
TEST(Presets, EveryDescriptionHasItsCatalogText) {
  const auto& texts = tvl::error::text_entries();
  for (const auto& preset : builtin_presets(kBrowserCommand, {}, kBrowserDescription)) {
    SCOPED_TRACE(preset.id);
    // For the id "playwright" the key is "mcp.preset_playwright". The two ASSERTs below keep a
    // missing entry or description from being dereferenced.
    const auto key = "mcp.preset_" + preset.id;
    const auto entry = std::ranges::find(texts, key, &std::pair<std::string, tvl::error::Translation>::first);
    ASSERT_NE(entry, texts.end());
    ASSERT_TRUE(preset.description);
    EXPECT_EQ(entry->second.zh_cn, *preset.description);
  }
}

// An in-memory database has no directory on disk, so there is nothing to build the download folder
// from and seeding fails as Invalid.
TEST(Presets, SeedingWithoutAFolderIsRefused) {
  test::TestEnv env;
  TVL_ASSIGN_OR_FAIL(auto conn, db::Connection::open(":memory:"));
  auto db = db::Db::adopt(std::move(conn));
  EXPECT_THAT(McpServers(db, env).seed_presets(), IsError(Kind::Invalid, "无法确定当前存储目录"));
}

}  // namespace
}  // namespace tvl::mcp::config

namespace tvl::mcp::config {
namespace {

// Keeps secrets in a map for the test. A missing key is a successful read of an empty optional,
// not an error.
class MemoryStore : public settings::SecretStore {
 public:
  Result<std::optional<settings::SecretText>> read(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<settings::SecretText>{};
    return std::optional<settings::SecretText>(settings::SecretText(it->second));
  }
  Result<void> write(std::string_view key, std::string_view value) const override {
    values[std::string(key)] = std::string(value);
    return {};
  }
  // Mutable because the overridden write is const.
  mutable std::map<std::string, std::string> values;
};

TEST_F(Table, CredentialStatusReportsEachKeyOnceWithoutValues) {
  auto store = std::make_shared<MemoryStore>();
  settings::Settings settings(*db, store, env);
  auto c = ServerConfig::stdio("creds", "Creds", "node", {});
  // Three variables but two distinct keys, as mcp.creds.a is used twice; the status map therefore
  // has two entries.
  c.env_secret_refs = {{"A_TOKEN", "mcp.creds.a"}, {"B_TOKEN", "mcp.creds.blank"}, {"C_TOKEN", "mcp.creds.a"}};
  TVL_ASSERT_OK(servers->insert(c, false));
  TVL_ASSERT_OK(settings.write_secret("mcp.creds.a", "value"));
  // A secret of three spaces is stored but reported as false: blank counts as not set.
  TVL_ASSERT_OK(settings.write_secret("mcp.creds.blank", "   "));
  TVL_ASSIGN_OR_FAIL(auto status, servers->credential_status(settings, "creds"));
  EXPECT_EQ(status, (std::map<std::string, bool>{{"mcp.creds.a", true}, {"mcp.creds.blank", false}}));
  EXPECT_THAT(servers->credential_status(settings, "nobody"), IsError(Kind::NotFound, "MCP server"));

  auto http = ServerConfig::http("creds_http", "Http", "https://example.test/mcp");
  // The prefix is right, so the refusal turns on the length: 4 + 125 = 129 characters.
  http.bearer_secret_ref = "mcp." + std::string(125, 'x');
  {
    auto conn = db->conn();
    // Written with insert_server so that the bad reference reaches the table and credential_status
    // has to reject it itself.
    TVL_ASSERT_OK(insert_server(*conn, env, http, false));
  }
  EXPECT_THAT(servers->credential_status(settings, "creds_http"),
              IsError(Kind::Invalid, "MCP secrets must reference a key named mcp.*"));
}

}  // namespace
}  // namespace tvl::mcp::config
