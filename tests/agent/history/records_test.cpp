// Conversation records over a real database: get_conversation's JSON form,
// stored values read back as stored, failures that fail the whole read, the
// tool-call rules and the tool-call row reader.

#include <gtest/gtest.h>

#include "history_fixture.h"

namespace tvl::history::test {
namespace {

using error::Kind;
using tvl::test::IsError;

// The times "c" and "u" are no real timestamps; they show that stored values come back unchanged.
class RecordsTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // The game comes first, since the conversation row below refers to it.
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g1", .root_path = "/g1"}));
    TVL_ASSERT_OK(rows::insert_conversation(
        db(), {.id = "conv_a", .game_id = "g1", .workspace_game_ids_json = R"(["g1"])", .created_at = "c",
               .updated_at = "u", .title = "安装", .category = "install"}));
  }
  // Returns an empty string after a failed read. The failure is recorded already, and the caller's
  // comparison then fails too.
  std::string detail_json(std::string_view id) {
    auto detail = history().get_conversation(id);
    EXPECT_TRUE(detail) << detail.error().debug();
    if (!detail) return "";
    auto text = json::to_text(*detail);
    EXPECT_TRUE(text);
    return text.value_or("");
  }
};

// The whole text is compared, which pins the order of keys and shows that missing values are
// written as null.
TEST_F(RecordsTest, EmptyConversationReadsWithItsRecordAndNoMessages) {
  EXPECT_EQ(detail_json("conv_a"),
            R"({"conversation":{"id":"conv_a","title":"安装","auto_title_pending":false,"category":"install",)"
            R"("game_id":"g1","workspace_game_ids":["g1"],"task_summary":null,"archived":false,"pinned":false,)"
            R"("message_count":0,"created_at":"c","updated_at":"u","permission_mode":null},"messages":[]})");
  // The value is itself JSON, so the mode is stored with its quotes.
  TVL_ASSERT_OK(rows::put_setting(db(), {.key = "conversation.conv_a.permission_mode", .value = R"("auto_approve")"}));
  // The closing brace in the searched text shows that permission_mode is the last key of the
  // record.
  EXPECT_NE(detail_json("conv_a").find(R"("permission_mode":"auto_approve"})"), std::string::npos);
  EXPECT_THAT(history().get_conversation("conv_gone"), IsError(Kind::NotFound, "会话"));
}

// Two kinds of absent value: reasoning, tool_calls and tool_call_id are written as null, while
// origin and attachments are left out, as m1 and m5 show. The empty list of m2 stays a list and
// does not become null.
TEST_F(RecordsTest, MessagesKeepTheirStoredValuesAndAbsentKeys) {
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m1", .conversation_id = "conv_a", .content = "看看"}));
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m2", .conversation_id = "conv_a", .role = "assistant",
                                            .reasoning = "想", .tool_calls_json = "[]"}));
  // Valid JSON but not a valid call list: returned as stored.
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m3", .conversation_id = "conv_a", .role = "assistant",
                                            .tool_calls_json = R"([{"id":"a"}])"}));
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m4", .conversation_id = "conv_a", .role = "tool",
                                            .content = "{}", .tool_call_id = "a"}));
  TVL_ASSERT_OK(rows::insert_message(
      db(), {.id = "m5", .conversation_id = "conv_a", .content = "改",
             .attachments_json = R"([{"kind":"document","name":"a.md","markdown":"# x"}])",
             .origin_json = R"({"kind":"edited"})"}));
  const auto text = detail_json("conv_a");
  // Cuts off the conversation record, so that only the messages are compared.
  const auto messages = text.substr(text.find(R"("messages":)"));
  EXPECT_EQ(messages,
            R"("messages":[)"
            R"({"id":"m1","role":"user","content":"看看","reasoning":null,"tool_calls":null,"tool_call_id":null},)"
            R"({"id":"m2","role":"assistant","content":"","reasoning":"想","tool_calls":[],"tool_call_id":null},)"
            R"({"id":"m3","role":"assistant","content":"","reasoning":null,"tool_calls":[{"id":"a"}],"tool_call_id":null},)"
            R"({"id":"m4","role":"tool","content":"{}","reasoning":null,"tool_calls":null,"tool_call_id":"a"},)"
            R"({"id":"m5","role":"user","content":"改","origin":{"kind":"edited"},)"
            R"("attachments":[{"kind":"document","name":"a.md","markdown":"# x"}],)"
            R"("reasoning":null,"tool_calls":null,"tool_call_id":null}]})");
  // The agent status is filled in by the conversation list; a single read doesn't carry the key at
  // all.
  EXPECT_EQ(text.find("agent_status"), std::string::npos);
}

