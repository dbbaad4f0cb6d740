#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "base/paths/paths.h"
#include "scan_fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;
using fixtures::has_warning;

class TreeWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    // t/a/b/c/d, with a game file at each level below a.
    fs::create_directories(root_ / "t/a/b/c/d");
    test::write_file(root_ / "t/a/Game.exe", "x");
    test::write_file(root_ / "t/a/b/Game.exe", "x");
    test::write_file(root_ / "t/a/b/c/Game.exe", "x");
  }
  Scanner make() {
    auto s = Scanner::create(adapters_, options_, {});
    TVL_EXPECT_OK(s);
    return std::move(*s);
  }
  std::vector<std::string> probes(Scanner& s) {
    std::vector<std::string> out;
    for (const auto& r : TVL_MUST(s.conn().query_all<std::string>("SELECT root FROM probes ORDER BY root"))) {
      out.push_back(fs::path(r).lexically_relative(root_).native());
    }
    return out;
  }
  std::vector<std::string> listed(Scanner& s) {
    std::vector<std::string> out;
    for (const auto& r : TVL_MUST(s.conn().query_all<std::string>("SELECT root FROM listings ORDER BY root"))) {
      out.push_back(fs::path(r).lexically_relative(root_).native());
    }
    return out;
  }
  std::vector<std::string> hinted(Scanner& s) {
    std::vector<std::string> out;
    for (const auto& r :
         TVL_MUST(s.conn().query_all<std::string>("SELECT root FROM probes WHERE hint ORDER BY root"))) {
      out.push_back(fs::path(r).lexically_relative(root_).native());
    }
    return out;
  }
  test::TempDir tmp_;
  fs::path root_;
  std::vector<plugins::GameAdapter> adapters_;
  ScanOptions options_;
};

using Names = std::vector<std::string>;

