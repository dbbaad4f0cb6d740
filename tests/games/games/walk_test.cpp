/*
 * Exercises the two layers of the folder walk that looks for installed games. install_hint judges
 * one entry from its parent, name and kind, while read_walk_directory lists one real directory and
 * returns a hint flag, the child folders worth visiting and warnings. The caller owns the
 * EntryBudget, so its count and truncated flag carry over from one directory to the next. An
 * unreadable directory or a spent budget still gives a listing with a warning, whereas
 * cancellation gives an error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "games/games/games.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;

TEST(InstallHint, Names) {
  struct Case {
    const char* parent;
    std::string name;
    bool dir;
    bool hint;
  };
  // Kind matters as much as name: "game.exe" counts only as a file and ".egstore" only as a
  // directory. "Contents" needs a parent ending in ".app", in either case, so "/g/Game" gives no
  // hint. Setup, uninstall, redistributable and crash handler programs are turned down despite
  // their ".exe" ending. A name that is not valid UTF-8 is still judged by its ending.
  const std::vector<Case> cases = {
      {"/g", "Game.exe", false, true},
      {"/g", "setup.exe", false, false},
      {"/g", "Setup_x64.EXE", false, false},
      {"/g", "unins000.exe", false, false},
      {"/g", "vc_redist.x64.exe", false, false},
      {"/g", "UnityCrashHandler64.exe", false, false},
      {"/g", "UnityPlayer.dll", false, true},
      {"/g", "unityplayer.so", false, true},
      {"/g", "project.godot", false, true},
      {"/g", "steam_appid.txt", false, true},
      {"/g", "goggame-1207.info", false, true},
      {"/g", "goggame-1207.hashdb", false, false},
      {"/g", "game.x86_64", false, true},
      {"/g", "readme.txt", false, false},
      {"/g", "", false, false},
      {"/g", "game.exe", true, false},
      {"/g", ".egstore", true, true},
      {"/g", ".EGSTORE", true, true},
      {"/g", ".egstore", false, false},
      {"/g/Game.App", "Contents", true, true},
      {"/g/Game", "Contents", true, false},
      {"/g/Game.App", "Contents", false, false},
      {"/g", std::string("bad\xff.exe"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " / " + c.name + (c.dir ? " (dir)" : ""));
    EXPECT_EQ(install_hint(c.parent, c.name, c.dir), c.hint);
  }
}

// Reduces children to sorted file names, because directory iteration has no fixed order and the
// temporary path differs on each run.
std::vector<std::string> names(const WalkListing& l) {
  std::vector<std::string> out;
  for (const auto& c : l.children) out.push_back(fs::path(c).filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadWalkDirectory, ChildrenSkipsAndLinks) {
  test::TempDir tmp;
  const auto root = tmp / "root";
  const auto outside = tmp / "outside";
  // "Workshop" and "workshop" differ only in case, and only the lower-case one is skipped. The
  // test therefore needs a case-sensitive file system; otherwise the two would merge and the entry
  // count below would drop.
  for (auto d : {"Workshop", "workshop", ".git", "compatdata", "downloading", "node_modules",
                 ".egstore", "Game.App"}) {
    fs::create_directories(root / d);
  }
  fs::create_directories(outside);
  test::write_file(outside / "real.exe", "x");
  // Both links lead outside the root. Following "escape" would let the walk leave the tree, so it
  // must not appear among the children.
  ASSERT_EQ(::symlink(outside.c_str(), (root / "escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "real.exe").c_str(), (root / "game.exe").c_str()), 0);
  test::write_file(root / "setup.exe", "x");

  runtime::CancellationToken cancel;
  EntryBudget budget;
  auto l = read_walk_directory(root, budget, cancel);
  TVL_ASSERT_OK(l);
  // ".egstore" is a hint but not descended into; a linked game.exe is no hint.
  EXPECT_TRUE(l->hint);
  EXPECT_EQ(names(*l), (std::vector<std::string>{"Game.App", "Workshop"}));
  EXPECT_TRUE(l->warnings.empty());
  // Skipped entries are charged too: eight folders, two links and setup.exe make 11.
  EXPECT_EQ(budget.entries_checked, 11u);
  EXPECT_FALSE(budget.truncated);

  // With ".egstore" gone, the linked game.exe is the only name left that could give a hint, so a
  // false result shows that links are ignored.
  fs::remove(root / ".egstore");
  EntryBudget again;
  auto no_hint = read_walk_directory(root, again, cancel);
  ASSERT_TRUE(no_hint.has_value());
  EXPECT_FALSE(no_hint->hint);

  // Contents inside an ".app" folder is a hint and is descended into.
  fs::create_directories(root / "Game.App" / "Contents");
  EntryBudget app_budget;
  auto app = read_walk_directory(root / "Game.App", app_budget, cancel);
  ASSERT_TRUE(app.has_value());
  EXPECT_TRUE(app->hint);
  EXPECT_EQ(names(*app), (std::vector<std::string>{"Contents"}));
}

TEST(ReadWalkDirectory, UnreadableDirectoriesAreWarnings) {
  test::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directories(tmp / "real" / "child");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  test::write_file(tmp / "file", "x");
  runtime::CancellationToken cancel;
  struct Case {
    const char* name;
    fs::path dir;
    std::string detail;  // empty: any error
  };
  // The link's target is readable and holds "child", so following the link would fill children and
  // produce no warning.
  const std::vector<Case> cases = {
      {"missing", tmp / "missing", "扫描目录不存在"},
      {"link to a folder is not followed", tmp / "link", ""},
      {"regular file", tmp / "file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBudget budget;
    auto l = read_walk_directory(c.dir, budget, cancel);
    TVL_ASSERT_OK(l);
    EXPECT_TRUE(l->children.empty());
    EXPECT_FALSE(l->hint);
    ASSERT_EQ(l->warnings.size(), 1u);
    ASSERT_TRUE(l->warnings[0].error.has_value());
    // The warning carries the path as it was passed in, not the link's target.
    EXPECT_EQ(l->warnings[0].path, c.dir);
    if (!c.detail.empty()) {
      EXPECT_EQ(l->warnings[0].error->detail(), c.detail);
    }
  }
}

TEST(ReadWalkDirectory, EntryBudgetTruncatesAndKeepsWhatWasRead) {
  test::TempDir tmp;
  for (int i = 0; i < 5; ++i) fs::create_directories(tmp / ("d" + std::to_string(i)));
  runtime::CancellationToken cancel;
  // Five folders against a limit of three: reading stops with three entries counted and three
  // children kept, and the count does not run past the limit.
  EntryBudget budget{.max_entries = 3};
  auto l = read_walk_directory(tmp.path(), budget, cancel);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(budget.truncated);
  EXPECT_EQ(budget.entries_checked, 3u);
  EXPECT_EQ(l->children.size(), 3u);
  ASSERT_EQ(l->warnings.size(), 1u);
  EXPECT_EQ(l->warnings[0].key, "scan.limit");
  EXPECT_EQ(l->warnings[0].path, tmp.path());

  // Every later directory holding an entry adds one more limit warning.
  auto next = read_walk_directory(tmp / "d0", budget, cancel);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->warnings.empty());  // empty folder: nothing to count
  // The budget is already spent here, so the single file in d1 is enough to bring the warning
  // back.
  test::write_file(tmp / "d1" / "f", "x");
  auto full = read_walk_directory(tmp / "d1", budget, cancel);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->warnings.size(), 1u);
  EXPECT_EQ(full->warnings[0].key, "scan.limit");
}

TEST(ReadWalkDirectory, CancellationIsAnError) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a");
  runtime::CancellationToken cancel;
  // Cancelling before the call makes the outcome independent of timing. Unlike an unreadable
  // folder, this must not be turned into a warning, or the walk would carry on.
  cancel.cancel();
  EntryBudget budget;
  auto l = read_walk_directory(tmp.path(), budget, cancel);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().is(error::Kind::Cancelled));
}

TEST(ReadWalkDirectory, NonUtf8ChildIsSkippedSilently) {
  test::TempDir tmp;
  // The invalid byte makes the name unusable as UTF-8 text. The folder is left out and its
  // readable sibling is still returned.
  fs::create_directories(tmp / std::string("bad\xff"));
  fs::create_directories(tmp / "good");
  runtime::CancellationToken cancel;
  EntryBudget budget;
  auto l = read_walk_directory(tmp.path(), budget, cancel);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(names(*l), (std::vector<std::string>{"good"}));
  EXPECT_TRUE(l->warnings.empty());
}

}  // namespace
}  // namespace tvl::games
