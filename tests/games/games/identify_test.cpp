/*
 * Matches a game folder against adapters and checks the score, status, name, platform and warnings
 * of the resulting candidate. The fixture builds one folder with a fixed set of files, and run
 * hands it to identify_at with the adapters and discovery sources of the test. Adapters list
 * markers, which are paths relative to that folder, so the expected scores depend on which files
 * SetUp creates. The last test goes through identify_game instead, where a database supplies the
 * adapters and the registered game.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "adapter_fixture.h"
#include "rows.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;
using plugins::MarkerKind;
using plugins::Platform;

// Defaults to Linux, so a test names platforms just where they matter to its result.
plugins::Marker marker(std::string path, MarkerKind kind, bool required,
                       std::vector<Platform> platforms = {Platform::Linux}) {
  return plugins::Marker{std::move(path), kind, required, std::move(platforms)};
}

using test::adapter;

class Identify : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is made canonical up front because the JSON test compares its text byte for byte.
    // The folder name also serves as the expected game name when nothing better is known.
    root_ = fs::canonical(tmp_.path()) / "Game Folder";
    fs::create_directories(root_ / "Data");
    test::write_file(root_ / "game.exe", "x");
    test::write_file(root_ / "base.esm", "x");
    test::write_file(root_ / "config.ini", "x");
    test::write_file(root_ / "readme.txt", "x");
    // Lies beside the root, so it can be reached from inside it through link.dll or a path with
    // two dots. Both routes are tried by the marker tests.
    test::write_file(fs::canonical(tmp_.path()) / "outside.dll", "x");
    ASSERT_EQ(::symlink((fs::canonical(tmp_.path()) / "outside.dll").c_str(), (root_ / "link.dll").c_str()), 0);
  }
  // A failed identification is recorded and replaced by an empty candidate, so the caller's checks
  // can go on without touching a missing value. Without explicit sources the folder counts as
  // picked by the user.
  GameCandidate run(const std::vector<plugins::GameAdapter>& adapters,
                    std::vector<DiscoverySource> sources = {DiscoverySource{DiscoveryKind::User}}) {
    auto r = identify_at(root_, adapters, std::move(sources));
    TVL_EXPECT_OK(r);
    return r ? std::move(*r) : GameCandidate{};
  }
  test::TempDir tmp_;
  fs::path root_;
};

TEST_F(Identify, NoAdaptersIsUnidentified) {
  auto c = run({}, {DiscoverySource{DiscoveryKind::Steam, std::nullopt, "Launcher Name"}});
  EXPECT_EQ(c.status, IdentificationStatus::Unidentified);
  EXPECT_EQ(c.confidence, 0);
  EXPECT_EQ(c.platform, "unknown");
  // With no adapter to name the game, the display name of the source is used. The user source at
  // the end of this test has none, so the folder name takes over.
  EXPECT_EQ(c.name, "Launcher Name");
  auto text = json::to_text(c);
  ASSERT_TRUE(text.has_value());
  // The root path is spliced in without JSON escaping, which holds as long as the temporary path
  // has no quotes, backslashes or control characters.
  EXPECT_EQ(*text,
            R"({"rootPath":")" + root_.native() +
                R"(","name":"Launcher Name","confidence":0.0,"status":"unidentified",)"
                R"("suggestedAdapterSlug":null,"platform":"unknown","matches":[],)"
                R"("sources":[{"kind":"steam","metadataPath":null,"displayName":"Launcher Name",)"
                R"("steamAppId":null,"completeInstall":null}],"requiresConfirmation":true,)"
                R"("registeredGameId":null,"warnings":[]})");
  EXPECT_EQ(run({}).name, "Game Folder");
}

TEST_F(Identify, RequiredDistinctiveMarkerOnLinuxIsHighConfidence) {
  auto a = adapter("alpha", {marker("game.exe", MarkerKind::File, true)});
  a.game_name = "Alpha Game";
  auto c = run({a});
  EXPECT_EQ(c.status, IdentificationStatus::HighConfidence);
  // A single required file that is present, with no optional markers to weigh, gives the full
  // score.
  EXPECT_DOUBLE_EQ(c.confidence, 1.0);
  EXPECT_EQ(c.suggested_adapter_slug, "alpha");
  EXPECT_EQ(c.platform, "linux");
  EXPECT_EQ(c.name, "Alpha Game");
  EXPECT_TRUE(c.warning_details.empty());
  auto text = json::to_text(c);
  ASSERT_TRUE(text.has_value());
  // An empty list of warning details is left out of the JSON, unlike warnings, which the test
  // above shows written as an empty array.
  EXPECT_EQ(text->find("warningDetails"), std::string::npos);
}

// A layout found just for Windows keeps its high confidence; the difference shows up as a warning.
// The plain warnings list repeats the message of the detailed one.
TEST_F(Identify, WindowsOnlyMatchWarnsOfForeignLayout) {
  auto c = run({adapter("alpha", {marker("game.exe", MarkerKind::File, true, {Platform::Windows})},
                        {Platform::Windows})});
  EXPECT_EQ(c.status, IdentificationStatus::HighConfidence);
  EXPECT_EQ(c.platform, "windows");
  ASSERT_EQ(c.warning_details.size(), 1u);
  EXPECT_EQ(c.warning_details[0].key, "scan.foreign_layout");
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0], c.warning_details[0].message);
  EXPECT_FALSE(c.warnings[0].empty());
}

TEST_F(Identify, ScoresAndStatuses) {
  struct Case {
    const char* name;
    std::vector<plugins::GameAdapter> adapters;
    std::vector<DiscoverySource> sources;
    IdentificationStatus status;
    double confidence;
    // Slugs in the expected order of the matches: higher confidence first, then by slug.
    std::vector<std::string> order;
    bool ambiguous;
  };
  const DiscoverySource user{DiscoveryKind::User};
  // The first case passes b before a, so the order must come from the scores. Two matches at 1.0
  // still end as a mere candidate, since neither wins. In the 0.9 band, one of two optional
  // markers is present, which puts the score halfway between 0.9 and 1.0, at 0.95. The last two
  // cases use the game.exe marker that scores 1.0 above, and their sources pull it down to 0.6 and
  // 0.5.
  const std::vector<Case> cases = {
      {"0.30 and 0.20 are ambiguous",
       {adapter("b", {marker("config.ini", MarkerKind::File, false), marker("Data", MarkerKind::Directory, false),
                      marker("x1", MarkerKind::File, false), marker("x2", MarkerKind::File, false),
                      marker("x3", MarkerKind::File, false), marker("x4", MarkerKind::File, false),
                      marker("x5", MarkerKind::File, false)}),
        adapter("a", {marker("config.ini", MarkerKind::File, false), marker("Data", MarkerKind::Directory, false),
                      marker("readme.txt", MarkerKind::File, false), marker("y1", MarkerKind::File, false),
                      marker("y2", MarkerKind::File, false), marker("y3", MarkerKind::File, false),
                      marker("y4", MarkerKind::File, false)})},
       {user}, IdentificationStatus::Candidate, 0.3, {"a", "b"}, true},
      {"clear winner below 0.8 is a candidate",
       {adapter("a", {marker("config.ini", MarkerKind::File, false)})},
       {user}, IdentificationStatus::Candidate, 0.6, {"a"}, false},
      {"required generic markers cap at 0.6",
       {adapter("a", {marker("config.ini", MarkerKind::File, true), marker("Data", MarkerKind::Directory, true)})},
       {user}, IdentificationStatus::Candidate, 0.6, {"a"}, false},
      {"equal confidence sorts by slug",
       {adapter("zeta", {marker("game.exe", MarkerKind::File, true)}),
        adapter("eta", {marker("game.exe", MarkerKind::File, true)})},
       {user}, IdentificationStatus::Candidate, 1.0, {"eta", "zeta"}, true},
      {"optional markers refine the 0.9 band",
       {adapter("a", {marker("base.esm", MarkerKind::File, true), marker("Data", MarkerKind::Directory, false),
                      marker("missing", MarkerKind::File, false)})},
       {user}, IdentificationStatus::HighConfidence, 0.95, {"a"}, false},
      {"incomplete install caps at 0.6",
       {adapter("a", {marker("game.exe", MarkerKind::File, true)})},
       {DiscoverySource{DiscoveryKind::Epic, {}, {}, {}, false},
        DiscoverySource{DiscoveryKind::Epic, {}, {}, {}, false}},
       IdentificationStatus::Candidate, 0.6, {"a"}, false},
      {"foreign steam id caps at 0.5",
       {adapter("a", {marker("game.exe", MarkerKind::File, true)})},
       {DiscoverySource{DiscoveryKind::Steam, {}, {}, std::string("99")}},
       IdentificationStatus::Candidate, 0.5, {"a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.adapters, c.sources);
    EXPECT_EQ(got.status, c.status);
    // The scores are computed in floating point, so a value such as 0.3 is compared with a
    // tolerance.
    EXPECT_NEAR(got.confidence, c.confidence, 1e-12);
    std::vector<std::string> order;
    for (const auto& m : got.matches) order.push_back(m.slug);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(got.warning_details.size(), c.ambiguous ? 1u : 0u);
    // Without a clear winner no adapter may be suggested, and the platform stays unknown because
    // it would have to come from one of them.
    if (c.ambiguous) {
      EXPECT_EQ(got.warning_details[0].key, "scan.adapter_ambiguous");
      EXPECT_FALSE(got.suggested_adapter_slug.has_value());
      EXPECT_EQ(got.platform, "unknown");
    }
  }
}

TEST_F(Identify, ReasonsAndIncompleteAddedOnce) {
  // The braces fill kind, metadata path, display name, Steam id and complete install in that
  // order, so the final false reports an unfinished install. Two sources say so, yet the reason
  // must appear once.
  auto c = run({adapter("a", {marker("game.exe", MarkerKind::File, true)})},
               {DiscoverySource{DiscoveryKind::Epic, {}, {}, {}, false},
                DiscoverySource{DiscoveryKind::Epic, {}, {}, {}, false}});
  ASSERT_EQ(c.matches.size(), 1u);
  EXPECT_EQ(c.matches[0].reasons, (std::vector<std::string>{"启动器报告安装未完成，保留为候选"}));
}

TEST_F(Identify, SteamIdOnlyMatch) {
  // The required file does not exist, so the equal Steam id alone keeps this adapter among the
  // matches, with a low 0.15.
  auto a = adapter("a", {marker("absent.exe", MarkerKind::File, true)});
  a.steam_app_id = "42";
  auto c = run({a}, {DiscoverySource{DiscoveryKind::Steam, {}, {}, std::string("42")}});
  ASSERT_EQ(c.matches.size(), 1u);
  EXPECT_NEAR(c.confidence, 0.15, 1e-12);
  EXPECT_EQ(c.matches[0].missing_required_markers, (std::vector<std::string>{"absent.exe"}));
  // The whole list is compared, so the order of the reasons is part of the check.
  EXPECT_EQ(c.matches[0].reasons,
            (std::vector<std::string>{"通用目录或配置文件只能作为候选信号", "缺少必需标记，不能确认完整布局",
                                      "Steam App ID 与适配包一致；仍需核对磁盘标记"}));
}

TEST_F(Identify, MarkersOutsideTheRootOrOfTheWrongTypeAreMissing) {
  // Three ways to miss: link.dll resolves to a file outside the root, game.exe exists but is asked
  // for as a directory, and the last path climbs out of the root. That last marker is optional, so
  // it is not listed among the missing required ones.
  auto c = run({adapter("a", {marker("link.dll", MarkerKind::File, true), marker("game.exe", MarkerKind::Directory, true),
                              marker("Data", MarkerKind::Directory, true), marker("../outside.dll", MarkerKind::File, false)})});
  ASSERT_EQ(c.matches.size(), 1u);
  EXPECT_EQ(c.matches[0].matched_markers, (std::vector<std::string>{"Data"}));
  EXPECT_EQ(c.matches[0].missing_required_markers, (std::vector<std::string>{"link.dll", "game.exe"}));
  EXPECT_FALSE(c.matches[0].distinctive_file_matched);
}

TEST_F(Identify, EqualPlatformsPreferLinux) {
  // Windows comes first in both lists, so a result of Linux cannot stem from list order.
  auto c = run({adapter("a", {marker("game.exe", MarkerKind::File, true, {Platform::Windows, Platform::Linux})},
                        {Platform::Windows, Platform::Linux})});
  ASSERT_EQ(c.matches.size(), 1u);
  EXPECT_EQ(c.matches[0].platform, Platform::Linux);
  EXPECT_TRUE(c.warning_details.empty());
}

TEST_F(Identify, RegisteredGameNameAndActiveAdapters) {
  auto db = db::Db::open(tmp_ / "manager.db");
  TVL_ASSERT_OK(db);
  {
    // The inner block ends the life of this connection before identify_game works on the same
    // database.
    auto conn = db->conn();
    auto adapters = active_adapters_from(*conn);
    TVL_ASSERT_OK(adapters);
    EXPECT_TRUE(adapters->empty());
    TVL_ASSERT_OK(test::rows::insert_game(conn, {.name = "Mine", .slug = "unknown", .root_path = root_}));
  }
  // The path goes down into Data and back up. It finds the row stored under the plain root, so the
  // lookup works on the resolved path.
  auto c = identify_game(*db, root_ / "Data" / "..");
  TVL_ASSERT_OK(c);
  EXPECT_EQ(c->registered_game_id, "game_1");
  // The registered name wins over the folder name, Game Folder.
  EXPECT_EQ(c->name, "Mine");
  ASSERT_EQ(c->sources.size(), 1u);
  EXPECT_EQ(c->sources[0].kind, DiscoveryKind::User);
  auto bad = identify_game(*db, "relative");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail(), "请选择绝对目录路径");
}

}  // namespace
}  // namespace tvl::games
