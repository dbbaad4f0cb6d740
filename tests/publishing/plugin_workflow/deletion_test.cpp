// Drafts moved into the trash by their own plan, on the user's request or
// by the clean-up of consumed agent drafts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "files/trash/trash.h"
#include "platform/logging/logging.h"
#include "publishing/plugin_workflow/deletion.h"
#include "publishing/plugin_workflow/draft_cleanup/cleanup.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow {
namespace {

namespace fs = std::filesystem;
using error::Kind;

// Runs the deletion of a plugin draft against a real data folder and database, from the user's
// request and from the clean-up of agent drafts. A deletion moves the draft's folder into the
// trash under a committed file transaction, and a row in plugin_draft_deletions ties draft,
// transaction and trash item together. The tests therefore look at the folder on disk and at the
// rows, since either could be right while the other is wrong. Agent drafts have to be marked
// first; the clean-up then reports trouble through the log and not through a result.
class Deletion : public test::WorkflowWorld {
 protected:
  plugin_workflow::DraftPreview draft() {
    return committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  }
  // Counts the top-level entries of the trash folder, so a recycled draft folder counts as one
  // however many files it holds. The folder has to exist, because directory_iterator throws
  // otherwise.
  std::size_t trash_entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(layout().trash())) ++n;
    return n;
  }
};

TEST_F(Deletion, ADeletedDraftGoesToTheTrashAndComesBackByARestore) {
  auto d = draft();
  TVL_ASSERT_OK(delete_confirmed_draft(engine(), d.draft.id));
  EXPECT_FALSE(fs::exists(d.draft.path));
  using Row = std::tuple<std::string, std::string, std::string>;
  // The joins start from the deletion row, so a wrong trash item id or transaction id in it would
  // leave nothing to read. The filter also demands that the transaction ended committed and is of
  // the internal kind.
  const auto [item, reason, summary] = query<Row>(
      "SELECT i.id,i.reason,f.summary FROM plugin_draft_deletions x JOIN trash_items i ON i.id=x.trash_item_id "
      "JOIN file_transactions f ON f.id=x.transaction_id WHERE x.draft_id=?1 AND f.status='committed' AND f.kind='internal'",
      d.draft.id);
  EXPECT_EQ(reason, "删除插件草稿 " + d.draft.id);
  EXPECT_EQ(summary, "移入回收站：插件草稿 demo (" + d.draft.id + ")");
  // A second deletion is refused as a conflict while the draft lies in the trash, not as a missing
  // folder.
  EXPECT_THAT(delete_confirmed_draft(engine(), d.draft.id),
              test::IsError(Kind::Conflict, "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿"));

  const std::string ids[] = {item};
  // This plans the restore; the folder is back once the plan has been applied below.
  TVL_ASSIGN_OR_FAIL(auto restore, trash::plan_restore(engine(), ids, trash::Overwrite::Refuse));
  TVL_ASSERT_OK(apply(restore.id));
  EXPECT_TRUE(fs::exists(d.draft.path / "SKILL.md"));
  TVL_ASSIGN_OR_FAIL(auto listed, list_drafts(engine()));
  EXPECT_EQ(listed.size(), 1u);
  // A restored draft can be deleted again. The first deletion's row stays beside the new one,
  // hence the count of 2: a row for a draft does not by itself mean that the draft is deleted now.
  TVL_ASSERT_OK(delete_confirmed_draft(engine(), d.draft.id));
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM plugin_draft_deletions WHERE draft_id=?1", d.draft.id), 2);
}

TEST_F(Deletion, OnlyACommittedDraftInItsOwnFolderIsMoved) {
  // Length and digits are right here, so the upper-case prefix alone makes the id invalid.
  EXPECT_THAT(delete_confirmed_draft(engine(), "DRAFT_00000000000000000000000000000000"),
              test::IsError(Kind::Invalid, "草稿 ID 格式无效"));
  // Planned but never applied: the draft has its record, yet its write is not committed.
  TVL_ASSIGN_OR_FAIL(auto planned, plan_write_draft(engine(), "demo", test::package_manifest("demo"),
                                                    test::package_skill("demo")));
  EXPECT_THAT(delete_confirmed_draft(engine(), planned.draft.id),
              test::IsError(Kind::Conflict, "只能删除已提交的插件草稿"));
  auto gone = draft();
  fs::remove_all(gone.draft.path);
  EXPECT_THAT(delete_confirmed_draft(engine(), gone.draft.id),
              test::IsError(Kind::NotFound, "插件草稿目录不存在，无法移入回收站"));
  // A plain file now stands at the very path of the removed folder. That is refused as denied,
  // apart from the not-found answer for a path with nothing at it.
  test::write_file(gone.draft.path, "a file");
  EXPECT_THAT(delete_confirmed_draft(engine(), gone.draft.id), test::IsError(Kind::Denied, "草稿路径不是普通目录"));
  EXPECT_EQ(count("plugin_draft_deletions"), 0);
  EXPECT_EQ(count("trash_items"), 0);
}

