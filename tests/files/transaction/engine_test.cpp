// FileEngine over a real data folder and a real manager.db: the path guard,
// plan building, storage and approval, retention places and the journal.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/paths/paths.h"
#include "engine_fixture.h"
#include "test_support.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "files/transaction/write_lock.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::transaction {
namespace {

namespace rows = test::rows;

class EngineTest : public test::EngineFixture {
 protected:
  // As the engine reports it, not as the row reads.
  std::string status_of(const std::string& id) {
    auto state = engine_->transaction_state(id);
    TVL_EXPECT_OK(state);
    return state ? std::string(to_text(state->status)) : "";
  }

  fs::path data() const { return layout().root(); }
};

TEST_F(EngineTest, GuardRefusals) {
  fs::create_directories(game_ / "sub");
  fs::create_directories(data() / "staging" / "work");
  fs::create_symlink(base_, game_ / "escape");
  const fs::path d = data();
  struct Case {
    const char* name;
    fs::path path;
    bool authority;
    std::string message;  // empty: allowed; "escape": refused as outside the roots
  } cases[] = {
      {"inside a game root", game_ / "sub" / "f.txt", false, ""},
      {"inside staging", d / "staging" / "work" / "f", false, ""},
      {"retained component in capitals", game_ / ".TVL-RETAINED" / "x", false, "不能修改事务保留目录"},
      {"unfinished payload", d / "downloads" / "a.PART", false, "未完成或隔离的载荷只能通过回收站工具移走，不能部署"},
      {"quarantined payload", d / "staging" / "x.rejected", false,
       "未完成或隔离的载荷只能通过回收站工具移走，不能部署"},
      {"mod library", d / "Mods" / "m.zip", false, "通用文件计划不能使用 Mods 库内路径：" + (d / "Mods" / "m.zip").string()},
      {"logs folder", d / "logs" / "x", false, "管理器内部路径不可由文件工具修改: " + (d / "logs" / "x").string()},
      {"staging itself", d / "staging", false, "管理器内部路径不可由文件工具修改: " + (d / "staging").string()},
      {"trash", d / "trash" / "x", false, "管理器内部路径不可由文件工具修改: " + (d / "trash" / "x").string()},
      {"the game root", game_, false, "不能移动或覆盖已登记的游戏根目录"},
      {"credential file", game_ / ".env", false, "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {"ancestor of the data folder", base_, true, "不能移动或覆盖管理器存储目录及其上级目录"},
      {"outside, no authority", base_ / "elsewhere" / "f", false, "escape"},
      {"link escaping the root", game_ / "escape" / "f", false, "escape"},
  };
  const std::vector<fs::path> roots{game_};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FileEngine::guard_with_roots(layout(), c.authority, c.path, PathRules::Guarded, roots);
    if (c.message == "escape") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(error::Kind::PathEscape)) << r.error().debug();
      continue;
    }
    if (c.message.empty()) {
      TVL_EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::Denied)) << r.error().debug();
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // Internal plans may aim at the trash and the backups.
  EXPECT_TRUE(FileEngine::guard_with_roots(layout(), false, d / "trash" / "x", PathRules::Internal, roots));
  EXPECT_TRUE(FileEngine::guard_with_roots(layout(), false, d / "backups" / "x", PathRules::Internal, roots));
}

