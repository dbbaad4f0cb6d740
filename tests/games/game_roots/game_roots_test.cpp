/*
 * Tests how folders that belong to the user, such as saves, are tied to the roots an adapter
 * declares. register_user_root checks the game, its adapter, its platform and the declared root
 * before it looks at the folder, and then stores the resolved path in game_user_roots. Once set, a
 * root keeps its folder: the same folder again is accepted without a change, another one is a
 * conflict. The remaining tests cover the sorted listing and the lookup of a game's platform and
 * adapter, which turn incomplete games away.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/db/db.h"
#include "games/game_roots/game_roots.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"
#include "store/storage/storage.h"
#include "adapter_fixture.h"
#include "engine_fixture.h"
#include "test_env.h"
#include "test_support.h"
#include "files/transaction/engine.h"
#include "result_matchers.h"

namespace tvl::game_roots {
namespace {

using error::Kind;
namespace fs = std::filesystem;

class UserRootsTest : public test::EngineFixture {
 protected:
  // No game root of the fixture's own: the games below are the ones this test needs.
  UserRootsTest() : EngineFixture({.free_space = test::FreeSpace::Actual, .games = {}}) {}
  void SetUp() override {
    // If the base set-up fails fatally, the rest is skipped instead of running without an engine
    // or database.
    ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
    // The manifest is stored as text in the plugin row, which is where the adapter of a game is
    // looked up later.
    auto adapter = test::manifest_adapter("alpha");
    adapter.name = "Alpha";
    auto conn = db().conn();
    TVL_MUST(test::rows::insert_plugin(conn, {.slug = "alpha",
                                              .name = "Alpha",
                                              .game_name = "Alpha",
                                              .adapter_json = TVL_MUST(plugins::manifest_text(adapter))}));
    // One game for each state the checks must tell apart: ready for use, bound to an adapter but
    // of unknown platform, and without an adapter. Their root paths are plain row values and are
    // not created here.
    const test::rows::Game games[] = {
        {.id = "game_a", .name = "A", .slug = "alpha", .root_path = "/g/a", .platform = "linux",
         .adapter_slug = "alpha", .adapter_version = "1.0.0"},
        {.id = "game_unknown", .name = "U", .slug = "alpha", .root_path = "/g/u", .platform = "unknown",
         .adapter_slug = "alpha", .adapter_version = "1.0.0"},
        {.id = "game_unbound", .name = "N", .slug = "unknown", .root_path = "/g/n", .platform = "linux"},
    };
    for (const auto& g : games) TVL_MUST(test::rows::insert_game(conn, g));
    fs::create_directories(base_ / "saves" / "one");
    fs::create_directories(base_ / "saves" / "two");
  }
  // Shortens the call for the tests; on success it yields the path that was stored, not the one
  // passed in.
  Result<fs::path> add(std::string_view game, std::string_view root, const fs::path& dir) {
    return register_user_root(env_, *engine_, game, root, dir);
  }
  // Sorted by game and root, so tests can rely on the order.
  std::vector<std::tuple<std::string, std::string, std::string>> rows() {
    auto conn = db().conn();
    return TVL_MUST((conn->query_all<std::tuple<std::string, std::string, std::string>>(
        "SELECT root_id,path,created_at FROM game_user_roots ORDER BY game_id,root_id")));
  }

  test::TestEnv env_;
};

TEST_F(UserRootsTest, SameDirectoryAgainKeepsTheFirstRow) {
  const auto dir = base_ / "saves" / "one";
  EXPECT_EQ(TVL_MUST(add("game_a", "profile", dir)), dir);
  {
    auto conn = db().conn();
    // Sets the creation time to a fixed value from long ago. Otherwise a second registration that
    // wrote the row anew could go unnoticed.
    TVL_MUST(conn->exec("UPDATE game_user_roots SET created_at='2000-01-01T00:00:00.000Z'"));
  }
  // Makes the same folder reachable by a second path, with the link in a parent component rather
  // than at the end.
  fs::create_directory_symlink(base_ / "saves", base_ / "saves-link");
  struct Case {
    const char* name;
    fs::path dir;
  };
  // Different spellings of one folder. Compared as text they would differ and give a conflict;
  // they match because the path is resolved first.
  const std::vector<Case> cases = {
      {"same path", dir},
      {"trailing separator", dir.string() + "/"},
      {"trailing dot", dir / "."},
      {"link in a parent component", base_ / "saves-link" / "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = add("game_a", "profile", c.dir);
    TVL_ASSERT_OK(r);
    // The result is the resolved path however the folder was spelled.
    EXPECT_EQ(*r, dir);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(std::get<1>(stored[0]), dir.native());
    // The old creation time is still there, so the first row was kept and not replaced.
    EXPECT_EQ(std::get<2>(stored[0]), "2000-01-01T00:00:00.000Z");
  }
}

TEST_F(UserRootsTest, Refusals) {
  // Binds the profile root up front. The last case needs this for its conflict, and the row count
  // at the end is measured against it.
  TVL_MUST(add("game_a", "profile", base_ / "saves" / "one"));
  // The target is a proper folder, so the two cases that use this link fail because of the link
  // alone.
  fs::create_directory_symlink(base_ / "saves" / "two", base_ / "two-link");
  test::write_file(base_ / "file.txt", "x");
  const auto& data = engine_->paths().root();
  const std::string storage_text = "用户管理根不能包含管理器数据或整个文件系统";
  const std::string real_dir = "请选择实际存在且非符号链接的目录";
  // The rows also fix the order of the checks. A relative path for game_unknown still reports the
  // platform, and one for winsaves still reports the unsupported platform, so both come before the
  // folder is looked at.
  struct Case {
    const char* name;
    std::string game;
    std::string root;
    fs::path dir;
    Kind kind;
    std::string text;  // empty: only the kind
  };
  // A link as the last component is refused, while the test above accepts one in a parent. The row
  // with the trailing separator matters because path lookup then follows the link and sees a
  // folder. The rows on the data folder cover the folder itself, a path inside it and a parent,
  // since a root on either side would overlap with it.
  const std::vector<Case> cases = {
      {"unknown game", "game_x", "profile", base_ / "saves" / "two", Kind::NotFound, "游戏: game_x"},
      {"game without adapter", "game_unbound", "profile", base_ / "saves" / "two", Kind::Invalid, "请先为游戏确认适配包"},
      {"platform unknown, before any directory check", "game_unknown", "profile", "relative", Kind::Invalid,
       "游戏平台尚未确认"},
      {"root of kind game", "game_a", "data", base_ / "saves" / "two", Kind::Invalid, "不是适配包声明的用户管理根"},
      {"undeclared root", "game_a", "nope", base_ / "saves" / "two", Kind::Invalid, "不是适配包声明的用户管理根"},
      {"windows-only root", "game_a", "winsaves", base_ / "saves" / "two", Kind::Unsupported, "此管理根不支持游戏的平台"},
      {"relative directory", "game_a", "winsaves", "saves/two", Kind::Unsupported, "此管理根不支持游戏的平台"},
      {"relative directory (linux root)", "game_a", "profile", "saves/two", Kind::Denied, real_dir},
      {"symbolic link", "game_a", "profile", base_ / "two-link", Kind::Denied, real_dir},
      {"symbolic link with trailing separator", "game_a", "profile", (base_ / "two-link").string() + "/",
       Kind::Denied, real_dir},
      {"regular file", "game_a", "profile", base_ / "file.txt", Kind::Denied, real_dir},
      {"missing directory", "game_a", "profile", base_ / "missing", Kind::NotFound,
       "所选目录不存在: " + (base_ / "missing").string()},
      {"data folder", "game_a", "profile", data, Kind::Denied, storage_text},
      {"inside the data folder", "game_a", "profile", data / "Mods", Kind::Denied, storage_text},
      {"parent of the data folder", "game_a", "profile", base_, Kind::Denied, storage_text},
      {"file-system root", "game_a", "profile", "/", Kind::Denied, storage_text},
      {"another directory for a bound root", "game_a", "profile", base_ / "saves" / "two", Kind::Conflict,
       "此管理根已登记到其他目录；保留历史恢复路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = add(c.game, c.root, c.dir);
    // error() may be used only when there is no value, so the test has to stop here if the call
    // went through.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().detail(), c.text);
    }
  }
  const auto stored = rows();
  // Still the one row from the start: none of the refused calls left anything behind or moved the
  // bound root.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::get<1>(stored[0]), (base_ / "saves" / "one").native());
}

TEST_F(UserRootsTest, Listing) {
  // A known game without roots gives an empty list, while an unknown game is an error, so a caller
  // can tell the two apart.
  EXPECT_TRUE(TVL_MUST(registered_user_roots(db(), "game_a")).empty());
  auto missing = registered_user_roots(db(), "game_x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
  EXPECT_EQ(missing.error().detail(), "游戏: game_x");

  {
    auto conn = db().conn();
    // Inserted out of order and with one root of another game, so that both sorting and filtering
    // are put to the test.
    const test::rows::GameUserRoot roots[] = {{.game_id = "game_a", .root_id = "zeta", .path = "/z"},
                                              {.game_id = "game_a", .root_id = "Beta", .path = "/b"},
                                              {.game_id = "game_a", .root_id = "alpha", .path = "/a"},
                                              {.game_id = "game_unbound", .root_id = "other", .path = "/o"}};
    for (const auto& r : roots) TVL_MUST(test::rows::insert_game_user_root(conn, r));
  }
  const auto roots = TVL_MUST(registered_user_roots(db(), "game_a"));
  std::vector<std::pair<std::string, fs::path>> listed(roots.begin(), roots.end());
  // Sorted by bytes, not by alphabet: the capital B (42 hex) comes before the small a (61 hex).
  // The root of game_unbound is left out.
  const std::vector<std::pair<std::string, fs::path>> expected = {{"Beta", "/b"}, {"alpha", "/a"}, {"zeta", "/z"}};
  EXPECT_EQ(listed, expected);
}

TEST_F(UserRootsTest, AdapterAndPlatformOfAGame) {
  struct Case {
    const char* text;
    std::optional<plugins::Platform> expected;
  };
  // The stored text must match exactly. Linux with a capital letter and the empty text are treated
  // like unknown and not corrected.
  const std::vector<Case> cases = {
      {"windows", plugins::Platform::Windows}, {"macos", plugins::Platform::Macos},
      {"linux", plugins::Platform::Linux},     {"unknown", std::nullopt},
      {"Linux", std::nullopt},                 {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // platform() is given a game built in memory with nothing but the platform set, so no row is
    // needed.
    games::Game g;
    g.platform = c.text;
    auto r = platform(g);
    if (c.expected) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), "游戏平台尚未确认");
    }
  }

  const auto bound = TVL_MUST(games::get_game(db(), "game_a"));
  EXPECT_EQ(TVL_MUST(adapter(db(), bound)).slug, "alpha");
  const auto unbound = TVL_MUST(games::get_game(db(), "game_unbound"));
  auto r = adapter(db(), unbound);
  ASSERT_FALSE(r.has_value());
  // No adapter has been chosen for this game, which is a different case from a chosen adapter that
  // cannot be found below.
  EXPECT_EQ(r.error().detail(), "请先为游戏确认适配包");
  auto gone = TVL_MUST(games::get_game(db(), "game_a"));
  // Changes the copy in memory, not the row. It gives a game whose adapter slug has no plugin
  // behind it.
  gone.adapter_slug = "missing";
  auto not_installed = adapter(db(), gone);
  ASSERT_FALSE(not_installed.has_value());
  // A bound adapter that is not installed counts as NotFound, so it can be told apart from the
  // other failures.
  EXPECT_EQ(not_installed.error().kind(), Kind::NotFound);
}

}  // namespace
}  // namespace tvl::game_roots
