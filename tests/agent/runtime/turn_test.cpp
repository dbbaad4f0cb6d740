// Turn requests and prompt origins read strictly, the stored origin text, and
// the runtime's message write over a real database.

#include "agent/runtime/turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "db_fixture.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::agent::runtime {
namespace {

using error::Kind;
using test::IsError;
using ::testing::HasSubstr;

// Only conversationId and content are required, and they may come in either order; here content
// comes first. The last check joins the four optionals with ||, so a single one that is set fails
// it.
TEST(TurnRequest, TwoKeysAreAWholeRequest) {
  TVL_ASSIGN_OR_FAIL(auto r, json::from_text<TurnRequest>(R"({"content":"hi","conversationId":"conv_a"})"));
  EXPECT_EQ(r.conversation_id, "conv_a");
  EXPECT_EQ(r.content, "hi");
  EXPECT_FALSE(r.attachments || r.model || r.permission_mode || r.reasoning_effort);
}

// Three texts for one type: an object with every key, an object with explicit nulls, and a
// positional array. The first also shows that an empty content string is accepted; content has to
// be present, not filled.
TEST(TurnRequest, EveryKeyAndTheArrayForm) {
  constexpr std::string_view kFull =
      R"({"conversationId":"c","content":"","attachments":[{"kind":"document","name":"a.md","markdown":"x"}],)"
      R"("model":"m1","permissionMode":"full_trust","reasoningEffort":"xhigh"})";
  TVL_ASSIGN_OR_FAIL(auto full, json::from_text<TurnRequest>(kFull));
  ASSERT_TRUE(full.attachments);
  EXPECT_EQ(full.attachments->size(), 1u);
  EXPECT_EQ(full.model, "m1");
  EXPECT_EQ(full.permission_mode, policy::PermissionMode::FullTrust);
  EXPECT_EQ(full.reasoning_effort, settings::ReasoningEffort::XHigh);

  // An explicit null reads the same as a key that is left out, so a client may send all six keys
  // every time.
  TVL_ASSIGN_OR_FAIL(auto nulls, json::from_text<TurnRequest>(
                                     R"({"conversationId":"c","content":"x","attachments":null,"model":null,)"
                                     R"("permissionMode":null,"reasoningEffort":null})"));
  EXPECT_FALSE(nulls.attachments || nulls.model || nulls.permission_mode || nulls.reasoning_effort);

  // In the array form the position decides the field: conversationId, content, attachments, model,
  // permissionMode, reasoningEffort. So "m2" at index 3 is the model and "low" at index 5 is the
  // effort. Unset fields need a null to hold their place, since an array of any other length is
  // refused. Reordering the fields of TurnRequest would change what such a text means.
  TVL_ASSIGN_OR_FAIL(auto positional,
                     json::from_text<TurnRequest>(R"(["c","x",null,"m2",null,"low"])"));
  EXPECT_EQ(positional.conversation_id, "c");
  EXPECT_EQ(positional.model, "m2");
  EXPECT_EQ(positional.permission_mode, std::nullopt);
  EXPECT_EQ(positional.reasoning_effort, settings::ReasoningEffort::Low);
}

// Each text breaks one rule. Arrays that are too short are reported by their length, while one
// with seven elements fails as trailing characters, because the reader has its six values and then
// finds more text. Unknown and repeated keys are errors here, not ignored.
TEST(TurnRequest, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"conversationId":"c","content":"x","extra":1})",
       "unknown field `extra`, expected one of `conversationId`, `content`, `attachments`, `model`, "
       "`permissionMode`, `reasoningEffort`"},
      {R"({"conversationId":"c"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `conversationId`"},
      {R"({"conversationId":"c","content":"x","model":"a","model":"b"})", "duplicate field `model`"},
      {R"({"conversationId":"c","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"conversationId":"c","content":"x","permissionMode":"root"})", "unknown variant `root`"},
      {R"({"conversationId":"c","content":"x","reasoningEffort":"extreme"})", "unknown variant `extreme`"},
      {R"(["c","x"])", "invalid length 2, expected struct TurnRequest with 6 elements"},
      {R"(["c","x",null,null,null])", "invalid length 5, expected struct TurnRequest with 6 elements"},
      {R"(["c","x",null,null,null,null,null])", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The match is on a substring, so the message may carry more text around the expected part,
    // but the quoted part has to stay word for word.
    EXPECT_THAT(json::from_text<TurnRequest>(c.text), IsError(Kind::Json, HasSubstr(c.error)));
  }
}

