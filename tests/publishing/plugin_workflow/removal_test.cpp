// Removing an installed package into the backups, and bringing it back from
// the desktop transaction history, through the commit and rollback hooks.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "publishing/plugin_workflow/desktop/guards.h"
#include "publishing/plugin_workflow/desktop/removal.h"
#include "publishing/plugin_workflow/enabling.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow::desktop {
namespace {

namespace fs = std::filesystem;
using error::Kind;

// Takes an installed package through removal and rollback, checking folder, registry rows and
// transaction status together. remove_installed_plugin moves the folder into the backups and
// clears the rows of plugin, skill and servers; rollback_desktop_transaction, given the id from
// the receipt, brings both back. The fixture installs demo 1.0.0 with one server before each test,
// so the tests begin with a registered package. The others cover what stands in the way of a move
// and a move that fails while being applied.
class Removal : public test::WorkflowWorld {
 protected:
  // The base class has to set up first, since install() needs its engine and database.
  void SetUp() override {
    WorkflowWorld::SetUp();
    install("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  }
  // Table and column are joined into the text because SQL parameters can stand for values but not
  // for names; the callers pass literals.
  std::int64_t rows_of(std::string_view table, std::string_view column) {
    return query<std::int64_t>("SELECT count(*) FROM " + std::string(table) + " WHERE " + std::string(column) +
                               "='demo'");
  }
};

TEST_F(Removal, ARemovedPackageIsParkedAndComesBackWithItsSwitchesOnRollback) {
  // Switched off before the removal, so that the rollback has to restore a false. With the default
  // of true, a plain new registration would look the same.
  TVL_ASSERT_OK(set_enabled(engine(), "demo", false));
  const auto time = query<std::string>("SELECT package_updated_at FROM plugins WHERE slug='demo'");
  TVL_ASSIGN_OR_FAIL(auto receipt, remove_installed_plugin(engine(), "demo"));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(receipt));
  EXPECT_EQ(text, R"({"transactionId":")" + receipt.transaction_id + R"("})");
  EXPECT_EQ(status_of(receipt.transaction_id), "committed");
  EXPECT_FALSE(fs::exists(installed("demo")));
  std::vector<fs::path> parked;
  for (const auto& e : fs::directory_iterator(layout().backups() / "removed-plugins")) parked.push_back(e.path());
  ASSERT_EQ(parked.size(), 1u);
  const std::string name = parked[0].filename().string();
  // The parked folder gets a generated name: "package_" has 8 characters, and 32 more make 40.
  EXPECT_TRUE(name.starts_with("package_") && name.size() == 40) << name;
  EXPECT_TRUE(fs::exists(parked[0] / "SKILL.md"));
  EXPECT_EQ(rows_of("plugins", "slug"), 0);
  EXPECT_EQ(rows_of("skills", "name"), 0);
  EXPECT_EQ(rows_of("mcp_servers", "plugin_slug"), 0);
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM active_plugin_deployments"), 0);
  // Once the rows and the folder are gone, a second removal finds no package and does not create
  // another transaction to undo.
  EXPECT_THAT(remove_installed_plugin(engine(), "demo"), test::IsError(Kind::NotFound, "适配包: demo"));

  TVL_ASSERT_OK(engine().rollback_desktop_transaction(receipt.transaction_id));
  EXPECT_TRUE(fs::exists(installed("demo") / "adapter.json"));
  using Row = std::tuple<bool, bool, std::optional<std::string>>;
  // The switch is false again and the package time is the old one, so the rollback restores the
  // earlier state instead of registering the package as new.
  EXPECT_EQ(query<Row>("SELECT enabled,validated,package_updated_at FROM plugins WHERE slug='demo'"),
            Row(false, true, time));
  EXPECT_EQ(rows_of("mcp_servers", "plugin_slug"), 1);
  // The record of the removal outlives the rollback; only its flag is cleared.
  EXPECT_EQ(query<bool>("SELECT removed FROM plugin_removals"), false);
}

TEST_F(Removal, TheRollbackOfAnOldRemovalIsRefusedOnceTheSlugWasDeployedAgain) {
  TVL_ASSIGN_OR_FAIL(auto receipt, remove_installed_plugin(engine(), "demo"));
  install("demo", test::package_manifest("demo", "2.0.0", "tools"), test::package_skill("demo"));
  // The refusal must come before anything moves: the parked 1.0.0 would otherwise replace the
  // 2.0.0 deployed since. The checks below find status and version untouched.
  EXPECT_THAT(engine().rollback_desktop_transaction(receipt.transaction_id),
              test::IsError(Kind::Conflict, "已存在更新的适配包安装或移除操作，不能直接恢复旧包"));
  EXPECT_EQ(status_of(receipt.transaction_id), "committed");
  EXPECT_EQ(query<std::string>("SELECT version FROM plugins WHERE slug='demo'"), "2.0.0");
}

TEST_F(Removal, ABoundEditedOrUnknownPackageDoesNotMove) {
  // Beta goes in first, yet the message names Alpha, so the game named does not depend on the
  // order of insertion.
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_b", .name = "Beta", .root_path = base_ / "b", .adapter_slug = "demo"}));
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_a", .name = "Alpha", .root_path = base_ / "a", .adapter_slug = "demo"}));
  EXPECT_THAT(remove_installed_plugin(engine(), "demo"),
              test::IsError(Kind::Conflict, "「Alpha」仍绑定此适配包，请先在「游戏库 → 对应游戏更多操作 → 选择适配包 → "
                                            "移除适配包」解绑后重试"));
  // Without unbinding, the next refusal would still be about the games and not about the edited
  // file.
  run("UPDATE games SET adapter_slug=NULL");
  test::write_file(installed("demo") / "SKILL.md", test::package_skill("demo", "Edited."));
  EXPECT_THAT(remove_installed_plugin(engine(), "demo"),
              test::IsError(Kind::Conflict, "适配包未通过完整性校验，请先恢复原有包文件再移除"));
  EXPECT_TRUE(fs::exists(installed("demo") / "SKILL.md"));
  // Neither refusal left a removal record behind.
  EXPECT_EQ(count("plugin_removals"), 0);
}

TEST_F(Removal, TheGuardsNameWhatIsInTheWay) {
  auto conn = db().conn();
  // This package is never installed; its manifest is enough, since the check compares the ids that
  // its servers would get with the existing rows.
  auto adapter = TVL_MUST(plugins::read_manifest(test::package_manifest("other", "1.0.0", "tools")));
  TVL_EXPECT_OK(ensure_mcp_ids_free(*conn, "other", adapter));
  // Takes the very id that slug "other" and local id "tools" produce.
  TVL_ASSERT_OK(conn->execute("INSERT INTO mcp_servers(id,name,transport,command,enabled,created_at) "
                              "VALUES('plugin_other_tools','mine','stdio','x',1,'t')"));
  EXPECT_THAT(ensure_mcp_ids_free(*conn, "other", adapter),
              test::IsError(Kind::Conflict, "MCP 工具标识已被其他连接占用，请先解决冲突：plugin_other_tools"));
  TVL_EXPECT_OK(ensure_unbound(*conn, "other"));
}

TEST_F(Removal, AFailedDesktopApplyIsMarkedFailed) {
  // Approved, but its source is gone by the time it is applied.
  const auto source = layout().root() / "plugins" / "games" / "demo";
  const auto move = transaction::FileOp::move(source, layout().backups() / "removed-plugins" / "package_x");
  transaction::FilePlan plan;
  {
    // The lock is held for planning only and released at the end of the block; the apply below
    // takes it again.
    auto write = transaction::write_lock();
    TVL_ASSIGN_OR_FAIL(plan, engine().build_plan_with_sources(std::span(&move, 1), "移除", transaction::PathRules::Internal));
  }
  TVL_ASSERT_OK(persist_authorized(db(), plan, {"demo", "{}", std::nullopt}));
  // Happens after the plan is stored, because planning needs the source in place. The plan thus
  // stays valid on paper while its move can no longer succeed.
  fs::rename(source, base_ / "moved-away");
  auto write = transaction::write_lock();
  EXPECT_FALSE(apply_authorized(engine(), plan.id));
  write.unlock();
  EXPECT_EQ(status_of(plan.id), "failed");
  // The reason is stored with the transaction, so it can still be read after the call has
  // returned.
  EXPECT_FALSE(query<std::string>("SELECT error FROM file_transactions WHERE id=?1", plan.id).empty());
}

}  // namespace
}  // namespace tvl::plugin_workflow::desktop
