// Deployment records and the copy-plan checks they are proved with.

#include <gtest/gtest.h>

#include <string>

#include "platform/util/util.h"
#include "publishing/plugin_workflow/copy_plan.h"
#include "publishing/plugin_workflow/desktop/deployments.h"
#include "publishing/plugin_workflow/records.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using transaction::FileOp;
using transaction::Fingerprint;
using transaction::PlannedEntry;

// Tests how a deployment is proved, from the plan up to the stored row. First a two-file copy plan
// is held against its id, folders and texts by package_copy_entries, verify_copy_plan and
// verify_previous, on values built in memory. Then the JSON form of a record is read and written.
// Last, deployment_record is run on rows of a real installation, altered in one respect at a time,
// followed by the lookups by slug and transaction id. The fingerprints made here, byte length and
// SHA-256 of a text, are what the plans carry as their source and previous state.
Fingerprint print_of(std::string_view text) { return {"file", text.size(), util::sha256_bytes(text)}; }

// Holds plain values only; the folders named here are not created by the fixture, as the checks
// compare the plan's paths and fingerprints.
struct CopyPlanChecks : ::testing::Test {
  const fs::path src = "/data/staging/plugin-drafts/d/demo";
  const fs::path dst = "/data/plugins/games/demo";
  // The é takes two bytes in UTF-8, which makes byte length and character count of this text
  // differ.
  const Content content = Content::make("{\"é\":1}", "skill");

  // Builds a new plan on each call, so a test can spoil one detail without affecting the next. An
  // empty previous fingerprint means that the target did not exist when the plan was made.
  transaction::FilePlan plan() const {
    transaction::FilePlan p;
    p.id = "txn_1";
    p.requires_review = true;
    p.entries = {
        PlannedEntry{FileOp::copy(src / "adapter.json", dst / "adapter.json"), std::nullopt,
                     print_of(content.adapter_json), "add"},
        PlannedEntry{FileOp::copy(src / "SKILL.md", dst / "SKILL.md"), std::nullopt, print_of(content.skill_markdown),
                     "add"},
    };
    return p;
  }
};

TEST_F(CopyPlanChecks, OnlyTheReviewedTwoCopyPlanOfTheTextsPasses) {
  TVL_EXPECT_OK(verify_copy_plan(plan(), "txn_1", src, dst, content, true));
  // One message covers three faults: no review required, a number of entries other than two, and a
  // plan id other than the expected one.
  const std::string shape = "持久计划不是已要求审查的双文件包事务";
  auto unreviewed = plan();
  unreviewed.requires_review = false;
  EXPECT_THAT(package_copy_entries(unreviewed, "txn_1", src, dst, true), test::IsError(Kind::Invalid, shape));
  auto three = plan();
  three.entries.push_back(three.entries[0]);
  EXPECT_THAT(package_copy_entries(three, "txn_1", src, dst, true), test::IsError(Kind::Invalid, shape));
  EXPECT_THAT(package_copy_entries(plan(), "txn_2", src, dst, true), test::IsError(Kind::Invalid, shape));
  auto doubled = plan();
  // Still two entries, so the shape check passes; the fault is that adapter.json is copied twice
  // and SKILL.md not at all.
  doubled.entries[1] = doubled.entries[0];
  EXPECT_THAT(package_copy_entries(doubled, "txn_1", src, dst, true),
              test::IsError(Kind::Invalid, "持久计划包含不匹配的源或目标"));
  auto overwriting = plan();
  // A previous fingerprint says that the target already exists.
  overwriting.entries[0].before = print_of("old");
  EXPECT_THAT(package_copy_entries(overwriting, "txn_1", src, dst, true),
              test::IsError(Kind::Invalid, "新草稿不能覆盖既存文件"));
  // The same plan passes once the last argument is false: that flag alone decides whether existing
  // targets are refused.
  TVL_EXPECT_OK(package_copy_entries(overwriting, "txn_1", src, dst, false));
  // Sizes are bytes, not characters.
  auto characters = plan();
  // The adapter text has 7 characters but 8 bytes. With the digest left correct, the size alone
  // must be enough to refuse the plan.
  characters.entries[0].source->size = 7;
  EXPECT_THAT(verify_copy_plan(characters, "txn_1", src, dst, content, true),
              test::IsError(Kind::Conflict, "包哈希与批准计划的源快照不一致"));
}

