/*
 * Checks on real temporary directories how AppPaths lays out a data folder and which file paths
 * its guard lets through, then checks two free functions with plain tables. AppPaths::create makes
 * the folders and settles the root, and with_control_root turns that object into one that also
 * knows where credentials are kept. guard_file_path and stable_directory judge the disk as it is
 * at the moment of the call, so the tests rename, delete and link folders between calls on the
 * same object. The last test changes the process environment and puts it back afterwards.
 */
#include "store/storage/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/env/env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace fs = std::filesystem;
using namespace tvl;

namespace {

class Storage : public ::testing::Test {
 protected:
  // AppPaths reports canonical paths, so the base is made canonical as well. If the temporary
  // directory were reached through a link, comparing against the raw path would fail even though
  // both name the same folder.
  void SetUp() override { base_ = fs::canonical(tmp_.path()); }
  test::TempDir tmp_;
  fs::path base_;
};

TEST_F(Storage, CreatesTheLayoutIdempotently) {
  auto paths = storage::AppPaths::create(base_ / "data");
  TVL_ASSERT_OK(paths);
  EXPECT_EQ(paths->root(), base_ / "data");
  for (auto d : storage::kManagedDirectories) {
    SCOPED_TRACE(std::string(d));
    EXPECT_TRUE(fs::is_directory(base_ / "data" / d));
  }
  test::write_file(base_ / "data/Mods/keep.zip", "z");
  // Creating over an existing layout has to succeed and leave the files in it alone, since
  // keep.zip is read back afterwards.
  auto again = storage::AppPaths::create(base_ / "data");
  ASSERT_TRUE(again);
  EXPECT_EQ(test::read_file(base_ / "data/Mods/keep.zip"), "z");
  EXPECT_FALSE(paths->control_root());
  EXPECT_EQ(paths->database(), base_ / "data/manager.db");
  EXPECT_EQ(paths->trash_entry("item1"), base_ / "data/trash/item1");
  EXPECT_EQ(storage::incoming_downloads("/d"), fs::path("/d/downloads/incoming"));
  const std::vector<fs::path> extra = {"/g1", "/g2"};
  // The data folder comes first, and the extra roots follow unchanged in the order given.
  EXPECT_EQ(paths->managed_roots(extra), (std::vector<fs::path>{base_ / "data", "/g1", "/g2"}));
}

TEST_F(Storage, RootIsNormalisedAndCanonical) {
  // The dots are resolved in the text before anything is made: x/../data/./inner/ becomes
  // data/inner, the trailing slash goes too, and x is never created on the way.
  auto dotted = storage::AppPaths::create(base_ / "x/../data/./inner/");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->root(), base_ / "data/inner");
  EXPECT_FALSE(fs::exists(base_ / "x"));

  fs::create_directories(base_ / "real-home");
  fs::create_directory_symlink(base_ / "real-home", base_ / "home-link");
  auto linked = storage::AppPaths::create(base_ / "home-link/app");
  TVL_ASSERT_OK(linked);
  EXPECT_EQ(linked->root(), base_ / "real-home/app");
  // Later comparisons against canonical paths under it work.
  auto guarded = linked->guard_file_path(base_ / "home-link/app/Mods/a.zip", {}, false);
  TVL_ASSERT_OK(guarded);
  // a.zip was never written, so the guard also has to resolve a path whose last part doesn't
  // exist: the link in the part that exists is followed and the rest is kept as written.
  EXPECT_EQ(*guarded, base_ / "real-home/app/Mods/a.zip");
}

TEST_F(Storage, ALinkedManagedDirectoryStopsCreation) {
  fs::create_directories(base_ / "data");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "data/trash");
  auto paths = storage::AppPaths::create(base_ / "data");
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind(), error::Kind::Io);
  EXPECT_TRUE(fs::is_directory(base_ / "data/backups"));  // made before the failure, kept
  // This relies on the order of kManagedDirectories: backups comes before trash and plugins after
  // it. Creation stops at the first folder it can't accept and doesn't undo the earlier ones, so
  // reordering that list can break these two checks.
  EXPECT_FALSE(fs::exists(base_ / "data/plugins"));
}