TEST_F(Deletion, AFailedRecordingLeavesNothingBehind) {
  auto d = draft();
  // Counted after the draft was committed, because writing the draft stores a transaction of its
  // own.
  const auto plans = count("file_transactions");
  const auto before = trash_entries();
  // The trigger makes the last link, the deletion row, fail. Plan row, trash item and moved folder
  // then all have to be undone, or the draft would be lost from the workflow while its files sat
  // in the trash.
  run("CREATE TRIGGER refuse BEFORE INSERT ON plugin_draft_deletions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(delete_confirmed_draft(engine(), d.draft.id), test::IsError(Kind::Db, ::testing::HasSubstr("refused")));
  EXPECT_EQ(count("file_transactions"), plans);
  EXPECT_EQ(count("trash_items"), 0);
  EXPECT_EQ(trash_entries(), before);
  EXPECT_TRUE(fs::exists(d.draft.path / "adapter.json"));
}

TEST_F(Deletion, AConsumedAgentDraftIsRecycledAfterItsDeploymentIsApplied) {
  auto d = draft();
  TVL_ASSERT_OK(draft_cleanup::mark_agent_draft(db(), d.draft.id));
  // A draft takes one mark; marking it twice is a database error and not a silent success.
  EXPECT_THAT(draft_cleanup::mark_agent_draft(db(), d.draft.id), test::IsError(Kind::Db, ::testing::_));
  // No clean-up is called here: deploying the marked draft is enough to have its folder recycled,
  // while the installed plugin stays validated.
  deploy(d.draft.id);
  EXPECT_FALSE(fs::exists(d.draft.path));
  EXPECT_EQ(query<std::string>("SELECT i.reason FROM plugin_draft_deletions x JOIN trash_items i ON i.id=x.trash_item_id"),
            "自动清理已用完的 Agent 插件草稿 " + d.draft.id);
  EXPECT_TRUE(query<bool>("SELECT validated FROM plugins WHERE slug='demo'"));
}

TEST_F(Deletion, AgentDraftsInUseEditedOrNotMarkedStay) {
  // Not marked: the user's draft stays after its deployment.
  auto user = draft();
  deploy(user.draft.id);
  EXPECT_TRUE(fs::exists(user.draft.path));

  // Deployed and registered, but a second deployment from it still waits
  // for approval.
  auto waiting = draft();
  TVL_ASSERT_OK(draft_cleanup::mark_agent_draft(db(), waiting.draft.id));
  TVL_ASSIGN_OR_FAIL(auto first, plan_install_plugin(engine(), waiting.draft.id));
  TVL_ASSERT_OK(apply(first.plan.id));
  TVL_ASSERT_OK(reconcile_deployments(engine()));
  // This second plan is left unapproved on purpose. Recycling the draft now would take away the
  // source of a deployment that can still be approved.
  TVL_ASSERT_OK(plan_install_plugin(engine(), waiting.draft.id));
  draft_cleanup::cleanup_consumed_agent_drafts(engine(), std::nullopt);
  EXPECT_TRUE(fs::exists(waiting.draft.path));

  // Deployed and registered, then edited: kept.
  auto edited = draft();
  TVL_ASSERT_OK(draft_cleanup::mark_agent_draft(db(), edited.draft.id));
  TVL_ASSIGN_OR_FAIL(auto deployment, plan_install_plugin(engine(), edited.draft.id));
  TVL_ASSERT_OK(apply(deployment.plan.id));
  TVL_ASSERT_OK(reconcile_deployments(engine()));
  // The edit comes after the reconciliation, so the draft counts as deployed and its changed text
  // is the one thing that keeps it.
  test::write_file(edited.draft.path / "SKILL.md", test::package_skill("demo", "Edited."));
  const fs::path logs = base_ / "logs";
  {
    // The guard lives in this inner scope so that logging has ended before the log files are read
    // below.
    auto guard = logging::init(logs, nullptr);
    TVL_ASSERT_OK(guard);
    draft_cleanup::cleanup_consumed_agent_drafts(engine(), edited.draft.id);
  }
  std::string log;
  for (const auto& entry : fs::directory_iterator(logs)) log += test::read_file(entry.path());
  // The clean-up returns nothing to its caller, so the log is the place where a kept draft and the
  // reason for keeping it can be seen.
  EXPECT_NE(log.find("未能自动回收 Agent 草稿"), std::string::npos) << log;
  EXPECT_NE(log.find("冲突: 草稿内容与已审查的原文不符，已保留"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(edited.draft.path / "SKILL.md"));
  EXPECT_EQ(count("plugin_draft_deletions"), 0);
  // The user can still delete it.
  TVL_EXPECT_OK(delete_confirmed_draft(engine(), edited.draft.id));
}

TEST_F(Deletion, ARecyclingTheUserUndidIsNeverACandidateAgain) {
  auto d = draft();
  TVL_ASSERT_OK(draft_cleanup::mark_agent_draft(db(), d.draft.id));
  // Each call takes its own connection and gives it back on return, so none is held across the
  // deletion or the rollback. A failed query yields an empty list, but it has already failed the
  // test through TVL_EXPECT_OK.
  auto conn_candidates = [&] {
    auto conn = db().conn();
    auto ids = draft_cleanup::cleanup_candidates(*conn, std::nullopt);
    TVL_EXPECT_OK(ids);
    return ids ? *ids : std::vector<std::string>{};
  };
  // The draft was marked but never deployed, and still it is listed: being a candidate does not
  // yet mean being consumed.
  EXPECT_EQ(conn_candidates(), std::vector<std::string>{d.draft.id});
  TVL_ASSERT_OK(delete_confirmed_draft(engine(), d.draft.id));
  EXPECT_TRUE(conn_candidates().empty());
  const auto deletion = query<std::string>("SELECT transaction_id FROM plugin_draft_deletions");
  // Rolling back the deletion's transaction is the user's undo. The folder returns but the draft
  // stays off the candidate list, otherwise the next clean-up would take away again what the user
  // had just brought back.
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(deletion));
  EXPECT_TRUE(fs::exists(d.draft.path / "SKILL.md"));
  EXPECT_TRUE(conn_candidates().empty());
}

}  // namespace
}  // namespace tvl::plugin_workflow