TEST_F(EngineTest, PlanBuildingRules) {
  test::write_file(game_ / "a.txt", "abc");
  test::write_file(game_ / "b.txt", "old");
  fs::create_directories(game_ / "dir" / "inner");

  auto overwrite = engine_->plan_file_ops(std::vector{FileOp::copy(game_ / "a.txt", game_ / "b.txt")}, "s");
  TVL_ASSERT_OK(overwrite);
  ASSERT_EQ(overwrite->entries.size(), 1u);
  EXPECT_EQ(overwrite->entries[0].impact, "overwrite");
  EXPECT_EQ(overwrite->entries[0].before, (Fingerprint{"file", 3, util::sha256_bytes("old")}));
  EXPECT_EQ(overwrite->total_bytes, 3u);
  EXPECT_TRUE(overwrite->id.starts_with("txn_"));
  EXPECT_FALSE(overwrite->requires_review);
  EXPECT_EQ(status_of(overwrite->id), "planned");

  auto mkdir = engine_->plan_file_ops(std::vector{FileOp::mkdir(game_ / "new")}, "m");
  ASSERT_TRUE(mkdir);
  EXPECT_EQ(mkdir->total_bytes, 0u);
  EXPECT_EQ(mkdir->entries[0].impact, "add");
  EXPECT_FALSE(mkdir->entries[0].before);
  EXPECT_FALSE(mkdir->entries[0].source);

  test::write_file(layout().staging() / "job" / "p.bin", "pp");
  auto staged = engine_->plan_file_ops(std::vector{FileOp::copy(layout().staging() / "job" / "p.bin", game_ / "p.bin")}, "r");
  TVL_ASSERT_OK(staged);
  EXPECT_TRUE(staged->requires_review);

  struct Case {
    const char* name;
    std::vector<FileOp> ops;
    std::string message;
  } cases[] = {
      {"empty", {}, "文件计划至少需要一项操作"},
      {"directory copy", {FileOp::copy(game_ / "dir", game_ / "dir2")}, "目录复制必须先展开成逐文件计划"},
      {"mkdir over a file", {FileOp::mkdir(game_ / "a.txt")}, "目录已经存在: " + (game_ / "a.txt").string()},
      {"move onto a directory", {FileOp::move(game_ / "a.txt", game_ / "dir")}, "不能覆盖整个目录，请使用逐文件计划"},
      {"same target twice", {FileOp::mkdir(game_ / "x"), FileOp::mkdir(game_ / "x")},
       "同一计划不能重复修改或包含另一个操作路径"},
      {"nested targets", {FileOp::mkdir(game_ / "x"), FileOp::mkdir(game_ / "x" / "y")},
       "同一计划不能重复修改或包含另一个操作路径"},
      // Names that sort between "x" and "x/" ('-' and '.' before '/') must not
      // hide what lies inside x.
      {"target holding an earlier one past its neighbours",
       {FileOp::mkdir(game_ / "x" / "y"), FileOp::mkdir(game_ / "x-1"), FileOp::mkdir(game_ / "x.d"),
        FileOp::mkdir(game_ / "x")},
       "同一计划不能重复修改或包含另一个操作路径"},
      {"target inside an earlier one past its neighbours",
       {FileOp::mkdir(game_ / "x-1"), FileOp::mkdir(game_ / "x.d"), FileOp::mkdir(game_ / "x"),
        FileOp::mkdir(game_ / "x" / "y")},
       "同一计划不能重复修改或包含另一个操作路径"},
      {"source also a target", {FileOp::copy(game_ / "a.txt", game_ / "b.txt"), FileOp::copy(game_ / "b.txt", game_ / "c.txt")},
       "复制源不能同时被本计划修改"},
      {"move into itself", {FileOp::move(game_ / "dir", game_ / "dir" / "inner" / "moved")}, "源路径与目标路径不能互相包含"},
      {"write_text without authority", {FileOp::write_text(game_ / "t.txt", "abc")},
       "只有桌面 Agent 的通用文件计划支持 write_text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine_->plan_file_ops(c.ops, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // Neighbours that only share the start of a name do not overlap.
  auto neighbours = engine_->plan_file_ops(
      std::vector{FileOp::mkdir(game_ / "x"), FileOp::mkdir(game_ / "x-1"), FileOp::mkdir(game_ / "x.d"),
                  FileOp::copy(game_ / "a.txt", game_ / "a.txt-copy")},
      "n");
  TVL_ASSERT_OK(neighbours);
  EXPECT_EQ(neighbours->entries.size(), 4u);
  auto missing = engine_->plan_file_ops(std::vector{FileOp::copy(game_ / "nope", game_ / "c.txt")}, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(error::Kind::NotFound));
}

// Targets in folders that do not exist yet, several side by side as a
// trash plan has them: each resolves as the guard resolves it on its own,
// and a registered root missing at or below such a folder is refused as
// the guard refuses it, under either rules.
TEST_F(EngineTest, TargetsInMissingFoldersAreGuardedAsAlone) {
  struct Case {
    const char* name;
    std::string registered;  // below the case's folder; empty: none
    bool refused;
  } cases[] = {
      {"plain missing folders", "", false},
      {"missing root at the last folder", "new3", true},
      {"missing root at the last target", "new3/t", true},
      {"missing root beside the folders", "other", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const PathRules rules : {PathRules::Internal, PathRules::Guarded}) {
      SCOPED_TRACE(std::string(c.name) + (rules == PathRules::Internal ? " (internal)" : " (guarded)"));
      const fs::path d = game_ / ("case" + std::to_string(n++));
      std::vector<FileOp> ops;
      for (int i = 0; i < 4; ++i) {
        test::write_file(d / ("s" + std::to_string(i)), "S");
        ops.push_back(FileOp::move(d / ("s" + std::to_string(i)), d / ("new" + std::to_string(i)) / "t"));
      }
      if (!c.registered.empty())
        TVL_ASSERT_OK(rows::insert_game_user_root(db(), {.root_id = d.string(), .path = d / c.registered}));
      auto guard = write_lock();
      auto built = engine_->build_plan_with_sources(ops, "s", rules, nullptr);
      if (c.refused) {
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().detail(), "已登记管理根缺失或已被链接替换: " + (d / c.registered).string());
        continue;
      }
      TVL_ASSERT_OK(built);
      ASSERT_EQ(built->entries.size(), ops.size());
      for (std::size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(built->entries[i].operation.dst, ops[i].dst);
        EXPECT_FALSE(built->entries[i].before);
      }
    }
  }
}

TEST_F(EngineTest, AgentPlansAreReviewedAndHidden) {
  const auto agent = engine_->with_local_agent_authority(true);
  auto plan = agent.plan_file_ops(std::vector{FileOp::write_text(game_ / "t.txt", "abc")}, "w");
  TVL_ASSERT_OK(plan);
  EXPECT_TRUE(plan->requires_review);
  EXPECT_EQ(plan->entries[0].source, (Fingerprint{"file", 3, util::sha256_bytes("abc")}));
  EXPECT_EQ(plan->total_bytes, 3u);
  EXPECT_EQ(engine_->transaction_state(plan->id)->kind, PlanKind::LocalAgentFiles);

  auto hidden = engine_->get_plan(plan->id);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().is(error::Kind::NotFound));
  EXPECT_EQ(hidden.error().detail(), plan->id);
  EXPECT_EQ(engine_->approve_plan(plan->id).error().detail(), "计划不存在或不再等待审批");
  EXPECT_FALSE(engine_->for_transaction(PlanKind::LocalAgentFiles));
  EXPECT_TRUE(agent.for_transaction(PlanKind::LocalAgentFiles)->local_agent_authority());
  EXPECT_FALSE(agent.for_transaction(PlanKind::Files)->local_agent_authority());

  auto seen = agent.get_plan(plan->id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, *plan);
  EXPECT_TRUE(agent.approve_plan(plan->id));
}