// A link or a plain file in the folder's place is Denied, while a folder that is simply gone is
// Io, so a caller can tell a replacement from an absence.
TEST_F(Storage, StableDirectoryRefusesReplacements) {
  auto paths = storage::AppPaths::create(base_ / "data");
  ASSERT_TRUE(paths);
  ASSERT_TRUE(paths->stable_directory(paths->trash()));
  const std::string msg = "管理器目录已被链接或其他文件替换: " + paths->trash().string();

  fs::rename(paths->trash(), base_ / "old-trash");
  // The link leads to the very folder that was there before, with the same contents, and is still
  // refused: what counts is that trash is no longer a real directory.
  fs::create_directory_symlink(base_ / "old-trash", paths->trash());
  auto linked = paths->stable_directory(paths->trash());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), error::Kind::Denied);
  EXPECT_EQ(linked.error().detail(), msg);

  fs::remove(paths->trash());
  test::write_file(paths->trash(), "file");
  EXPECT_EQ(paths->stable_directory(paths->trash()).error().detail(), msg);

  fs::remove(paths->trash());
  EXPECT_EQ(paths->stable_directory(paths->trash()).error().kind(), error::Kind::Io);

  // Mods is a genuine directory here, but it is reached through a linked parent, and that is
  // refused as well.
  fs::create_directory_symlink(base_ / "data", base_ / "data-link");
  EXPECT_EQ(paths->stable_directory(base_ / "data-link/Mods").error().kind(), error::Kind::Denied);
}

TEST_F(Storage, GuardFilePathRoots) {
  auto paths = storage::AppPaths::create(base_ / "data");
  ASSERT_TRUE(paths);
  fs::create_directories(base_ / "gameA");
  fs::create_directories(base_ / "gameB");
  fs::create_directories(base_ / "target");
  const std::vector<fs::path> roots = {base_ / "gameA", base_ / "gameB"};

  // Neither Data nor x.esp exists. A path under a registered root is accepted without them as long
  // as the root itself is there.
  auto in_game = paths->guard_file_path(base_ / "gameA/Data/x.esp", roots, false);
  ASSERT_TRUE(in_game);
  EXPECT_EQ(*in_game, base_ / "gameA/Data/x.esp");

  auto outside = paths->guard_file_path(base_ / "target/x", roots, false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), error::Kind::PathEscape);
  // The last argument lifts the rule that a path must lie under a root; the same path was a
  // PathEscape just before.
  auto anywhere = paths->guard_file_path(base_ / "target/x", roots, true);
  ASSERT_TRUE(anywhere);

  // The roots are checked again on each call, so deleting gameA turns the path accepted above into
  // a refusal. The failure stays with paths under that root, and gameB goes on working.
  fs::remove_all(base_ / "gameA");
  auto deleted = paths->guard_file_path(base_ / "gameA/Data/x.esp", roots, false);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().detail(), "已登记管理根缺失或已被链接替换: " + (base_ / "gameA").string());
  EXPECT_TRUE(paths->guard_file_path(base_ / "gameB/ok.txt", roots, false));  // other roots unaffected

  fs::create_directory_symlink(base_ / "target", base_ / "gameA");
  auto relinked = paths->guard_file_path(base_ / "gameA/x", roots, false);
  ASSERT_FALSE(relinked);
  EXPECT_EQ(relinked.error().kind(), error::Kind::Denied);

  // A replaced data folder stops everything.
  fs::rename(base_ / "data/Mods", base_ / "data/Mods-moved");
  // Mods is just a folder inside the root, so moving it away doesn't count as replacing the root,
  // and a path below it is still accepted.
  EXPECT_TRUE(paths->guard_file_path(base_ / "data/Mods/x", roots, false));
  fs::rename(base_ / "data", base_ / "data-moved");
  fs::create_directory_symlink(base_ / "data-moved", base_ / "data");
  EXPECT_EQ(paths->guard_file_path(base_ / "data/Mods/x", roots, false).error().kind(), error::Kind::Denied);
}

