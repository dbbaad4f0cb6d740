/*
 * Follows a folder from selection to a row in games. prepare_registration resolves and checks the
 * folder and returns a preview without writing; apply_registration inserts the game shown there if
 * the folder is still the same object. register_local_from_desktop does both in one step and may
 * be repeated for the same folder. The fixture starts without games and sets its own home folder,
 * so row counts start at zero and the rules on sensitive places can be tried inside the test's
 * base folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "games/game_actions/registration.h"
#include "games/games/registration.h"
#include "games/games/sensitive.h"
#include "test_support.h"

namespace tvl::game_actions::registration {
namespace {

using error::Kind;
using test::IsError;
namespace fs = std::filesystem;

constexpr std::string_view kChanged = "游戏或操作目标在审批期间已变化，请重新确认";

class Registration : public testing::GameActionsTest {
 protected:
  Registration() : GameActionsTest({.games = {}}) {}
  void SetUp() override {
    GameActionsTest::SetUp();
    home_ = base_ / "home";
    fs::create_directories(home_);
    // The rule on user folders depends on home, so it is pointed at a folder the test controls.
    env_.set_home(home_);
  }
  // The path is taken relative to base_, and a small file is added so that the folder has content.
  fs::path folder(const fs::path& relative) {
    const auto dir = base_ / relative;
    fs::create_directories(dir);
    test::write_file(dir / "game.exe", "x");
    return dir;
  }
  std::int64_t game_count() {
    auto conn = db().conn();
    return TVL_MUST(conn->query_row<std::int64_t>("SELECT count(*) FROM games"));
  }
  fs::path home_;
};

TEST_F(Registration, PreviewThenApplyInsertsTheShownGameOnce) {
  const auto dir = folder("Lonely Game");
  const auto preview = TVL_MUST(prepare_registration(engine(), dir));
  EXPECT_EQ(preview.root_path, dir.string());
  // Requested and resolved path agree here because no link is involved; the link cases below tell
  // them apart.
  EXPECT_EQ(preview.requested_directory, dir.string());
  EXPECT_EQ(preview.game_name, "Lonely Game");
  EXPECT_EQ(preview.platform, "unknown");
  EXPECT_EQ(preview.state_sha256.size(), 64u);
  // The preview has already given the game an id, but no row exists yet.
  EXPECT_EQ(game_count(), 0);

  const auto game = TVL_MUST(apply_registration(engine(), preview));
  // The id shown for approval is the one stored; apply does not make up another.
  EXPECT_EQ(game.id, preview.game_id);
  EXPECT_EQ(game.root_path, dir);
  EXPECT_EQ(game_count(), 1);
  // The preview still describes the folder correctly, so the refusal names the existing
  // registration instead of a change.
  EXPECT_THAT(apply_registration(engine(), preview), IsError(Kind::Conflict, "该目录已登记，请使用现有游戏记录"));
  EXPECT_EQ(game_count(), 1);
}

TEST_F(Registration, FolderChangedBetweenPreviewAndApplyIsRefused) {
  struct Case {
    std::string name;
    // Runs between preview and apply, and gets the real folder and the link through which it was
    // chosen.
    std::function<void(const fs::path& target, const fs::path& link)> change;
  } cases[] = {
      {"link re-pointed",
       [&](const fs::path&, const fs::path& link) {
         const auto other = folder("other");
         fs::remove(link);
         // The link keeps its path but now leads to another folder, so the approved root is no
         // longer what the link stands for.
         fs::create_directory_symlink(other, link);
       }},
      {"recreated with the same content",
       [&](const fs::path& target, const fs::path&) {
         // Path and content end up the same as before. What differs is the directory object, so
         // comparing names or files would miss the swap.
         fs::remove_all(target);
         fs::create_directories(target);
         test::write_file(target / "game.exe", "x");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = folder("target" + std::to_string(n));
    // The counter goes up here, after target has used it, so target0 pairs with link0 and the
    // second case starts on fresh paths.
    const auto link = base_ / ("link" + std::to_string(n++));
    fs::create_directory_symlink(target, link);
    const auto preview = TVL_MUST(prepare_registration(engine(), link));
    // The root is the resolved target, while the requested directory keeps the link as chosen.
    // Apply needs the latter to notice a link that was pointed elsewhere.
    EXPECT_EQ(preview.root_path, target.string());
    EXPECT_EQ(preview.requested_directory, link.string());
    c.change(target, link);
    EXPECT_THAT(apply_registration(engine(), preview), IsError(Kind::Conflict, std::string(kChanged)));
  }
  EXPECT_EQ(game_count(), 0);
}

TEST_F(Registration, RootsThatAreNeverRegistered) {
  const auto config = folder("home/.config/x");
  // The folder lies outside home_, so the refusal must come from the .ssh component in the middle
  // of the path.
  const auto credential = folder("srv/games/.ssh/x");
  struct Case {
    std::string name;
    fs::path directory;
    Kind kind;
    std::string message;
  } cases[] = {
      {"relative", "relative/game", Kind::Invalid, "请选择绝对目录路径"},
      {"file-system root", "/", Kind::Invalid, "不能将整个文件系统根登记为游戏目录"},
      {"the data folder", base_ / "data", Kind::Denied, "游戏目录与管理器数据目录不能互相包含"},
      {"inside the data folder", base_ / "data" / "trash", Kind::Denied, "游戏目录与管理器数据目录不能互相包含"},
      {"a parent of the data folder", base_, Kind::Denied, "游戏目录与管理器数据目录不能互相包含"},
      {"configuration below home", config, Kind::Invalid, "Sensitive user directory"},
      {"home itself", home_, Kind::Invalid, "Sensitive user directory"},
      {"credential component", credential, Kind::Invalid, "Sensitive credential directory"},
  };
  // The table above only names these paths. They are created here, before the loop, so a missing
  // folder cannot be the cause of a refusal.
  fs::create_directories(base_ / "data" / "trash");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(prepare_registration(engine(), c.directory), IsError(c.kind, c.message));
    // The relative path and the file-system root are tried through the preview alone. For the
    // others it is enough here that the desktop road refuses; two of its texts are compared below.
    if (c.directory.is_absolute() && c.directory != "/") {
      const auto desktop = register_local_from_desktop(engine(), c.directory, std::nullopt, false);
      EXPECT_FALSE(desktop.has_value());
    }
  }
  // The desktop road runs the registry's rule too, with its texts.
  EXPECT_THAT(register_local_from_desktop(engine(), config, std::nullopt, false),
              IsError(Kind::Invalid, "Sensitive user directory"));
  EXPECT_THAT(register_local_from_desktop(engine(), credential, std::nullopt, true),
              IsError(Kind::Invalid, "Sensitive credential directory"));
  EXPECT_EQ(game_count(), 0);
}

// System folders are classified by path: the test never creates anything
// below /usr or /srv.
TEST(SensitiveDirectory, Rules) {
  // Without a home folder the rule on user folders has nothing to compare with, which leaves the
  // rules that look at the path alone.
  const std::optional<fs::path> no_home;
  struct Case {
    fs::path root;
    // Empty means the path is accepted. /usrlocal/games passes although its text begins with /usr,
    // so whole components are compared. /home and /tmp are refused themselves, but /tmp/x below
    // them is fine.
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"/usr/share/games/x", "Sensitive system directory"},
      {"/usr", "Sensitive system directory"},
      {"/var/lib/steam", "Sensitive system directory"},
      {"/srv/games/.ssh/x", "Sensitive credential directory"},
      {"/data/.kube", "Sensitive credential directory"},
      {"/home", "Select a specific game directory"},
      {"/tmp", "Select a specific game directory"},
      {"/usrlocal/games", std::nullopt},
      {"/home/a/Games/x", std::nullopt},
      {"/tmp/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string());
    EXPECT_EQ(games::sensitive_directory(c.root, no_home), c.refusal);
  }
}

TEST_F(Registration, DesktopRoadUpsertsWithoutPreview) {
  const auto dir = folder("Desk Game");
  const auto game = TVL_MUST(register_local_from_desktop(engine(), dir, std::nullopt, false));
  EXPECT_EQ(game.root_path, dir);
  const auto again = TVL_MUST(register_local_from_desktop(engine(), dir, std::nullopt, false));
  // The second call finds the existing row: same id, still one game, and no conflict as on the
  // preview road.
  EXPECT_EQ(again.id, game.id);
  EXPECT_EQ(game_count(), 1);
}

}  // namespace
}  // namespace tvl::game_actions::registration