TEST_F(TreeWalk, DepthBudgets) {
  struct Case {
    const char* name;
    DiscoveryKind kind;
    std::uint64_t depth;
    Names probes, listed, hinted;
  };
  const std::vector<Case> cases = {
      {"user, depth 0: the root is read for hints only", DiscoveryKind::User, 0, {"t/a"}, {"t/a"}, {"t/a"}},
      {"user, depth 1: children recorded and read", DiscoveryKind::User, 1, {"t/a", "t/a/b"}, {"t/a", "t/a/b"},
       {"t/a", "t/a/b"}},
      {"user, depth 2: grandchildren recorded, not read", DiscoveryKind::User, 2,
       {"t/a", "t/a/b", "t/a/b/c"}, {"t/a", "t/a/b"}, {"t/a", "t/a/b"}},
      {"user, unlimited: hints only at levels 0 and 1", DiscoveryKind::User, SCAN_UNLIMITED,
       {"t/a", "t/a/b", "t/a/b/c", "t/a/b/c/d"}, {"t/a", "t/a/b", "t/a/b/c", "t/a/b/c/d"}, {"t/a", "t/a/b"}},
      {"epic, depth 0: recorded, not read", DiscoveryKind::Epic, 0, {"t/a"}, {}, {}},
      {"epic, depth 1", DiscoveryKind::Epic, 1, {"t/a", "t/a/b"}, {"t/a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    ASSERT_TRUE(s.trees(c.kind, {{root_ / "t/a", c.depth}}));
    EXPECT_EQ(probes(s), c.probes);
    EXPECT_EQ(listed(s), c.listed);
    EXPECT_EQ(hinted(s), c.hinted);
    EXPECT_FALSE(s.report.truncated) << "the depth budget never truncates";
  }
}

TEST_F(TreeWalk, RootGivenTwiceKeepsTheLargerBudget) {
  auto s = make();
  ASSERT_TRUE(s.trees(DiscoveryKind::Epic, {{root_ / "t/a", 0}, {root_ / "t/./a/", 1}}));
  EXPECT_EQ(probes(s), (Names{"t/a", "t/a/b"}));
}

TEST_F(TreeWalk, ReachedAgainWithALargerBudgetUsesTheStoredListing) {
  auto s = make();
  // "b" is taken first as a root with budget 0 (read for hints), then reached
  // again as a child of "a" with budget 1: queued again, its children come
  // from the stored listing.
  ASSERT_TRUE(s.trees(DiscoveryKind::User, {{root_ / "t/a/b", 0}, {root_ / "t/a", 2}}));
  EXPECT_EQ(probes(s), (Names{"t/a", "t/a/b", "t/a/b/c"}));
  EXPECT_EQ(TVL_MUST(s.conn().query_row<std::int64_t>("SELECT level FROM queue WHERE path=?1",
                                                      (root_ / "t/a/b").native())),
            0)
      << "the first level stays";
  // Entries: b (Game.exe, c) and a (Game.exe, b) read once each; c, queued
  // at level 1 below b's kept level 0, is read for hints (Game.exe, d).
  EXPECT_EQ(s.report.entries_checked, 6u);
}

TEST_F(TreeWalk, BudgetRaisedWhileStillQueuedIsTheOneItIsTakenWith) {
  // "b" waits behind "a" with budget 0; listing "a" raises it to 1 before its
  // turn, so it is taken once, with budget 1, and "c" below it is reached:
  // right behind "a", and behind more roots than one read of the frontier
  // takes.
  for (const int between : {0, 70}) {
    SCOPED_TRACE(between);
    std::vector<WalkRoot> roots = {{root_ / "t/a", 2}};
    Names expected = {"t/a", "t/a/b", "t/a/b/c"};
    for (int i = 0; i < between; ++i) {
      const auto name = fmt::format("t/r{:02}", i);
      fs::create_directories(root_ / name);
      roots.push_back({root_ / name, 0});
      expected.push_back(name);
    }
    roots.push_back({root_ / "t/a/b", 0});
    std::sort(expected.begin(), expected.end());
    auto s = make();
    ASSERT_TRUE(s.trees(DiscoveryKind::User, roots));
    EXPECT_EQ(probes(s), expected);
    EXPECT_EQ(listed(s), expected);
    // a (Game.exe, b), b (Game.exe, c), c (Game.exe, d), each read once.
    EXPECT_EQ(s.report.entries_checked, 6u);
  }
}

TEST_F(TreeWalk, SecondWalkReusesListingsAndSeesReplacedFolders) {
  auto s = make();
  ASSERT_TRUE(s.trees(DiscoveryKind::User, {{root_ / "t/a", 0}}));
  const auto entries = s.report.entries_checked;
  // "b" turns into a link after "a" was listed.
  fs::rename(root_ / "t/a/b", root_ / "t/moved");
  fs::create_directory_symlink(root_ / "t/moved", root_ / "t/a/b");
  ASSERT_TRUE(s.trees(DiscoveryKind::Epic, {{root_ / "t/a", 1}}));
  EXPECT_EQ(s.report.entries_checked, entries) << "a was not read again";
  EXPECT_TRUE(has_warning(s.report, "scan.directory_replaced", root_ / "t/a/b"));
  EXPECT_EQ(probes(s), Names{"t/a"});
}

// The child rows of one listing are written in batches; whatever the count
// (one, a whole batch, one past it, several), the stored children are the
// listing's, and the frontier takes them breadth-first in path order.
TEST_F(TreeWalk, ChildRowsOfLargeListingsMatchTheListing) {
  for (const int count : {1, 64, 65, 130}) {
    SCOPED_TRACE(count);
    const fs::path wide = root_ / fmt::format("wide{}", count);
    Names expected;
    for (int i = count - 1; i >= 0; --i) fs::create_directories(wide / fmt::format("d{:03}", i));
    for (int i = 0; i < count; ++i) expected.push_back((wide / fmt::format("d{:03}", i)).native());
    test::write_file(wide / "Game.exe", "x");

    auto s = make();
    ASSERT_TRUE(s.trees(DiscoveryKind::User, {{wide, 1}}));
    auto stored = TVL_MUST(
        s.conn().query_all<std::string>("SELECT path FROM children WHERE root=?1 ORDER BY path", wide.native()));
    EXPECT_EQ(stored, expected);
    EntryBudget budget;
    auto listing = TVL_MUST(read_walk_directory(wide, budget, {}));
    std::sort(listing.children.begin(), listing.children.end());
    EXPECT_EQ(listing.children, expected);
    auto queued = TVL_MUST(s.conn().query_all<std::string>("SELECT path FROM queue WHERE level=1 ORDER BY id"));
    EXPECT_EQ(queued, expected);
    EXPECT_EQ(s.report.directories_checked, static_cast<std::uint64_t>(count) + 1);
    EXPECT_EQ(hinted(s), Names{wide.filename().native()});
    // Every directory recorded has its one source and its listing, however
    // many the walk wrote together.
    const auto user = TVL_MUST(json::to_text(DiscoverySource{DiscoveryKind::User}));
    EXPECT_EQ(TVL_MUST(s.conn().query_row<std::int64_t>(
                  "SELECT COUNT(*) FROM probes p JOIN sources s ON s.root=p.root AND s.source=?1", user)),
              count + 1);
    EXPECT_EQ(TVL_MUST(s.conn().query_row<std::int64_t>("SELECT COUNT(*) FROM sources")), count + 1);
    EXPECT_EQ(TVL_MUST(s.conn().query_row<std::int64_t>("SELECT COUNT(*) FROM listings")), count + 1);
  }
}

TEST_F(TreeWalk, MissingRoots) {
  test::write_file(root_ / "file", "x");
  auto s = make();
  ASSERT_TRUE(s.trees(DiscoveryKind::User, {{root_ / "missing"}, {root_ / "file"}}));
  ASSERT_EQ(s.report.warnings.size(), 2u);
  EXPECT_EQ(s.report.warnings[0].key, "scan.selected_directory_missing");
  EXPECT_EQ(s.report.warnings[0].message, "所选扫描目录不存在");
  EXPECT_EQ(s.report.warnings[1].key, "game.root_not_directory");
  ASSERT_TRUE(s.trees(DiscoveryKind::Epic, {{root_ / "missing"}}));
  EXPECT_EQ(s.report.warnings.size(), 2u) << "a missing epic root is skipped silently";
}

TEST_F(TreeWalk, EntryBudgetSpentInsideADirectory) {
  fs::create_directories(root_ / "w/one/x");
  fs::create_directories(root_ / "w/two/y");
  fs::create_directories(root_ / "w/three");
  test::write_file(root_ / "w/one/f", "x");
  test::write_file(root_ / "w/two/f", "x");
  options_.max_entries = 4;
  auto s = make();
  ASSERT_TRUE(s.trees(DiscoveryKind::User, {{root_ / "w"}}));
  EXPECT_TRUE(s.report.truncated);
  EXPECT_EQ(s.report.entries_checked, 4u);
  // "w" takes three entries; "one" (read first, by path order) is cut after
  // its first entry; every later directory holding entries warns once.
  EXPECT_TRUE(has_warning(s.report, "scan.limit", root_ / "w/one"));
  EXPECT_TRUE(has_warning(s.report, "scan.limit", root_ / "w/two"));
  EXPECT_FALSE(has_warning(s.report, "scan.limit", root_ / "w/three")) << "an empty folder has nothing to refuse";
  EXPECT_EQ(s.report.warnings.size(), 2u);
  const auto got = probes(s);
  for (const char* p : {"w", "w/one", "w/three", "w/two"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
  }
  // The child gathered before the cut (if the file system listed it first)
  // is still walked.
  EXPECT_LE(got.size(), 5u);
}

TEST_F(TreeWalk, DirectoryBudget) {
  options_.max_directories = 2;
  auto s = make();
  ASSERT_TRUE(s.trees(DiscoveryKind::User, {{root_ / "t"}}));
  EXPECT_EQ(probes(s), (Names{"t", "t/a"}));
  EXPECT_TRUE(s.report.truncated);
  EXPECT_TRUE(has_warning(s.report, "scan.limit", root_ / "t/a/b"));
  EXPECT_EQ(listed(s), (Names{"t", "t/a"})) << "a refused directory is not read";
}

TEST_F(TreeWalk, NamesSkipsLinksAndHints) {
  const auto lib = root_ / "lib";
  struct Dir {
    std::string name;
    bool probe;
  };
  const std::vector<Dir> dirs = {
      {".git", false},     {".egstore", false}, {"workshop", false},    {"Workshop", true},
      {"compatdata", false}, {"downloading", false}, {"node_modules", false}, {"Node_Modules", true},
      {"Game.App", true},  {"ゲーム フォルダ", true},
  };
  for (const auto& d : dirs) fs::create_directories(lib / d.name / "inner");
  fs::create_directories(lib / std::string("bad\xff"));
  fs::create_directories(lib / "Game.App/Contents");
  fs::create_directory_symlink(root_ / "t", lib / "linked");
  test::write_file(root_ / "real.exe", "x");
  fs::create_directories(lib / "unity");
  test::write_file(lib / "unity/UnityPlayer.dll", "x");
  fs::create_directories(lib / "linkexe");
  fs::create_symlink(root_ / "real.exe", lib / "linkexe/game.exe");
  fs::create_directories(lib / "setup");
  test::write_file(lib / "setup/setup.exe", "x");
  test::write_file(lib / "setup/unins000.exe", "x");

  auto s = make();
  ASSERT_TRUE(s.trees(DiscoveryKind::User, {{lib, 1}}));
  const auto got = probes(s);
  auto has = [&](const std::string& rel) { return std::find(got.begin(), got.end(), rel) != got.end(); };
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(has("lib/" + d.name), d.probe);
  }
  EXPECT_FALSE(has("lib/linked")) << "links are never followed";
  EXPECT_EQ(got.size(), 8u) << "lib, four named folders, unity, linkexe, setup; no non-UTF-8 child";
  // lib holds ".egstore", Game.App holds "Contents", unity an engine file;
  // a link named game.exe and installers are no hints.
  EXPECT_EQ(hinted(s), (Names{"lib", "lib/Game.App", "lib/unity"}));
  EXPECT_TRUE(s.report.warnings.empty());
}

TEST_F(TreeWalk, SteamRuntimeFoldersAreSkipped) {
  fixtures::Kit kit;
  auto s = make();
  ASSERT_TRUE(s.trees(DiscoveryKind::User, {{kit.steam_main / "steamapps/common", 1}}));
  const auto rows = TVL_MUST(s.conn().query_all<std::string>("SELECT root FROM probes ORDER BY root"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r);
    EXPECT_NE(r, kit.steam_runtime.native());
    EXPECT_NE(r, (kit.steam_main / "steamapps/common/SteamLinuxRuntime_sniper").native());
  }
  EXPECT_NE(std::find(rows.begin(), rows.end(), kit.team_game.native()), rows.end());
}

}  // namespace
}  // namespace tvl::games

namespace tvl::games {
namespace {

TEST(ReadWalkDirectoryLinks, NoLinkAnywhereInThePath) {
  test::TempDir tmp;
  const auto root = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(root / "real/child");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  runtime::CancellationToken cancel;
  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::size_t children;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"plain path", root / "real", 1, false},
      {"link as the last component", root / "link", 0, true},
      {"link among the parents", root / "link/child", 0, true},
      {"missing", root / "real/missing", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBudget budget;
    auto l = read_walk_directory(c.dir, budget, cancel);
    TVL_ASSERT_OK(l);
    EXPECT_EQ(l->children.size(), c.children);
    EXPECT_EQ(l->warnings.size(), c.warned ? 1u : 0u);
  }
  EntryBudget budget;
  auto missing = read_walk_directory(root / "real/missing", budget, cancel);
  EXPECT_EQ(missing->warnings.at(0).error->detail(), "扫描目录不存在");
}

}  // namespace
}  // namespace tvl::games
