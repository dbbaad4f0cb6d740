/*
 * Checks how reconciliation brings the skills registry into line with the files on disk and the
 * recorded deployments. Tests build a state through the fixture, disturb a file, a database row or
 * a trash manifest, then run the reconciliation and compare its report with the registry. A proven
 * install is listed as registered and a proven uninstall as removed. A doubtful name gives an
 * issue and is switched off, unless a plugin owns it. Such an issue does not fail the run, while a
 * database error does.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json.h"
#include "games/skills/reconcile.h"
#include "skill_world.h"

namespace {

namespace fs = std::filesystem;
namespace skills = tvl::skills;
using tvl::test::read_file;
using tvl::test::skill_text;
using Names = std::vector<std::string>;

class SkillReconcile : public tvl::test::SkillWorld {
 protected:
  // Records a failed run as a test failure and returns an empty report, so callers can go on
  // reading fields. The test that expects an error calls the library function directly.
  skills::ReconcileReport reconcile() {
    auto report = skills::reconcile_deployments(engine());
    TVL_EXPECT_OK(report);
    return report ? *report : skills::ReconcileReport{};
  }
  // Picks out the messages for one name, in report order. The code is checked for every issue
  // before filtering, so an unexpected one under another name fails the test too.
  std::vector<std::string> messages(const skills::ReconcileReport& report, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& issue : report.issues) {
      EXPECT_EQ(issue.code, "unverified_skill");
      if (issue.name == name) out.push_back(issue.message);
    }
    return out;
  }
};

TEST_F(SkillReconcile, NoDeploymentsNoChanges) {
  const auto report = reconcile();
  EXPECT_TRUE(report.registered.empty());
  EXPECT_TRUE(report.disabled.empty());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.issues.empty());
}

TEST_F(SkillReconcile, ACommittedInstallRegistersWithTheWantedStateAgainAndAgain) {
  install("demo", skill_text("demo", "From the file."));
  EXPECT_EQ(registry_enabled("demo"), true);
  EXPECT_EQ(query<std::string>("SELECT source FROM skills WHERE name='demo'"), "external");
  EXPECT_EQ(query<std::string>("SELECT location FROM skills WHERE name='demo'"), skill_file("demo").string());
  // The description is taken from the front matter of the installed text, which is why the test
  // passes its own wording.
  EXPECT_EQ(query<std::string>("SELECT description FROM skills WHERE name='demo'"), "From the file.");
  const auto created = query<std::string>("SELECT created_at FROM skills WHERE name='demo'");
  const auto report = reconcile();
  EXPECT_EQ(report.registered, Names{"demo"});
  EXPECT_TRUE(report.issues.empty());
  // The second run reports the name as registered again though nothing changed. An unchanged
  // creation time shows that the existing row is kept and not replaced by a new one.
  EXPECT_EQ(query<std::string>("SELECT created_at FROM skills WHERE name='demo'"), created);
}

TEST_F(SkillReconcile, NamesGoInByteOrder) {
  // Installed in reverse, so the expected order cannot come from the order of insertion.
  install("bravo", skill_text("bravo"));
  install("alpha", skill_text("alpha"));
  EXPECT_EQ(reconcile().registered, (Names{"alpha", "bravo"}));
}

TEST_F(SkillReconcile, APendingTransactionMakesTheNameUntrusted) {
  const auto preview = install("demo", skill_text("demo"));
  // File, record and plan stay as they were; the unfinished status alone is enough to distrust the
  // name.
  run("UPDATE file_transactions SET status='applying' WHERE id=?1", preview.plan.id);
  const auto report = reconcile();
  EXPECT_EQ(messages(report, "demo"), Names{"冲突: Skill 文件事务待恢复，拒绝使用中间状态"});
  EXPECT_EQ(report.disabled, Names{"demo"});
  EXPECT_EQ(registry_enabled("demo"), false);
}

// The checks the store promises for an installed skill: an execute bit, an
// edited byte, and the bytes put back registering it in the user's state.
TEST_F(SkillReconcile, AnInstalledSkillIsTrustedOnlyWithItsCommittedBytes) {
  const std::string text = skill_text("demo");
  install("demo", text);
  const fs::path file = skill_file("demo");

  // Only the mode changes here, not the bytes. Taking the execute bit away again is enough to have
  // the skill registered and switched on.
  chmod(file, 0755);
  auto report = reconcile();
  EXPECT_EQ(messages(report, "demo"), Names{"权限被拒绝: 不接受带执行权限的 Skill 资产"});
  EXPECT_EQ(registry_enabled("demo"), false);
  chmod(file, 0644);
  EXPECT_EQ(reconcile().registered, Names{"demo"});
  EXPECT_EQ(registry_enabled("demo"), true);

  std::string edited = text;
  // Replaces one byte and keeps the length, so a comparison of sizes would miss the edit and the
  // hash has to find it.
  edited[edited.size() - 2] = '?';
  tvl::test::write_file(file, edited);
  report = reconcile();
  EXPECT_EQ(messages(report, "demo"), Names{"冲突: 磁盘 Skill 不匹配任何已提交、完整验证的部署"});
  EXPECT_EQ(report.disabled, Names{"demo"});
  EXPECT_EQ(registry_enabled("demo"), false);

  tvl::test::write_file(file, text);
  report = reconcile();
  EXPECT_EQ(report.registered, Names{"demo"});
  EXPECT_TRUE(report.issues.empty());
  EXPECT_EQ(registry_enabled("demo"), true);

  // Restored bytes bring back the state the user chose, off included.
  run("UPDATE skills_deployments SET desired_enabled=0");
  // The edit and the run after it switch the registry row off. With the bytes back, the state must
  // come from the deployment row, now 0, and not simply return to on as it did above. The name
  // still counts as registered while off.
  tvl::test::write_file(file, edited);
  reconcile();
  tvl::test::write_file(file, text);
  EXPECT_EQ(reconcile().registered, Names{"demo"});
  EXPECT_EQ(registry_enabled("demo"), false);
}

TEST_F(SkillReconcile, AStrayFileOrALinkMakesTheNameUntrusted) {
  install("demo", skill_text("demo"));
  // SKILL.md itself is untouched; one undeclared file beside it makes the whole directory
  // unacceptable.
  tvl::test::write_file(skill_file("demo").parent_path() / "run.sh", "echo");
  EXPECT_EQ(messages(reconcile(), "demo"), Names{"权限被拒绝: Skill 目录含未声明资产；仅接受规定的声明文件"});
  fs::remove(skill_file("demo").parent_path() / "run.sh");

  const fs::path moved = layout().root() / "elsewhere";
  fs::rename(skill_file("demo").parent_path(), moved);
  // The text reached through the link is still the committed one, so the refusal rests on the link
  // in the path and not on the content.
  fs::create_directory_symlink(moved, skill_file("demo").parent_path());
  EXPECT_EQ(messages(reconcile(), "demo"), Names{"权限被拒绝: 拒绝 Skill 路径中的符号链接"});
  // Nothing on disk was touched by the reconciliation.
  EXPECT_TRUE(fs::is_symlink(skill_file("demo").parent_path()));
  EXPECT_EQ(read_file(moved / "SKILL.md"), skill_text("demo"));
}

TEST_F(SkillReconcile, AConfirmedUninstallKeepsTheRowSwitchedOff) {
  install("demo", skill_text("demo"));
  uninstall("demo");
  const auto report = reconcile();
  EXPECT_EQ(report.removed, Names{"demo"});
  // The uninstall is proven again on each run, so the name stays under removed. It is not under
  // disabled, because the row was already off when this run began.
  EXPECT_TRUE(report.disabled.empty());
  EXPECT_TRUE(report.issues.empty());
  EXPECT_EQ(registry_enabled("demo"), false);
  // An uninstall moves the file alone and leaves its directory, which a later install accepts as
  // empty.
  EXPECT_TRUE(fs::is_directory(skill_file("demo").parent_path()));
}

TEST_F(SkillReconcile, AnEditedTrashManifestMakesTheUninstallUntrusted) {
  install("demo", skill_text("demo"));
  uninstall("demo");
  const auto item = query<std::string>("SELECT id FROM trash_items");
  const fs::path manifest = layout().trash_entry(item) / "manifest.json";
  // A trailing line break leaves the JSON with the same meaning, so just the hash kept in the
  // deployment record can notice it.
  tvl::test::write_file(manifest, read_file(manifest) + "\n");
  EXPECT_EQ(messages(reconcile(), "demo"), Names{"冲突: Skill 回收站凭据或 manifest SHA-256 已改变"});

  // The manifest rewritten with another reason no longer matches its row.
  auto record = tvl::json::from_text<tvl::transaction::TrashItem>(read_file(manifest));
  TVL_ASSERT_OK(record);
  // The hash is wrong in this case as well, yet the message is about the stored trash row. The
  // comparison with that row therefore comes before the hash check.
  record->reason = "other";
  tvl::test::write_file(manifest, *tvl::transaction::to_pretty_json(*record));
  EXPECT_EQ(messages(reconcile(), "demo"), Names{"冲突: Skill 标准回收站 manifest 与持久记录不一致"});
}

// A file that is absent and was never installed is nothing to warn about:
// a plan left unapplied, rejected or rolled back.
TEST_F(SkillReconcile, NeverCommittedDeploymentsOfAnAbsentFileGiveNoIssue) {
  TVL_ASSIGN_OR_FAIL(auto planned, skills::plan_install_skill(engine(), "planned", skill_text("planned")));
  TVL_ASSIGN_OR_FAIL(auto rolled, skills::plan_install_skill(engine(), "rolled", skill_text("rolled")));
  TVL_ASSERT_OK(apply(rolled.plan.id));
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(rolled.plan.id));
  // Makes sure the test really covers a rolled back transaction, since the file had been in place
  // for a while after the apply.
  ASSERT_EQ(status_of(rolled.plan.id), "rolled_back");
  TVL_ASSIGN_OR_FAIL(auto failed, skills::plan_install_skill(engine(), "failed", skill_text("failed")));
  // The status is set by hand, on a plan that was never applied, so the file is absent here too.
  run("UPDATE file_transactions SET status='failed' WHERE id=?1", failed.plan.id);
  const auto report = reconcile();
  EXPECT_TRUE(report.issues.empty());
  EXPECT_TRUE(report.registered.empty());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_EQ(count("skills"), 0);
  (void)planned;
}

TEST_F(SkillReconcile, ACommittedSkillWhoseFileVanishedIsUntrusted) {
  install("demo", skill_text("demo"));
  // Same absence as after an uninstall, but with no committed uninstall to explain it, so the name
  // is an issue and not a removal.
  fs::remove(skill_file("demo"));
  const auto report = reconcile();
  EXPECT_EQ(messages(report, "demo"), Names{"未找到: Skill 文件不存在且没有匹配的已提交卸载"});
  EXPECT_EQ(report.disabled, Names{"demo"});
}

TEST_F(SkillReconcile, ANameTakenByAnAdapterPackageLeavesItsRowAlone) {
  install("demo", skill_text("demo"));
  // The plugin arrives after the skill was installed, a clash that planning could not have
  // refused.
  TVL_ASSERT_OK(tvl::test::rows::insert_plugin(db(), {.slug = "demo", .name = "Demo"}));
  const auto report = reconcile();
  EXPECT_EQ(messages(report, "demo"), Names{"冲突: 名称属于游戏插件或其待处理部署"});
  EXPECT_TRUE(report.disabled.empty());
  // Unlike the other issues, this one leaves the switch on: the name now belongs to the plugin, so
  // reconciliation does not write to its row.
  EXPECT_EQ(registry_enabled("demo"), true);
}

TEST_F(SkillReconcile, ARecordThatNoLongerMatchesItsPlanProvesNothing) {
  const auto preview = install("demo", skill_text("demo"));
  auto text = query<std::string>("SELECT record_json FROM skills_deployments");
  auto record = tvl::json::from_text<skills::DeploymentRecord>(text);
  TVL_ASSERT_OK(record);
  // The file on disk is still right, but its one deployment no longer passes verification and
  // cannot vouch for it. The message is therefore the same as for an edited file.
  record->schema_version = 2;
  run("UPDATE skills_deployments SET record_json=?1", *tvl::json::to_text(*record));
  EXPECT_EQ(messages(reconcile(), "demo"), Names{"冲突: 磁盘 Skill 不匹配任何已提交、完整验证的部署"});
  EXPECT_EQ(registry_enabled("demo"), false);
  (void)preview;
}

TEST_F(SkillReconcile, ADisableThatFailsStopsTheRun) {
  install("demo", skill_text("demo"));
  fs::remove(skill_file("demo"));
  // The missing file forces reconciliation to switch the row off, and the trigger makes that
  // update fail. The error has to end the run, as a report would claim a switch that never
  // happened.
  run("CREATE TRIGGER refuse_switch BEFORE UPDATE ON skills BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_THAT(skills::reconcile_deployments(engine()), tvl::test::IsErrorKind(tvl::error::Kind::Db));
}

}  // namespace
