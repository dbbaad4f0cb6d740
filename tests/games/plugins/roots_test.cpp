#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixture.h"
#include "games/plugins/plugins.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tvl;
using namespace tvl::plugins;

namespace {

class Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path());
    game = base / "Game";
    user = base / "UserData";
    fs::create_directories(game);
    fs::create_directories(user);
    allowed = {game, user};
  }
  Result<fs::path> root(std::string_view id, const fs::path& game_root, Platform p = Platform::Linux) {
    return adapter.resolve_root(id, p, game_root, users, allowed);
  }
  tvl::test::TempDir dir;
  fs::path base, game, user;
  std::vector<fs::path> allowed;
  std::map<std::string, fs::path> users;
  GameAdapter adapter = fixture::manifest();
};

TEST_F(Roots, ResolvesGameAndUserRoots) {
  EXPECT_EQ(TVL_MUST(root("game", game)), game);
  // The directory need not exist yet.
  EXPECT_EQ(TVL_MUST(root("mods", game)), game / "Data" / "Mods");
  // Trailing separator and "." components compare equal by component.
  EXPECT_EQ(TVL_MUST(root("mods", fs::path(game.string() + "/./"))), game / "Data" / "Mods");
  users["profile"] = user;
  EXPECT_EQ(TVL_MUST(root("profile", game)), user / "Saves");
}

TEST_F(Roots, RefusesALinkedGameRoot) {
  fs::create_directory_symlink(game, base / "GameLink");
  auto r = root("mods", base / "GameLink");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(error::Kind::Denied));
  EXPECT_EQ(r.error().detail(), "此游戏/用户管理根缺失或已被链接替换，请重新核对原登记目录");
  // Even when the link itself is among the allowed roots.
  allowed.push_back(base / "GameLink");
  EXPECT_TRUE(root("mods", base / "GameLink").error().is(error::Kind::Denied));
  // A path through ".." is refused the same way.
  EXPECT_TRUE(root("mods", game / ".." / "Game").error().is(error::Kind::Denied));
  // A file is not a directory.
  tvl::test::write_file(base / "file", "x");
  EXPECT_TRUE(root("mods", base / "file").error().is(error::Kind::Denied));
  // A missing base is an I/O failure.
  EXPECT_TRUE(root("mods", base / "missing").error().is(error::Kind::Io));
}

TEST_F(Roots, RefusesAnUnregisteredUserRootBeforeTheFileSystem) {
  // The game root does not exist: the refusal comes before any look at it.
  auto r = root("profile", base / "no-such-game");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(error::Kind::Denied));
  EXPECT_EQ(r.error().detail(), "先登记用户管理根 profile；discoveryHints 不授予写入权限");
}

TEST_F(Roots, RefusalsInOrder) {
  EXPECT_EQ(root("nowhere", game).error().detail(), "安装根: nowhere");
  auto mac = root("mods", game, Platform::Macos);
  EXPECT_TRUE(mac.error().is(error::Kind::Unsupported));
  EXPECT_EQ(mac.error().detail(), "安装根 mods 不支持 Macos");
  EXPECT_EQ(root("mods", "relative/game").error().detail(), "管理根必须是绝对路径");
  EXPECT_TRUE(root("mods", "relative/game").error().is(error::Kind::PathEscape));

  // A user root registered outside every allowed root.
  fs::create_directories(base / "elsewhere");
  users["profile"] = base / "elsewhere";
  EXPECT_TRUE(root("profile", game).error().is(error::Kind::PathEscape));

  // An invalid manifest is reported first.
  adapter.version = "1";
  EXPECT_EQ(root("nowhere", game).error().detail(), "适配包版本必须符合 SemVer: 1");
}

TEST_F(Roots, RelativePathCannotLeaveTheBaseThroughALink) {
  // A link inside the game directory pointing outside it.
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", game / "Data");
  auto r = root("mods", game);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(error::Kind::PathEscape));
}

TEST_F(Roots, DataPaths) {
  users["profile"] = user;
  EXPECT_EQ(TVL_MUST(adapter.resolve_path(adapter.save_paths[0], Platform::Linux, game, users, allowed)),
            user / "Saves");
  EXPECT_EQ(TVL_MUST(adapter.resolve_path(adapter.log_paths[0], Platform::Linux, game, users, allowed)),
            game / "Logs" / "demo.log");
  // Declared only for windows: refused without resolving the (missing) root.
  auto lo = adapter.resolve_path(adapter.load_order.paths[0], Platform::Linux, base / "missing", users, allowed);
  EXPECT_EQ(lo.error().detail(), "数据路径不支持当前平台");
  AdapterPath up{.root = "game", .path = "../x", .platforms = {Platform::Linux}};
  EXPECT_TRUE(adapter.resolve_path(up, Platform::Linux, game, users, allowed).error().is(error::Kind::PathEscape));
}

}  // namespace
