// The file plan commands through the headless driver: planning, reading a
// plan back, applying, rolling back, the refusals that must leave a plan as
// it was, a reconciliation failing after the commit, and the events the
// collector receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "plan_driver.h"

namespace tvl::commands {
namespace {

class PlanCommands : public PlanDriverTest {
 protected:
  // A plan that copies game_a's "data.pak" to "copy.pak".
  json::Value plan_copy() {
    const auto src = root("game_a") / "data.pak";
    const auto dst = root("game_a") / "copy.pak";
    return ok("plan_file_ops",
              fmt::format(R"({{"operations":[{{"op":"copy","src":{},"dst":{}}}],"summary":"复制"}})",
                          test::json_quote(src.string()), test::json_quote(dst.string())));
  }
};

// Planned, read back unchanged, applied once, rolled back: the copy comes
// and goes, a second apply and a second rollback are refused, and the
// rollback is reported once.
TEST_F(PlanCommands, APlanIsReadBackAppliedOnceAndRolledBack) {
  ASSERT_NO_FATAL_FAILURE(start_reporting());
  const auto plan = plan_copy();
  const std::string id = text_of(plan, "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(member(plan, "summary"), R"("复制")");
  const auto read = ok("get_file_plan", fmt::format(R"({{"planId":"{}"}})", id));
  EXPECT_EQ(json::to_canonical_text(read).value_or("a"), json::to_canonical_text(plan).value_or("b"));
  EXPECT_NE(member(read, "entries").find(test::json_quote((root("game_a") / "copy.pak").string())),
            std::string::npos)
      << "the stored paths, as stored";
  EXPECT_EQ(status_of(id), "planned");

  const auto applied = apply(id);
  EXPECT_EQ(text_of(applied, "id"), id);
  EXPECT_EQ(applied.find("reconcileWarning"), nullptr);
  // Without a warning the answer is the plan as stored, key for key.
  EXPECT_EQ(json::to_canonical_text(applied).value_or("a"), json::to_canonical_text(read).value_or("b"));
  EXPECT_EQ(test::read_file(root("game_a") / "copy.pak"), "pak");
  EXPECT_EQ(status_of(id), "committed");

  auto again = driver.call("apply_plan", fmt::format(R"({{"planId":"{}"}})", id));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, keyed_error("files.plan_not_waiting", "冲突: 计划不存在或不再等待审批"));

  auto rolled = driver.call("rollback_transaction", fmt::format(R"({{"transactionId":"{}"}})", id));
  EXPECT_TRUE(rolled.ok) << rolled.value;
  EXPECT_EQ(rolled.value, "null");
  EXPECT_FALSE(std::filesystem::exists(root("game_a") / "copy.pak"));
  EXPECT_EQ(status_of(id), "rolled_back");

  // A second press is told that nothing is left to do, not that it did it.
  test::write_file(root("game_a") / "copy.pak", "the user's own");
  auto twice = driver.call("rollback_transaction", fmt::format(R"({{"transactionId":"{}"}})", id));
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.value,
            R"({"key":"transaction.already_rolled_back","args":{},"message":"冲突: 此更改已回滚，无需再次回滚"})");
  EXPECT_EQ(test::read_file(root("game_a") / "copy.pak"), "the user's own");
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(reported("transaction_rolled_back"), 1u);
}

// What the planner and the approval refuse, with nothing stored or changed.
TEST_F(PlanCommands, BadPlansAndUnknownIdsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto empty = driver.call("plan_file_ops", R"({"operations":[],"summary":"s"})");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, keyed_error("files.plan_empty", "无效输入: 文件计划至少需要一项操作"));
  auto unknown_op = driver.call("plan_file_ops", R"({"operations":[{"op":"shred","dst":"/x"}],"summary":"s"})");
  EXPECT_FALSE(unknown_op.ok);
  EXPECT_NE(unknown_op.value.find("invalid args `operations` for command `plan_file_ops`"), std::string::npos)
      << unknown_op.value;
  const auto outside = driver.home() / "elsewhere.txt";
  test::write_file(outside, "x");
  auto escape = driver.call(
      "plan_file_ops", fmt::format(R"({{"operations":[{{"op":"copy","src":{},"dst":{}}}],"summary":"s"}})",
                                   test::json_quote(outside.string()),
                                   test::json_quote((root("game_a") / "e.txt").string())));
  EXPECT_FALSE(escape.ok);
  EXPECT_NE(escape.value.find(R"("key":"path.outside_allowed")"), std::string::npos) << escape.value;