TEST_F(Storage, CredentialPlacesAreNeverResolved) {
  const std::string denied = "凭据目录和 .env 不可通过文件或 Agent 工具访问";
  // The data folder is the control root: "private" lies inside it.
  auto same = storage::AppPaths::create(base_ / "app");
  ASSERT_TRUE(same);
  auto same_paths = std::move(*same).with_control_root(base_ / "app/");
  // The trailing slash makes no difference: app/ is the data folder itself, so no separate control
  // root is recorded.
  EXPECT_FALSE(same_paths.control_root());
  EXPECT_FALSE(same_paths.overlaps_storage(base_ / "other"));
  test::write_file(base_ / "app/private/credentials.json", "{}");

  // After a move: the control root is separate.
  auto moved = storage::AppPaths::create(base_ / "moved/Tolvane");
  ASSERT_TRUE(moved);
  auto moved_paths = std::move(*moved).with_control_root(base_ / "app");
  ASSERT_TRUE(moved_paths.control_root());
  EXPECT_TRUE(moved_paths.overlaps_storage(base_ / "app/Mods"));
  // Overlap works in both directions: a folder inside the control root counts, and so does one
  // that contains it.
  EXPECT_TRUE(moved_paths.overlaps_storage(base_));
  EXPECT_FALSE(moved_paths.overlaps_storage(base_ / "elsewhere"));

  // The table points at same_paths and moved_paths, so both have to stay in scope for the loop.
  // The name private is protected directly under the control root and not deeper, while an .env
  // name is refused at any level, as a folder too, and even where outside paths are allowed. Once
  // the data has moved away, the whole old control root is refused, not just private.
  struct Case {
    const char* name;
    const storage::AppPaths* paths;
    fs::path path;
    bool allow_outside;
    bool refused;
  } cases[] = {
      {"credentials inside the data folder", &same_paths, base_ / "app/private/credentials.json", false, true},
      {"private itself", &same_paths, base_ / "app/private", false, true},
      {"private further down is ordinary", &same_paths, base_ / "app/Mods/private/x", false, false},
      {"old data left in the control root", &moved_paths, base_ / "app/Mods/a.zip", true, true},
      {"dot env", &same_paths, base_ / "app/Mods/.env", false, true},
      {"dot env production mixed case", &same_paths, base_ / "app/Mods/.Env.production", false, true},
      {"through a .env.d directory", &same_paths, base_ / "app/Mods/.env.d/x.conf", false, true},
      {"envrc passes", &same_paths, base_ / "app/Mods/.envrc", false, false},
      {"outside allowed, env still refused", &same_paths, base_ / "elsewhere/.env", true, true},
      {"outside allowed", &same_paths, base_ / "elsewhere/file", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.paths->guard_file_path(c.path, {}, c.allow_outside);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), denied);
    } else {
      TVL_EXPECT_OK(r);
    }
  }
}

