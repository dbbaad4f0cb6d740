// Catalog updates as the engine's hooks see them: a "catalog_plugin_update"
// transaction stored as the catalog deployment stores it, applied with the
// desktop authority and rolled back from the desktop history.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "files/transaction/write_lock.h"
#include "publishing/plugin_workflow/catalog_updates/updates.h"
#include "publishing/plugin_workflow/desktop/guards.h"
#include "publishing/plugin_workflow/records.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow::catalog_updates {
namespace {

namespace fs = std::filesystem;
using error::Kind;

// Each test starts with demo 1.0.0 installed and committed, because an update needs a package on
// disk and an earlier deployment to refer to.
class CatalogUpdates : public test::WorkflowWorld {
 protected:
  void SetUp() override {
    WorkflowWorld::SetUp();
    // The id of this first transaction is kept because a rollback must bring back its commit time
    // as the package's update time.
    first_ = install("demo", v1_, skill_);
  }

  // Stores an approved update to `adapter` from a catalog scratch folder,
  // with its record and origin; returns its id.
  std::string stage_update(const std::string& release, const std::string& adapter) {
    const fs::path scratch = layout().staging() / "plugin-catalog" / release;
    test::write_file(scratch / "adapter.json", adapter);
    // The skill text is the installed one, so an update made here differs from version 1.0.0 only
    // in its adapter.
    test::write_file(scratch / "SKILL.md", skill_);
    const std::array ops = {transaction::FileOp::copy(scratch / "adapter.json", installed("demo") / "adapter.json"),
                            transaction::FileOp::copy(scratch / "SKILL.md", installed("demo") / "SKILL.md")};
    transaction::FilePlan plan;
    {
      // The lock is held just for building the plan. The scope ends it before apply_update takes
      // the lock itself.
      auto write = transaction::write_lock();
      auto built = engine().build_plan_with_sources(ops, "更新云插件 demo", transaction::PathRules::Guarded);
      TVL_EXPECT_OK(built);
      // TVL_EXPECT_OK records a failure without leaving the function, so this return keeps the
      // empty result from being dereferenced.
      if (!built) return {};
      plan = *built;
    }
    EXPECT_TRUE(plan.requires_review);
    // The previous package is read from the install folder, so the record describes what the
    // update will really replace.
    const auto installed_now = read_content_with_limits(engine(), installed("demo"));
    TVL_EXPECT_OK(installed_now);
    // Only committed transactions count, so a rolled back deployment is passed over. The highest
    // rowid is the latest one stored.
    const auto newest = query<std::string>(
        "SELECT d.transaction_id FROM plugin_deployments d JOIN file_transactions f ON f.id=d.transaction_id "
        "WHERE f.status='committed' ORDER BY d.rowid DESC LIMIT 1");
    DeploymentRecord record;
    record.content = Content::make(adapter, skill_);
    // The previous package needs both its content and the transaction that deployed it;
    // update_record refuses a record that has no previous part.
    record.previous = PreviousPackage{*installed_now, newest, true, true};
    auto conn = db().conn();
    // Plan, approval, deployment record and origin are committed together, so the update never
    // appears with only some of its rows.
    auto tx = conn->begin();
    TVL_EXPECT_OK(transaction::FileEngine::persist_plan_kind(*conn, plan, transaction::PlanKind::CatalogPluginUpdate));
    // The plan asks for review, and the approval is written directly to the table in place of one.
    TVL_EXPECT_OK(conn->execute("UPDATE file_transactions SET status='approved' WHERE id=?1", plan.id));
    TVL_EXPECT_OK(conn->execute(
        "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) VALUES(?1,'demo',?2,?3,'t')",
        plan.id, TVL_MUST(json::to_text(record)), installed("demo").string()));
    // The hashes are taken from the record's content, so origin and deployment describe the same
    // package. The id plugin-42 is what the candidate list must return later.
    TVL_EXPECT_OK(conn->execute(
        "INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) VALUES(?1,'plugin-42',?2,?3)",
        plan.id, record.content.hashes.adapter_sha256, record.content.hashes.skill_sha256));
    TVL_EXPECT_OK(tx->commit());
    return plan.id;
  }

  Result<void> apply_update(const std::string& id) {
    // The lock is taken here, by the caller, and held until apply_authorized has returned.
    auto write = transaction::write_lock();
    return desktop::apply_authorized(engine(), id);
  }

