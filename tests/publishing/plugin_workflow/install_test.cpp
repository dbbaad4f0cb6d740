// Install planning: the draft is checked again, the replaced package is
// recorded, and a failure after the plan was stored leaves no approvable
// plan and no deployment.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "publishing/plugin_workflow/records.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow {
namespace {

namespace fs = std::filesystem;
using error::Kind;

// Plans installs from committed drafts and checks what is stored when planning succeeds, fails
// early or fails late. A plan goes into file_transactions first and its deployment record into
// plugin_deployments after it, under the same transaction id. Refusals by the early checks store
// no plan, while a failure of the second insert leaves the plan marked as failed. The record keeps
// the new content, the package it replaces and the enabled switches, and the draft's availability
// is checked once more when the plan is applied.
class Install : public test::WorkflowWorld {
 protected:
  // Reads the stored JSON back through the type's own parser, so its strict rules apply as well.
  // If that fails, the test is marked failed and goes on with an empty record.
  DeploymentRecord record_of(const std::string& txn) {
    auto record = json::from_text<DeploymentRecord>(
        query<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", txn));
    TVL_EXPECT_OK(record);
    return record ? *record : DeploymentRecord{};
  }
};

TEST_F(Install, AFailedRecordInsertLeavesTheStoredPlanFailed) {
  auto draft = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  // Lets the plan be stored and then breaks the insert of its deployment record.
  run("CREATE TRIGGER refuse BEFORE INSERT ON plugin_deployments BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(plan_install_plugin(engine(), draft.draft.id), test::IsError(Kind::Db, ::testing::HasSubstr("refused")));
  // The caller got an error and no plan id, so the plan is found by the start of its summary.
  const auto id = query<std::string>("SELECT id FROM file_transactions WHERE summary LIKE '安装声明式适配包%'");
  EXPECT_EQ(status_of(id), "failed");
  EXPECT_THAT(query<std::string>("SELECT error FROM file_transactions WHERE id=?1", id), ::testing::HasSubstr("refused"));
  // A NULL is read as an empty text, so a missing finish time and an empty one both fail here.
  EXPECT_FALSE(query<std::optional<std::string>>("SELECT finished_at FROM file_transactions WHERE id=?1", id)
                   .value_or("").empty());
  // This is the point of marking it failed: a plan without its deployment record must not be
  // approved, or files would be installed that no record accounts for.
  EXPECT_THAT(engine().approve_plan(id), test::IsError(Kind::Conflict, "计划不存在或不再等待审批"));
  EXPECT_EQ(count("plugin_deployments"), 0);
}

TEST_F(Install, AFirstInstallRecordsNoPreviousAndAReinstallRecordsTheInstalledOne) {
  const auto skill = test::package_skill("demo");
  const auto first = install("demo", test::package_manifest("demo"), skill);
  auto fresh = record_of(first);
  EXPECT_FALSE(fresh.previous);
  EXPECT_TRUE(fresh.plugin_enabled && fresh.skill_enabled);
  TVL_ASSIGN_OR_FAIL(auto written, json::to_text(fresh));
  // Fixes the stored form: the schema version comes first, and a first install writes previous as
  // null and does not leave it out.
  EXPECT_TRUE(written.starts_with(R"({"schemaVersion":1,"content":{)")) << written;
  EXPECT_NE(written.find(R"("previous":null,"pluginEnabled":true,"skillEnabled":true})"), std::string::npos);

  // The user switches the package off between the two installs. The update must carry that over:
  // the record says disabled for both the old and the new state, and the row is still off after
  // version 1.1.0 is in.
  run("UPDATE plugins SET enabled=0 WHERE slug='demo'");
  const auto second = install("demo", test::package_manifest("demo", "1.1.0"), skill);
  auto update = record_of(second);
  ASSERT_TRUE(update.previous);
  // A deployment goes by the id of its transaction, here the one the first install returned.
  EXPECT_EQ(update.previous->deployment_id, first);
  EXPECT_FALSE(update.previous->plugin_enabled);
  EXPECT_FALSE(update.plugin_enabled);
  EXPECT_EQ(update.previous->content, fresh.content);
  EXPECT_EQ(query<std::string>("SELECT version FROM plugins WHERE slug='demo'"), "1.1.0");
  EXPECT_FALSE(query<bool>("SELECT enabled FROM plugins WHERE slug='demo'"));
}

TEST_F(Install, UnknownFilesAndTakenServerIdsAreRefusedBeforeAPlanIsStored) {
  auto draft = committed_draft("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  // Taken after the draft's own write was committed, so any further row would come from an install
  // plan.
  const auto plans = count("file_transactions");
  // No package is registered under this slug, so a folder with a stranger's file in it is not the
  // workflow's to overwrite.
  test::write_file(installed("demo") / "notes.txt", "mine");
  EXPECT_THAT(plan_install_plugin(engine(), draft.draft.id),
              test::IsError(Kind::Conflict, "目标包含未登记的包，不覆盖未知文件"));
  fs::remove_all(installed("demo"));
  // A file where the package folder belongs gives an input/output error, not the conflict about
  // unknown files.
  test::write_file(installed("demo"), "a file");
  EXPECT_THAT(plan_install_plugin(engine(), draft.draft.id), test::IsError(Kind::Io, ::testing::_));
  fs::remove(installed("demo"));
  // The server id is built from the slug and the manifest's own name for the server: demo and
  // tools give plugin_demo_tools. Here another connection already holds it.
  run("INSERT INTO mcp_servers(id,name,transport,command,enabled,created_at) "
      "VALUES('plugin_demo_tools','mine','stdio','x',1,'t')");
  EXPECT_THAT(plan_install_plugin(engine(), draft.draft.id),
              test::IsError(Kind::Conflict, "工具标识已被其他连接占用：plugin_demo_tools"));
  EXPECT_EQ(count("file_transactions"), plans);
}

TEST_F(Install, AnInvalidDraftFailsWithItsIssues) {
  TVL_ASSIGN_OR_FAIL(auto draft, plan_write_draft(engine(), "demo", test::package_manifest("demo"), test::package_skill("demo")));
  // The kind is that of the refused install, while the text is the validation issue with its own
  // kind as prefix. Both kinds therefore show in one error.
  EXPECT_THAT(plan_install_plugin(engine(), draft.draft.id),
              test::IsError(Kind::Invalid, "冲突: 草稿写入事务尚未提交或已回滚"));
}

TEST_F(Install, ADeploymentWhoseDraftWasDeletedIsNotApplied) {
  auto draft = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  TVL_ASSIGN_OR_FAIL(auto preview, plan_install_plugin(engine(), draft.draft.id));
  // Approved while the draft is still there; the rows below then mark it deleted, so the check at
  // planning can no longer catch it.
  TVL_ASSERT_OK(engine().approve_plan(preview.plan.id));
  TVL_ASSERT_OK(test::rows::insert_file_transaction(db(), {.id = "txn_del", .status = "committed"}));
  run("INSERT INTO trash_items(id,original_path,trash_path,created_at) VALUES('trash_1','/a','/b','t')");
  run("INSERT INTO plugin_draft_deletions(draft_id,transaction_id,trash_item_id) VALUES(?1,'txn_del','trash_1')",
      draft.draft.id);
  EXPECT_THAT(engine().apply_file_ops(preview.plan.id),
              test::IsError(Kind::Conflict, "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿"));
  EXPECT_FALSE(fs::exists(installed("demo")));
  // The refusal comes before the plan leaves the approved state, and nothing has been installed.
  EXPECT_EQ(status_of(preview.plan.id), "approved");
}

}  // namespace
}  // namespace tvl::plugin_workflow