TEST_F(EngineTest, ApprovalAndReviewAreCompareAndSet) {
  auto plan = engine_->plan_file_ops(std::vector{FileOp::mkdir(game_ / "n")}, "m");
  ASSERT_TRUE(plan);
  auto reviewed = engine_->require_review(plan->id);
  TVL_ASSERT_OK(reviewed);
  EXPECT_TRUE(reviewed->requires_review);
  EXPECT_TRUE(engine_->get_plan(plan->id)->requires_review);

  EXPECT_TRUE(engine_->approve_plan(plan->id));
  EXPECT_EQ(status_of(plan->id), "approved");
  auto twice = engine_->approve_plan(plan->id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(error::Kind::Conflict));
  EXPECT_EQ(twice.error().detail(), "计划不存在或不再等待审批");
  EXPECT_EQ(engine_->require_review(plan->id).error().detail(), "只能为尚未批准的计划设置审查要求");
  EXPECT_EQ(engine_->approve_plan("txn_missing").error().detail(), "计划不存在或不再等待审批");

  run("UPDATE file_transactions SET status='committed' WHERE id=?1", plan->id);
  EXPECT_TRUE(engine_->get_plan(plan->id));  // any status loads

  auto conn = engine_->db().conn();
  EXPECT_FALSE(FileEngine::persist_plan(*conn, *reviewed, PathRules::Guarded));  // same id twice
}