// m1 can be read in each case, yet one bad row beside it fails the whole read instead of being
// skipped or returned in part.
TEST_F(RecordsTest, AStoredValueThatDoesNotReadFailsTheWholeRead) {
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m1", .conversation_id = "conv_a", .content = "ok"}));
  struct Case {
    const char* what;
    rows::Message message;
  } cases[] = {
      {"attachments not JSON", {.id = "m2", .conversation_id = "conv_a", .attachments_json = "{not json"}},
      {"attachment of another kind",
       {.id = "m2", .conversation_id = "conv_a", .attachments_json = R"([{"kind":"video","name":"a","dataUrl":"d"}])"}},
      {"tool calls not JSON", {.id = "m2", .conversation_id = "conv_a", .tool_calls_json = "[{"}},
      {"origin not JSON", {.id = "m2", .conversation_id = "conv_a", .origin_json = "{"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case reuses the id m2 and replaces the row before it, so just one bad row is present
    // at a time and each failure belongs to its own case.
    TVL_ASSERT_OK(rows::insert_message(db(), c.message, rows::OnConflict::Replace));
    // Broken JSON in a message column counts as a database error, unlike the broken setting
    // further down.
    EXPECT_THAT(history().get_conversation("conv_a"), tvl::test::IsErrorKind(Kind::Db));
  }
  // Removes the last bad row, so that the next failure can only come from the setting.
  TVL_ASSERT_OK(db().conn()->execute("DELETE FROM messages WHERE id='m2'"));
  TVL_ASSERT_OK(db().conn()->execute("UPDATE conversations SET workspace_game_ids_json=NULL, game_id=NULL"));
  // Without quotes the word is not JSON, so the read fails with Json, although the mode itself is
  // a known one.
  TVL_ASSERT_OK(rows::put_setting(db(), {.key = "conversation.conv_a.permission_mode", .value = "auto_approve"}));
  EXPECT_THAT(history().get_conversation("conv_a"), tvl::test::IsErrorKind(Kind::Json));
}

// The shape is checked before the values. The arguments must be a string, but its content is not
// parsed, so "{" passes. Extra keys are ignored, and a call written as an array in field order is
// accepted too.
TEST(ToolCallRules, ValidateAndTerminal) {
  struct Case {
    const char* json;
    // Empty means that the calls are accepted.
    std::optional<std::string> error;
  } cases[] = {
      {"[]", std::nullopt},
      {R"([{"id":"a","type":"function","function":{"name":"f","arguments":"{"},"extra":1}])", std::nullopt},
      {R"([["a","function",["f","{}"]]])", std::nullopt},
      {R"({"id":"a"})", "tool_calls 必须为 OpenAI function 调用数组"},
      {R"([{"id":"a"}])", "tool_calls 必须为 OpenAI function 调用数组"},
      {R"([{"id":"a","type":"function","function":{"name":"f","arguments":{}}}])",
       "tool_calls 必须为 OpenAI function 调用数组"},
      {R"([{"id":"a","type":"tool","function":{"name":"f","arguments":""}}])", "无效的 function 工具调用"},
      {R"([{"id":"","type":"function","function":{"name":"f","arguments":""}}])", "无效的 function 工具调用"},
      {R"([{"id":"a","type":"function","function":{"name":"","arguments":""}}])", "无效的 function 工具调用"},
      {R"([{"id":"x","type":"function","function":{"name":"f","arguments":""}},)"
       R"({"id":"x","type":"function","function":{"name":"g","arguments":""}}])",
       "重复的工具调用 ID"},
      {R"([{"id":"x","type":"function","function":{"name":"f","arguments":""}},)"
       R"({"id":"x","type":"tool","function":{"name":"g","arguments":""}}])",
       "无效的 function 工具调用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    // Each case has to be valid JSON, because the rules apply to a parsed value.
    ASSERT_TRUE(value);
    // In the last case the second call has both a wrong type and a repeated id. The type is what
    // gets reported, so a call's own fields are checked before its id is compared with earlier
    // ones.
    auto r = validate_tool_calls(*value);
    if (c.error) { EXPECT_THAT(r, IsError(Kind::Invalid, *c.error)); }
    else TVL_EXPECT_OK(r);
  }
  // The match is exact: "done" ends a call and "Done" doesn't. An interrupted call does not count
  // as ended either, nor does an empty status.
  for (const char* status : {"done", "error", "failed", "denied", "completed", "succeeded", "cancelled"})
    EXPECT_TRUE(is_terminal(status)) << status;
  for (const char* status : {"Done", "interrupted", "", "running", "pending", "awaiting_approval"})
    EXPECT_FALSE(is_terminal(status)) << status;
}

// Reads a row through a hand-written statement, to test the reader apart from the store's own
// queries.
TEST_F(RecordsTest, ToolCallRowReader) {
  TVL_ASSERT_OK(rows::insert_tool_call(db(), {.id = "tool_1", .conversation_id = "conv_a", .name = "read_file",
                                              .arguments_json = R"({"path":"a"})", .status = "done"}));
  // Held in a variable because the statement needs the connection for as long as it is used.
  auto conn = db().conn();
  auto st = conn->prepare(
      "SELECT id,conversation_id,message_id,name,arguments_json,result_json,status,approval_status,started_at,"
      "finished_at,duration_ms,error FROM tool_calls WHERE id=?1");
  TVL_ASSERT_OK(st);
  TVL_ASSERT_OK(st->bind(1, "tool_1"));
  // The statement must stand on a row before the reader is called; true means that one was found.
  ASSERT_TRUE(*st->step());
  TVL_ASSIGN_OR_FAIL(auto call, tool_call_from_row(*st));
  EXPECT_EQ(call.name, "read_file");
  EXPECT_EQ(json::to_text(call.arguments), R"({"path":"a"})");
  // A NULL column gives an empty optional, not a JSON null, and the same goes for the message id.
  EXPECT_EQ(call.result, std::nullopt);
  EXPECT_EQ(call.status, "done");
  EXPECT_EQ(call.approval_status, "none");
  EXPECT_EQ(call.message_id, std::nullopt);
  // Pins the defaults, since an update built without naming these fields carries them.
  ToolCallUpdate update;
  EXPECT_EQ(update.status, "pending");
  EXPECT_EQ(update.approval_status, "none");
}

}  // namespace
}  // namespace tvl::history::test