// The plain kinds store nothing but their kind: keys such as x, purpose and kind2 are accepted and
// dropped. A mod_request keeps its fields and gains originalContent, taken from the message text.
// Object keys come out sorted at every depth while array order stays, so [{"z":1,"a":"ü"},2] is
// stored as [{"a":"ü","z":1},2]. The ü is written as it is, not as an escape.
TEST(PromptOrigin, KindsAndTheirStoredText) {
  struct Case {
    const char* text;
    const char* content;
    const char* stored;
  } cases[] = {
      {R"({"kind":"user"})", "x", R"({"kind":"user"})"},
      {R"({"x":1,"kind":"game_rename"})", "x", R"({"kind":"game_rename"})"},
      {R"({"kind":"adapter_prompt","purpose":[1]})", "x", R"({"kind":"adapter_prompt"})"},
      {R"({"kind":"questionnaire_answer","kind2":null})", "x", R"({"kind":"questionnaire_answer"})"},
      {R"({"version":3,"kind":"mod_request","targets":[{"z":1,"a":"ü"},2],"batch":true,"action":"install"})", "abc",
       R"({"action":"install","batch":true,"kind":"mod_request","originalContent":"abc",)"
       R"("targets":[{"a":"ü","z":1},2],"version":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TVL_ASSIGN_OR_FAIL(auto origin, json::from_text<PromptOrigin>(c.text));
    // The content passed in shows up only in the mod_request row; for the other kinds the "x" must
    // not appear in the stored text.
    EXPECT_EQ(origin.message_metadata(c.content), std::string(c.stored));
  }
  // A turn without an origin is stored as typed text.
  EXPECT_EQ(PromptOrigin{}.message_metadata("abc"), std::string(R"({"kind":"user"})"));
}

// Both ends of the range are accepted: 0 and 4294967295, which is 2^32 - 1. One more is refused
// instead of wrapping to 0, and a negative number, a fraction and a quoted number give the same
// "expected u32" message.
TEST(PromptOrigin, VersionIsAnUnsigned32BitInteger) {
  for (const char* version : {"0", "4294967295"}) {
    SCOPED_TRACE(version);
    // Doubled braces are fmt's way to write a literal brace; the single {} takes the version
    // unquoted. The row "\"1\"" therefore puts a JSON string in that place, not a number.
    const auto text = fmt::format(R"({{"kind":"mod_request","version":{},"action":"a","batch":false,"targets":[]}})",
                                  version);
    TVL_ASSIGN_OR_FAIL(auto origin, json::from_text<PromptOrigin>(text));
    // std::get throws if the variant holds another kind, so this line also checks that the kind
    // key selected ModRequest.
    EXPECT_EQ(std::to_string(std::get<PromptOrigin::ModRequest>(origin.value).version), version);
  }
  for (const char* version : {"-1", "4294967296", "1.5", "\"1\""}) {
    SCOPED_TRACE(version);
    const auto text = fmt::format(R"({{"kind":"mod_request","version":{},"action":"a","batch":false,"targets":[]}})",
                                  version);
    EXPECT_THAT(json::from_text<PromptOrigin>(text), IsError(Kind::Json, HasSubstr("expected u32")));
  }
}

// An extra key is an error for mod_request, although the plain kinds drop theirs. Its list of
// expected fields leaves out kind, which has already been used to choose the variant. A repeated
// kind is refused even when both values agree.
TEST(PromptOrigin, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"x":1})", "missing field `kind`"},
      {R"({"kind":"robot"})",
       "unknown variant `robot`, expected one of `user`, `mod_request`, `adapter_prompt`, "
       "`questionnaire_answer`, `game_rename`"},
      {R"({"kind":"user","kind":"user"})", "duplicate field `kind`"},
      {R"({"kind":"mod_request","version":1,"action":"a","batch":true,"targets":[],"extra":0})",
       "unknown field `extra`, expected one of `version`, `action`, `batch`, `targets`"},
      {R"({"kind":"mod_request","version":1,"action":"a","action":"b","batch":true,"targets":[]})",
       "duplicate field `action`"},
      {R"({"kind":"mod_request","version":1,"action":"a","batch":true})", "missing field `targets`"},
      {R"({"kind":"mod_request","version":1,"action":"a","batch":"yes","targets":[]})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(json::from_text<PromptOrigin>(c.text), IsError(Kind::Json, HasSubstr(c.error)));
  }
}