TEST_F(CopyPlanChecks, ThePreviousPackageMustBeWhatThePlanFound) {
  // No previous package fits a plan whose entries found no existing files.
  TVL_EXPECT_OK(verify_previous(plan(), dst, std::nullopt));
  // The members are the content, the earlier deployment's id, and the switches of plugin and
  // skill; here no deployment id is known.
  PreviousPackage previous{Content::make("old adapter", "old skill"), std::nullopt, true, true};
  auto replacing = plan();
  replacing.entries[0].before = print_of("old adapter");
  // Only the adapter entry carries its old fingerprint so far. A half match is refused, as both
  // files have to be the ones that the plan would overwrite.
  EXPECT_THAT(verify_previous(replacing, dst, previous),
              test::IsError(Kind::Conflict, "旧包快照与事务覆盖前哈希不一致"));
  replacing.entries[1].before = print_of("old skill");
  TVL_EXPECT_OK(verify_previous(replacing, dst, previous));
}

TEST(RecordJson, TheReaderIsStrictAndTheWriterFixed) {
  const auto content = TVL_MUST(json::to_text(Content::make("a", "b")));
  // Splices further members in after content, so the argument must begin with a comma. The version
  // and content stay valid, which leaves the spliced part as the only cause of an error.
  const auto with = [&](std::string rest) { return R"({"schemaVersion":1,"content":)" + content + rest + "}"; };
  // Optional members may be missing altogether; the next reading shows that an explicit null is
  // accepted as well.
  TVL_ASSIGN_OR_FAIL(auto plain, json::from_text<DeploymentRecord>(with(R"(,"pluginEnabled":true,"skillEnabled":false)")));
  EXPECT_FALSE(plain.registration);
  EXPECT_FALSE(plain.previous);
  TVL_EXPECT_OK(json::from_text<DeploymentRecord>(
      with(R"(,"registration":null,"previous":null,"pluginEnabled":true,"skillEnabled":true)")));
  // An unknown member is an error rather than ignored, so a record with content that this reader
  // does not understand is not half read.
  EXPECT_THAT(json::from_text<DeploymentRecord>(with(R"(,"note":1,"pluginEnabled":true,"skillEnabled":true)")),
              test::IsError(Kind::Json, ::testing::HasSubstr("unknown field `note`")));
  // The two switches have no default on reading, unlike registration and previous.
  EXPECT_THAT(json::from_text<DeploymentRecord>(with(R"(,"skillEnabled":true)")),
              test::IsError(Kind::Json, ::testing::HasSubstr("missing field `pluginEnabled`")));
  // The version must be a whole number that is not negative. A well-formed but unsupported one,
  // such as 2, is refused as Invalid by deployment_record instead.
  for (const char* version : {"-1", "1.5"})
    EXPECT_THAT(json::from_text<DeploymentRecord>(R"({"schemaVersion":)" + std::string(version) + R"(,"content":)" +
                                                  content + R"(,"pluginEnabled":true,"skillEnabled":true})"),
                test::IsError(Kind::Json, ::testing::_));

  DeploymentRecord record;
  record.content = Content::make("a", "b");
  record.previous = PreviousPackage{Content::make("c", "d"), std::nullopt, false, true};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(record));
  // The writer leaves out an absent registration but writes an absent deploymentId as null. The
  // outer switches were never set here, so their defaults of true appear, as does schema version
  // 1.
  EXPECT_EQ(text, R"({"schemaVersion":1,"content":)" + content + R"(,"previous":{"content":)" +
                      TVL_MUST(json::to_text(Content::make("c", "d"))) +
                      R"(,"deploymentId":null,"pluginEnabled":false,"skillEnabled":true},"pluginEnabled":true,"skillEnabled":true})");
}