// A large plan read back is the plan its stored text says, whether the
// reading parses the text or takes the plan kept from its storing; a text
// rewritten after the plan was stored is what is read.
TEST_F(EngineTest, LargePlanReadBackIsItsStoredText) {
  std::vector<FileOp> ops;
  for (int i = 0; i < 300; ++i) ops.push_back(FileOp::mkdir(game_ / fmt::format("dir{:03}", i)));
  test::write_file(game_ / "src" / "a.txt", "abc");
  test::write_file(game_ / "src" / "b.txt", "bee");
  test::write_file(game_ / "over.txt", "old");
  ops.push_back(FileOp::copy(game_ / "src" / "a.txt", game_ / "copied" / "a.txt"));
  ops.push_back(FileOp::copy(game_ / "src" / "a.txt", game_ / "over.txt"));
  ops.push_back(FileOp::move(game_ / "src" / "b.txt", game_ / "moved" / "b.txt"));
  auto plan = engine_->plan_file_ops(ops, error::NativeMessage::make("plan.snapshot_create", {{"label", "big"}}));
  TVL_ASSERT_OK(plan);
  const auto stored = [&] {
    return query<std::string>("SELECT plan_json FROM file_transactions WHERE id=?1", plan->id);
  };
  const auto parsed = [&] {
    auto p = json::from_text<FilePlan>(stored());
    TVL_EXPECT_OK(p);
    return p ? *p : FilePlan{};
  };

  auto first = engine_->get_plan(plan->id);
  TVL_ASSERT_OK(first);
  EXPECT_EQ(*first, *plan);
  EXPECT_EQ(*first, parsed());
  ASSERT_EQ(first->entries.size(), ops.size());
  EXPECT_EQ(first->entries[301].before, (Fingerprint{"file", 3, util::sha256_bytes("old")}));
  EXPECT_EQ(first->entries[302].source, (Fingerprint{"file", 3, util::sha256_bytes("bee")}));
  EXPECT_TRUE(first->summary_message);

  // Rewritten rows: a changed summary, then a review requirement.
  run("UPDATE file_transactions SET plan_json=replace(plan_json, 'dir007', 'elsewhere') WHERE id=?1", plan->id);
  auto rewritten = engine_->get_plan(plan->id);
  TVL_ASSERT_OK(rewritten);
  EXPECT_EQ(rewritten->entries[7].operation.dst, game_ / "elsewhere");
  EXPECT_EQ(*rewritten, parsed());
  TVL_ASSERT_OK(engine_->require_review(plan->id));
  auto reviewed = engine_->get_plan(plan->id);
  TVL_ASSERT_OK(reviewed);
  EXPECT_TRUE(reviewed->requires_review);
  EXPECT_EQ(*reviewed, parsed());

  // Another plan stored since: each reads as its own text says.
  auto other = engine_->plan_file_ops(ops, "again");
  TVL_ASSERT_OK(other);
  EXPECT_EQ(engine_->get_plan(other->id)->summary, "again");
  EXPECT_EQ(*engine_->get_plan(plan->id), parsed());
}

// The apply of a large plan takes the plan kept from its storing over
// where the stored text is still the one kept: what it applies and answers
// is the plan its stored text says (a review requirement written after the
// storing included), and the plan read back afterwards is still whole.
TEST_F(EngineTest, LargePlanAppliedIsItsStoredPlan) {
  for (const bool reviewed : {false, true}) {
    SCOPED_TRACE(reviewed ? "text rewritten" : "text as kept");
    const fs::path made = game_ / (reviewed ? "reviewed" : "kept");
    std::vector<FileOp> ops;
    for (int i = 0; i < 300; ++i) ops.push_back(FileOp::mkdir(made / fmt::format("dir{:03}", i)));
    auto plan = engine_->plan_file_ops(ops, "big");
    TVL_ASSERT_OK(plan);
    // Read back before the apply, as the window does to show it.
    TVL_ASSERT_OK(engine_->get_plan(plan->id));
    if (reviewed) {
      TVL_ASSIGN_OR_FAIL(auto rewritten, engine_->require_review(plan->id));
      plan = std::move(rewritten);
    }
    TVL_ASSERT_OK(engine_->approve_plan(plan->id));
    TVL_ASSIGN_OR_FAIL(auto applied, engine_->apply_file_ops(plan->id));
    EXPECT_EQ(applied, *plan);
    EXPECT_EQ(applied.requires_review, reviewed);
    EXPECT_EQ(status_of(plan->id), "committed");
    for (const int i : {0, 299}) EXPECT_TRUE(fs::is_directory(made / fmt::format("dir{:03}", i)));
    TVL_ASSIGN_OR_FAIL(auto after, engine_->get_plan(plan->id));
    EXPECT_EQ(after, *plan);
    EXPECT_EQ(after.entries.size(), ops.size());
  }
}

