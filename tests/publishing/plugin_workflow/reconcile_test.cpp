// Reconciliation: what the committed deployments prove about the disk is
// registered, anything else switched off and reported; the user's switches
// and consents survive, and a passing database error deletes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow {
namespace {

namespace fs = std::filesystem;
using error::Kind;

// Runs reconciliation against a real database and package folder and compares its report with the
// rows it leaves. The tests bring disk files, deployment records or registry rows out of step,
// call reconcile_deployments or reconcile_after_apply, and then read plugins, skills and
// mcp_servers. A slug ends up registered, disabled, or named only in an issue. install() of the
// base fixture already reconciles once, so a test starting with it begins from a registered
// package, and the next run shows what the altered state does. Tests that need an applied but
// still unregistered package stop before that step.
class Reconcile : public test::WorkflowWorld {
 protected:
  // Keeps the order of the report, so a comparison pins both which issues came and which came
  // first.
  std::vector<std::string> issue_codes(const ReconcileReport& report) {
    std::vector<std::string> codes;
    for (const auto& issue : report.issues) codes.push_back(issue.code);
    return codes;
  }
  using PluginRow = std::tuple<std::string, bool, bool, std::string, std::optional<std::string>, std::string>;
  // The tests pick columns by position: 0 source, 1 enabled, 2 validated, 3 install_path, 4
  // package_updated_at, 5 updated_at. A column added in the middle shifts the std::get indexes
  // below. Only package_updated_at is read as nullable.
  PluginRow plugin_row(std::string_view slug) {
    return query<PluginRow>(
        "SELECT source,enabled,validated,install_path,package_updated_at,updated_at FROM plugins WHERE slug=?1", slug);
  }
};

TEST_F(Reconcile, TheRoadOfADraftEndsWithTheRegisteredPackageItsSkillAndItsDisabledServers) {
  const auto adapter = test::package_manifest("demo", "1.2.0", "tools");
  const auto skill = test::package_skill("demo");
  auto draft = committed_draft("demo", adapter, skill);
  // Planning works from the id of a draft whose own write plan was already applied by
  // committed_draft; the install is a second, separate file transaction.
  TVL_ASSIGN_OR_FAIL(auto preview, plan_install_plugin(engine(), draft.draft.id));
  EXPECT_EQ(preview.plan.summary, "安装声明式适配包 demo 1.2.0");
  EXPECT_TRUE(preview.plan.requires_review);
  EXPECT_EQ(preview.plan.entries.size(), 2u);
  EXPECT_EQ(preview.install_path, installed("demo"));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(preview));
  // Only the beginning is compared, up to the opening quote of installPath, because the path
  // behind it depends on the test's data folder.
  EXPECT_TRUE(text.starts_with(R"({"draftId":")" + draft.draft.id + R"(","slug":"demo","version":"1.2.0","installPath":")"))
      << text;
  // The plan came back with requires_review set, so approval has to precede the apply.
  TVL_ASSERT_OK(engine().approve_plan(preview.plan.id));
  TVL_ASSIGN_OR_FAIL(auto applied, engine().apply_file_ops(preview.plan.id));
  TVL_ASSIGN_OR_FAIL(auto report, reconcile_after_apply(engine(), applied));
  EXPECT_EQ(report.registered, std::vector<std::string>{"demo"});
  EXPECT_TRUE(report.issues.empty());

  const auto [source, enabled, validated, path, package_updated, updated] = plugin_row("demo");
  EXPECT_EQ(source, "external");
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(validated);
  EXPECT_EQ(path, installed("demo").string());
  // The package time is the finishing time of the file transaction, not the moment of
  // registration, so a later reconcile can derive the same value again.
  EXPECT_EQ(package_updated, query<std::string>("SELECT finished_at FROM file_transactions WHERE id=?1", preview.plan.id));
  EXPECT_EQ(query<std::string>("SELECT location FROM skills WHERE name='demo'"), (installed("demo") / "SKILL.md").string());
  using Server = std::tuple<std::string, bool, std::string>;
  // The row id is built from the slug and the manifest's local id: "demo" and "tools" give
  // plugin_demo_tools. The server starts switched off although the plugin itself is enabled;
  // turning it on is left to the user.
  EXPECT_EQ(query<Server>("SELECT id,enabled,plugin_slug FROM mcp_servers WHERE plugin_slug='demo'"),
            Server("plugin_demo_tools", false, "demo"));
  // An applied install leads back to its draft. The plan that wrote the draft is no deployment, so
  // the same lookup finds nothing for it.
  EXPECT_EQ(applied_draft_id(engine(), applied), draft.draft.id);
  EXPECT_FALSE(applied_draft_id(engine(), draft.plan));
}

TEST_F(Reconcile, TheOlderCommittedDeploymentThatMatchesTheDiskIsTheBaseline) {
  const auto v1 = test::package_manifest("demo", "1.0.0");
  const auto skill = test::package_skill("demo");
  const auto first = install("demo", v1, skill);
  // Both deployments carry the same skill text, so the manifest alone decides which of them the
  // disk matches.
  install("demo", test::package_manifest("demo", "2.0.0"), skill);
  EXPECT_EQ(query<std::string>("SELECT version FROM plugins WHERE slug='demo'"), "2.0.0");

  // The user put the old manifest back by hand.
  test::write_file(installed("demo") / "adapter.json", v1);
  TVL_ASSIGN_OR_FAIL(auto report, reconcile_deployments(engine()));
  EXPECT_EQ(report.registered, std::vector<std::string>{"demo"});
  // The version goes back to 1.0.0 although the 2.0.0 deployment is newer: a match with the disk
  // counts, not the latest record.
  EXPECT_EQ(query<std::string>("SELECT version FROM plugins WHERE slug='demo'"), "1.0.0");
  const auto finished = query<std::string>("SELECT finished_at FROM file_transactions WHERE id=?1", first);
  // The restored row also takes the time of the older transaction rather than the time of this
  // run.
  EXPECT_EQ(std::get<4>(plugin_row("demo")), finished);
  EXPECT_TRUE(finished.ends_with("Z"));
  // A UTC time with milliseconds has this length: 10 characters of date, "T", 12 of time such as
  // 12:34:56.789, and "Z" make 24.
  EXPECT_EQ(finished.size(), 24u);
}

TEST_F(Reconcile, AnUnchangedPackageKeepsTheUsersServerConsentAndIsNotWrittenAgain) {
  install("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  // Plays the user's consent. Were the server rows deleted and inserted again by reconciliation,
  // the switch would fall back to off and the digest would be lost.
  run("UPDATE mcp_servers SET enabled=1,startup_digest=x'abcd' WHERE plugin_slug='demo'");
  const auto before = std::get<5>(plugin_row("demo"));
  std::atomic<int> calls = 0;
  engine().set_plugin_mcp_change_handler([&calls](const std::string&) { ++calls; });
  // The second round shows that the first left nothing behind that makes the package look changed.
  for (int run = 0; run < 2; ++run) {
    TVL_ASSIGN_OR_FAIL(auto report, reconcile_deployments(engine()));
    EXPECT_EQ(report.registered, std::vector<std::string>{"demo"});
  }
  using Server = std::tuple<bool, std::string>;
  // SQLite's hex() writes capitals, so the blob x'abcd' reads back as ABCD.
  EXPECT_EQ(query<Server>("SELECT enabled,hex(startup_digest) FROM mcp_servers WHERE plugin_slug='demo'"),
            Server(true, "ABCD"));
  EXPECT_EQ(std::get<5>(plugin_row("demo")), before);
  // With no server row changed, the change handler must stay silent.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(Reconcile, ADatabaseErrorEndsTheRunAndDeletesNoServerRow) {
  install("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  // Makes statements on skills fail while plugins and mcp_servers still work, so the error arises
  // within a run that could otherwise have altered server rows.
  run("ALTER TABLE skills RENAME TO skills_away");
  // The error is returned as the result of the whole call and not turned into an issue; a failed
  // read must not pass for a package that does not match.
  EXPECT_THAT(reconcile_deployments(engine()), test::IsError(Kind::Db, ::testing::HasSubstr("skills")));
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM mcp_servers WHERE plugin_slug='demo'"), 1);
}

TEST_F(Reconcile, AnEditedPackageIsSwitchedOffAndComesBackWithTheBaselinesSwitches) {
  const auto adapter = test::package_manifest("demo", "1.0.0", "tools");
  install("demo", adapter, test::package_skill("demo"));
  // Version 9.9.9 was never deployed, so no committed record can prove this manifest.
  test::write_file(installed("demo") / "adapter.json", test::package_manifest("demo", "9.9.9"));
  std::vector<std::string> changed;
  engine().set_plugin_mcp_change_handler([&changed](const std::string& slug) { changed.push_back(slug); });
  TVL_ASSIGN_OR_FAIL(auto report, reconcile_deployments(engine()));
  // The slug shows up twice, as disabled and as the subject of an issue: one tells what was done,
  // the other why.
  EXPECT_EQ(report.disabled, std::vector<std::string>{"demo"});
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0],
            (WorkflowIssue{"unregistered_disk_state", "demo: 磁盘包与已提交部署/已恢复基线不匹配；未注册"}));
  EXPECT_FALSE(std::get<1>(plugin_row("demo")));
  EXPECT_FALSE(std::get<2>(plugin_row("demo")));
  EXPECT_FALSE(query<bool>("SELECT enabled FROM skills WHERE name='demo'"));
  // Plugin and skill rows stay with their switches off, but the server rows are removed outright.
  EXPECT_EQ(count("mcp_servers"), 0);
  EXPECT_EQ(changed, std::vector<std::string>{"demo"});

  test::write_file(installed("demo") / "adapter.json", adapter);
  TVL_ASSIGN_OR_FAIL(auto again, reconcile_deployments(engine()));
  EXPECT_EQ(again.registered, std::vector<std::string>{"demo"});
  // The rows held false just before this run, so the true values must come from the deployment
  // record and not from the registry.
  EXPECT_TRUE(std::get<1>(plugin_row("demo")));
  EXPECT_TRUE(query<bool>("SELECT enabled FROM skills WHERE name='demo'"));
  EXPECT_EQ(count("mcp_servers"), 1);
}

TEST_F(Reconcile, AForeignSlugLosesItsServersAndKeepsItsRows) {
  install("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  // A source other than "external" marks the row as owned by someone else, even though slug, path
  // and files still match the deployment.
  run("UPDATE plugins SET source='builtin' WHERE slug='demo'");
  TVL_ASSIGN_OR_FAIL(auto report, reconcile_deployments(engine()));
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0], (WorkflowIssue{"ownership", "demo: 冲突: 保留已有 plugins 来源，不接管: demo"}));
  // The slug is not listed as disabled because its plugin row was left alone; only its server rows
  // went.
  EXPECT_TRUE(report.disabled.empty());
  EXPECT_EQ(count("mcp_servers"), 0);
  EXPECT_EQ(std::get<0>(plugin_row("demo")), "builtin");
  EXPECT_TRUE(std::get<1>(plugin_row("demo")));
}

