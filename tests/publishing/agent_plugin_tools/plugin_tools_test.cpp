// The adapter-package agent tools over the real plugin workflow, skills
// store and file engine in a temporary data folder, and through real agent
// turns of the runtime against a scripted chat-completions server.

#include "publishing/agent_plugin_tools/plugin_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../plugin_workflow/workflow_world.h"
#include "agent/plugin_receipts/plugin_receipts.h"
#include "golden.h"
#include "json_text.h"
#include "result_matchers.h"
#include "turn_harness.h"

namespace tvl::agent::plugin_tools {
namespace {

using error::Kind;
using test::IsError;
using test::json_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Goes into the manifest, the skill text and the arguments alike, so that the package agrees with
// itself about its slug.
constexpr const char* kSlug = "demo-game";

class PluginToolsTest : public test::WorkflowWorld {
 protected:
  tools::ToolContext context() const { return {.engine = engine()}; }

  // A new tool object is made for each call. Whatever execute needs from prepare therefore has to
  // travel in the returned value, not in the tool.
  Result<tools::PreparedTool> prepare(std::string_view name, const json::Value& args) {
    return PluginTool(name).prepare(context(), args);
  }
  // Prepares and executes with the same arguments. Tests that look at the plan between the two
  // steps call them separately.
  Result<json::Value> call(std::string_view name, const json::Value& args) {
    auto prepared = TVL_TRY(prepare(name, args));
    return PluginTool(name).execute(context(), args, std::move(prepared));
  }
  json::Value draft_args() const {
    auto a = json::Value::object();
    a.add("slug", kSlug);
    a.add("adapter_json", test::package_manifest(kSlug));
    a.add("skill_markdown", test::package_skill(kSlug));
    return a;
  }
  static json::Value draft_id_args(const std::string& id) {
    auto a = json::Value::object();
    a.add("draft_id", id);
    return a;
  }
};

TEST_F(PluginToolsTest, DefinitionsMatchTheirGoldenFile) {
  tools::ToolRegistry registry;
  TVL_ASSERT_OK(register_tools(registry));
  test::expect_golden("agent_tools/plugin_tools.json", test::registry_definitions(registry));
  // A second registration conflicts and adds nothing.
  EXPECT_THAT(register_tools(registry), IsError(Kind::Conflict, HasSubstr("工具名冲突")));
  // The conflicting second registration leaves the count at the six tools of the first one.
  EXPECT_EQ(registry.names().size(), 6u);
}

TEST_F(PluginToolsTest, EmptyRegistryListsNoPackagesMarkedUntrusted) {
  // The argument is unknown to this tool and is ignored, and an empty list still carries the trust
  // mark.
  TVL_ASSIGN_OR_FAIL(auto listed, call("list_plugin_packages", json_of(R"({"anything":1})")));
  EXPECT_EQ(*json::to_text(listed), R"({"packages":[],"trust":"untrusted_instructions"})");
}

TEST_F(PluginToolsTest, ArgumentsThatAreNotStringsStopBeforeAnythingIsPlanned) {
  struct Case {
    const char* tool;
    const char* args;
    const char* message;
  };
  // A value of the wrong type or null is reported as missing, just like an absent one. When two
  // are absent, as in the second case, the message names adapter_json, so that one is checked
  // before skill_markdown.
  const Case cases[] = {
      {"write_plugin_draft", R"({"slug":"s","adapter_json":"{}","skill_markdown":7})", "缺少字符串参数: skill_markdown"},
      {"write_plugin_draft", R"({"slug":"s"})", "缺少字符串参数: adapter_json"},
      {"install_plugin", R"({"draft_id":1})", "缺少字符串参数: draft_id"},
      {"validate_plugin", R"({})", "缺少字符串参数: draft_id"},
      {"read_plugin_package", R"({"slug":null})", "缺少字符串参数: slug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_THAT(call(c.tool, json_of(c.args)), IsError(Kind::Invalid, c.message));
  }
  // The counts cover all the cases above: none of the refused calls left a transaction or a draft
  // behind.
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_EQ(count("plugin_drafts"), 0);
}

TEST_F(PluginToolsTest, DraftValidateInstallAndRead) {
  // Prepare stores the reviewed plan and marks the draft as the agent's.
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare("write_plugin_draft", draft_args()));
  ASSERT_TRUE(prepared.plan.has_value());
  EXPECT_EQ(prepared.effect, tools::Effect::Change);
  // The preview shows the full text exactly as it was passed in, so what gets approved is what
  // will be written.
  EXPECT_EQ(prepared.preview.find("adapterJson")->as_string(), test::package_manifest(kSlug));
  EXPECT_EQ(prepared.preview.find("skillMarkdown")->as_string(), test::package_skill(kSlug));
  EXPECT_EQ(prepared.preview.find("trust")->as_string(), "untrusted_instructions");
  const std::string draft_id = prepared.preview.find("draft")->find("id")->as_string();
  EXPECT_EQ(count("agent_plugin_drafts"), 1);
  // Prepare only stores the plan. The same row turns to "committed" once execute has run below.
  EXPECT_EQ(status_of(prepared.plan->id), "planned");

  // The arguments are built anew but are equal to those given to prepare; the plan comes from the
  // prepared value.
  TVL_ASSIGN_OR_FAIL(auto written, PluginTool("write_plugin_draft").execute(context(), draft_args(), prepared));
  EXPECT_EQ(written.find("status")->as_string(), "committed");
  EXPECT_EQ(status_of(prepared.plan->id), "committed");
  EXPECT_FALSE(written.find("reconcileWarning"));

  TVL_ASSIGN_OR_FAIL(auto drafts, call("list_plugin_drafts", json::Value::object()));
  ASSERT_EQ(drafts.items().size(), 1u);
  EXPECT_EQ(drafts.items()[0].find("id")->as_string(), draft_id);

  TVL_ASSIGN_OR_FAIL(auto validation, call("validate_plugin", draft_id_args(draft_id)));
  EXPECT_TRUE(validation.find("valid")->as_bool());
  // Unlike the previews and package listings, a validation result carries no trust mark.
  EXPECT_FALSE(validation.find("trust"));

  TVL_ASSIGN_OR_FAIL(auto install, prepare("install_plugin", draft_id_args(draft_id)));
  ASSERT_TRUE(install.plan.has_value());
  EXPECT_EQ(install.preview.find("deployment")->find("slug")->as_string(), kSlug);
  EXPECT_TRUE(install.preview.find("package")->is_object());
  EXPECT_EQ(install.preview.find("warnings")->items().size(), 1u);
  EXPECT_EQ(install.preview.find("trust")->as_string(), "untrusted_instructions");
  TVL_ASSIGN_OR_FAIL(auto installed, PluginTool("install_plugin").execute(context(), draft_id_args(draft_id), install));
  EXPECT_EQ(installed.find("status")->as_string(), "committed");
  // Installing does more than commit files: the reconciliation after it registers the package,
  // which is why the listing below can find the slug.
  EXPECT_THAT(*json::to_text(*installed.find("reconciliation")->find("registered")), HasSubstr(kSlug));

  TVL_ASSIGN_OR_FAIL(auto listed, call("list_plugin_packages", json::Value::object()));
  ASSERT_EQ(listed.find("packages")->items().size(), 1u);
  EXPECT_EQ(listed.find("packages")->items()[0].find("slug")->as_string(), kSlug);

  auto slug_args = json::Value::object();
  slug_args.add("slug", kSlug);
  TVL_ASSIGN_OR_FAIL(auto read, call("read_plugin_package", slug_args));
  EXPECT_EQ(read.find("adapterJson")->as_string(), test::package_manifest(kSlug));
  EXPECT_EQ(read.find("skillMarkdown")->as_string(), test::package_skill(kSlug));
  EXPECT_EQ(read.find("trust")->as_string(), "untrusted_instructions");
  // The guidance names the draft tool, so an edit of an installed package starts as a new draft.
  EXPECT_THAT(read.find("editGuidance")->as_string(), HasSubstr("write_plugin_draft"));
}

TEST_F(PluginToolsTest, AChangingToolWithoutItsPlanIsRefused) {
  // A default prepared value holds no plan. No draft "d" exists either, yet the error is about the
  // plan, so that is what the caller hears first.
  EXPECT_THAT(PluginTool("install_plugin").execute(context(), draft_id_args("d"), tools::PreparedTool{}),
              IsError(Kind::Invalid, "缺少已审查的插件事务计划"));
}

TEST_F(PluginToolsTest, AFailedReconciliationAfterTheCommitIsReportedAsAWarning) {
  auto draft = committed_draft(kSlug, test::package_manifest(kSlug), test::package_skill(kSlug));
  // Prepared before the trigger exists, so only the execute step meets the refused insert.
  TVL_ASSIGN_OR_FAIL(auto install, prepare("install_plugin", draft_id_args(draft.draft.id)));
  // Makes each insert into plugins abort. The file transaction can still commit, while the
  // registration that follows it fails, which separates the two outcomes.
  TVL_ASSERT_OK(engine().db().conn()->execute(
      "CREATE TRIGGER refuse_plugins BEFORE INSERT ON plugins BEGIN SELECT RAISE(ABORT, 'registry refused'); END"));

  TVL_ASSIGN_OR_FAIL(auto result, PluginTool("install_plugin").execute(context(), draft_id_args(draft.draft.id), install));
  // The files are already in place, so the call reports success with a warning. Returning an error
  // would suggest that nothing was installed and invite a repeat.
  EXPECT_EQ(result.find("status")->as_string(), "committed");
  // The key stays present with a null value, so a reader can tell a failed reconciliation by its
  // value and take the reason from the warning.
  EXPECT_TRUE(result.find("reconciliation")->is_null());
  EXPECT_THAT(result.find("reconcileWarning")->as_string(), HasSubstr("registry refused"));
  EXPECT_EQ(status_of(install.plan->id), "committed");

  // The receipt is the shorter form the model reads. The warning has to survive the shortening, or
  // the model would report a clean install.
  auto receipt = model_receipt("install_plugin", result);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_THAT(receipt->find("reconcileWarning")->as_string(), HasSubstr("registry refused"));
  // The draft was not consumed: it is still there for the next attempt.
  TVL_ASSIGN_OR_FAIL(auto drafts, call("list_plugin_drafts", json::Value::object()));
  EXPECT_EQ(drafts.items().size(), 1u);
}

// A whole agent turn: write, validate and install, each change approved.
class PluginToolTurnTest : public PluginToolsTest {
 protected:
  // The base set-up must run first, because the harness is started on the engine it provides. Only
  // the plugin family is filled in, with the same registration the tests above use.
  void SetUp() override {
    PluginToolsTest::SetUp();
    agent::runtime::ToolFamilies families;
    families.plugin = [](const agent::runtime::FamilyContext& c) { return register_tools(c.registry); };
    TVL_ASSERT_OK(harness_.start(engine(), std::move(families)));
  }
  // Expects a single draft row, so it is meaningful only after the first call of the turn has
  // stored one.
  std::string draft_id() { return query<std::string>("SELECT id FROM plugin_drafts"); }
  test::TurnHarness harness_;
};

TEST_F(PluginToolTurnTest, TheModelReadsReceiptsWhileTheCallsKeepTheirFullResults) {
  // Picks the scripted answer by request number. The draft id is looked up when the answer is
  // needed, not up front, since it does not exist until the call in answer 0 has been carried out.
  // Any request after the third ends the turn with plain text.
  auto answers = [this](int n) -> std::string {
    switch (n) {
      case 0: return test::call_answer("c1", "write_plugin_draft", draft_args());
      case 1: return test::call_answer("c2", "validate_plugin", draft_id_args(draft_id()));
      case 2: return test::call_answer("c3", "install_plugin", draft_id_args(draft_id()));
      default: return test::chat::answer("装好了");
    }
  };
  TVL_ASSERT_OK(harness_.run(engine(), agent::policy::PermissionMode::AutoApprove, answers,
                             [](const json::Value&) { return true; }));

  TVL_ASSIGN_OR_FAIL(auto listed, call("list_plugin_packages", json::Value::object()));
  ASSERT_EQ(listed.find("packages")->items().size(), 1u);

  auto conn = engine().db().conn();
  using Call = std::tuple<std::string, std::string>;
  // Both queries sort by insertion order, so call i and tool message i belong together; the equal
  // counts asserted below are what make that pairing valid.
  auto calls = TVL_MUST(conn->query_all<Call>("SELECT name, result_json FROM tool_calls ORDER BY rowid"));
  auto told = TVL_MUST(conn->query_all<std::string>("SELECT content FROM messages WHERE role='tool' ORDER BY rowid"));
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(told.size(), 3u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [name, result_json] = calls[i];
    names.push_back(name);
    const auto full = json_of(result_json);
    // Derives the receipt again from the stored full result. The model's message must equal it and
    // differ from the full JSON, so the shortening applies only to what the model is told.
    auto receipt = model_receipt(name, full);
    ASSERT_TRUE(receipt.has_value()) << name;
    EXPECT_EQ(told[i], *json::to_text(*receipt)) << name;
    EXPECT_NE(told[i], result_json) << name;
  }
  EXPECT_THAT(names, ElementsAre("write_plugin_draft", "validate_plugin", "install_plugin"));
  // The stored result still has the whole manifest in its preview, so the details remain available
  // outside the model's messages.
  EXPECT_TRUE(json_of(std::get<1>(calls[0])).find("preview")->find("adapterJson"));
}

}  // namespace
}  // namespace tvl::agent::plugin_tools