// What the engine tells an offer of a rollback is what its gate tells the
// press, however the change was undone by hand: the offer reads the first
// record alone where that settles it, so names that look like the
// journal's own brackets and quotes must not mislead it. A change undone
// only in part is offered, and its press refused by the checks of its files.
TEST_F(EngineTest, ARollbacksOfferIsWhatItsPressIsTold) {
  const std::string odd = "a,b]}{[\"q\\\",],{\"x\":1}";
  const struct {
    const char* name;
    std::vector<int> moved_back;  // which of the two moves the user undid by hand
    const char* offer;            // the offer's refusal, "" for none
    const char* press;            // the press's, "" for none
  } cases[] = {
      {"nothing undone", {}, "", ""},
      {"the first move undone", {0}, "", "transaction.ownership_conflict"},
      {"the last move undone", {1}, "", "transaction.ownership_conflict"},
      {"both undone", {0, 1}, "transaction.already_undone", "transaction.already_undone"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = game_ / fmt::format("offer{}", n++);
    std::vector<FileOp> ops;
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (int i = 0; i < 2; ++i) {
      const fs::path from = dir / fmt::format("{}{}", odd, i), to = dir / fmt::format("away{}", i);
      test::write_file(from, "mine");
      ops.push_back(FileOp::move(from, to));
      moves.emplace_back(from, to);
    }
    TVL_ASSIGN_OR_FAIL(auto plan, engine_->plan_file_ops(ops, "moves"));
    TVL_ASSERT_OK(engine_->approve_plan(plan.id));
    TVL_ASSERT_OK(engine_->apply_file_ops(plan.id));
    for (const int i : c.moved_back) fs::rename(moves[i].second, moves[i].first);

    TVL_ASSIGN_OR_FAIL(const auto offer, engine_->rollback_refusal(plan.id));
    EXPECT_EQ(offer ? offer->presentation().key : "", c.offer);
    const auto tree = test::tree_of(dir);
    const auto pressed = engine_->rollback_desktop_transaction(plan.id);
    EXPECT_EQ(pressed ? "" : pressed.error().presentation().key, c.press);
    if (pressed)
      for (const auto& [from, to] : moves) EXPECT_EQ(test::read_file(from), "mine");
    else
      EXPECT_EQ(test::tree_of(dir), tree);
  }
}

TEST_F(EngineTest, InterruptedTransactionRefusesEveryPlan) {
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "txn_x", .status = "recovery_failed"}));
  for (PathRules rules : {PathRules::Guarded, PathRules::Internal}) {
    SCOPED_TRACE(static_cast<int>(rules));
    auto guard = write_lock();
    auto r = engine_->build_plan_with_sources(std::vector{FileOp::mkdir(game_ / "n")}, "m", rules);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::Denied));
    EXPECT_EQ(r.error().detail(), "存在待恢复的文件事务，请先恢复一致状态");
  }
  EXPECT_EQ(engine_->plan_file_ops(std::vector<FileOp>{}, "m").error().detail(),
            "存在待恢复的文件事务，请先恢复一致状态");
  EXPECT_EQ(*engine_->interrupted_ids(), std::vector<std::string>{"txn_x"});
}

// Stored time stamps read the engine's environment, so a test can place them.
TEST_F(EngineTest, StoredTimeStampsComeFromTheEnvironmentsClock) {
  const auto planned_at = std::chrono::sys_days{std::chrono::year{2031} / 5 / 6} + std::chrono::hours(7);
  env_.set_wall(planned_at);
  auto plan = engine_->plan_file_ops(std::vector{FileOp::mkdir(game_ / "n")}, "m");
  TVL_ASSERT_OK(plan);
  EXPECT_EQ(plan->created_at, "2031-05-06T07:00:00.000Z");
  EXPECT_EQ(query<std::string>("SELECT created_at FROM file_transactions WHERE id=?1", plan->id),
            "2031-05-06T07:00:00.000Z");
  env_.advance(std::chrono::milliseconds(1500));
  TVL_ASSERT_OK(engine_->approve_plan(plan->id));
  TVL_ASSERT_OK(engine_->apply_file_ops(plan->id));
  EXPECT_EQ(query<std::string>("SELECT finished_at FROM file_transactions WHERE id=?1", plan->id),
            "2031-05-06T07:00:01.500Z");
}

TEST_F(EngineTest, PlanThatWouldFillTheDiskIsRefused) {
  test::write_file(game_ / "big", std::string(1000, 'x'));
  set_free_space(0);
  auto r = engine_->plan_file_ops(std::vector{FileOp::copy(game_ / "big", game_ / "copy")}, "c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(error::Kind::Invalid));
  EXPECT_EQ(r.error().detail(), "磁盘空间不足：需要 5096 字节，可用 0 字节");
  // A rename on the same volume writes nothing and needs no room.
  EXPECT_TRUE(engine_->plan_file_ops(std::vector{FileOp::move(game_ / "big", game_ / "moved")}, "m"));
  // Targets in folders not made yet count on the volume of the nearest
  // folder that is there, found missing once for all their neighbours.
  const struct {
    const char* name;
    std::vector<FileOp> ops;
    bool refused;
  } missing[] = {
      {"copy into a missing folder", {FileOp::copy(game_ / "big", game_ / "new" / "copy")}, true},
      {"copies into missing folders side by side",
       {FileOp::copy(game_ / "big", game_ / "new" / "a" / "copy"), FileOp::copy(game_ / "big", game_ / "new" / "b" / "copy")},
       true},
      {"move into a missing folder", {FileOp::move(game_ / "big", game_ / "new" / "deeper" / "moved")}, false},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    auto planned = engine_->plan_file_ops(c.ops, "c");
    EXPECT_EQ(!planned, c.refused);
    if (!planned && c.refused) {
      EXPECT_TRUE(planned.error().detail().starts_with("磁盘空间不足"));
    }
  }
}

TEST_F(EngineTest, StablePathCatchesReplacedParent) {
  fs::create_directories(game_ / "p");
  test::write_file(game_ / "p" / "f", "x");
  auto ok = engine_->stable_path(game_ / "p" / "f", PathRules::Guarded);
  TVL_ASSERT_OK(ok);
  fs::create_directories(game_ / "elsewhere");
  fs::rename(game_ / "p", game_ / "p-old");
  fs::create_symlink(game_ / "elsewhere", game_ / "p");
  auto moved = engine_->stable_path(game_ / "p" / "f", PathRules::Guarded);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().detail(), "计划路径的链接或父目录已改变: " + (game_ / "p" / "f").string());
}

