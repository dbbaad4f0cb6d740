/*
 * Exercises binding a game to an adapter in two steps: a preview that captures the game, adapter
 * and matched markers in a state hash, then a commit that takes the approved preview and refuses
 * if that state has moved on. Commits may also run without a preview, which the refusal and
 * unbinding tests use to reach the other checks. The fixture supplies one registered game, one
 * adapter and a counting reconcile callback that commits must be given.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "games/game_actions/binding.h"
#include "games/games/games.h"

namespace tvl::game_actions {
namespace {

using error::Kind;
using test::IsError;
using transaction::FileOp;

constexpr std::string_view kChanged = "游戏登记、适配包或匹配结果已改变，请重新预览并审批绑定";

class Binding : public testing::GameActionsTest {
 protected:
  // The base setup has to run first, since the adapter, the marker file and the row update build
  // on it. extra.dat is not created, and previews still match without it. The stored name equals
  // automaticName, which marks it as not chosen by the user.
  void SetUp() override {
    GameActionsTest::SetUp();
    auto alpha = test::manifest_adapter("alpha", "1.0.0", "Alpha Game");
    alpha.markers.push_back({"extra.dat", plugins::MarkerKind::File, false, {plugins::Platform::Linux}});
    add_adapter(alpha);
    test::write_file(game_ / "alpha.exe", "x");
    run("UPDATE games SET name='Auto', metadata_json='{\"automaticName\":\"Auto\"}'");
  }
  Result<games::Game> commit(const std::optional<GameAdapterBinding>& approved) {
    return commit_game_adapter_binding(engine(), "game_1", "alpha", approved, reconcile_);
  }
  int reconciled_ = 0;
  ReconcileDeployments reconcile_ = [this](const transaction::FileEngine&) -> Result<void> {
    ++reconciled_;
    return {};
  };
};

TEST_F(Binding, PreviewUsesTheAdapterNameForAnAutomaticName) {
  const auto p = TVL_MUST(prepare_game_adapter_binding(engine(), "game_1", "alpha", std::nullopt));
  EXPECT_EQ(p.target_game_name, "Alpha Game");
  EXPECT_TRUE(p.uses_adapter_game_name);
  EXPECT_EQ(p.matched_markers, std::vector<std::string>{"alpha.exe"});
  EXPECT_EQ(p.current_adapter_slug, std::nullopt);
  EXPECT_EQ(p.state_sha256.size(), 64u);
  // A requested name is trimmed and replaces the adapter's. The flag is then false and left out of
  // the JSON altogether, and the hash changes because the target name is part of the approved
  // state.
  const auto named = TVL_MUST(prepare_game_adapter_binding(engine(), "game_1", "alpha", std::string(" Mine ")));
  EXPECT_EQ(named.target_game_name, "Mine");
  EXPECT_FALSE(named.uses_adapter_game_name);
  EXPECT_EQ(TVL_MUST(json::to_text(named)).find("usesAdapterGameName"), std::string::npos);
  EXPECT_NE(named.state_sha256, p.state_sha256);
}

TEST_F(Binding, CommitOfTheApprovedPreviewBinds) {
  const auto p = TVL_MUST(prepare_game_adapter_binding(engine(), "game_1", "alpha", std::nullopt));
  const auto g = TVL_MUST(commit(p));
  EXPECT_EQ(reconciled_, 1);
  EXPECT_EQ(g.adapter_slug, "alpha");
  EXPECT_EQ(g.name, "Alpha Game");
  EXPECT_EQ(TVL_MUST(games::get_game(db(), "game_1")).adapter_version, "1.0.0");
}

TEST_F(Binding, AMarkerAddedAfterThePreviewRefusesTheCommit) {
  const auto p = TVL_MUST(prepare_game_adapter_binding(engine(), "game_1", "alpha", std::nullopt));
  // The adapter matched before and still matches, but the set of matched markers grows from
  // alpha.exe to both files, which is enough to make the approved preview stale.
  test::write_file(game_ / "extra.dat", "x");
  EXPECT_THAT(commit(p), IsError(Kind::Conflict, std::string(kChanged)));
  EXPECT_EQ(TVL_MUST(games::get_game(db(), "game_1")).adapter_slug, std::nullopt);
}

TEST_F(Binding, RefusalsLeaveTheGameUnbound) {
  // A transaction awaiting recovery blocks the commit even though it belongs to game_2, while the
  // planned one below belongs to game_1 itself. Setting the status to failed lifts each block
  // before the next check.
  add_plan("txn_r", "recovery_failed", "game_2", {FileOp::mkdir(base_ / "z")});
  EXPECT_THAT(commit(std::nullopt), IsError(Kind::Conflict, "请先处理待恢复的文件事务"));
  run("UPDATE file_transactions SET status='failed'");
  add_plan("txn_p", "planned", "game_1", {FileOp::mkdir(game_ / "z")});
  EXPECT_THAT(commit(std::nullopt), IsError(Kind::Conflict, "该游戏仍有待审批或待执行的计划，请处理后再选择适配包"));
  run("UPDATE file_transactions SET status='failed'");
  // An empty callback is refused outright, so a binding is never stored without its deployments
  // being reconciled.
  EXPECT_THAT(commit_game_adapter_binding(engine(), "game_1", "alpha", std::nullopt, {}),
              IsError(Kind::Unsupported, "适配包部署核对尚未接入"));
  EXPECT_EQ(TVL_MUST(games::get_game(db(), "game_1")).adapter_slug, std::nullopt);
}

TEST_F(Binding, ARootSwappedForALinkCannotBeBound) {
  // The registered path still leads to the same files, but through a symlink, so comparing
  // contents or markers would not notice the swap.
  fs::rename(game_, base_ / "moved");
  fs::create_symlink(base_ / "moved", game_);
  EXPECT_THAT(prepare_game_adapter_binding(engine(), "game_1", "alpha", std::nullopt),
              IsError(Kind::Denied, "已登记的游戏根目录已被替换，请核对原登记目录"));
}

TEST_F(Binding, TheFileSystemRootCannotBeBound) {
  run("UPDATE games SET root_path='/'");
  EXPECT_THAT(prepare_game_adapter_binding(engine(), "game_1", "alpha", std::nullopt),
              IsError(Kind::Invalid, "不能将整个文件系统根登记为游戏目录"));
}

TEST_F(Binding, Unbinding) {
  // Unbinding a game that has no adapter succeeds without writing, which the untouched timestamp
  // "t" from the setup shows.
  const auto unbound = TVL_MUST(remove_game_adapter(engine(), "game_1"));
  EXPECT_EQ(unbound.updated_at, "t");  // nothing to change
  TVL_MUST(commit(std::nullopt));
  add_plan("txn_p", "planned", "game_1", {FileOp::mkdir(game_ / "z")});
  EXPECT_THAT(remove_game_adapter(engine(), "game_1"),
              IsError(Kind::Conflict, "该游戏仍有待审批或待执行的计划，请处理后再解绑适配包"));
  run("UPDATE file_transactions SET status='failed'");
  const auto g = TVL_MUST(remove_game_adapter(engine(), "game_1"));
  EXPECT_EQ(g.adapter_slug, std::nullopt);
  EXPECT_EQ(g.adapter_version, std::nullopt);
  // The slug was set by the earlier commit and survives unbinding; only the adapter fields are
  // cleared and the timestamp renewed.
  EXPECT_EQ(g.slug, "alpha");  // nothing else changes
  EXPECT_TRUE(g.updated_at.ends_with("Z"));
}

}  // namespace
}  // namespace tvl::game_actions