class AppendMessageTest : public tvl::test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // The date lies far in the past, so updated_at can match the time of a new message only if the
    // write changed it.
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_a", .updated_at = "2000-01-01T00:00:00.000Z"}));
  }
  // Reads one integer. A failed query fails the test and returns -1, which no caller expects, so
  // the comparison that follows fails as well. The error is read only when the check fails,
  // because gtest evaluates the streamed part in that case alone.
  std::int64_t count(std::string_view sql) {
    auto v = db().conn()->query_row<std::int64_t>(sql);
    EXPECT_TRUE(v) << v.error().debug();
    return v.value_or(-1);
  }
};

// Writes an assistant message that makes a tool call and the tool message that answers it, then
// reads back both rows and the conversation's own count and time.
TEST_F(AppendMessageTest, StoresTheMessageAndBumpsTheConversation) {
  TVL_ASSIGN_OR_FAIL(auto tool_calls, json::parse(R"([{"id":"call_1","type":"function","function":{"name":"n"}}])"));
  TVL_ASSIGN_OR_FAIL(auto assistant, append_message(db(), "conv_a", "assistant", "", tool_calls, std::nullopt));
  TVL_ASSIGN_OR_FAIL(auto tool, append_message(db(), "conv_a", "tool", "result", std::nullopt, "call_1"));
  // MatchesRegex has to match the whole string: the prefix, then exactly 32 lowercase hex digits
  // and nothing after them.
  EXPECT_THAT(assistant, ::testing::MatchesRegex("msg_[0-9a-f]{32}"));
  EXPECT_NE(assistant, tool);

  using Row = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                         std::string>;
  // Rows are read in the order of insertion. Two quick writes can share the same millisecond in
  // created_at, and the ids don't serve as an order, so rowid is used.
  TVL_ASSIGN_OR_FAIL(auto rows, db().conn()->query_all<Row>(
                                    "SELECT id,role,tool_calls_json,tool_call_id,created_at FROM messages "
                                    "WHERE conversation_id='conv_a' ORDER BY rowid"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<0>(rows[0]), assistant);
  // The tool calls are stored with their keys in the order given: id, type, function. Unlike the
  // origin text they aren't sorted, or function would come first.
  EXPECT_EQ(std::get<2>(rows[0]), R"([{"id":"call_1","type":"function","function":{"name":"n"}}])");
  EXPECT_EQ(std::get<3>(rows[0]), std::nullopt);
  EXPECT_EQ(std::get<1>(rows[1]), "tool");
  EXPECT_EQ(std::get<2>(rows[1]), std::nullopt);
  EXPECT_EQ(std::get<3>(rows[1]), "call_1");
  EXPECT_THAT(std::get<4>(rows[1]), ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE id='conv_a'"), 2);
  auto updated = db().conn()->query_row<std::string>("SELECT updated_at FROM conversations WHERE id='conv_a'");
  // The conversation carries the very time of its last message, so one write has to use a single
  // timestamp for both rows. Two separate clock reads could differ by a millisecond and fail here.
  EXPECT_EQ(updated, std::get<4>(rows[1]));
}

// Two failures at different points of the write: the insert itself is refused, then the update of
// the count that follows it.
TEST_F(AppendMessageTest, AFailedWriteLeavesNothing) {
  // The conversation must exist: the message's foreign key refuses it.
  EXPECT_THAT(append_message(db(), "conv_none", "assistant", "x", std::nullopt, std::nullopt),
              test::IsErrorKind(Kind::Db));
  // A failure after the insert takes the insert back with it.
  TVL_ASSERT_OK(db().conn()->exec(
      "CREATE TRIGGER refuse_count BEFORE UPDATE OF message_count ON conversations "
      "BEGIN SELECT RAISE(ABORT,'refused'); END"));
  // The trigger fires on the update of message_count, when the message row has already been
  // inserted. Without a rollback around both statements that row would stay, with a count that
  // doesn't include it.
  EXPECT_THAT(append_message(db(), "conv_a", "assistant", "x", std::nullopt, std::nullopt),
              IsError(Kind::Db, HasSubstr("refused")));
  // Counts the whole table, so it covers the refused write to conv_none as well as this one.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE id='conv_a'"), 0);
  // The connection is usable again afterwards.
  TVL_ASSERT_OK(db().conn()->exec("DROP TRIGGER refuse_count"));
  // The trigger has to go first, since it would refuse this write too.
  TVL_ASSERT_OK(append_message(db(), "conv_a", "assistant", "x", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace tvl::agent::runtime
