// Drafts: written as reviewed plans, listed and validated only once those
// plans committed, and validated against the plan's recorded sources.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json/json.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/deletion.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Follows a draft from its plan to its validation and listing. plan_write_draft checks slug and
// sizes and stores a plan; the draft becomes listable and can validate once that plan is
// committed. Validation compares the files on disk with the sources the plan recorded and reports
// what it finds as an issue inside a successful result. Drafts that are unknown or deleted are
// errors instead, and the last test checks the message key each refusal carries.
class Drafts : public test::WorkflowWorld {};

TEST_F(Drafts, AFreshDraftIsNotListedAndItsValidationSaysTheWriteIsNotCommitted) {
  // The plan is left unapplied, so the draft has a record and a path but no committed files.
  TVL_ASSIGN_OR_FAIL(auto preview, plan_write_draft(engine(), "demo", test::package_manifest("demo"),
                                                    test::package_skill("demo")));
  EXPECT_EQ(preview.plan.summary, "写入声明式插件草稿 demo");
  EXPECT_EQ(preview.plan.summary_message, tvl::error::NativeMessage::make("plan.draft_write", {{"slug", "demo"}}));
  EXPECT_TRUE(preview.plan.requires_review);
  EXPECT_EQ(preview.draft.path, layout().staging() / "plugin-drafts" / preview.draft.id / "demo");
  EXPECT_EQ(status_of(preview.plan.id), "planned");
  TVL_ASSIGN_OR_FAIL(auto listed, list_drafts(engine()));
  EXPECT_TRUE(listed.empty());

  // An uncommitted write is no error of the call: the result is OK, with valid false and the
  // reason as its issue.
  TVL_ASSIGN_OR_FAIL(auto validation, validate_draft(engine(), preview.draft.id));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(validation));
  TVL_ASSIGN_OR_FAIL(auto draft_text, json::to_text(preview.draft));
  // The whole text is compared, which fixes the field names, their order, and that package and
  // hashes are written as null and not left out. The issue's message carries the error kind as its
  // prefix.
  EXPECT_EQ(text, R"({"draft":)" + draft_text +
                      R"(,"transactionStatus":"planned","valid":false,"package":null,"hashes":null,)"
                      R"("issues":[{"code":"invalid_draft","message":"冲突: 草稿写入事务尚未提交或已回滚"}],)"
                      R"("warnings":["仅验证声明结构与事务完整性，不证明游戏路径资料、兼容性或 Skill 指令可信；必须人工审查。"]})");
  // The update time comes from the files, as the touching test below shows; before they are
  // written it is null, and it closes the object.
  EXPECT_THAT(draft_text, HasSubstr(R"("updatedAt":null})"));
}

TEST_F(Drafts, ACommittedDraftIsListedAndValidWithTheTextsHashes) {
  const auto adapter = test::package_manifest("demo");
  const auto skill = test::package_skill("demo");
  // Two drafts may share a slug. Each has its own id, and since the id is part of the path, the
  // folders do not collide.
  auto older = committed_draft("demo", adapter, skill);
  auto newer = committed_draft("demo", adapter, skill);
  EXPECT_NE(older.draft.id, newer.draft.id);
  EXPECT_NE(older.draft.path, newer.draft.path);

  TVL_ASSIGN_OR_FAIL(auto listed, list_drafts(engine()));
  ASSERT_EQ(listed.size(), 2u);
  // The listing puts the newest draft first.
  EXPECT_EQ(listed[0].id, newer.draft.id);
  EXPECT_EQ(listed[1].id, older.draft.id);
  EXPECT_TRUE(listed[0].updated_at);

  TVL_ASSIGN_OR_FAIL(auto validation, validate_draft(engine(), newer.draft.id));
  EXPECT_TRUE(validation.valid);
  EXPECT_TRUE(validation.issues.empty());
  EXPECT_EQ(validation.transaction_status, "committed");
  ASSERT_TRUE(validation.hashes);
  // The hashes are those of the exact texts handed in, so writing a draft must not reformat them
  // or change line ends.
  EXPECT_EQ(validation.hashes->adapter_sha256, util::sha256_bytes(adapter));
  EXPECT_EQ(validation.hashes->skill_sha256, util::sha256_bytes(skill));
  ASSERT_TRUE(validation.package);
  EXPECT_EQ(validation.package->adapter.slug, "demo");
  // The warning that a person must still review the draft stays even when it is valid.
  EXPECT_EQ(validation.warnings.size(), 1u);
}

