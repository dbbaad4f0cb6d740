// Path keys, the overlap rule, project identity and the ownership scan over
// a real database.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "mods/install_replacement/ownership.h"
#include "result_matchers.h"
#include "rows.h"

namespace {

namespace rep = tvl::install::replacement;
namespace rows = tvl::test::rows;
using tvl::artifacts::DownloadOrigin;
using tvl::test::IsError;

// Checks the ownership rules first as plain functions, then against rows in a test database. Path
// keys are what the overlap rule compares, and project ids decide when two download origins stand
// for the same project. The fixture's install() writes a file transaction, an install and the link
// between them, so the transaction's status decides whether the install's files count as owned.
// The scans then run through the engine and either succeed or give a conflict that names the other
// mod or the project clash.
TEST(PathKey, FoldsCaseAndSeparatorsOnly) {
  EXPECT_EQ(rep::path_key("Data\\Textures\\Sky.DDS"), "data/textures/sky.dds");
  // A lone FF byte is not valid UTF-8. It becomes EF BF BD, the encoding of U+FFFD, so the key
  // stays valid text.
  EXPECT_EQ(rep::path_key(std::string("a\xFF")), "a\xEF\xBF\xBD");
  // Dot components are kept, so a caller that wants "./a" and "a" to match has to normalize the
  // path first.
  EXPECT_NE(rep::path_key("./a"), rep::path_key("a"));
  // The last capital sigma becomes ς and the first σ, so lowering depends on the place in the
  // word; mapping letter by letter would give σ twice.
  EXPECT_EQ(rep::path_key("ΣΑΣ"), "σας");
}

TEST(Overlaps, EqualAncestorOrDescendant) {
  const rep::KeySet set{"data/textures"};
  // A match has to end at a separator. "data" is a parent and "data/textures/sky.dds" a child of
  // the entry, but "data/textures2" only shares its first characters, so a bare prefix test would
  // wrongly claim it.
  const std::pair<const char*, bool> cases[] = {
      {"data/textures", true}, {"data/textures/sky.dds", true}, {"data", true}, {"data/textures2", false}};
  for (auto [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(rep::overlaps(set, key), want);
  }
  EXPECT_FALSE(rep::overlaps({"mods/a"}, "mods/ab"));
  EXPECT_TRUE(rep::overlaps({""}, "/abs"));
}

TEST(Projects, ScopedNexusIdsNeedADomainAndAPlainNumber) {
  EXPECT_TRUE(rep::scoped_project({.source_id = "nexus", .project_id = "domain/266"}));
  // The part after the slash must be one plain decimal number: a leading zero, a sign or a further
  // component refuses it. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
  // holds, so overflow is refused and not wrapped.
  for (const char* id : {"266", "/266", "domain/0266", "domain/266/1", "domain/+266", "domain/18446744073709551616"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(rep::scoped_project({.source_id = "nexus", .project_id = id}));
  }
  EXPECT_TRUE(rep::scoped_project({.source_id = "modrinth", .project_id = "266"}));
  const DownloadOrigin bare{.source_id = "nexus", .project_id = "266"};
  // The argument order matters. A bare id as the first argument matches a scoped id with the same
  // number, while the same two swapped do not match.
  EXPECT_TRUE(rep::shares_project_slot(bare, {.source_id = "nexus", .project_id = "domain/266"}));
  EXPECT_TRUE(rep::shares_project_slot(bare, {.source_id = "nexus", .project_id = "domain/0266"}));
  EXPECT_FALSE(rep::shares_project_slot({.source_id = "nexus", .project_id = "domain/266"}, bare));
  EXPECT_FALSE(rep::shares_project_slot(bare, {.source_id = "nexus", .project_id = "domain/-266"}));
}

class Ownership : public tvl::test::EngineFixture {
 protected:
  Ownership() : EngineFixture({.games = {{"game_1", "game"}, {"game_2", "other"}}}) {}

  // The install row itself says "planned" in each case; what makes it live or not is txn_status on
  // the linked transaction. file and origin are pasted into JSON unescaped, so origin has to be a
  // JSON value and file must hold no quotes or backslashes.
  void install(const std::string& id, const std::string& txn_status, const std::string& file,
               const std::string& origin = "null", const std::string& game = "game_1") {
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_" + id, .status = txn_status, .game_id = game}));
    TVL_ASSERT_OK(rows::insert_install(
        db(), {.id = id,
               .game_id = game,
               .name = "Mod " + id,
               .files_json = R"([{"path":")" + file + R"(","sha256":"00","size":1,"before":null}])",
               .metadata_json = R"({"downloadOrigin":)" + origin + "}",
               .status = "planned",
               .install_root = "/g"}));
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = "t_" + id}));
  }
};

