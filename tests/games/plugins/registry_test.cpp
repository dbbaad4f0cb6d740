/*
 * Tests reading adapters back from the database. list_plugins is lenient: a row whose stored
 * manifest is unusable still appears, but without the details taken from that manifest.
 * adapter_for is strict and turns the same conditions into errors, so a caller gets a manifest
 * only if it parses, validates and agrees with its row. Cloud evidence is worked out from
 * publication records joined to the plugin by slug and version. The fixture's helpers write rows
 * directly, which lets a test store combinations that disagree with each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/db/db.h"
#include "fixture.h"
#include "games/plugins/plugins.h"
#include "rows.h"
#include "test_support.h"
#include "platform/util/util.h"

using namespace tvl;
using namespace tvl::plugins;

namespace {

// Gives each test a new database in its own temporary directory, so rows from one test cannot
// reach another.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { db = TVL_MUST(db::Db::open(dir / "manager.db")); }

  // The version column and the manifest are given separately, so a test can make them disagree.
  // The flags default to a validated, enabled row.
  void add(std::string_view slug, std::string_view name, std::string_view version, std::optional<std::string> json,
           bool validated = true, bool enabled = true, std::string_view source = "external") {
    auto conn = db->conn();
    // adapter_json is NOT NULL in the schema; a NULL is simulated with an empty text where needed.
    TVL_MUST(test::rows::insert_plugin(conn, {.slug = std::string(slug),
                                              .name = std::string(name),
                                              .game_name = "Game",
                                              .version = std::string(version),
                                              .description = "d",
                                              .source = std::string(source),
                                              .enabled = enabled,
                                              .validated = validated,
                                              .install_path = "/p/" + std::string(slug),
                                              .adapter_json = json.value_or(""),
                                              .package_updated_at = "2024-01-01T00:00:00.000Z"}));
  }
  // Writes a completed publication for version 1.0.0 whose digest is d1. With the defaults the
  // approved digest matches it and no target plugin is set.
  void publish(std::string_view slug, std::string_view remote, std::string_view approved = "d1",
               std::optional<std::int64_t> target = std::nullopt) {
    auto conn = db->conn();
    // The id is generated for each call, so several publications of the same slug can be stored.
    TVL_MUST(conn->execute(
        "INSERT INTO manager_publications (id,preview_json,digest,slug,version,target_plugin_id,approved_digest,"
        "remote_json,state,created_at,updated_at) VALUES (?1,'{}','d1',?2,'1.0.0',?3,?4,?5,'completed','t','t')",
        util::new_id("pub"), slug, target, approved, remote));
  }
  // Starts from the valid fixture manifest and changes slug and version. The extra text is spliced
  // in before the installRoots key, so it must begin with a comma and must not end with one. If
  // that key were not in the text, find would return npos and insert would throw.
  std::string manifest_for(std::string_view slug, std::string_view version, std::string_view extra = "") {
    auto a = fixture::manifest();
    a.slug = slug;
    a.version = version;
    std::string text = TVL_MUST(manifest_text(a));
    if (!extra.empty()) text.insert(text.find(",\"installRoots\""), extra);
    return text;
  }
  tvl::test::TempDir dir;
  // Declared after dir, and members are destroyed in reverse order, so the database is closed
  // before the directory object goes.
  std::optional<db::Db> db;
};

TEST_F(Registry, EmptyTableListsNothing) { EXPECT_TRUE(TVL_MUST(list_plugins(*db)).empty()); }

// Six rows differ in validation, version and manifest text, to show which fields survive in the
// listing when a manifest cannot be used.
TEST_F(Registry, ListingOrderTrustAndServers) {
  const std::string servers =
      ",\"coverUrl\":\"https://cdn.example.com/c.png\",\"mcpServers\":[{\"id\":\"a\",\"name\":\"Alpha\","
      "\"transport\":\"stdio\"},{\"id\":\"b\",\"name\":\"Beta\",\"transport\":\"stdio\"}]";
  // b-game is inserted before a-game under the same name, so insertion order alone would give the
  // wrong result. The expected order by name is Same, Same, Z1, Z2, Z3, same.
  add("b-game", "Same", "1.0.0", manifest_for("b-game", "1.0.0", servers));
  add("a-game", "Same", "1.0.0", manifest_for("a-game", "1.0.0"));
  add("c-game", "same", "1.0.0", manifest_for("c-game", "1.0.0", servers));
  add("unvalidated", "Z1", "1.0.0", manifest_for("unvalidated", "1.0.0", servers), false);
  // The row says 1.0.0 and its manifest 1.0.1, so the manifest's cover and servers must not be
  // shown for it.
  add("drifted", "Z2", "1.0.0", manifest_for("drifted", "1.0.1", servers));
  // Text that does not parse must not make the whole listing fail.
  add("garbage", "Z3", "1.0.0", std::string("{not json"));

  auto list = TVL_MUST(list_plugins(*db));
  ASSERT_EQ(list.size(), 6u);
  // Name, then slug; binary collation puts capitals first.
  EXPECT_EQ(list[0].slug, "a-game");
  EXPECT_EQ(list[1].slug, "b-game");
  EXPECT_EQ(list[5].slug, "c-game");

  EXPECT_EQ(list[1].cover_url, "https://cdn.example.com/c.png");
  EXPECT_EQ(list[1].mcp_server_names, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_TRUE(list[0].mcp_server_names.empty());
  const auto& unvalidated = list[2];
  EXPECT_EQ(unvalidated.slug, "unvalidated");
  EXPECT_FALSE(unvalidated.cover_url);
  // The time is withheld for an unvalidated row but present for the drifted one below, so it
  // depends on the validated flag and not on the manifest matching.
  EXPECT_FALSE(unvalidated.updated_at);
  EXPECT_TRUE(unvalidated.mcp_server_names.empty());
  EXPECT_EQ(list[3].slug, "drifted");
  EXPECT_FALSE(list[3].cover_url);
  EXPECT_TRUE(list[3].mcp_server_names.empty());
  EXPECT_EQ(list[3].updated_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(list[4].slug, "garbage");

  // An absent cover and time are written as null, while an empty list of server names leaves its
  // key out altogether.
  const auto text = TVL_MUST(json::to_text(unvalidated));
  EXPECT_EQ(text,
            "{\"slug\":\"unvalidated\",\"name\":\"Z1\",\"gameName\":\"Game\",\"version\":\"1.0.0\",\"description\":\"d\","
            "\"source\":\"external\",\"hasCloudEvidence\":false,\"enabled\":true,\"validated\":false,"
            "\"installPath\":\"/p/unvalidated\",\"coverUrl\":null,\"updatedAt\":null}");
  EXPECT_NE(TVL_MUST(json::to_text(list[1])).find(",\"mcpServerNames\":[\"Alpha\",\"Beta\"]}"), std::string::npos);
}

TEST_F(Registry, CloudEvidence) {
  // Apart from the matching target, rows change one thing from the confirmed publication. The
  // target is the plugin id the publication was aimed at: null accepts the remote id 7, 7 equals
  // it, and 8 contradicts it.
  struct Case {
    const char* name;
    std::string remote;
    const char* approved;
    std::optional<std::int64_t> target;
    bool evidence;
  };
  const std::vector<Case> cases = {
      {"confirmed", R"({"slug":"s","version":"1.0.0","id":7,"releaseId":3})", "d1", std::nullopt, true},
      {"matching target", R"({"slug":"s","version":"1.0.0","id":7,"releaseId":3})", "d1", 7, true},
      {"other target", R"({"slug":"s","version":"1.0.0","id":7,"releaseId":3})", "d1", 8, false},
      {"not JSON", "{", "d1", std::nullopt, false},
      {"id as string", R"({"slug":"s","version":"1.0.0","id":"7","releaseId":3})", "d1", std::nullopt, false},
      {"release 0", R"({"slug":"s","version":"1.0.0","id":7,"releaseId":0})", "d1", std::nullopt, false},
      {"other version", R"({"slug":"s","version":"2.0.0","id":7,"releaseId":3})", "d1", std::nullopt, false},
      {"approved other digest", R"({"slug":"s","version":"1.0.0","id":7,"releaseId":3})", "d2", std::nullopt, false},
  };
  add("s", "S", "1.0.0", manifest_for("s", "1.0.0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's publication; otherwise the confirmed one could still supply
    // evidence for the cases that expect none.
    TVL_MUST(db->conn()->execute("DELETE FROM manager_publications"));
    publish("s", c.remote, c.approved, c.target);
    EXPECT_EQ(TVL_MUST(list_plugins(*db))[0].has_cloud_evidence, c.evidence);
  }
}

// Apart from demo-game, the stored rows each break one condition, so the error kind and message
// identify the check that stopped the load.
TEST_F(Registry, LoadingOneAdapter) {
  add("demo-game", "Demo", "1.0.0", manifest_for("demo-game", "1.0.0"));
  add("off", "Off", "1.0.0", manifest_for("off", "1.0.0"), true, false);
  add("drifted", "D", "1.0.0", manifest_for("drifted", "1.0.1"));
  add("broken", "B", "1.0.0", std::string("{"));
  auto bad = fixture::manifest();
  bad.slug = "bad";
  // manifest_text still writes this adapter without sources, so the fault is first noticed when
  // the adapter is loaded.
  bad.sources.clear();
  add("bad", "B", "1.0.0", TVL_MUST(manifest_text(bad)));

  EXPECT_EQ(TVL_MUST(adapter_for(*db, "demo-game")).slug, "demo-game");
  // A malformed slug is reported as such and not as a missing adapter.
  EXPECT_EQ(adapter_for(*db, "Demo-Game").error().detail(), "无效或保留的适配包 slug: Demo-Game");
  auto missing = adapter_for(*db, "nope");
  EXPECT_TRUE(missing.error().is(error::Kind::NotFound));
  EXPECT_EQ(missing.error().detail(), "适配包: nope");
  // The row is validated but disabled, which is enough for Denied; the message covers both
  // conditions.
  auto off = adapter_for(*db, "off");
  EXPECT_TRUE(off.error().is(error::Kind::Denied));
  EXPECT_EQ(off.error().detail(), "适配包未启用或未验证: off");
  EXPECT_EQ(adapter_for(*db, "drifted").error().detail(), "数据库适配包身份与声明不一致");
  EXPECT_TRUE(adapter_for(*db, "broken").error().is(error::Kind::Json));
  // The row's validated flag is true here, yet the stored manifest is validated again on loading
  // and refused.
  EXPECT_EQ(adapter_for(*db, "bad").error().detail(), "适配包必须提供卸载说明和一手资料来源");

  // Several adapters under one lock.
  auto conn = db->conn();
  // Uses the connection the caller already holds, where adapter_for is given the Db instead.
  EXPECT_TRUE(adapter_for_from(*conn, "demo-game"));
}

TEST_F(Registry, MatchesRegistration) {
  const auto adapter = fixture::manifest();
  // An empty registration is an ordinary "no match", while the broken text at the end of the test
  // is a Json error.
  EXPECT_FALSE(TVL_MUST(matches_registered_adapter("", adapter)));
  EXPECT_TRUE(TVL_MUST(matches_registered_adapter(fixture::kManifest, adapter)));
  auto changed = adapter;
  // Slug and version stay the same, so a difference in a single marker path is enough to break the
  // match.
  changed.markers[0].path = "Other.exe";
  EXPECT_FALSE(TVL_MUST(matches_registered_adapter(fixture::kManifest, changed)));
  EXPECT_TRUE(matches_registered_adapter("{", adapter).error().is(error::Kind::Json));
}

}  // namespace
