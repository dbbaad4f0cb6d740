/*
 * Checks how install and uninstall plans for standalone skills are built, stored and verified,
 * using the database and directory layout of the SkillWorld fixture. Planning writes a transaction
 * row, a deployment row and either a staged copy or a trash item; the tests read these back
 * through two lookup helpers and compare them with the returned preview. Applying is a separate
 * step, so many tests stop at the plan and look at what is, and is not, on disk. The verification
 * tests start from a sound plan and alter its row, record or entries, so that a refusal can be
 * traced to one change.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/json.h"
#include "games/skills/plans.h"
#include "games/skills/verify.h"
#include "platform/util/util.h"
#include "skill_world.h"

namespace {

namespace fs = std::filesystem;
namespace skills = tvl::skills;
using tvl::error::Kind;
using tvl::test::IsError;
using tvl::test::IsErrorKind;
using tvl::test::read_file;
using tvl::test::skill_text;

class SkillPlans : public tvl::test::SkillWorld {
 protected:
  // Reads the JSON held in the table and not the preview, so a test sees what was really
  // persisted. A record that does not parse is reported as a failure and replaced by a default
  // one, so the caller never dereferences an error.
  skills::DeploymentRecord stored_record(const std::string& txid) {
    auto text = query<std::string>("SELECT record_json FROM skills_deployments WHERE transaction_id=?1", txid);
    auto record = tvl::json::from_text<skills::DeploymentRecord>(text);
    TVL_EXPECT_OK(record);
    return record ? *record : skills::DeploymentRecord{};
  }
  // Looks the row up through the same typed reader the skills code offers, matching on the
  // transaction id, which is also the id of the plan.
  skills::DeploymentRow row_of(const std::string& txid) {
    auto rows = skills::deployment_rows(db());
    TVL_EXPECT_OK(rows);
    // Both arms of the conditional end in a temporary vector, which the range-for keeps alive for
    // the whole loop. After a failed query the loop runs over nothing and control falls through to
    // the failure below.
    for (const auto& r : rows ? *rows : std::vector<skills::DeploymentRow>{})
      if (r.transaction_id == txid) return r;
    // A fatal assertion cannot be used in a function that returns a value, so the miss is recorded
    // here and an empty row is returned.
    ADD_FAILURE() << "no row " << txid;
    return {};
  }
};

TEST_F(SkillPlans, FirstInstallStagesTheTextAndStoresAReviewedCopyWithItsRow) {
  const std::string text = skill_text("demo");
  TVL_ASSIGN_OR_FAIL(auto preview, skills::plan_install_skill(engine(), "demo", text));
  EXPECT_EQ(preview.name, "demo");
  EXPECT_EQ(preview.description, "A demo skill.");
  EXPECT_EQ(preview.location, skill_file("demo"));
  EXPECT_EQ(preview.action, skills::SkillAction::Install);
  // The preview's hash is taken over the raw bytes of the given text, with no normalising of line
  // ends or front matter.
  EXPECT_EQ(preview.sha256, tvl::util::sha256_bytes(text));
  EXPECT_EQ(preview.warnings, std::vector<std::string>{std::string(skills::kReviewWarning)});
  EXPECT_TRUE(preview.plan.requires_review);
  EXPECT_EQ(preview.plan.summary, "安装声明式 Skill demo");
  EXPECT_EQ(preview.plan.summary_message, tvl::error::NativeMessage::make("plan.skill_install", {{"name", "demo"}}));
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(preview.plan.entries.size(), 1u);
  // An entry without a before fingerprint says that the target did not exist at planning time. A
  // first install must have none, and its record no previous deployment either.
  EXPECT_FALSE(preview.plan.entries[0].before.has_value());

  const auto record = stored_record(preview.plan.id);
  EXPECT_FALSE(record.previous.has_value());
  EXPECT_FALSE(record.trash.has_value());
  // The scratch path is rebuilt from the operation id in the stored record, which ties the copy
  // source in the plan to that record. Verification relies on the same link and refuses a record
  // with another operation id.
  const fs::path scratch = layout().staging() / "skill-scratch" / record.operation_id / "demo" / "SKILL.md";
  EXPECT_EQ(preview.plan.entries[0].operation, tvl::transaction::FileOp::copy(scratch, skill_file("demo")));
  EXPECT_EQ(read_file(scratch), text);
  EXPECT_EQ(status_of(preview.plan.id), "planned");
  EXPECT_EQ(query<std::string>("SELECT kind FROM file_transactions WHERE id=?1", preview.plan.id), "files");
  const auto row = row_of(preview.plan.id);
  EXPECT_EQ(row.install_path, skill_file("demo").string());
  EXPECT_TRUE(row.desired_enabled);
  // Nothing on disk until the plan is applied.
  EXPECT_FALSE(fs::exists(skill_file("demo")));

  // Verification accepts what was stored.
  TVL_ASSIGN_OR_FAIL(auto plan, engine().get_plan(preview.plan.id));
  // The preview passes through the database and back before it is checked, so a field lost in
  // storing the row, the record or the plan would show here.
  TVL_EXPECT_OK(skills::verify_plan(engine(), row, record, plan));
}

TEST_F(SkillPlans, AnEmptyDirectoryIsAFirstInstall) {
  // Only the parent directory is made, without SKILL.md. A directory alone is no sign of an
  // earlier install, so planning goes ahead with no previous deployment.
  fs::create_directories(skill_file("demo").parent_path());
  TVL_ASSIGN_OR_FAIL(auto preview, skills::plan_install_skill(engine(), "demo", skill_text("demo")));
  EXPECT_FALSE(stored_record(preview.plan.id).previous.has_value());
}

TEST_F(SkillPlans, AHandPlacedFileIsNotTakenOver) {
  tvl::test::write_file(skill_file("demo"), skill_text("demo"));
  // The refusal has to come before anything is staged or recorded, which the absent scratch
  // directory and the empty deployments table confirm.
  EXPECT_THAT(skills::plan_install_skill(engine(), "demo", skill_text("demo", "Other.")),
              IsError(Kind::Conflict, "不接管未通过此工作流登记的既有文件"));
  EXPECT_FALSE(fs::exists(layout().staging() / "skill-scratch"));
  EXPECT_EQ(count("skills_deployments"), 0);
}

TEST_F(SkillPlans, ReinstallNamesTheCommittedDeploymentAndKeepsTheUsersSwitch) {
  const std::string text = skill_text("demo");
  const auto first = install("demo", text);
  // Changes the stored switch directly, as there is one deployment at this point. The new row must
  // copy this 0, where a first install starts with the switch on.
  run("UPDATE skills_deployments SET desired_enabled=0");
  TVL_ASSIGN_OR_FAIL(auto again, skills::plan_install_skill(engine(), "demo", text));
  const auto record = stored_record(again.plan.id);
  ASSERT_TRUE(record.previous.has_value());
  // A deployment is named by the id of its transaction, so the id of the first plan is what the
  // new record has to point at.
  EXPECT_EQ(record.previous->deployment_id, first.plan.id);
  EXPECT_EQ(record.previous->content.markdown, text);
  ASSERT_TRUE(again.plan.entries[0].before.has_value());
  EXPECT_FALSE(row_of(again.plan.id).desired_enabled);
}

TEST_F(SkillPlans, NamesThatAreNotStandaloneAreRefusedFirst) {
  TVL_ASSERT_OK(tvl::test::rows::insert_plugin(db(), {.slug = "taken", .name = "Taken"}));
  // Two plugin deployments that differ in the status of their transaction: the planned one still
  // holds the name "pending", the rolled back one has released "gone". Neither slug has a row
  // among the installed plugins.
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_p','plugin','planned','{}','t')");
  run("INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
      "VALUES('txn_p','pending','{}','/p','t')");
  run("INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES('txn_q','plugin','rolled_back','{}','t')");
  run("INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
      "VALUES('txn_q','gone','{}','/p','t')");
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
  };
  // The first three are well-formed names owned by something else, hence Conflict; the last three
  // fail the slug check itself, hence Invalid. "com1" is a device name on Windows, "Demo" has a
  // capital and "a--b" a doubled hyphen.
  const Case cases[] = {
      {"system-web-search", Kind::Conflict, "不能接管系统 Skill 名称"},
      {"taken", Kind::Conflict, "名称属于游戏插件或其待处理部署"},
      {"pending", Kind::Conflict, "名称属于游戏插件或其待处理部署"},
      {"com1", Kind::Invalid, "无效或保留的适配包 slug: com1"},
      {"Demo", Kind::Invalid, "无效或保留的适配包 slug: Demo"},
      {"a--b", Kind::Invalid, "无效或保留的适配包 slug: a--b"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(skills::plan_install_skill(engine(), k.name, skill_text(k.name)), IsError(k.kind, k.text));
  }
  // A slug whose plugin deployments all rolled back is free.
  TVL_EXPECT_OK(skills::plan_install_skill(engine(), "gone", skill_text("gone")));
  // A registry row of another source or place is not taken over.
  insert_skill_row("legacy", skill_file("legacy"), "builtin");
  // The registry row already points at the expected file, so its source "builtin" is enough on its
  // own for the refusal.
  EXPECT_THAT(skills::plan_install_skill(engine(), "legacy", skill_text("legacy")),
              IsError(Kind::Conflict, "Skill 来源/位置不属于独立 Skill，拒绝接管"));
  EXPECT_FALSE(fs::exists(layout().staging() / "skill-scratch" / "system-web-search"));
}

TEST_F(SkillPlans, AMarkdownForAnotherNameIsTheParsersRefusal) {
  // The name is valid and free, so only the mismatch with the front matter can fail. The kind
  // alone is compared, since the wording belongs to the parser.
  EXPECT_THAT(skills::plan_install_skill(engine(), "demo", skill_text("other")), IsErrorKind(Kind::Invalid));
  EXPECT_EQ(count("file_transactions"), 0);
}

TEST_F(SkillPlans, UninstallMovesTheFileIntoOneBoundTrashItem) {
  // Before any install there is nothing to remove, and the error carries just the name.
  EXPECT_THAT(skills::plan_uninstall_skill(engine(), "demo"), IsError(Kind::NotFound, "demo"));
  const std::string text = skill_text("demo");
  const auto installed = install("demo", text);
  TVL_ASSIGN_OR_FAIL(auto preview, skills::plan_uninstall_skill(engine(), "demo"));
  EXPECT_EQ(preview.action, skills::SkillAction::Uninstall);
  EXPECT_EQ(preview.plan.summary, "移入回收站");
  EXPECT_EQ(preview.plan.summary_message, tvl::error::NativeMessage::make("plan.move_to_trash"));
  EXPECT_EQ(preview.warnings, std::vector<std::string>{std::string(skills::kReviewWarning)});
  EXPECT_EQ(preview.sha256, tvl::util::sha256_bytes(text));
  EXPECT_TRUE(preview.plan.requires_review);
  // An uninstall is stored with kind "internal", whereas an install is stored as "files".
  EXPECT_EQ(query<std::string>("SELECT kind FROM file_transactions WHERE id=?1", preview.plan.id), "internal");
  const auto record = stored_record(preview.plan.id);
  ASSERT_TRUE(record.trash.has_value());
  ASSERT_TRUE(record.previous.has_value());
  EXPECT_EQ(record.previous->deployment_id, installed.plan.id);
  // An uninstall carries the text it removes, and this has to equal the text of the deployment it
  // names as previous.
  EXPECT_EQ(record.previous->content, record.content);
  // The manifest is written while planning, before the file moves. Its hash in the record binds
  // the uninstall to exactly this trash item.
  const fs::path manifest = layout().trash_entry(record.trash->id) / "manifest.json";
  EXPECT_EQ(record.trash->manifest_sha256, tvl::util::sha256_bytes(read_file(manifest)));
  EXPECT_EQ(query<std::string>("SELECT reason FROM trash_items WHERE id=?1", record.trash->id), "卸载独立 Skill demo");

  TVL_ASSERT_OK(apply(preview.plan.id));
  EXPECT_FALSE(fs::exists(skill_file("demo")));
  EXPECT_EQ(read_file(layout().trash_entry(record.trash->id) / "payload"), text);
  TVL_ASSIGN_OR_FAIL(auto report, skills::reconcile_deployments(engine()));
  EXPECT_EQ(report.removed, std::vector<std::string>{"demo"});
  // The registry row was still on when this run began, so the name is listed as disabled as well
  // as removed.
  EXPECT_EQ(report.disabled, std::vector<std::string>{"demo"});
  EXPECT_TRUE(report.issues.empty());
  EXPECT_EQ(registry_enabled("demo"), false);
}

TEST_F(SkillPlans, UninstallOfAnEditedFileIsRefused) {
  install("demo", skill_text("demo"));
  // The text on disk now differs from the committed one, so the file can no longer be shown to
  // belong to the deployment.
  tvl::test::write_file(skill_file("demo"), skill_text("demo", "Edited."));
  EXPECT_THAT(skills::plan_uninstall_skill(engine(), "demo"), IsError(Kind::Conflict, "不能卸载未验证归属的 Skill"));
}

// The plan and its row are one database transaction: a row that cannot be
// written leaves neither the plan nor its trash item.
TEST_F(SkillPlans, AFailingRowInsertLeavesNoPlanAndNoTrashItem) {
  install("demo", skill_text("demo"));
  // The install above has left transactions of its own, so the checks compare with this baseline
  // and not with zero.
  const auto transactions = count("file_transactions");
  // Makes the deployment insert fail while other tables still accept writes, so a transaction row
  // written in the same step has to be rolled back.
  run("CREATE TRIGGER refuse_deployments BEFORE INSERT ON skills_deployments BEGIN SELECT RAISE(ABORT,'refused'); END");

  EXPECT_THAT(skills::plan_install_skill(engine(), "other", skill_text("other")), IsErrorKind(Kind::Db));
  EXPECT_EQ(count("file_transactions"), transactions);

  EXPECT_THAT(skills::plan_uninstall_skill(engine(), "demo"), IsErrorKind(Kind::Db));
  EXPECT_EQ(count("file_transactions"), transactions);
  EXPECT_EQ(count("trash_items"), 0);
  // A database rollback does not undo file changes, so the trash directory is checked apart from
  // its table.
  EXPECT_TRUE(fs::is_empty(layout().trash()));
  EXPECT_TRUE(fs::exists(skill_file("demo")));
}

TEST_F(SkillPlans, VerificationRefusesAPlanThatIsNotTheRecordedOne) {
  const std::string text = skill_text("demo");
  TVL_ASSIGN_OR_FAIL(auto preview, skills::plan_install_skill(engine(), "demo", text));
  const auto record = stored_record(preview.plan.id);
  const auto row = row_of(preview.plan.id);
  const auto plan = preview.plan;

  struct Case {
    const char* label;
    // Gets copies of the row, the record and the plan, and changes only what its label names.
    std::function<void(skills::DeploymentRow&, skills::DeploymentRecord&, tvl::transaction::FilePlan&)> change;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"schema version 2", [](auto&, auto& rec, auto&) { rec.schema_version = 2; }, Kind::Invalid,
       "Skill 部署必须是要求审查的单文件事务"},
      {"two entries", [](auto&, auto&, auto& p) { p.entries.push_back(p.entries.front()); }, Kind::Invalid,
       "Skill 部署必须是要求审查的单文件事务"},
      {"no review", [](auto&, auto&, auto& p) { p.requires_review = false; }, Kind::Invalid,
       "Skill 部署必须是要求审查的单文件事务"},
      {"another id", [](auto& r, auto&, auto&) { r.transaction_id = "txn_other"; }, Kind::Invalid,
       "Skill 部署必须是要求审查的单文件事务"},
      {"another place",
       [this](auto& r, auto&, auto&) { r.install_path = skill_file("elsewhere").string(); }, Kind::Denied,
       "Skill 部署记录位置不匹配"},
      {"another text",
       [](auto&, auto& rec, auto&) {
         // The hash is recomputed so that the record stays consistent in itself. What remains
         // wrong is that the plan's source fingerprint belongs to the old text.
         rec.content.markdown += "\n";
         rec.content.sha256 = tvl::util::sha256_bytes(rec.content.markdown);
       },
       Kind::Conflict, "Skill 原文不匹配批准计划的源指纹"},
      {"trash on an install",
       [](auto&, auto& rec, auto&) { rec.trash = skills::TrashBinding{"trash_x", "y"}; }, Kind::Invalid,
       "Skill 安装不能携带卸载回收站凭据"},
      {"another scratch",
       [](auto&, auto& rec, auto&) { rec.operation_id = "skill_" + std::string(32, 'a'); }, Kind::Invalid,
       "Skill 安装不是指定 scratch 到固定位置的复制"},
      {"overwrite without previous",
       [](auto&, auto&, auto& p) { p.entries[0].before = tvl::transaction::Fingerprint{"file", 1, "x"}; },
       Kind::Invalid, "禁止覆盖无归属 Skill 文件"},
      {"previous without its row",
       [](auto&, auto& rec, auto& p) {
         // The before fingerprint is made to agree with the previous content in size and hash.
         // That check therefore passes, and the lookup of "txn_none" is reached, which finds no
         // row and gives a Db error.
         rec.previous = skills::Previous{"txn_none", rec.content};
         p.entries[0].before = tvl::transaction::Fingerprint{"file", rec.content.markdown.size(), rec.content.sha256};
       },
       Kind::Db, ""},
      {"previous of another text",
       [](auto&, auto& rec, auto& p) {
         // The same missing id, but the fingerprint claims 9 bytes where the text is longer. The
         // result is Conflict and not Db, so the snapshot comparison runs before the lookup.
         rec.previous = skills::Previous{"txn_none", rec.content};
         p.entries[0].before = tvl::transaction::Fingerprint{"file", 9, rec.content.sha256};
       },
       Kind::Conflict, "Skill 覆盖前快照不匹配"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // Fresh copies for each case keep one change from leaking into the next.
    auto r = row;
    auto rec = record;
    auto p = plan;
    k.change(r, rec, p);
    // This message comes from the database layer, so only its kind is compared and the text in the
    // table stays empty.
    if (std::string(k.label) == "previous without its row") {
      EXPECT_THAT(skills::verify_plan(engine(), r, rec, p), IsErrorKind(Kind::Db));
    } else {
      EXPECT_THAT(skills::verify_plan(engine(), r, rec, p), IsError(k.kind, k.text));
    }
  }
}

TEST_F(SkillPlans, APreviousRecordMustBeTheInstallOfTheSameText) {
  const std::string text = skill_text("demo");
  install("demo", text);
  // The uninstall is planned but not applied. The file stays in place, and the reinstall planned
  // next still finds the committed install as its previous deployment.
  TVL_ASSIGN_OR_FAIL(auto uninstall, skills::plan_uninstall_skill(engine(), "demo"));
  TVL_ASSIGN_OR_FAIL(auto reinstall, skills::plan_install_skill(engine(), "demo", text));
  auto record = stored_record(reinstall.plan.id);
  // Pointing the reinstall at the uninstall's record.
  record.previous->deployment_id = uninstall.plan.id;
  // Both deployments hold the same text, so comparing contents would not reveal the swap; the
  // named record must also be an install.
  EXPECT_THAT(skills::verify_plan(engine(), row_of(reinstall.plan.id), record, reinstall.plan),
              IsError(Kind::Invalid, "Skill 旧版本来源记录不匹配"));
}

}  // namespace