TEST_F(Drafts, TextsOverTheCapsAreRefusedBeforeAnythingIsWritten) {
  const std::string cap_message =
      "适配包草稿超过大小限制（adapter.json 最多 262144 字节，SKILL.md 最多 131072 字节）";
  const auto skill = test::package_skill("demo");
  // Pads a readable skill to one byte over the cap. With a skill of 200 bytes, 131073 - 200 =
  // 130873 letters are added, which gives 131073 bytes against the allowed 131072.
  const std::string over_skill = skill + std::string(kMaxSkillBytes + 1 - skill.size(), 'x');
  EXPECT_THAT(plan_write_draft(engine(), "demo", test::package_manifest("demo"), over_skill),
              test::IsError(Kind::Invalid, cap_message));
  // 262145 spaces are no JSON either, yet the size message is the one expected: the cap is checked
  // before the text is parsed.
  EXPECT_THAT(plan_write_draft(engine(), "demo", std::string(kMaxAdapterBytes + 1, ' '), skill),
              test::IsError(Kind::Invalid, cap_message));
  // The refusal has to come before the scratch folder is made and before any row is stored, so a
  // refused text leaves nothing to clean up.
  EXPECT_FALSE(fs::exists(layout().staging() / "plugin-scratch"));
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_EQ(count("plugin_drafts"), 0);

  // Exactly 131072 bytes still pass, so the cap is inclusive. Entry 1 of the plan is the SKILL.md,
  // and its recorded size shows that nothing was cut off.
  const std::string at_cap = skill + std::string(kMaxSkillBytes - skill.size(), 'x');
  TVL_ASSIGN_OR_FAIL(auto preview, plan_write_draft(engine(), "demo", test::package_manifest("demo"), at_cap));
  EXPECT_EQ(preview.plan.entries[1].source->size, kMaxSkillBytes);
}

TEST_F(Drafts, ASlugThatIsNotFreeIsRefusedAndNoFileIsMade) {
  // The texts in these calls are poor on purpose: the answer is about the slug, so the slug is
  // checked before the contents matter.
  EXPECT_THAT(plan_write_draft(engine(), "system-mod-organize", "{}", "x"),
              test::IsError(Kind::Denied, "系统 Skill slug 已保留，请使用新 slug"));
  EXPECT_THAT(plan_write_draft(engine(), "Bad Slug", "{}", "x"), test::IsError(Kind::Invalid, HasSubstr("slug")));
  // A skill from another source already holds this name. The workflow refuses to take it over, and
  // the message names the table and the slug.
  run("INSERT INTO skills(name,description,location,source,enabled,created_at) VALUES('taken','d','/x','standalone',1,'t')");
  EXPECT_THAT(plan_write_draft(engine(), "taken", "{}", "x"),
              test::IsError(Kind::Conflict, "保留已有 skills 来源，不接管: taken"));
  EXPECT_FALSE(fs::exists(layout().staging() / "plugin-scratch"));
}