  // This is the registered version from the database, not the manifest on disk, so it shows
  // whether the commit and rollback hooks ran.
  std::string version() { return query<std::string>("SELECT version FROM plugins WHERE slug='demo'"); }

  const std::string v1_ = test::package_manifest("demo", "1.0.0");
  const std::string skill_ = test::package_skill("demo");
  std::string first_;
};

TEST_F(CatalogUpdates, AnUpdateIsRegisteredAtCommitAndThePreviousPackageAtRollback) {
  const auto update = stage_update("release-AAAAAAAAAAAAAAA1", test::package_manifest("demo", "2.0.0"));
  TVL_ASSERT_OK(apply_update(update));
  EXPECT_EQ(status_of(update), "committed");
  EXPECT_EQ(version(), "2.0.0");
  // The update time must equal the transaction's own finish time; a clock read separately could
  // differ from it.
  EXPECT_EQ(query<std::string>("SELECT package_updated_at FROM plugins WHERE slug='demo'"),
            query<std::string>("SELECT finished_at FROM file_transactions WHERE id=?1", update));
  TVL_ASSIGN_OR_FAIL(auto listed, catalog_update_candidates(db()));
  EXPECT_EQ(listed, (std::vector<CatalogUpdateCandidate>{{"demo", "2.0.0", update, "plugin-42"}}));
  // The record is proved by the reconciliation too.
  TVL_ASSIGN_OR_FAIL(auto report, reconcile_deployments(engine()));
  EXPECT_TRUE(report.issues.empty());

  // Before the rollback there is no declined version. Afterwards the answer is 2.0.0 while the
  // registered version is back at 1.0.0.
  TVL_ASSIGN_OR_FAIL(auto before, rolled_back_version(db(), "demo"));
  EXPECT_EQ(before, std::nullopt);
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(update));
  EXPECT_EQ(version(), "1.0.0");
  TVL_ASSIGN_OR_FAIL(auto declined, rolled_back_version(db(), "demo"));
  EXPECT_EQ(declined, std::optional<std::string>("2.0.0")) << "the user's rollback is kept";
  EXPECT_EQ(test::read_file(installed("demo") / "adapter.json"), v1_);
  // The time goes back to the commit of the first install and does not become the time of the
  // rollback.
  EXPECT_EQ(query<std::string>("SELECT package_updated_at FROM plugins WHERE slug='demo'"),
            query<std::string>("SELECT finished_at FROM file_transactions WHERE id=?1", first_));
}

TEST_F(CatalogUpdates, AnUpdateChangedSinceIsNotRolledBack) {
  const auto update = stage_update("release-AAAAAAAAAAAAAAA2", test::package_manifest("demo", "2.0.0"));
  TVL_ASSERT_OK(apply_update(update));
  const auto edited = test::package_skill("demo", "Edited.");
  // Only the skill is edited after the commit, which is enough to refuse the rollback. The update
  // stays committed and the edited text survives, so the refusal has to come before any file is
  // restored.
  test::write_file(installed("demo") / "SKILL.md", edited);
  EXPECT_THAT(engine().rollback_desktop_transaction(update),
              test::IsError(Kind::Conflict, "适配包在更新后已改变，不能回滚此版本"));
  EXPECT_EQ(status_of(update), "committed");
  EXPECT_EQ(test::read_file(installed("demo") / "SKILL.md"), edited);
}

TEST_F(CatalogUpdates, ADraftDeploymentIsNoCandidateAndRecordsNeedTheirPreviousDeployment) {
  // The demo installed in SetUp is a committed deployment, yet it was not deployed from the
  // catalog and so is not listed.
  TVL_ASSIGN_OR_FAIL(auto none, catalog_update_candidates(db()));
  EXPECT_TRUE(none.empty());
  DeploymentRecord record;
  // The content need not be a real package: the record is refused for its missing previous
  // deployment.
  record.content = Content::make("a", "b");
  run("INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
      "VALUES('txn_u','demo',?1,'/x','t')",
      TVL_MUST(json::to_text(record)));
  auto conn = db().conn();
  EXPECT_THAT(update_record(*conn, "txn_u"), test::IsError(Kind::Invalid, "云适配包更新缺少旧版部署记录"));
}

}  // namespace
}  // namespace tvl::plugin_workflow::catalog_updates