TEST_F(Reconcile, UnfinishedTransactionsAndUnreadableRecordsAreReported) {
  const auto first = install("demo", test::package_manifest("demo"), test::package_skill("demo"));
  const auto second = install("demo", test::package_manifest("demo", "1.1.0"), test::package_skill("demo"));

  // A newer committed record that is corrupt is passed over for the older
  // one only when that one matches: here the disk is the newer package.
  run("UPDATE plugin_deployments SET package_json='{\"note\":1}' WHERE transaction_id=?1", second);
  TVL_ASSIGN_OR_FAIL(auto corrupt, reconcile_deployments(engine()));
  // Two findings from one run: the newer record cannot be read, and the older 1.0.0 record does
  // not fit the 1.1.0 files on disk.
  EXPECT_EQ(issue_codes(corrupt), (std::vector<std::string>{"invalid_record", "unregistered_disk_state"}));
  // This message starts with the transaction id, since the fault lies in one record and a slug can
  // have several.
  EXPECT_TRUE(corrupt.issues[0].message.starts_with(second + ": 序列化错误: unknown field `note`"));

  run("UPDATE file_transactions SET status='applying' WHERE id=?1", first);
  TVL_ASSIGN_OR_FAIL(auto applying, reconcile_deployments(engine()));
  // A single issue although the second record is still corrupt: an unfinished transaction stops
  // the work on the slug before its records are examined.
  ASSERT_EQ(applying.issues.size(), 1u);
  EXPECT_EQ(applying.issues[0], (WorkflowIssue{"recovery_required", "demo: 文件事务尚未恢复；不读取中间包状态"}));
  EXPECT_EQ(applying.disabled, std::vector<std::string>{"demo"});
}

