/*
 * Tests which unfinished file plans and approvals block a change to a game, how they are listed,
 * and how one is dismissed. Each test stores rows, lists or resolves them for game_1, then reads
 * the rows back to see what changed. Whether a row counts depends on its game id, its paths, its
 * status and the intended change, adapter selection or removal. Dismissing a plan marks its row
 * and runs none of its operations; dismissing an approval also tells the waiting agent turn, after
 * the write is committed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "fixture.h"
#include "games/game_actions/conflicts.h"

namespace tvl::game_actions {
namespace {

using error::Kind;
using test::IsError;
using transaction::FileOp;
namespace rows = test::rows;

// Adds to the one-game engine a user-managed folder for game_1 and a second game, so that plans
// can belong to game_1 by a path outside its root or to another game by id.
class Conflicts : public testing::GameActionsTest {
 protected:
  void SetUp() override {
    GameActionsTest::SetUp();
    user_root_ = base_ / "profile";
    fs::create_directories(user_root_);
    TVL_MUST(rows::insert_game_user_root(db(), {.game_id = "game_1", .root_id = "profile", .path = user_root_}));
    TVL_MUST(rows::insert_game(db(), {.id = "game_2", .root_path = base_ / "other"}));
  }
  std::vector<GamePlanConflict> list(GameChange change) {
    return TVL_MUST(list_game_conflicts(engine(), "game_1", change));
  }
  // Keeps the order of the listing, so callers can compare order as well as membership.
  std::vector<std::string> ids(GameChange change) {
    std::vector<std::string> out;
    for (const auto& c : list(change)) out.push_back(c.id);
    return out;
  }
  // Resolves under SelectAdapter. By default nothing is confirmed and no approval runtime is
  // attached, so a test has to ask for either one explicitly.
  Result<void> resolve(const std::string& id, bool confirm = false, const ApprovalRejecter* rejecter = nullptr) {
    return resolve_game_conflict(engine(), "game_1", id, GameChange::SelectAdapter, confirm, rejecter);
  }
  fs::path user_root_;
};

TEST_F(Conflicts, WhichPlansBelongToTheGame) {
  // Listings run from the newest created_at to the oldest. The values "5" down to "0" are text in
  // that order, which fixes the indexes checked below.
  add_plan("txn_user_root", "planned", std::nullopt, {FileOp::mkdir(user_root_ / "x")}, "5");
  // The path lies in game_1's folder but the row names game_2. The stored id decides, so this plan
  // appears in neither listing.
  add_plan("txn_other_game", "planned", "game_2", {FileOp::mkdir(game_ / "x")}, "4");
  add_plan("txn_files_unowned", "planned", std::nullopt, {FileOp::mkdir(base_ / "elsewhere")}, "3");
  add_plan("txn_approved_unowned", "approved", std::nullopt, {FileOp::mkdir(game_ / "y")}, "2");
  add_plan("txn_other_recovery", "applying", "game_2", {FileOp::mkdir(base_ / "other" / "z")}, "1");
  // The plan text "{" is broken JSON, so no paths can be read from it. The row is still listed as
  // a blocker, because its owner cannot be ruled out.
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_unreadable','files','approved','{','0')");

  const auto selecting = list(GameChange::SelectAdapter);
  ASSERT_EQ(selecting.size(), 3u);
  // A planned "files" plan without a game id counts only for a removal.
  EXPECT_EQ(selecting[0].id, "txn_approved_unowned");
  EXPECT_EQ(selecting[0].resolution_hint, "此计划已批准，须明确确认后才能解除。");
  EXPECT_EQ(selecting[1].id, "txn_other_recovery");
  EXPECT_EQ(selecting[1].kind, "recovery");
  EXPECT_EQ(selecting[1].summary, "其他文件事务的恢复尚未完成，暂时不能更改适配包绑定。");
  // A recovery of another game blocks this one too, but its paths are withheld and it cannot be
  // dismissed from here.
  EXPECT_TRUE(selecting[1].paths.empty());
  EXPECT_FALSE(selecting[1].can_resolve);
  EXPECT_EQ(selecting[2].id, "txn_unreadable");
  EXPECT_EQ(selecting[2].resolution_hint, "无法读取计划并核对游戏归属，不能安全解除。");
  EXPECT_EQ(selecting[2].detail, "计划类型：files");

  const auto removing = list(GameChange::Remove);
  // In order: txn_user_root ("5"), txn_approved_unowned ("2"), txn_other_recovery ("1"),
  // txn_unreadable ("0"). txn_files_unowned is absent because its path is under none of game_1's
  // folders.
  ASSERT_EQ(removing.size(), 4u);
  EXPECT_EQ(removing[0].id, "txn_user_root");
  EXPECT_EQ(removing[0].kind, "file_plan");
  EXPECT_EQ(removing[0].paths, std::vector<std::string>{(user_root_ / "x").string()});
  EXPECT_EQ(removing[0].detail, "计划操作：新建目录 (mkdir) ×1");
  EXPECT_TRUE(removing[0].can_resolve);
  EXPECT_EQ(removing[0].resolution_hint, std::nullopt);
  EXPECT_EQ(removing[2].summary, "其他文件事务的恢复尚未完成，暂时不能移除游戏。");
}

TEST_F(Conflicts, APlansPathsAreListedOnceInByteOrderBesideItsOperations) {
  // Sources and targets together, a path named twice, and one longer path
  // under another, in an order unlike the listed one ("~" sorts after the
  // game folder's name).
  const fs::path staging = base_ / "~staging" / "z";
  // The four operations name six paths, of which b appears twice, leaving five. In byte order "B"
  // (0x42) comes before "a" (0x61), and a folder comes before what lies under it.
  add_plan("txn_many", "planned", "game_1",
           {FileOp::copy(staging, game_ / "b"), FileOp::copy(game_ / "a", game_ / "b"),
            FileOp::mkdir(game_ / "a" / "deeper"), FileOp::mkdir(game_ / "B")});
  const auto conflicts = list(GameChange::Remove);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].paths,
            (std::vector<std::string>{(game_ / "B").string(), (game_ / "a").string(),
                                      (game_ / "a" / "deeper").string(), (game_ / "b").string(),
                                      staging.string()}));
  // Operations are counted per entry and not per path, so the repeated target b does not lower the
  // count of two copies.
  EXPECT_EQ(conflicts[0].detail, "计划操作：复制 (copy) ×2、新建目录 (mkdir) ×2");
}

// The window renders a plan's summary from its key only where the key is
// that of the text listed: a row whose summary was written apart from its
// plan, or a plan stored without a key, keeps its text alone.
TEST_F(Conflicts, APlansKeyedSummaryIsListedOnlyWhenItIsTheListedText) {
  const auto keyed = error::NativeMessage::make("plan.library_install", {{"name", "BetterSky.7z"}, {"game", "MyGame"}});
  // The plan's own summary text is the same in each case. What varies is whether the plan stores a
  // key and whether the row's summary still equals that key's text.
  struct Case {
    const char* id;
    std::optional<error::NativeMessage> stored_key;
    std::string row_summary;
    bool listed_keyed;
  };
  const Case cases[] = {
      {"txn_keyed", keyed, keyed.message, true},
      {"txn_summary_apart", keyed, "另写的摘要", false},
      {"txn_unkeyed", std::nullopt, keyed.message, false},
  };
  for (const auto& c : cases) {
    transaction::FilePlan plan;
    plan.id = c.id;
    plan.summary = keyed.message;
    plan.summary_message = c.stored_key;
    plan.created_at = "t";
    // Two copies and one mkdir give the counts {copy, 2} and {mkdir, 1} expected below.
    for (const char* name : {"a", "b"}) plan.entries.push_back({FileOp::copy(base_ / name, game_ / name), {}, {}, "add"});
    plan.entries.push_back({FileOp::mkdir(game_ / "Data"), {}, {}, "add"});
    TVL_MUST(rows::insert_file_transaction(db(), {.id = c.id, .status = "planned", .game_id = "game_1",
                                                  .plan_json = TVL_MUST(json::to_text(plan)),
                                                  .summary = c.row_summary}));
  }
  const auto listed = list(GameChange::SelectAdapter);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Found by id, so these checks do not depend on the order of the listing.
    const auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return l.id == c.id; });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->summary, c.row_summary);
    // For txn_summary_apart the plan does hold a key, but the row's text differs from the key's
    // message, so the key is dropped and the row's text is what gets listed.
    EXPECT_EQ(it->summary_message, c.listed_keyed ? std::optional(keyed) : std::nullopt);
    EXPECT_EQ(it->operations, (std::vector<OperationCount>{{"copy", 2}, {"mkdir", 1}}));
    EXPECT_EQ(it->resolution_hint_message, std::nullopt);
  }
  // The record keeps its members and adds the keyed ones after them.
  const auto text = TVL_MUST(json::to_text(listed.front()));
  EXPECT_NE(text.find(R"("resolutionHint":null,"summaryMessage":{"key":"plan.library_install")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("operations":[{"op":"copy","count":2},{"op":"mkdir","count":1}],"resolutionHintMessage":null})"),
            std::string::npos)
      << text;
}

// Fixed texts are listed with their keys, and the stored texts are the keys' zh-CN ones.
TEST_F(Conflicts, FixedTextsAreListedKeyed) {
  add_plan("txn_approved", "approved", "game_1", {FileOp::mkdir(game_ / "y")}, "2");
  add_plan("txn_other_recovery", "applying", "game_2", {FileOp::mkdir(base_ / "other" / "z")}, "1");
  const auto listed = list(GameChange::SelectAdapter);
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(listed[0].resolution_hint_message);
  EXPECT_EQ(listed[0].resolution_hint_message->key, "conflict.hint_approved");
  EXPECT_EQ(listed[0].resolution_hint_message->message, listed[0].resolution_hint);
  ASSERT_TRUE(listed[1].summary_message);
  EXPECT_EQ(listed[1].summary_message->key, "conflict.recovery_elsewhere_adapter");
  EXPECT_EQ(listed[1].summary_message->message, listed[1].summary);
  EXPECT_TRUE(listed[1].operations.empty()) << "another game's plan is not described";
  EXPECT_EQ(listed[1].resolution_hint_message->key, "conflict.hint_recovery");
  // The same two plans are listed in the same order for a removal, but the recovery's key now
  // names that change.
  EXPECT_EQ(list(GameChange::Remove)[1].summary_message->key, "conflict.recovery_elsewhere_remove");
}

TEST_F(Conflicts, PendingReviewFailsOnlyOnUnattributablePlans) {
  auto pending = [&] {
    // The connection is held for this one call and released on return, so that the statements
    // between the calls can use the database.
    auto conn = db().conn();
    return has_pending_review(*conn, "game_1", game_, false);
  };
  EXPECT_FALSE(TVL_MUST(pending()));
  // A row whose plan cannot be read turns the answer into an error. Returning false would let the
  // change go ahead beside a plan that might belong to this game.
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_unreadable','other','planned','[','0')");
  EXPECT_THAT(pending(), IsError(Kind::Conflict, "存在无法核对归属的未完成文件计划，请先处理该计划"));
  // The unreadable row is still there, yet the answer is now a plain true: a plan known to belong
  // to the game settles the question.
  add_plan("txn_mine", "planned", "game_1", {FileOp::mkdir(game_ / "a")});
  EXPECT_TRUE(TVL_MUST(pending()));
}

TEST_F(Conflicts, PlanDetailCountsOperationsInLabelOrder) {
  transaction::FilePlan plan;
  for (int i = 0; i < 3; ++i) plan.entries.push_back({FileOp::copy("/a", "/b"), {}, {}, "add"});
  plan.entries.push_back({FileOp::mkdir("/c"), {}, {}, "add"});
  EXPECT_EQ(plan_detail(std::string("说明"), plan), "说明；计划操作：复制 (copy) ×3、新建目录 (mkdir) ×1");
  EXPECT_EQ(plan_detail(std::nullopt, plan), "计划操作：复制 (copy) ×3、新建目录 (mkdir) ×1");
  // With no description and no plan there is nothing to say, and the result is nullopt, not an
  // empty string.
  EXPECT_EQ(plan_detail(std::string(""), std::nullopt), std::nullopt);
  // The plan's paths are /a, /b and /c. A relative root matches nothing, "/a" matches by equality
  // and "/" as a parent of all three. "/ab" only shares leading characters with "/a", so the
  // comparison goes by whole path components.
  EXPECT_FALSE(overlaps_game(plan_paths(plan), {"relative"}));
  EXPECT_TRUE(overlaps_game(plan_paths(plan), {"/a"}));
  EXPECT_TRUE(overlaps_game(plan_paths(plan), {"/"}));
  EXPECT_FALSE(overlaps_game(plan_paths(plan), {"/ab"}));
}

TEST_F(Conflicts, AnApprovedPlanNeedsExplicitConfirmation) {
  add_plan("txn_a", "approved", "game_1", {FileOp::mkdir(game_ / "a")});
  EXPECT_THAT(resolve("txn_a"), IsError(Kind::Conflict, "计划已批准，必须明确确认后才能解除"));
  EXPECT_EQ(status_of("txn_a"), "approved");
  TVL_ASSERT_OK(resolve("txn_a", true));
  // A dismissed plan ends as "failed" with an explanatory error text, which takes it out of the
  // unfinished plans. That is why resolving it a second time gives NotFound.
  EXPECT_EQ(status_of("txn_a"), "failed");
  EXPECT_EQ(query<std::string>("SELECT error FROM file_transactions WHERE id='txn_a'"), "用户解除文件计划，未执行文件操作");
  EXPECT_FALSE(fs::exists(game_ / "a"));
  EXPECT_THAT(resolve("txn_a", true), IsError(Kind::NotFound, "冲突不属于此游戏、已处理或不存在"));
}

TEST_F(Conflicts, AnotherGamesPlanOrOneChangedSinceListedIsNotCleared) {
  add_plan("txn_theirs", "planned", "game_2", {FileOp::mkdir(base_ / "other" / "a")});
  add_plan("txn_mine", "planned", "game_1", {FileOp::mkdir(game_ / "a")});
  ASSERT_EQ(ids(GameChange::Remove), std::vector<std::string>{"txn_mine"});
  // Changes the status after the listing, as another writer could. Resolving has to read the row
  // again and not rely on what was listed.
  run("UPDATE file_transactions SET status='committed' WHERE id='txn_mine'");
  for (const std::string id : {"txn_theirs", "txn_mine"}) {
    SCOPED_TRACE(id);
    // Confirmation is given, so the refusal cannot be due to a missing one. The row checks
    // afterwards show that a refused call leaves the status alone.
    EXPECT_THAT(resolve(id, true), IsError(Kind::NotFound, "冲突不属于此游戏、已处理或不存在"));
  }
  EXPECT_EQ(status_of("txn_theirs"), "planned");
  EXPECT_EQ(status_of("txn_mine"), "committed");
}

TEST_F(Conflicts, RecoveriesAndUnattributablePlansStay) {
  add_plan("txn_r", "rolling_back", "game_1", {FileOp::mkdir(game_ / "a")});
  EXPECT_THAT(resolve("txn_r"), IsError(Kind::Conflict, "待恢复的文件事务不能解除，请先恢复事务"));
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_u','x','approved','{','0')");
  // Confirmation lifts the guard on approved plans only for a plan whose owner is known; it does
  // not help an unreadable one.
  EXPECT_THAT(resolve("txn_u", true), IsError(Kind::Conflict, "无法核对文件计划的游戏归属，不能解除"));
  EXPECT_EQ(status_of("txn_r"), "rolling_back");
  EXPECT_EQ(status_of("txn_u"), "approved");
}

// The Adapter tab shows a refused dismissal in its language: each refusal
// is the catalog's sentence under its kind, so it reaches the window keyed.
TEST_F(Conflicts, RefusedDismissalsReachTheWindowKeyed) {
  add_plan("txn_r", "rolling_back", "game_1", {FileOp::mkdir(game_ / "a")});
  add_plan("txn_a", "approved", "game_1", {FileOp::mkdir(game_ / "b")});
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_u','x','approved','{','0')");
  struct Case {
    const char* id;
    const char* key;
  };
  // No case passes confirmation. txn_u is approved as well, yet it reports the unattributable key,
  // so ownership is checked before confirmation.
  const Case cases[] = {
      {"txn_r", "blocker.recovery_pending"},
      {"txn_u", "blocker.unattributable"},
      {"txn_a", "blocker.approved_unconfirmed"},
      {"txn_none", "blocker.gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = resolve(c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().presentation().key, c.key);
  }
}

// A stand-in for the agent runtime's approvals: it reads the database when
// asked (as the runtime may) and records what it was told.
class RecordingRejecter : public ApprovalRejecter {
 public:
  explicit RecordingRejecter(const db::Db& db, bool waiting = true) : db_(db), waiting_(waiting) {}
  // The answer is yes only if the approval row exists and the flag is set; a false flag stands for
  // a turn that is not waiting. The conversation id is not used.
  bool is_waiting(std::string_view, std::string_view approval_id) const override {
    auto conn = db_.conn();  // aborts if the caller held the mutex
    auto n = conn->query_row<std::int64_t>("SELECT count(*) FROM approvals WHERE id=?1", approval_id);
    return waiting_ && n && *n == 1;
  }
  // Reads the status at the moment of delivery, which lets a test tell whether the write came
  // first. It takes the connection itself, so the caller must have released its own.
  Result<void> reject(std::string_view conversation_id, std::string_view approval_id) const override {
    auto conn = db_.conn();
    status_seen = TVL_TRY(conn->query_row<std::string>("SELECT status FROM approvals WHERE id=?1", approval_id));
    delivered.push_back(std::string(conversation_id) + "/" + std::string(approval_id));
    return {};
  }
  // The interface's methods are const, so what they record has to be mutable.
  mutable std::vector<std::string> delivered;
  mutable std::string status_seen;

 private:
  // A reference, so the database must outlive the rejecter.
  const db::Db& db_;
  bool waiting_;
};

// Adds a pending approval tied to game_1 through its conversation. Its tool call is running, which
// is the state in which an agent turn may be waiting for the answer.
class ApprovalConflicts : public Conflicts {
 protected:
  void SetUp() override {
    Conflicts::SetUp();
    TVL_MUST(rows::insert_conversation(db(), {.id = "conv_1", .game_id = "game_1"}));
    TVL_MUST(rows::insert_tool_call(db(), {.id = "call_1", .conversation_id = "conv_1", .status = "running",
                                           .approval_status = "pending"}));
    TVL_MUST(rows::insert_approval(db(), {.id = "appr_1", .conversation_id = "conv_1", .tool_call_id = "call_1"}));
  }
};

TEST_F(ApprovalConflicts, RejectionReachesTheWaitingTurnAfterTheWriteCommitted) {
  const auto listed = list(GameChange::SelectAdapter);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "approval");
  EXPECT_TRUE(listed[0].can_resolve);
  EXPECT_EQ(listed[0].resolution_hint, "解除会拒绝审批，不会执行计划或回滚文件。");

  RecordingRejecter rejecter(db());
  // An approval needs no confirmation, unlike an approved plan.
  TVL_ASSERT_OK(resolve("appr_1", false, &rejecter));
  EXPECT_EQ(rejecter.delivered, std::vector<std::string>{"conv_1/appr_1"});
  EXPECT_EQ(rejecter.status_seen, "rejected");  // delivered after the commit
  // The tool call carries its own copy of the approval state, and both rows must change together.
  EXPECT_EQ(query<std::string>("SELECT approval_status FROM tool_calls WHERE id='call_1'"), "rejected");
  EXPECT_THAT(resolve("appr_1", false, &rejecter), IsError(Kind::NotFound, "冲突不属于此游戏、已处理或不存在"));
}

TEST_F(ApprovalConflicts, AFailedWriteDeliversNoRejection) {
  // The trigger makes an UPDATE on approvals fail, which stands in for a write that cannot
  // complete.
  run("CREATE TRIGGER refuse BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT, 'refused'); END");
  RecordingRejecter rejecter(db());
  EXPECT_THAT(resolve("appr_1", false, &rejecter), IsError(Kind::Db, ::testing::_));
  // Delivering here would tell the turn about a rejection that the database does not hold.
  EXPECT_TRUE(rejecter.delivered.empty());
  EXPECT_EQ(query<std::string>("SELECT status FROM approvals WHERE id='appr_1'"), "pending");
  EXPECT_EQ(query<std::string>("SELECT approval_status FROM tool_calls WHERE id='call_1'"), "pending");
}

TEST_F(ApprovalConflicts, ARunningToolCallWithoutAWaitingTurnIsNotTouched) {
  RecordingRejecter rejecter(db(), /*waiting=*/false);
  // While the tool call is running, the absence of a waiting turn means the answer has nowhere to
  // go, so the request is refused and can be retried.
  EXPECT_THAT(resolve("appr_1", false, &rejecter),
              IsError(Kind::Conflict, "审批正在初始化或已收到答复，请刷新后重试"));
  // Once the call is no longer running there is no turn to tell: the rejection is written and
  // nothing is delivered.
  run("UPDATE tool_calls SET status='done'");
  TVL_ASSERT_OK(resolve("appr_1", false, &rejecter));
  EXPECT_TRUE(rejecter.delivered.empty());
  EXPECT_EQ(query<std::string>("SELECT status FROM approvals WHERE id='appr_1'"), "rejected");
}

TEST_F(ApprovalConflicts, ApprovalTiedThroughToolArguments) {
  // conv_2 has no game of its own, so appr_2 can be tied to game_1 only through the gameId nested
  // in its tool call's arguments.
  TVL_MUST(rows::insert_conversation(db(), {.id = "conv_2"}));
  TVL_MUST(rows::insert_tool_call(db(), {.id = "call_2", .conversation_id = "conv_2",
                                         .arguments_json = R"({"request":{"gameId":"game_1"}})"}));
  TVL_MUST(rows::insert_approval(db(), {.id = "appr_2", .conversation_id = "conv_2", .tool_call_id = "call_2",
                                        .created_at = "u"}));
  // appr_3 belongs to a conversation of game_2 and has no tool call, so it must stay out of the
  // listing.
  TVL_MUST(rows::insert_conversation(db(), {.id = "conv_3", .game_id = "game_2"}));
  TVL_MUST(rows::insert_approval(db(), {.id = "appr_3", .conversation_id = "conv_3"}));
  EXPECT_EQ(ids(GameChange::SelectAdapter), (std::vector<std::string>{"appr_2", "appr_1"}));
}

}  // namespace
}  // namespace tvl::game_actions