// The guard resolves a path exactly as the lenient canonicalisation does,
// whatever mix of existing, missing and linked components it has: its
// shortcuts for link-free and not-yet-created paths must not change an
// answer or an error.
TEST_F(EngineTest, GuardResolvesLikeLenientCanonicalisation) {
  const fs::path g = game_;
  fs::create_directories(g / "real" / "deep");
  test::write_file(g / "real" / "file", "x");
  fs::create_symlink(g / "real", g / "link");
  fs::create_symlink(g / "nowhere", g / "dangling");
  fs::create_symlink(g / "real" / "file", g / "file-link");
  const fs::path cases[] = {
      g / "real" / "deep",                       // exists, no link
      g / "real" / "new",                        // one missing level
      g / "real" / "a" / "b" / "c",              // several missing levels
      g / "link" / "deep",                       // through a link, exists
      g / "link" / "new" / "x",                  // through a link, missing below it
      g / "dangling",                            // a dangling link itself
      g / "dangling" / "x",                      // below a dangling link
      g / "real" / "file" / "x",                 // below a file
      g / "real" / "file" / "x" / "y",           // further below a file
      g / "file-link",                           // a link to a file
      g / "file-link" / "x",                     // below a link to a file
      g / "real" / "deep" / ".." / "new",        // a dot-dot spelling
      fs::path(g.string() + "/real//new"),       // a doubled separator
      fs::path("/") / util::new_id("tvl-missing") / "x",  // nothing below the root exists
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    const auto expected = paths::canonicalize_lenient(path);
    const auto resolved = layout().guard_file_path(path, {}, true);
    ASSERT_EQ(resolved.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(resolved->native(), expected->native());
    } else {
      EXPECT_EQ(resolved.error().display(), expected.error().display());
    }
  }
}

TEST_F(EngineTest, RetentionLocations) {
  const fs::path user_root = game_ / "saves";
  fs::create_directories(user_root);
  TVL_ASSERT_OK(rows::insert_game_user_root(db(), {.root_id = "saves", .path = user_root}));
  TVL_ASSERT_OK(rows::insert_game_user_root(db(), {.root_id = "again", .path = game_}));

  struct Case {
    const char* name;
    fs::path path;
    fs::path expected;
  } cases[] = {
      {"data folder", data() / "staging" / "f", data() / "backups" / "T" / "n"},
      {"game root", game_ / "f", game_ / ".tvl-retained" / "T" / "n"},
      {"deeper user root wins", user_root / "s1", user_root / ".tvl-retained" / "T" / "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine_->retention_location(c.path, "T", "n");
    TVL_ASSERT_OK(r);
    EXPECT_EQ(*r, c.expected);
  }
  auto outside = engine_->retention_location(base_ / "ext" / "a" / "b" / "c", "T", "n");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is(error::Kind::PathEscape));
  auto external = engine_->with_local_agent_authority(true).retention_location(base_ / "ext" / "a" / "b" / "c", "T", "n");
  TVL_ASSERT_OK(external);
  EXPECT_EQ(*external, base_ / ".tvl-retained" / "T" / "n");

  auto retained = engine_->retained_paths();
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->size(), 2u);  // the game root is listed once though registered twice
}

