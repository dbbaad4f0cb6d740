// The diagnostic context of a game and its path guard.

#include "diagnostics/diagnostics_pages/context.h"

#include <gtest/gtest.h>

#include "diag_fixture.h"

namespace tvl::diagnostics {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;
using testing::HasSubstr;

// Builds the context of game_1 from its database rows and checks what is refused on the way, then
// asks the finished context about paths. The tests bind an adapter package first, because context
// refuses a game without one, and then change rows with SQL or move directories so that a chosen
// check fails. The context is a value made at one moment, but its guard looks at the disk again
// when called, which the later tests rely on.
class ContextTest : public test::DiagFixture {};

TEST_F(ContextTest, BuildsFromTheBoundAdapterAndRegisteredRoots) {
  bind(adapter_with({test::declared("game", "logs")}));
  TVL_ASSIGN_OR_FAIL(auto c, context(engine(), "game_1"));
  EXPECT_EQ(c.game_root, game_);
  // With no user root registered, the game root is the one management root.
  EXPECT_EQ(c.management_roots, std::vector<fs::path>{game_});
  EXPECT_EQ(c.platform, plugins::Platform::Linux);
  EXPECT_EQ(c.adapter.slug, "testgame");
}

// Each step mends what the previous one was refused for, so that the next check comes to the
// front. Reordering the steps would let an earlier refusal hide a later one.
TEST_F(ContextTest, RefusalsInTheirOrder) {
  EXPECT_THAT(context(engine(), "game_x"), IsError(Kind::NotFound, HasSubstr("game_x")));
  EXPECT_THAT(context(engine(), "game_1"), IsError(Kind::Invalid, "请先为游戏确认适配包"));

  bind(adapter_with({}));
  // This has to follow bind, which sets the platform to linux itself.
  run("UPDATE games SET platform='unknown'");
  EXPECT_THAT(context(engine(), "game_1"), IsError(Kind::Invalid, "游戏平台尚未确认"));
  run("UPDATE games SET platform='macos'");
  EXPECT_THAT(context(engine(), "game_1"), IsError(Kind::Unsupported, "适配包不支持登记的游戏平台"));
  run("UPDATE games SET platform='linux'");

  const fs::path profile = base_ / "profile";
  fs::create_directories(profile);
  TVL_ASSERT_OK(test::rows::insert_game_user_root(db(), {.root_id = "bogus", .path = profile}));
  EXPECT_THAT(context(engine(), "game_1"), IsError(Kind::Denied, "未知的用户管理根登记: bogus"));
  // The one registered row is renamed in place, so the same directory is now accepted under an id
  // the adapter knows.
  run("UPDATE game_user_roots SET root_id='profile'");
  TVL_ASSIGN_OR_FAIL(auto c, context(engine(), "game_1"));
  // The game root comes first and the user root after it; the comparison depends on that order.
  EXPECT_EQ(c.management_roots, (std::vector<fs::path>{game_, profile}));
}

TEST_F(ContextTest, GameRootMustBeAStableRegisteredDirectory) {
  bind(adapter_with({}));
  const fs::path link = base_ / "link";
  fs::create_directory_symlink(game_, link);
  struct Case {
    std::string name;
    fs::path root;
    Kind kind;
  };
  // The link and the dot-dot path both lead to real directories, so it is their form that is
  // Denied. The path that leads nowhere gives Io instead.
  const std::vector<Case> cases = {
      {"link", link, Kind::Denied},
      {"dot-dot", game_ / "..", Kind::Denied},
      {"missing", base_ / "nowhere", Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("UPDATE games SET root_path=?1", c.root.string());
    EXPECT_THAT(context(engine(), "game_1"), IsError(c.kind, testing::_));
  }
  // The loop left the row at the missing path, so the link is set again to check its message.
  run("UPDATE games SET root_path=?1", link.string());
  EXPECT_THAT(context(engine(), "game_1"), IsError(Kind::Denied, HasSubstr("管理根缺失、不是 canonical 目录或已被替换: ")));
}

TEST_F(ContextTest, GuardRefusesEscapesLinksAndRedirections) {
  bind(adapter_with({}));
  fs::create_directories(game_ / "logs");
  fs::create_directories(base_ / "outside");
  fs::create_directory_symlink(base_ / "outside", game_ / "linked");
  TVL_ASSIGN_OR_FAIL(auto c, context(engine(), "game_1"));
  struct Case {
    std::string name;
    fs::path path;
    std::optional<Kind> kind;  // none: may be read
  };
  // The two kinds differ in what gives the path away. PathEscape is for paths that are relative,
  // lie outside or climb with dot-dot, even when they begin with the game root; Denied is for a
  // path under the root that meets a symbolic link on the disk.
  const std::vector<Case> cases = {
      {"inside", game_ / "logs" / "a.log", std::nullopt},
      {"missing below a real directory", game_ / "logs" / "new" / "a.log", std::nullopt},
      {"relative", "logs/a.log", Kind::PathEscape},
      {"dot-dot inside", game_ / "logs" / ".." / ".." / "etc" / "passwd", Kind::PathEscape},
      {"outside", base_ / "outside" / "a.log", Kind::PathEscape},
      {"through a link", game_ / "linked" / "a.log", Kind::Denied},
      {"the link itself", game_ / "linked", Kind::Denied},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.kind) { EXPECT_THAT(c.guard(k.path), IsError(*k.kind, testing::_)); }
    else TVL_EXPECT_OK(c.guard(k.path));
  }
  // The message names the link that stopped the guard, not the file below it that was asked for.
  EXPECT_THAT(c.guard(game_ / "linked" / "x"), IsError(Kind::Denied, "诊断不跟随符号链接: " + (game_ / "linked").string()));
}

TEST_F(ContextTest, GuardMeasuresAgainstTheDeepestRoot) {
  bind(adapter_with({}));
  // This user root lies inside the game root, so a path below it belongs to both and the guard has
  // to choose.
  const fs::path saves = game_ / "saves";
  fs::create_directories(saves);
  TVL_ASSERT_OK(test::rows::insert_game_user_root(db(), {.root_id = "profile", .path = saves}));
  TVL_ASSIGN_OR_FAIL(auto c, context(engine(), "game_1"));
  // Replacing the user root by a link is seen by the guard at its next call,
  // because the chosen root is checked again.
  fs::rename(saves, game_ / "saves-real");
  fs::create_directory_symlink(game_ / "saves-real", saves);
  // The message tells which root was chosen. Measured from the game root, the same path would meet
  // a link and give the refusal about symbolic links; this text is about the root itself.
  EXPECT_THAT(c.guard(saves / "a.sav"), IsError(Kind::Denied, HasSubstr("管理根缺失")));
}

TEST_F(ContextTest, RootsAndDeclaredPaths) {
  bind(adapter_with({test::declared("game", "logs/latest.log")}));
  TVL_ASSIGN_OR_FAIL(auto c, context(engine(), "game_1"));
  TVL_ASSIGN_OR_FAIL(auto data, c.root("data"));
  EXPECT_EQ(data, game_ / "Data");
  // An id the adapter does not declare is NotFound, while a user root it knows but nobody
  // registered is Denied. The caller can mend the second by registering a directory.
  EXPECT_THAT(c.root("nope"), IsError(Kind::NotFound, "适配管理根: nope"));
  EXPECT_THAT(c.root("profile"), IsError(Kind::Denied, "请先登记用户管理根: profile"));
  TVL_ASSIGN_OR_FAIL(auto log, c.resolve(c.adapter.log_paths[0]));
  EXPECT_EQ(log, game_ / "logs" / "latest.log");
}

}  // namespace
}  // namespace tvl::diagnostics