TEST_F(Drafts, ValidationReportsEditsAndBadTextsAsItsOneIssue) {
  // One way to spoil a draft: the adapter text to commit, an edit made to the committed folder,
  // and the message validation should then give.
  struct Case {
    const char* name;
    std::string adapter;
    std::function<void(const fs::path& dir)> edit;
    testing::Matcher<const std::string&> message;
  };
  const std::string good = test::package_manifest("demo");
  std::string same_size = good;
  // Changes one letter from d to D and keeps the length, so a check of sizes alone would miss it
  // and the hash has to find it. The manifest must contain the searched words, or the index would
  // be out of range.
  same_size[same_size.find("demo adapter")] = 'D';
  // The first three cases spoil a good draft after its commit. The last is committed with a text
  // that is no JSON, which shows that the adapter is parsed at validation and not as a condition
  // for writing the draft.
  const Case cases[] = {
      {"grown", good, [](const fs::path& dir) { test::write_file(dir / "adapter.json", test::read_file(dir / "adapter.json") + " "); },
       StartsWith("无效输入: ")},
      {"same size, other bytes", good, [&](const fs::path& dir) { test::write_file(dir / "adapter.json", same_size); },
       "冲突: 包哈希与批准计划的源快照不一致"},
      {"third file", good, [](const fs::path& dir) { test::write_file(dir / "notes.txt", "x"); },
       "权限被拒绝: 声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件"},
      {"not JSON", "not json", [](const fs::path&) {}, StartsWith("序列化错误: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case commits a draft of its own, so no edit leaks into the next case.
    auto draft = committed_draft("demo", c.adapter, test::package_skill("demo"));
    c.edit(draft.draft.path);
    TVL_ASSIGN_OR_FAIL(auto validation, validate_draft(engine(), draft.draft.id));
    EXPECT_FALSE(validation.valid);
    // No hashes are given for an invalid draft, even where both files could be read.
    EXPECT_FALSE(validation.hashes);
    ASSERT_EQ(validation.issues.size(), 1u);
    EXPECT_EQ(validation.issues[0].code, "invalid_draft");
    EXPECT_THAT(validation.issues[0].message, c.message);
  }
}

TEST_F(Drafts, TouchingAFileMovesTheUpdateTimeOnly) {
  auto draft = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  const fs::path file = draft.draft.path / "SKILL.md";
  // Two hours ahead, so the new time cannot be mistaken for the one the write left behind.
  const auto later = fs::last_write_time(file) + std::chrono::hours(2);
  fs::last_write_time(file, later);
  TVL_ASSIGN_OR_FAIL(auto validation, validate_draft(engine(), draft.draft.id));
  EXPECT_TRUE(validation.valid);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // Builds the expected time from lstat, because file_time_type counts on a clock of its own. For
  // example 1773065107 seconds and 42000000 nanoseconds become 2026-03-09T14:05:07.042Z.
  const auto when = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  EXPECT_EQ(validation.draft.updated_at, util::format_timestamp(when));
}

TEST_F(Drafts, AListingFailsWholeWhenAStoredPathIsNotItsIdsAndSlugs) {
  auto draft = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  // The new path is still inside the data folder, so being inside is not enough: the path has to
  // be the one that follows from the draft's id and slug.
  run("UPDATE plugin_drafts SET path=?1 WHERE id=?2", (layout().root() / "elsewhere").string(), draft.draft.id);
  // One bad row fails the listing as a whole and is not skipped. Validating that draft by its id
  // reports the same mismatch as an issue, in other words.
  EXPECT_THAT(list_drafts(engine()), test::IsError(Kind::Denied, "草稿记录路径与 ID 不一致"));
  TVL_ASSIGN_OR_FAIL(auto validation, validate_draft(engine(), draft.draft.id));
  ASSERT_EQ(validation.issues.size(), 1u);
  EXPECT_EQ(validation.issues[0].message, "权限被拒绝: 草稿路径与登记 ID/slug 不一致");
}

TEST_F(Drafts, UnknownAndDeletedDraftsAreErrors) {
  // The id is well formed but has no record, so the answer is not found and not an invalid id.
  EXPECT_THAT(validate_draft(engine(), "draft_00000000000000000000000000000000"),
              test::IsError(Kind::NotFound, "插件草稿: draft_00000000000000000000000000000000"));
  auto draft = committed_draft("demo", test::package_manifest("demo"), test::package_skill("demo"));
  TVL_ASSERT_OK(test::rows::insert_file_transaction(db(), {.id = "txn_del", .status = "committed"}));
  run("INSERT INTO trash_items(id,original_path,trash_path,created_at) VALUES('trash_1','/a','/b','t')");
  // The rows are written by hand and the draft's folder stays on disk. So the deletion row and its
  // committed transaction make the draft unavailable, not the absence of its files.
  run("INSERT INTO plugin_draft_deletions(draft_id,transaction_id,trash_item_id) VALUES(?1,'txn_del','trash_1')",
      draft.draft.id);
  EXPECT_THAT(validate_draft(engine(), draft.draft.id),
              test::IsError(Kind::Conflict, "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿"));
  // Unlike a wrong path, a deleted draft does not fail the listing; it is left out.
  TVL_ASSIGN_OR_FAIL(auto listed, list_drafts(engine()));
  EXPECT_TRUE(listed.empty());
}

// What the window reads: a draft that is gone, or an id that is none, on
// each road that takes a draft, names it under its own key; an invalid draft
// refused at install is told as the check that failed it.
TEST_F(Drafts, ARefusedDraftIsToldUnderItsKeyOnEveryRoad) {
  const std::string gone = "draft_00000000000000000000000000000000";
  TVL_ASSIGN_OR_FAIL(auto unwritten, plan_write_draft(engine(), "demo", test::package_manifest("demo"),
                                                      test::package_skill("demo")));
  auto deleted = committed_draft("other", test::package_manifest("other"), test::package_skill("other"));
  TVL_ASSERT_OK(delete_confirmed_draft(engine(), deleted.draft.id));
  // Works for results of different types. A call that unexpectedly succeeds gives an empty
  // message, whose key then matches none of the expected ones.
  const auto refusal = [](const auto& result) {
    return result ? error::NativeMessage{} : result.error().presentation();
  };
  using Args = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    error::NativeMessage refused;
    const char* key;
    Args args;
  };
  // The calls run while this array is being built, before the loop starts. That matters for the
  // order: both the unwritten and the deleted draft have to be prepared above it.
  const Case cases[] = {
      {"validate a draft that is gone", refusal(validate_draft(engine(), gone)), "plugin.draft_not_found",
       {{"id", gone}}},
      {"install a draft that is gone", refusal(plan_install_plugin(engine(), gone)), "plugin.draft_not_found",
       {{"id", gone}}},
      {"delete a draft that is gone", refusal(delete_confirmed_draft(engine(), gone)), "plugin.draft_not_found",
       {{"id", gone}}},
      {"delete by an id that is none", refusal(delete_confirmed_draft(engine(), "draft_x")), "plugin.draft_id_invalid",
       {}},
      {"validate a deleted draft", refusal(validate_draft(engine(), deleted.draft.id)), "plugin.draft_unavailable",
       {}},
      {"install a deleted draft", refusal(plan_install_plugin(engine(), deleted.draft.id)),
       "plugin.draft_unavailable", {}},
      {"delete a deleted draft", refusal(delete_confirmed_draft(engine(), deleted.draft.id)),
       "plugin.draft_unavailable", {}},
      {"install a draft never written", refusal(plan_install_plugin(engine(), unwritten.draft.id)),
       "plugin.draft_not_written", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refused.key, c.key);
    // The arguments are compared whole. A not-found message carries the id it was asked for, the
    // others carry none.
    EXPECT_EQ(c.refused.args, c.args);
  }
}

}  // namespace
}  // namespace tvl::plugin_workflow
