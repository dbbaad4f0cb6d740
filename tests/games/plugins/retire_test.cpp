/*
 * Tests the removal of built-in adapters left in the database. For a plugin row with source
 * builtin, retire_builtin_adapters moves the package directory into the retired-adapters backup
 * folder, unbinds the games using it and deletes the plugin row and its built-in skill. Directory
 * moves happen on disk while the row changes belong to a transaction, so a failure undoes the rows
 * but not the moves. A later run must therefore cope with a package that has already gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "store/db/db.h"
#include "games/plugins/plugins.h"
#include "store/storage/storage.h"
#include "rows.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tvl;
using namespace tvl::plugins;

namespace {

// Sets up an application data directory with its database, plus helpers that insert plugin, skill
// and game rows without going through installation.
class Retire : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.emplace(TVL_MUST(storage::AppPaths::create(dir / "data")));
    // The database path comes from paths, so paths must be filled first.
    db.emplace(TVL_MUST(db::Db::open(paths->database())));
  }
  // Records the install path without creating the directory; a test that needs the package on disk
  // creates it itself.
  void plugin(std::string_view slug, std::string_view source, const fs::path& install) {
    TVL_MUST(test::rows::insert_plugin(*db, {.slug = std::string(slug),
                                             .name = std::string(slug),
                                             .source = std::string(source),
                                             .install_path = install.string()}));
  }
  void skill(std::string_view name, std::string_view source) {
    TVL_MUST(db->conn()->execute(
        "INSERT INTO skills (name,description,location,source,created_at) VALUES (?1,'d','l',?2,'t')", name, source));
  }
  // The time "old" is a marker: a game row that still has it was not updated.
  void game(std::string_view id, std::string_view adapter) {
    TVL_MUST(test::rows::insert_game(*db, {.id = std::string(id),
                                           .name = std::string(id),
                                           .slug = std::string(id),
                                           .root_path = "/games/" + std::string(id),
                                           .adapter_slug = std::string(adapter),
                                           .adapter_version = "1.0.0",
                                           .updated_at = "old"}));
  }
  std::int64_t count(std::string_view sql) { return TVL_MUST(db->conn()->query_row<std::int64_t>(sql)); }
  Result<void> retire() {
    // Counts how often the write lock is requested. The returned pointer owns the lock, which is
    // released when its last copy goes. std::mutex is not recursive, so the callee must not
    // request the lock again while holding it.
    return retire_builtin_adapters(*db, *paths, [this]() -> WriteLockGuard {
      ++locks;
      return std::make_shared<std::unique_lock<std::mutex>>(write_lock);
    });
  }
  fs::path games_dir(std::string_view slug) const { return paths->plugins() / "games" / slug; }
  fs::path retired() const { return paths->backups() / "retired-adapters"; }
  std::vector<fs::path> retired_entries() const {
    std::vector<fs::path> out;
    // The folder exists only once something has been moved, and directory_iterator would throw on
    // a missing one.
    if (fs::exists(retired()))
      for (const auto& e : fs::directory_iterator(retired())) out.push_back(e.path());
    return out;
  }

  tvl::test::TempDir dir;
  std::optional<storage::AppPaths> paths;
  std::optional<db::Db> db;
  std::mutex write_lock;
  int locks = 0;
};

TEST_F(Retire, NothingToRetireCreatesNothing) {
  plugin("ext", "external", games_dir("ext"));
  TVL_MUST(retire());
  // The lock is taken once even when there is no built-in adapter to retire.
  EXPECT_EQ(locks, 1);
  EXPECT_FALSE(fs::exists(retired()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins"), 1);
}

TEST_F(Retire, MovesThePackageUnbindsGamesAndDropsRows) {
  fs::create_directories(games_dir("demo-game"));
  tvl::test::write_file(games_dir("demo-game") / "adapter.json", "{}");
  plugin("demo-game", "builtin", games_dir("demo-game"));
  plugin("other", "external", games_dir("other"));
  skill("demo-game", "builtin");
  // This skill is built-in but has no built-in plugin of the same name, so it must survive: the
  // source alone does not select a skill.
  skill("other", "builtin");
  game("g1", "demo-game");
  game("g2", "other");

  TVL_MUST(retire());
  EXPECT_FALSE(fs::exists(games_dir("demo-game")));
  auto moved = retired_entries();
  ASSERT_EQ(moved.size(), 1u);
  const auto name = moved[0].filename().string();
  EXPECT_TRUE(name.starts_with("demo-game-")) << name;
  // The moved directory is named after the slug, a hyphen and a 36-character suffix, here 10 + 36
  // = 46 characters.
  EXPECT_EQ(name.size(), std::string("demo-game-").size() + 36);
  EXPECT_EQ(tvl::test::read_file(moved[0] / "adapter.json"), "{}");

  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins WHERE slug='demo-game'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins WHERE slug='other'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name='demo-game'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name='other'"), 1);
  // Slug and version are cleared together and the time is refreshed, while the game bound to the
  // other adapter keeps all three values.
  EXPECT_EQ(count("SELECT COUNT(*) FROM games WHERE id='g1' AND adapter_slug IS NULL AND adapter_version IS NULL "
                  "AND updated_at<>'old'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM games WHERE id='g2' AND adapter_slug='other' AND updated_at='old'"), 1);

  // A second run finds nothing left to do.
  TVL_MUST(retire());
  EXPECT_EQ(retired_entries().size(), 1u);
}

// A skill is deleted only if its source is builtin as well; a matching name is not enough. The
// plugin row goes even though there is no directory to move.
TEST_F(Retire, KeepsSkillsOfOtherSources) {
  plugin("demo-game", "builtin", games_dir("demo-game"));
  skill("demo-game", "external");
  TVL_MUST(retire());
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name='demo-game'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins"), 0);
  EXPECT_FALSE(fs::exists(retired()));  // the directory was already gone
}

// The row points outside the managed games folder. Neither that directory nor the one at the usual
// place for the slug is moved, but the database row is still deleted.
TEST_F(Retire, LeavesPackagesElsewhereUntouched) {
  const auto elsewhere = dir / "elsewhere" / "demo-game";
  fs::create_directories(elsewhere);
  fs::create_directories(games_dir("demo-game"));
  plugin("demo-game", "builtin", elsewhere);
  TVL_MUST(retire());
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(games_dir("demo-game")));
  EXPECT_FALSE(fs::exists(retired()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins"), 0);
}

// The package path is itself a symbolic link. The link is what moves, so its target and the files
// in it stay where they were.
TEST_F(Retire, MovesALinkAsTheLink) {
  const auto target = dir / "target";
  fs::create_directories(target);
  tvl::test::write_file(target / "keep.txt", "k");
  fs::create_directories(paths->plugins() / "games");
  fs::create_directory_symlink(target, games_dir("demo-game"));
  plugin("demo-game", "builtin", games_dir("demo-game"));

  TVL_MUST(retire());
  auto moved = retired_entries();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(moved[0]));
  EXPECT_EQ(fs::read_symlink(moved[0]), target);
  EXPECT_EQ(tvl::test::read_file(target / "keep.txt"), "k");
  // symlink_status examines the link itself, so a link left behind would be noticed whatever its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(games_dir("demo-game"))));
}

// The same slug is retired twice. The first run deletes the row, which lets the second round
// insert it again, and the suffix keeps the two backup directories apart.
TEST_F(Retire, RepeatedRetirementsNeverCollide) {
  for (int round = 0; round < 2; ++round) {
    fs::create_directories(games_dir("demo-game"));
    plugin("demo-game", "builtin", games_dir("demo-game"));
    TVL_MUST(retire());
  }
  EXPECT_EQ(retired_entries().size(), 2u);
}

TEST_F(Retire, ABadSlugRollsBackButKeepsEarlierMoves) {
  // Rows come back in rowid order: the good one first.
  fs::create_directories(games_dir("aaa"));
  plugin("aaa", "builtin", games_dir("aaa"));
  // This slug fails the slug check after the first package has already been moved, which leaves
  // the run half done.
  plugin("zz/../x", "builtin", games_dir("x"));
  game("g1", "aaa");

  auto r = retire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "无效或保留的适配包 slug: zz/../x");
  EXPECT_EQ(retired_entries().size(), 1u);   // the move stays
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins"), 2);  // the deletions do not
  EXPECT_EQ(count("SELECT COUNT(*) FROM games WHERE adapter_slug='aaa'"), 1);
  // The failed run must also end its transaction, or later statements on this connection would run
  // inside it.
  EXPECT_FALSE(db->conn()->in_transaction());

  // The next start-up skips the missing package and deletes the good row.
  TVL_MUST(db->conn()->execute("DELETE FROM plugins WHERE slug='zz/../x'"));
  // With the bad row gone the run completes: the missing directory is not an error and adds no
  // second backup entry.
  TVL_MUST(retire());
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugins"), 0);
  EXPECT_EQ(retired_entries().size(), 1u);
}

}  // namespace