// On a case-insensitive volume (exFAT, casefold ext4) every spelling of a
// protected name reaches the same files, so the guard compares those names
// ignoring ASCII case. The volume here is case-sensitive: the spellings do
// not exist and resolve as written, which is what such a volume gives too.
TEST_F(Storage, ProtectedNamesIgnoreAsciiCase) {
  const std::string denied = "凭据目录和 .env 不可通过文件或 Agent 工具访问";
  auto same = storage::AppPaths::create(base_ / "app");
  ASSERT_TRUE(same);
  const auto same_paths = std::move(*same).with_control_root(base_ / "app");
  auto moved = storage::AppPaths::create(base_ / "moved/Tolvane");
  ASSERT_TRUE(moved);
  const auto moved_paths = std::move(*moved).with_control_root(base_ / "app");

  // Some rows allow outside paths on purpose. On this volume APP is not the app folder, so with
  // outside paths barred the row would be refused as an escape; allowing them means the refusal
  // can come only from the name comparison. The apps row shows that whole path parts are compared,
  // since apps merely begins with app.
  struct Case {
    const char* name;
    const storage::AppPaths* paths;
    fs::path path;
    bool allow_outside;
    bool refused;
  } cases[] = {
      {"PRIVATE", &same_paths, base_ / "app/PRIVATE/credentials.json", false, true},
      {"Private itself", &same_paths, base_ / "app/Private", false, true},
      {"data folder spelled otherwise", &same_paths, base_ / "APP/private/credentials.json", true, true},
      {"control root spelled otherwise", &moved_paths, base_ / "App/private/storage-location.db", true, true},
      {"old data in the control root, upper case", &moved_paths, base_ / "APP/Mods/a.zip", true, true},
      {".ENV.Local", &same_paths, base_ / "app/Mods/.ENV.Local", false, true},
      {"PRIVATE further down is ordinary", &same_paths, base_ / "app/Mods/PRIVATE/x", false, false},
      {"a name that only starts like the control root", &moved_paths, base_ / "apps/x", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.paths->guard_file_path(c.path, {}, c.allow_outside);
    if (c.refused) {
      // The streamed text is evaluated only when the expectation fails, which is when r holds a
      // path. This check doesn't end the test, so the error is read only after r is tested again.
      EXPECT_FALSE(r) << r->string();
      if (!r) {
        EXPECT_EQ(r.error().detail(), denied);
      }
    } else {
      TVL_EXPECT_OK(r);
    }
  }
}

// A name counts when it is .env itself or starts with .env and a dot, ignoring ASCII case. Nothing
// need follow the dot, so .env. counts, while .envrc and .env with the byte 0xFF after it have
// something other than a dot there and don't.
TEST(EnvName, Table) {
  struct Case {
    std::string name;
    bool env;
  } cases[] = {{".env", true},   {".ENV", true},     {".env.local", true}, {".Env.production", true},
               {".envrc", false}, {"x.env", false},  {".env.", true},      {"env", false},
               {".en", false},    {".env\xFF", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage::env_name(c.name), c.env);
  }
}

// Only the middle directory is used. A home directory alone is not enough, as the last case shows:
// deriving one from the other is the job of user_dirs_from_process.
TEST(UserDataDirectory, TheDataDirectoryJoinedWithTheIdentifier) {
  struct Case {
    const char* name;
    env::UserDirs dirs;
    std::optional<fs::path> expected;  // none: Invalid
  } cases[] = {
      {"data directory", {"/home/u", "/x/data", "/home/u/.config"}, "/x/data/com.brennix.tvl"},
      {"no home, data given", {std::nullopt, "/x/data", std::nullopt}, "/x/data/com.brennix.tvl"},
      {"none", {"/home/u", std::nullopt, "/home/u/.config"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = storage::user_data_directory("com.brennix.tvl", c.dirs);
    if (c.expected) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_THAT(r, test::IsError(error::Kind::Invalid, "无法确定用户数据目录"));
    }
  }
}

// The process's own rules, as start-up reads them: $XDG_DATA_HOME when
// absolute, else $HOME/.local/share.
TEST(UserDataDirectory, XdgThenHome) {
  // Remembers one environment variable and puts it back when the test ends, on an early return
  // too. The value is copied because a later setenv may invalidate the pointer from getenv. A
  // variable that was unset is removed again, not left empty, since the two are different states
  // for other tests in the process.
  struct Saved {
    explicit Saved(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~Saved() {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
    const char* name;
    std::optional<std::string> value;
  } xdg("XDG_DATA_HOME"), home("HOME");
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(storage::user_data_directory("com.brennix.tvl", env::user_dirs_from_process()).value(),
            fs::path("/x/data/com.brennix.tvl"));
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(storage::user_data_directory("id", env::user_dirs_from_process()).value(),
            fs::path("/home/u/.local/share/id"));
}

}  // namespace
