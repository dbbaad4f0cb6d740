// Permission modes: the approval rule over every class and mode, and the
// text and JSON forms with their refusals.

#include "agent/policy/permission.h"

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::agent::policy {
namespace {

using error::Kind;
using test::IsError;
using tools::Effect;

// Checks the rule that turns a tool's effect and the permission mode into run, ask or question,
// and then the text and JSON forms in which a mode is stored and read. The table lists the result
// per mode: reading runs in all three, contained effects stop asking under automatic approval, and
// the other effects that can ask do so until full trust. A question stays a question in any mode.
// Forbidden is tested apart from the table because it yields an error instead of an approval, even
// under full trust.
TEST(ApprovalRule, EveryClassUnderEveryMode) {
  using enum Approval;
  struct Case {
    Effect effect;
    Approval request, automatic, trust;
  } cases[] = {
      {Effect::ReadOnly, Run, Run, Run},           {Effect::Contained, Ask, Run, Run},
      {Effect::Change, Ask, Ask, Run},             {Effect::External, Ask, Ask, Run},
      {Effect::Launch, Ask, Ask, Run},             {Effect::Outbound, Ask, Ask, Run},
      {Effect::Download, Ask, Ask, Run},           {Effect::Question, Question, Question, Question},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.effect));
    EXPECT_EQ(approval_for(c.effect, PermissionMode::RequestApproval), c.request);
    EXPECT_EQ(approval_for(c.effect, PermissionMode::AutoApprove), c.automatic);
    EXPECT_EQ(approval_for(c.effect, PermissionMode::FullTrust), c.trust);
  }
  for (auto mode : {PermissionMode::RequestApproval, PermissionMode::AutoApprove, PermissionMode::FullTrust}) {
    EXPECT_THAT(approval_for(Effect::Forbidden, mode), IsError(Kind::Denied, "此工具始终禁止执行"));
  }
}

// The plain text form and the JSON form must agree: the JSON is that text in quotes, and both
// readers lead back to the same mode.
TEST(PermissionMode, WrittenAsItsTextAndReadBack) {
  for (auto mode : {PermissionMode::RequestApproval, PermissionMode::AutoApprove, PermissionMode::FullTrust}) {
    TVL_ASSIGN_OR_FAIL(auto written, json::to_text(mode));
    EXPECT_EQ(written, "\"" + std::string(text(mode)) + "\"");
    EXPECT_EQ(json::from_text<PermissionMode>(written), mode);
    EXPECT_EQ(from_text(text(mode)), mode);
  }
  EXPECT_EQ(json::to_text(PermissionMode::AutoApprove), R"("auto_approve")");
  // A map whose single key names the mode and whose value is null is read as well, although
  // writing produces the string.
  EXPECT_EQ(json::from_text<PermissionMode>(R"({"full_trust":null})"), PermissionMode::FullTrust);
  // Names are case sensitive, and the plain reader answers an unknown one with nullopt where the
  // JSON reader gives an error.
  EXPECT_EQ(from_text("Full_Trust"), std::nullopt);
}

// The message depends on the stage that fails: first the JSON type, then the number of keys in a
// map, then the name, and for a known name the value. An empty map and one with two keys therefore
// share a message, while true after full_trust is refused for not being null.
TEST(PermissionMode, RefusedForms) {
  constexpr std::string_view kUnknown =
      "expected one of `request_approval`, `auto_approve`, `full_trust`";
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"("FULL_TRUST")", "unknown variant `FULL_TRUST`, " + std::string(kUnknown)},
      {R"("")", "unknown variant ``, " + std::string(kUnknown)},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"full_trust":null,"auto_approve":null})", "invalid value: map, expected map with a single key"},
      {R"({"full_trust":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"everything":null})", "unknown variant `everything`, " + std::string(kUnknown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(json::from_text<PermissionMode>(c.text), IsError(Kind::Json, c.error));
  }
}

// In an optional field null means that no mode was given, and it does not fall back to one of the
// modes.
TEST(PermissionMode, OptionalFieldTakesNullAsNone) {
  TVL_ASSIGN_OR_FAIL(auto none, json::from_text<std::optional<PermissionMode>>("null"));
  EXPECT_EQ(none, std::nullopt);
  TVL_ASSIGN_OR_FAIL(auto some, json::from_text<std::optional<PermissionMode>>(R"("auto_approve")"));
  EXPECT_EQ(some, PermissionMode::AutoApprove);
}

}  // namespace
}  // namespace tvl::agent::policy