class Records : public test::WorkflowWorld {};

TEST_F(Records, ARecordIsProvedAgainstItsPlanPathAndDraft) {
  const auto txn = install("demo", test::package_manifest("demo"), test::package_skill("demo"));
  auto rows = deployment_rows(db());
  TVL_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  DeploymentRow row = rows->front();
  EXPECT_EQ(row.status, "committed");
  TVL_EXPECT_OK(deployment_record(engine(), row));

  // Slug and path now disagree: the row still says demo but points at the folder of another
  // package.
  auto elsewhere = row;
  elsewhere.install_path = (layout().root() / "plugins" / "games" / "other").string();
  EXPECT_THAT(deployment_record(engine(), elsewhere), test::IsError(Kind::Denied, "部署路径不属于声明包目标"));
  // Here slug and path agree with each other, so the path check has nothing to object to; what no
  // longer fits is the plan, which copied into demo.
  auto other_slug = row;
  other_slug.slug = "other";
  other_slug.install_path = elsewhere.install_path;
  EXPECT_THAT(deployment_record(engine(), other_slug), test::IsError(Kind::Invalid, ::testing::_));
  // Under this kind other rules for source and baseline apply, and an installation made from a
  // draft does not meet them.
  auto catalog = row;
  catalog.kind = "catalog_plugin_install";
  EXPECT_THAT(deployment_record(engine(), catalog), test::IsError(Kind::Invalid, "云插件部署源或历史基线无效"));

  // Comes last because it spoils the only stored record. The row in memory is not altered, yet the
  // next call sees version 2, so deployment_record reads the package text from the database again.
  run("UPDATE plugin_deployments SET package_json=replace(package_json,'\"schemaVersion\":1','\"schemaVersion\":2')");
  EXPECT_THAT(deployment_record(engine(), row), test::IsError(Kind::Invalid, "部署记录版本不受支持"));
  (void)txn;
}

TEST_F(Records, TheProbesAnswerForTheSlugsRows) {
  EXPECT_THAT(external_slug(engine(), "system-mod-organize"),
              test::IsError(Kind::Denied, "系统 Skill slug 已保留，请使用新 slug"));
  TVL_EXPECT_OK(external_slug(engine(), "free"));
  // Success with an empty value: a slug without rows is a normal answer and no error.
  TVL_ASSIGN_OR_FAIL(auto none, registry_state(engine(), "free", layout().root() / "plugins" / "games" / "free"));
  EXPECT_FALSE(none);
  // The skill row alone, lying in another folder, is enough for a conflict; there is no plugins
  // row for this slug.
  run("INSERT INTO skills(name,description,location,source,enabled,created_at) "
      "VALUES('free','d','/elsewhere/SKILL.md','external',1,'t')");
  EXPECT_THAT(registry_state(engine(), "free", layout().root() / "plugins" / "games" / "free"),
              test::IsError(Kind::Conflict, "已有插件或 Skill 路径/来源不属于此部署，拒绝接管"));
  EXPECT_THAT(transaction_status(db(), "txn_none"), test::IsError(Kind::NotFound, "文件事务: txn_none"));
  // A deployment whose file transaction does not exist. It is still listed, with status "missing"
  // and an empty kind, so that callers can see it.
  run("INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
      "VALUES('txn_gone','free','{}','/x','t')");
  TVL_ASSIGN_OR_FAIL(auto rows, deployment_rows(db()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "missing");
  EXPECT_EQ(rows[0].kind, "");
  TVL_EXPECT_OK(desktop::ensure_deployment_not_retired(engine(), "txn_gone"));
  // Having no deployment row at all counts as not retired, just like the row without a transaction
  // above.
  TVL_EXPECT_OK(desktop::ensure_deployment_not_retired(engine(), "txn_without_row"));
}

}  // namespace
}  // namespace tvl::plugin_workflow