TEST_F(Reconcile, ATakenServerIdIsARegistrationConflict) {
  auto draft = committed_draft("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  TVL_ASSIGN_OR_FAIL(auto preview, plan_install_plugin(engine(), draft.draft.id));
  // Applies without reconciling, unlike deploy(), which leaves room for the foreign row to arrive
  // before registration.
  TVL_ASSERT_OK(apply(preview.plan.id));
  // The user configured a server of that id in between.
  run("INSERT INTO mcp_servers(id,name,transport,command,enabled,created_at) "
      "VALUES('plugin_demo_tools','mine','stdio','x',1,'t')");
  TVL_ASSIGN_OR_FAIL(auto report, reconcile_deployments(engine()));
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0].code, "registration_conflict");
  EXPECT_EQ(report.issues[0].message, "demo: 插件工具 ID 已被占用: plugin_demo_tools");
  EXPECT_TRUE(report.registered.empty());
  // The conflict concerns only the server id, yet no plugin row remains either: a package is
  // registered whole or not at all.
  EXPECT_EQ(count("plugins"), 0);
  EXPECT_EQ(query<std::string>("SELECT name FROM mcp_servers"), "mine");
}

TEST_F(Reconcile, NothingActiveMeansNothingTouched) {
  TVL_ASSIGN_OR_FAIL(auto report, reconcile_deployments(engine()));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(report));
  // Comparing the full text pins the field order and that empty lists are written as [] instead of
  // being left out.
  EXPECT_EQ(text, R"({"registered":[],"disabled":[],"issues":[]})");
}

}  // namespace
}  // namespace tvl::plugin_workflow
