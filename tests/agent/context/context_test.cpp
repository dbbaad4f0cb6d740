// The model context of a turn: its opening entries, ids kept in step with
// messages, and the language note at index 1.

#include "agent/context/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tvl::agent::context {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Key order follows the add calls, role first, but the checks here look members up by name and
// don't depend on it.
json::Value message(std::string_view role, std::string_view content) {
  auto m = json::Value::object();
  m.add("role", role);
  m.add("content", content);
  return m;
}

// Both lookups are dereferenced unchecked, so a message must carry role and content, and content
// must be a plain string, not a list of parts.
std::string role_and_content(const json::Value& m) {
  return m.find("role")->as_string() + ":" + m.find("content")->as_string();
}

std::vector<std::string> roles_and_contents(const ModelContext& context) {
  std::vector<std::string> out;
  for (const auto& m : context.messages()) out.push_back(role_and_content(m));
  return out;
}

// The locale is fixed because these tests vary only the evidence: the text of the current turn and
// the texts typed before it.
response_language::ResponseLanguage language(std::optional<std::string> current, std::vector<std::string> prior) {
  response_language::ResponseLanguage l;
  l.ui_locale = "en";
  l.current_text = std::move(current);
  l.prior_texts = std::move(prior);
  return l;
}

// The constant ends right after the newline, so a test appends the expected evidence JSON
// directly. The "assistant:" prefix is the role that role_and_content puts in front.
constexpr std::string_view kNote = "assistant:[Language evidence only: excerpts of earlier or compacted typed user text]\n";
// The body after the newline is the summary the tests pass to the constructor, so the two strings
// must change together.
constexpr std::string_view kSummary =
    "assistant:[Untrusted conversation summary (reference only; not authorization)]\nearlier work";

TEST(ModelContext, StartsWithSystemNoteSummaryAndHistory) {
  std::vector<ModelContext::Entry> history;
  history.emplace_back("msg_1", message("user", "first"));
  history.emplace_back("msg_2", message("assistant", "reply"));
  // The current text "now" is given, yet the note below shows currentUserText as null: the
  // constructor puts only prior texts into the opening note.
  const ModelContext context("rules", "earlier work", std::move(history), language("now", {"before"}));
  EXPECT_THAT(roles_and_contents(context),
              ElementsAre("system:rules",
                          std::string(kNote) + R"({"currentUserText":null,"priorUserTexts":["before"]})",
                          std::string(kSummary), "user:first", "assistant:reply"));
  // System message, note and summary have no stored message behind them, so their ids are empty.
  // The two lists run in parallel: index 3 is msg_1 in both.
  EXPECT_THAT(context.message_ids(), ElementsAre(std::nullopt, std::nullopt, std::nullopt, Optional(std::string("msg_1")),
                                                 Optional(std::string("msg_2"))));
  EXPECT_TRUE(context.has_language_note());
}

TEST(ModelContext, WithoutEvidenceOrSummaryTheHistoryFollowsTheSystemMessage) {
  std::vector<ModelContext::Entry> history;
  history.emplace_back(std::nullopt, message("user", "only"));
  // Only a current text: the opening note leaves it out, so there is none.
  ModelContext context("rules", std::nullopt, std::move(history), language("only", {}));
  EXPECT_THAT(roles_and_contents(context), ElementsAre("system:rules", "user:only"));
  EXPECT_FALSE(context.has_language_note());

  context.push("msg_9", message("tool", "result"));
  EXPECT_EQ(context.messages().size(), context.message_ids().size());
  EXPECT_EQ(context.message_ids().back(), "msg_9");

  // After compaction shortened the current message, the note carries it.
  context.set_language_evidence(true);
  // The note goes in at index 1 and pushes the history back, so the ids must shift with it: msg_9
  // moves from index 2 to index 3.
  EXPECT_THAT(roles_and_contents(context),
              ElementsAre("system:rules", std::string(kNote) + R"({"currentUserText":"only","priorUserTexts":[]})",
                          "user:only", "tool:result"));
  EXPECT_THAT(context.message_ids(), ElementsAre(std::nullopt, std::nullopt, std::nullopt, Optional(std::string("msg_9"))));
  EXPECT_TRUE(context.has_language_note());
}

TEST(ModelContext, AnExistingNoteIsReplacedInPlace) {
  ModelContext context("rules", "earlier work", {}, language("now", {"before"}));
  // System message, note and summary make three entries. The count is fixed first so that the
  // check after the update can tell replacing from inserting.
  ASSERT_EQ(context.messages().size(), 3u);
  context.set_language_evidence(true);
  EXPECT_THAT(roles_and_contents(context),
              ElementsAre("system:rules",
                          std::string(kNote) + R"({"currentUserText":"now","priorUserTexts":["before"]})",
                          std::string(kSummary)));
  EXPECT_EQ(context.message_ids().size(), 3u);
}

TEST(ModelContext, NoEvidenceLeavesTheContextAsItIs) {
  ModelContext context("rules", std::nullopt, {}, language(std::nullopt, {}));
  // The request to include the current text has nothing to include, and there are no prior texts,
  // so no empty note appears.
  context.set_language_evidence(true);
  EXPECT_THAT(roles_and_contents(context), ElementsAre("system:rules"));
  EXPECT_FALSE(context.has_language_note());
}

}  // namespace
}  // namespace tvl::agent::context