TEST_F(Ownership, RefusesPathsOfLiveInstallsOnly) {
  install("live", "committed", "/g/Data/Sky.dds");
  install("gone", "rolled_back", "/g/other.dds");
  install("plan", "planned", "/g/plan.dds");
  // After folding, this folder is a parent of /g/Data/Sky.dds, so asking for a directory above an
  // owned file is refused too. The message shows the path as it was recorded, not the key.
  const std::vector<std::filesystem::path> inside{"/G/data"};
  EXPECT_THAT(rep::verify_unowned_paths(engine(), inside),
              IsError(tvl::error::Kind::Conflict, "涉及其他已安装或部分恢复 Mod「Mod live」的文件：/g/Data/Sky.dds。请用 inspect_install "
                      "核对安装记录 live 的文件归属。"));
  // The window gets the mod and the file, and neither the agent's tool nor the record's id.
  const auto shown = rep::verify_unowned_paths(engine(), inside).error().presentation();
  EXPECT_EQ(shown.key, "install.owned_by_other");
  EXPECT_EQ(shown.args, (std::map<std::string, std::string>{{"name", "Mod live"}, {"path", "/g/Data/Sky.dds"}}));
  const std::vector<std::filesystem::path> free{"/g/other.dds", "/g/plan.dds", "/g/Data/Sky.dds2"};
  TVL_EXPECT_OK(rep::verify_unowned_paths(engine(), free));
  // The path folds to the owned file and would conflict, but the install named here is exempt, as
  // it may touch its own files.
  TVL_EXPECT_OK(rep::verify_ownership(engine(), {"/g/data/sky.dds"}, {.first = "live"}, std::nullopt));
  TVL_EXPECT_OK(rep::verify_unowned_paths(engine(), {}));
  // A legacy row without transactions is live by its stored word.
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "old",
                                            .name = "Old",
                                            .files_json = R"([{"path":"/g/old","sha256":"00","size":1}])",
                                            .status = "installed",
                                            .install_root = "/g"}));
  const std::vector<std::filesystem::path> old{"/g/old"};
  EXPECT_FALSE(rep::verify_unowned_paths(engine(), old));
}

TEST_F(Ownership, RefusesASecondInstallOfTheSameProjectInTheSameGame) {
  install("bare", "committed", "/g/a", R"({"artifactId":"x","sourceId":"nexus","projectId":"266","versionId":"1"})");
  install("elsewhere", "committed", "/o/a", R"({"artifactId":"y","sourceId":"modrinth","projectId":"p","versionId":"1"})",
          "game_2");
  // No paths and no exempt installs are given, so only the project rule can refuse.
  const auto check = [&](const std::string& source, const std::string& project) {
    return rep::verify_ownership(engine(), {}, {},
                                 rep::ProjectContext{"game_1", {.source_id = source, .project_id = project}});
  };
  EXPECT_THAT(check("nexus", "domain/266"), IsError(tvl::error::Kind::Conflict, "同一游戏还有此项目的其他安装，请先解决重复版本"));
  EXPECT_THAT(check("nexus", "266"), IsError(tvl::error::Kind::Conflict, "同一游戏还有此项目的其他安装，请先解决重复版本"));
  TVL_EXPECT_OK(check("nexus", "domain/267"));
  // Project p is installed in game_2 only, so it is free in game_1.
  TVL_EXPECT_OK(check("modrinth", "p"));
}

}  // namespace