  auto missing = driver.call("get_file_plan", R"({"planId":"txn_missing"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, gone("transaction.change_gone", "txn_missing"));
  auto apply_missing = driver.call("apply_plan", R"({"planId":"txn_missing"})");
  EXPECT_EQ(apply_missing.value, keyed_error("files.plan_not_waiting", "冲突: 计划不存在或不再等待审批"));
  // Rolled back after it was removed: not found, in words, not the database's.
  auto rollback_missing = driver.call("rollback_transaction", R"({"transactionId":"txn_missing"})");
  EXPECT_EQ(rollback_missing.value,
            keyed_error("transaction.rollback_unknown", "未找到: 没有这项更改的记录，不能回滚"));
  EXPECT_EQ(driver.call("apply_plan", "{}").value, missing_key("apply_plan", "planId"));
}

// A pending recovery refuses the apply before the approval, so the plan is
// still planned; once the recovery row is settled the same call applies it.
// A plan of an adapter-package kind is refused the same way.
TEST_F(PlanCommands, APassingRefusalLeavesThePlanPlanned) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = text_of(plan_copy(), "id");
  run_sql("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) "
          "VALUES('txn_stuck','files','recovery_failed','{}','t')");
  auto refused = driver.call("apply_plan", fmt::format(R"({{"planId":"{}"}})", id));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, keyed_error("files.recovery_pending_apply", "权限被拒绝: 存在待恢复的文件事务，暂时不能执行新变更"));
  EXPECT_EQ(status_of(id), "planned");
  EXPECT_FALSE(std::filesystem::exists(root("game_a") / "copy.pak"));

  run_sql("UPDATE file_transactions SET status='rolled_back' WHERE id='txn_stuck'");
  const auto applied = apply(id);
  EXPECT_EQ(text_of(applied, "id"), id);
  EXPECT_EQ(status_of(id), "committed");

  const std::string plugin = text_of(plan_copy(), "id");
  ASSERT_FALSE(plugin.empty());
  run_sql("UPDATE file_transactions SET kind='catalog_plugin_install' WHERE id='" + plugin + "'");
  auto package = driver.call("apply_plan", fmt::format(R"({{"planId":"{}"}})", plugin));
  EXPECT_EQ(package.value, keyed_error("files.adapter_plan_desktop_only", "权限被拒绝: 适配包事务只能由专用桌面操作提交"));
  EXPECT_EQ(status_of(plugin), "planned");
}

// The plugin reconciliation fails after the commit (a trigger refuses the
// registry write it makes): the call answers the committed plan with the
// warning, the copy is in place, and no event is reported for it.
TEST_F(PlanCommands, AReconciliationFailingAfterTheCommitIsAWarning) {
  ASSERT_NO_FATAL_FAILURE(start_reporting());
  const std::string id = text_of(plan_copy(), "id");
  const auto install = driver.data_dir() / "plugins" / "games" / "locked-pack";
  run_sql(fmt::format(
      "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
      "VALUES('locked-pack','L','G','1.0.0','external','{}','{{}}','t','t')",
      install.string()));
  run_sql(fmt::format("INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
                      "VALUES('txn_gone','locked-pack','{{}}','{}','t')",
                      install.string()));
  run_sql("CREATE TRIGGER keep_locked_pack BEFORE UPDATE ON plugins WHEN OLD.slug='locked-pack' "
          "BEGIN SELECT RAISE(ABORT,'登记被锁定'); END");
  const auto applied = apply(id);
  EXPECT_EQ(text_of(applied, "id"), id);
  EXPECT_NE(text_of(applied, "reconcileWarning").find("登记被锁定"), std::string::npos)
      << json::to_canonical_text(applied).value_or("");
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_EQ(test::read_file(root("game_a") / "copy.pak"), "pak");

  // A rollback whose reconciliation fails answers the warning in place of null.
  auto rolled = driver.call("rollback_transaction", fmt::format(R"({{"transactionId":"{}"}})", id));
  EXPECT_TRUE(rolled.ok) << rolled.value;
  EXPECT_NE(text_of(parsed(rolled), "reconcileWarning").find("登记被锁定"), std::string::npos) << rolled.value;
  EXPECT_FALSE(std::filesystem::exists(root("game_a") / "copy.pak"));
  EXPECT_EQ(reported_other_than_start(), 0u);
}

// A plan of the local agent's kind is the user's to read and apply here.
TEST_F(PlanCommands, ALocalAgentPlanIsReadAndAppliedFromTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = text_of(plan_copy(), "id");
  run_sql("UPDATE file_transactions SET kind='local_agent_files' WHERE id='" + id + "'");
  EXPECT_EQ(text_of(ok("get_file_plan", fmt::format(R"({{"planId":"{}"}})", id)), "id"), id);
  EXPECT_EQ(text_of(apply(id), "id"), id);
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_EQ(test::read_file(root("game_a") / "copy.pak"), "pak");
}

// With analytics off the applied plan is the same and nothing is reported.
TEST_F(PlanCommands, WithAnalyticsOffNothingIsReported) {
  ASSERT_NO_FATAL_FAILURE(start_reporting(false));
  const auto plan = plan_copy();
  const std::string id = text_of(plan, "id");
  const auto applied = apply(id);
  EXPECT_EQ(member(applied, "entries"), member(plan, "entries"));
  EXPECT_EQ(text_of(applied, "id"), id);
  auto rolled = driver.call("rollback_transaction", fmt::format(R"({{"transactionId":"{}"}})", id));
  EXPECT_EQ(rolled.value, "null");
  EXPECT_TRUE(collector_.requests().empty());
  driver.finish();
  EXPECT_TRUE(collector_.requests().empty());
}

}  // namespace
}  // namespace tvl::commands