TEST_F(EngineTest, JournalPreparationAndDecoding) {
  test::write_file(game_ / "a.txt", "abc");
  test::write_file(game_ / "b.txt", "old");
  FilePlan plan{"txn_T", "s", {}, 0, "t", false};
  plan.entries.push_back({FileOp::copy(game_ / "a.txt", game_ / "b.txt"), Fingerprint{"file", 3, "h"},
                          Fingerprint{"file", 3, "h"}, "overwrite"});
  plan.entries.push_back({FileOp::move(game_ / "a.txt", game_ / "m" / "n" / "a.txt"), std::nullopt,
                          Fingerprint{"file", 3, "h"}, "move"});
  plan.entries.push_back({FileOp::write_text(game_ / "w.txt", "secret text"), std::nullopt,
                          Fingerprint{"file", 11, "h"}, "add"});
  plan.entries.push_back({FileOp::mkdir(game_ / "d"), std::nullopt, std::nullopt, "add"});

  auto journal = engine_->prepare_journal(plan, plan.id);
  TVL_ASSERT_OK(journal);
  ASSERT_EQ(journal->size(), 4u);
  const auto& j = *journal;
  EXPECT_EQ(j[0].overwrite_park, game_ / ".tvl-retained" / "txn_T" / "0-original");
  EXPECT_FALSE(j[0].source_park);
  EXPECT_TRUE(j[0].created_dirs.empty());
  EXPECT_EQ(j[1].source_park, game_ / ".tvl-retained" / "txn_T" / "1-source");
  EXPECT_FALSE(j[1].overwrite_park);
  EXPECT_EQ(j[1].created_dirs, (std::vector<fs::path>{game_ / "m" / "n", game_ / "m"}));
  EXPECT_EQ(j[2].entry.operation.content, "");
  EXPECT_EQ(plan.entries[2].operation.content, "secret text");
  EXPECT_EQ(j[3].backup, data() / "backups" / "txn_T" / "3.original");
  EXPECT_EQ(j[3].undo, game_ / ".tvl-retained" / "txn_T" / "3-undone");
  EXPECT_EQ(j[3].state, JournalState::Pending);
  EXPECT_EQ(j[3].renames, std::vector<JournalRename>{});

  auto conn = engine_->db().conn();
  ASSERT_TRUE(FileEngine::persist_plan(*conn, plan, PathRules::Guarded));
  auto full = FileEngine::decode_journal(*conn, plan.id, *to_json(j));
  TVL_ASSERT_OK(full);
  EXPECT_EQ(*full, j);
  EXPECT_EQ(FileEngine::decode_journal(*conn, plan.id, "[]")->size(), 0u);

  const auto put = [&](int seq, const JournalEntry& e) {
    ASSERT_TRUE(conn->execute("INSERT INTO file_transaction_journal (transaction_id,seq,entry_json) VALUES (?1,?2,?3)",
                              plan.id, seq, *to_json(e)));
  };
  EXPECT_EQ(FileEngine::decode_journal(*conn, plan.id, R"({"entry_count":0})").error().detail(), "文件事务日志缺少条目");
  put(0, j[0]);
  put(2, j[2]);
  EXPECT_EQ(FileEngine::decode_journal(*conn, plan.id, R"({"entry_count":2})").error().detail(), "文件事务日志条目不一致");
  ASSERT_TRUE(conn->execute("UPDATE file_transaction_journal SET seq=1 WHERE seq=2"));
  auto active = FileEngine::decode_journal(*conn, plan.id, R"({"entry_count":2})");
  TVL_ASSERT_OK(active);
  EXPECT_EQ(active->size(), 2u);
  EXPECT_EQ(FileEngine::decode_journal(*conn, plan.id, R"({"entry_count":3})").error().detail(), "文件事务日志缺少条目");
  ASSERT_TRUE(conn->execute("UPDATE file_transactions SET journal_json=?1 WHERE id=?2", R"({"entry_count":2})", plan.id));
  conn.release();

  auto retained = engine_->retained_paths();
  TVL_ASSERT_OK(retained);
  EXPECT_EQ(retained->front(), game_ / ".tvl-retained");
  EXPECT_EQ(retained->size(), 1u + 2u + 1u);  // root; entry 0 undo + overwrite park; entry 2 undo
}