namespace tvl::plugin_workflow::desktop {
namespace {

using error::Kind;
namespace fs = std::filesystem;

// This world starts without demo, unlike the update fixture, so the install below is the first one
// and its rollback must leave nothing registered.
class CatalogInstall : public test::WorkflowWorld {};

// A catalog install stored as the catalog deployment stores it: registered
// with its commit time when it commits, unregistered when rolled back, and
// not rolled back while a game is bound to it.
TEST_F(CatalogInstall, IsRegisteredAtCommitAndItsRollbackWaitsForUnboundGames) {
  // The third argument is given only here; after the commit an mcp_servers row for demo is
  // expected, and the rollback must remove it again.
  const auto adapter = test::package_manifest("demo", "1.0.0", "tools");
  const auto skill = test::package_skill("demo");
  const fs::path scratch = layout().staging() / "plugin-catalog" / "release-BBBBBBBBBBBBBBB1";
  test::write_file(scratch / "adapter.json", adapter);
  test::write_file(scratch / "SKILL.md", skill);
  const std::array ops = {transaction::FileOp::copy(scratch / "adapter.json", installed("demo") / "adapter.json"),
                          transaction::FileOp::copy(scratch / "SKILL.md", installed("demo") / "SKILL.md")};
  transaction::FilePlan plan;
  {
    auto write = transaction::write_lock();
    TVL_ASSIGN_OR_FAIL(plan, engine().build_plan_with_sources(ops, "安装云插件 demo", transaction::PathRules::Guarded));
  }
  // The previous part stays empty because nothing was installed before.
  DeploymentRecord record;
  record.content = Content::make(adapter, skill);
  {
    auto conn = db().conn();
    // No catalog_plugin_origins row is stored in this block, which is why the candidate found
    // after the commit has no plugin id.
    TVL_ASSERT_OK(transaction::FileEngine::persist_plan_kind(*conn, plan, transaction::PlanKind::CatalogPluginInstall));
    TVL_ASSERT_OK(conn->execute("UPDATE file_transactions SET status='approved' WHERE id=?1", plan.id));
    TVL_ASSERT_OK(conn->execute(
        "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) VALUES(?1,'demo',?2,?3,'t')",
        plan.id, TVL_MUST(json::to_text(record)), installed("demo").string()));
  }
  // The generic apply refuses a desktop kind.
  EXPECT_THAT(engine().apply_file_ops(plan.id), test::IsError(Kind::Denied, "适配包事务只能由专用桌面操作提交"));
  {
    // The refused generic apply must leave the plan approved, since the same id is now applied
    // through the desktop path.
    auto write = transaction::write_lock();
    TVL_ASSERT_OK(apply_authorized(engine(), plan.id));
  }
  EXPECT_EQ(query<std::string>("SELECT package_updated_at FROM plugins WHERE slug='demo'"),
            query<std::string>("SELECT finished_at FROM file_transactions WHERE id=?1", plan.id));
  EXPECT_EQ(query<std::string>("SELECT plugin_slug FROM mcp_servers"), "demo");
  TVL_ASSIGN_OR_FAIL(auto listed, catalog_updates::catalog_update_candidates(db()));
  // An install is a candidate for later updates just as an update is, and a missing origin does
  // not drop it from the list.
  EXPECT_EQ(listed, (std::vector<catalog_updates::CatalogUpdateCandidate>{{"demo", "1.0.0", plan.id, std::nullopt}}));

  // Binding the game is done directly in the table, after the commit. The rollback must therefore
  // look at the current bindings, and its refusal names the bound game.
  run("UPDATE games SET adapter_slug='demo' WHERE id='game_1'");
  EXPECT_THAT(engine().rollback_desktop_transaction(plan.id),
              test::IsError(Kind::Conflict, ::testing::StartsWith("「G」仍绑定此适配包")));
  run("UPDATE games SET adapter_slug=NULL");
  // The same transaction can be rolled back once no game uses the adapter, so the refused attempt
  // must not have changed its state.
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(plan.id));
  // No earlier version exists to return to, so both registrations disappear along with the
  // installed adapter file.
  EXPECT_EQ(count("plugins"), 0);
  EXPECT_EQ(count("mcp_servers"), 0);
  EXPECT_FALSE(fs::exists(installed("demo") / "adapter.json"));
}

}  // namespace
}  // namespace tvl::plugin_workflow::desktop
