/*
 * Checks when a game may be removed and what its removal leaves behind. prepare_removal describes
 * the game for approval, and commit_removal repeats the checks before it deletes; given a preview,
 * it also demands that the state still matches, and given nullopt it skips that comparison.
 * Installed mods, open plans and unfinished recovery block the removal. When it goes through,
 * conversations lose the game from their lists, while the game's folder and its install rows stay.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "games/game_actions/removal.h"
#include "test_support.h"

namespace tvl::game_actions::review {
namespace {

using error::Kind;
using test::IsError;
namespace rows = test::rows;

class Removal : public testing::GameActionsTest {
 protected:
  bool game_exists(const std::string& id = "game_1") {
    auto conn = db().conn();
    return TVL_MUST(conn->query_row<bool>("SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)", id));
  }
  // The workspace is stored as the raw text given, or as NULL, so a test can set up lists in any
  // shape.
  void set_conversation(const std::string& id, std::optional<std::string> game_id,
                        std::optional<std::string> workspace) {
    TVL_MUST(rows::insert_conversation(db(), {.id = id, .game_id = std::move(game_id)}));
    auto conn = db().conn();
    TVL_MUST(conn->execute("UPDATE conversations SET workspace_game_ids_json=?1 WHERE id=?2", workspace, id));
  }
  // The pair is the workspace list first, then the conversation's own game.
  std::pair<std::optional<std::string>, std::optional<std::string>> conversation(const std::string& id) {
    auto conn = db().conn();
    auto [list, game] = TVL_MUST((conn->query_row<std::tuple<std::optional<std::string>, std::optional<std::string>>>(
        "SELECT workspace_game_ids_json,game_id FROM conversations WHERE id=?1", id)));
    return {list, game};
  }
  void install(const std::string& id, const std::string& status) {
    TVL_MUST(rows::insert_install(db(), {.id = id}));
    auto conn = db().conn();
    TVL_MUST(conn->execute("UPDATE installs SET status=?1 WHERE id=?2", status, id));
  }
  // Belongs to game_1 unless another game is named, which the recovery test uses.
  void transaction(const std::string& id, const std::string& status, std::optional<std::string> game = "game_1") {
    TVL_MUST(rows::insert_file_transaction(db(), {.id = id, .status = status, .game_id = std::move(game)}));
  }
};

TEST_F(Removal, ConversationsLeaveTheGameInListOrder) {
  for (const auto* id : {"game_b", "game_c"}) {
    TVL_MUST(rows::insert_game(db(), {.id = id, .root_path = base_ / id}));
  }
  // The five conversations differ in how many games remain after the removal, in whether they had
  // game_1 as their own game, and in whether they have a list at all.
  set_conversation("c1", "game_1", R"(["game_1","game_b"])");
  set_conversation("c2", "game_1", R"(["game_1","game_b","game_c"])");
  set_conversation("c3", "game_1", std::nullopt);
  set_conversation("c4", std::nullopt, R"(["game_c","game_1","game_b"])");
  set_conversation("c5", "game_b", R"(["game_b"])");

  TVL_ASSERT_OK(commit_removal(db(), "game_1", std::nullopt));

  using Row = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // One game is left in the list, so it becomes the conversation's own game.
  EXPECT_EQ(conversation("c1"), Row(R"(["game_b"])", "game_b"));
  // Two games are left and neither is preferred, so the conversation ends up without one.
  EXPECT_EQ(conversation("c2"), Row(R"(["game_b","game_c"])", std::nullopt));
  // A missing list comes out as an empty array, not as NULL.
  EXPECT_EQ(conversation("c3"), Row("[]", std::nullopt));
  // Taking game_1 out of the middle keeps game_c before game_b; the list is not sorted again.
  EXPECT_EQ(conversation("c4"), Row(R"(["game_c","game_b"])", std::nullopt));
  // game_1 was not in this list, so neither column changes.
  EXPECT_EQ(conversation("c5"), Row(R"(["game_b"])", "game_b"));
  EXPECT_FALSE(game_exists());
  EXPECT_TRUE(game_exists("game_b"));
  // Removal concerns the records; the game's files stay on disk.
  EXPECT_TRUE(std::filesystem::is_directory(game_));
  EXPECT_THAT(commit_removal(db(), "game_1", std::nullopt), IsError(Kind::NotFound, "游戏: game_1"));
}

TEST_F(Removal, InstalledModsBlockByStoredOrEffectiveStatus) {
  install("kept", "installed");
  EXPECT_THAT(commit_removal(db(), "game_1", std::nullopt),
              IsError(Kind::Conflict, "该游戏仍有 1 个已安装的 Mod，请先在游戏详情中卸载后再移除"));

  // An uninstall whose trash was partly restored leaves the mod installed.
  auto conn_reset = [&] {
    auto conn = db().conn();
    // From here on the stored status says uninstalled, so a refusal can only come from the
    // transaction and trash rows set up below.
    TVL_MUST(conn->execute("UPDATE installs SET status='uninstalled' WHERE id='kept'"));
  };
  conn_reset();
  transaction("t_install", "committed");
  transaction("t_uninstall", "committed");
  transaction("t_restore", "committed");
  TVL_MUST(rows::insert_install_transaction(db(), {.install_id = "kept", .transaction_id = "t_install"}));
  TVL_MUST(rows::insert_install_transaction(
      db(), {.install_id = "kept", .transaction_id = "t_uninstall", .action = "uninstall"}));
  // The uninstall moved two items to the trash. Two are needed so that one can be restored while
  // the other is not.
  for (const auto* item : {"i1", "i2"}) {
    TVL_MUST(rows::insert_trash_item(
        db(), {.id = item, .original_path = game_ / item, .trash_path = base_ / item, .transaction_id = "t_uninstall"}));
  }
  {
    auto conn = db().conn();
    // Links i1 alone to a committed restore: one of two items is back, so the uninstall no longer
    // holds in full.
    TVL_MUST(conn->execute("INSERT INTO trash_restore_links(item_id,transaction_id) VALUES('i1','t_restore')"));
  }
  EXPECT_THAT(commit_removal(db(), "game_1", std::nullopt),
              IsError(Kind::Conflict, "该游戏仍有 1 个已安装的 Mod，请先在游戏详情中卸载后再移除"));

  // Nothing restored: uninstalled, and the removal goes ahead; the install row stays.
  {
    auto conn = db().conn();
    // With the link gone the uninstall counts again, although the status column was not touched in
    // between.
    TVL_MUST(conn->execute("DELETE FROM trash_restore_links"));
  }
  TVL_ASSERT_OK(commit_removal(db(), "game_1", std::nullopt));
  auto conn = db().conn();
  EXPECT_EQ(TVL_MUST(conn->query_row<std::int64_t>("SELECT count(*) FROM installs")), 1);
}

TEST_F(Removal, RecoveryAnywhereBlocksAndNothingIsWritten) {
  TVL_MUST(rows::insert_game(db(), {.id = "game_b", .root_path = base_ / "b"}));
  set_conversation("c1", "game_1", R"(["game_1","game_b"])");
  // The failed transaction belongs to game_b, yet it blocks the removal of game_1 below.
  transaction("t_other", "recovery_failed", "game_b");
  EXPECT_THAT(commit_removal(db(), "game_1", std::nullopt),
              IsError(Kind::Conflict, "存在待恢复的文件事务，请先恢复后再移除游戏"));
  // The block shows up before anyone is asked to approve, with the same text as at commit.
  EXPECT_THAT(prepare_removal(engine(), "game_1"),
              IsError(Kind::Conflict, "存在待恢复的文件事务，请先恢复后再移除游戏"));
  EXPECT_TRUE(game_exists());
  // Conversations would be rewritten by a removal, so an unchanged list shows that the refusal
  // left no half-done work.
  EXPECT_EQ(conversation("c1").first, R"(["game_1","game_b"])");
}

TEST_F(Removal, PendingPlanOfTheGameBlocks) {
  // A plan that is still waiting for its turn refers to the game and is enough to block.
  add_plan("plan_1", "planned", "game_1", {});
  EXPECT_THAT(commit_removal(db(), "game_1", std::nullopt),
              IsError(Kind::Conflict, "该游戏仍有待审批或待执行的计划，请先处理后再移除"));
  EXPECT_TRUE(game_exists());
}

TEST_F(Removal, ApprovedPreviewMustStillHold) {
  TVL_MUST(rows::insert_game_user_root(db(), {.root_id = "b", .path = base_ / "user-b"}));
  const auto preview = TVL_MUST(prepare_removal(engine(), "game_1"));
  ASSERT_EQ(preview.user_roots.size(), 1u);
  EXPECT_EQ(preview.user_roots[0].root_id, "b");
  EXPECT_EQ(preview.root_path, game_.string());

  // The game row stays as it was. The preview listed one user root, and a second one now exists
  // that the approval did not cover.
  TVL_MUST(rows::insert_game_user_root(db(), {.root_id = "a", .path = base_ / "user-a"}));
  EXPECT_THAT(commit_removal(db(), "game_1", preview),
              IsError(Kind::Conflict, "游戏或操作目标在审批期间已变化，请重新确认"));
  EXPECT_TRUE(game_exists());

  // A new preview takes in both roots and can then be committed.
  const auto fresh = TVL_MUST(prepare_removal(engine(), "game_1"));
  TVL_ASSERT_OK(commit_removal(db(), "game_1", fresh));
  EXPECT_FALSE(game_exists());
  auto conn = db().conn();
  // The registered user roots go together with their game.
  EXPECT_EQ(TVL_MUST(conn->query_row<std::int64_t>("SELECT count(*) FROM game_user_roots")), 0);
}

}  // namespace
}  // namespace tvl::game_actions::review