// A large journal stored whole reads as the plain reading of its text: the
// same records in their order whatever its names hold (quotes, escapes,
// commas and brackets), and the same error for a text that is not an array
// of records, wherever its fault lies.
TEST_F(EngineTest, LargeJournalTextDecodesAsItsPlainReading) {
  std::vector<JournalEntry> records;
  const std::string odd = "a,b]}{[\"q\\\"\\,],{\"x\":1}\u00e9";
  for (int k = 0; k < 4000; ++k) {
    JournalEntry e;
    const fs::path dst = game_ / fmt::format("d{}", k / 100) / fmt::format("{}{:05}", k % 7 ? odd : "", k);
    e.entry = PlannedEntry{FileOp::copy(game_ / "src", dst), std::nullopt, Fingerprint{"file", 4, "h"}, "add"};
    e.backup = data() / "backups" / "txn_L" / fmt::format("{}.original", k);
    e.undo = game_ / ".tvl-retained" / "txn_L" / fmt::format("{}-undone", k);
    e.state = JournalState::Done;
    e.renames = std::vector<JournalRename>{
        JournalRename{game_ / "w" / odd, dst, safe_fs::FileIdentity{7, {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)}, std::nullopt},
                      e.undo, false, std::nullopt}};
    records.push_back(std::move(e));
  }
  const std::string text = *to_json(records);
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  const std::size_t middle = text.find("},{", text.size() / 2) + 1;
  const std::string spaces(text.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"as written", text},
      {"a comma doubled in the middle", text.substr(0, middle) + "," + text.substr(middle)},
      {"a record cut in the middle", text.substr(0, middle - 40) + text.substr(middle)},
      {"a comma first", "[" + spaces + "," + text.substr(1)},
      {"a comma last", text.substr(0, text.size() - 1) + "," + spaces + "]"},
      {"cut short", text.substr(0, text.size() - 2)},
      {"something after it", text + spaces + "x"},
  };
  auto conn = engine_->db().conn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = from_json<std::vector<JournalEntry>>(c.text);
    const auto decoded = FileEngine::decode_journal(*conn, "txn_L", c.text);
    ASSERT_EQ(decoded.has_value(), plain.has_value()) << (plain ? decoded.error().display() : plain.error().display());
    if (plain) {
      EXPECT_EQ(*decoded, *plain);
      EXPECT_EQ(*decoded, records);
    } else {
      EXPECT_EQ(decoded.error().display(), plain.error().display());
    }
  }
}

// The retention check answers, path by path, what the full listing of
// retained places says, for finished and active journals and for every kind
// of parking folder; a folder of the same name that no journal parks in is
// not retained.
TEST_F(EngineTest, RetentionCheckAgreesWithTheListing) {
  const fs::path ext = base_ / "ext" / ".tvl-retained";
  const fs::path vol = game_ / "vol" / ".tvl-retained";
  const auto entry = [](fs::path undo, std::optional<fs::path> source, std::optional<fs::path> overwrite) {
    JournalEntry e;
    e.entry = PlannedEntry{FileOp::mkdir(undo.parent_path() / "target"), std::nullopt, std::nullopt, "add"};
    e.backup = undo.parent_path() / "0.original";
    e.undo = std::move(undo);
    e.source_park = std::move(source);
    e.overwrite_park = std::move(overwrite);
    return e;
  };
  const fs::path backups = data() / "backups";
  const std::vector<JournalEntry> finished{
      entry(game_ / ".tvl-retained" / "txn_A" / "0-undone", ext / "txn_A" / "0-source", std::nullopt),
      entry(backups / "txn_A" / "1-undone", std::nullopt, backups / "txn_A" / "1-original")};
  const std::vector<JournalEntry> active{entry(vol / "txn_B" / "0-undone", std::nullopt, std::nullopt)};
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "txn_A", .journal_json = *to_json(finished)}));
  TVL_ASSERT_OK(rows::insert_file_transaction(
      db(), {.id = "txn_B", .status = "applying", .journal_json = std::string(R"({"entry_count":1})")}));
  {
    auto conn = engine_->db().conn();
    ASSERT_TRUE(conn->execute("INSERT INTO file_transaction_journal (transaction_id,seq,entry_json) VALUES (?1,0,?2)",
                              "txn_B", *to_json(active[0])));
  }

  struct Case {
    const char* name;
    fs::path path;
    bool retained;
  } cases[] = {
      {"the root's folder", game_ / ".tvl-retained", true},
      {"inside the root's folder", game_ / ".tvl-retained" / "old" / "x", true},
      {"an outside parking folder", ext, true},
      {"inside it, another transaction's name", ext / "txn_Z" / "y", true},
      {"beside it", base_ / "ext" / "kept.txt", false},
      {"a volume's folder named by an active journal", vol / "txn_B", true},
      {"a folder of that name no journal parks in", game_ / "mine" / ".tvl-retained" / "a", false},
      {"a parked place in the data folder", backups / "txn_A" / "1-original" / "deep", true},
      {"an undo place in the data folder", backups / "txn_A" / "1-undone", true},
      {"a backup, not a parked place", backups / "txn_A" / "1.original", false},
      {"an unknown transaction's folder", backups / "txn_Z" / "0-undone", false},
      {"a plain game file", game_ / "a.txt", false},
  };
  auto listed = engine_->retained_paths();
  TVL_ASSERT_OK(listed);
  auto check = engine_->retention_check();
  TVL_ASSERT_OK(check);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool in_listing = std::any_of(listed->begin(), listed->end(),
                                        [&](const fs::path& r) { return paths::starts_with(c.path, r); });
    EXPECT_EQ(in_listing, c.retained);
    auto held = check->holds(c.path);
    TVL_ASSERT_OK(held);
    EXPECT_EQ(*held, c.retained);
  }
}

}  // namespace
}  // namespace tvl::transaction
