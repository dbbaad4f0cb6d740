// The store's writes over a real database: creation, messages, tool calls,
// the summary checkpoint and deletion, with their refusals leaving the
// database as it was.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/events/events.h"
#include "agent/history/titles.h"
#include "history_fixture.h"

namespace tvl::history::test {
namespace {

using agent::attachments::Attachment;
using error::Kind;
using tvl::test::IsError;
using Ids = std::vector<std::string>;

// Calls each write through the store and checks both the returned object and the stored rows. For
// refusals, dump() is taken before and after, so a partial write shows as a difference. WritesTest
// holds the shared helpers, and ToolCallsTest adds two conversations with replies on top of it,
// for the tool calls, the summary checkpoint and deletion. Many error tables use a conversation
// that does not exist, which shows that the arguments are checked before anything is looked up.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// The default name matters: rows inserted directly in the tests below are also named "read_file",
// and a call that reuses an id under another name is refused as a conflict.
ToolCall call(std::string id, std::string name = "read_file", std::string arguments = "{}") {
  return {.id = std::move(id), .type = "function", .function = {.name = std::move(name), .arguments = std::move(arguments)}};
}

class WritesTest : public HistoryTest {
 protected:
  // Yields -1 when the query fails, a value no count can have, so the comparison in the caller
  // fails as well.
  std::int64_t count(std::string_view sql) {
    auto v = db().conn()->query_row<std::int64_t>(sql);
    EXPECT_TRUE(v) << v.error().debug();
    return v.value_or(-1);
  }
  // Every row of the tables a write may touch, for "nothing changed".
  std::string dump() {
    // COALESCE keeps a NULL part from turning the whole string into NULL. The last four tables
    // enter by their row count, so the string shows rows added or removed there, but not a change
    // inside one.
    return column(
        "SELECT COALESCE((SELECT json_group_array(json_array(id,title,category,auto_title_pending,game_id,"
        "workspace_game_ids_json,task_summary,context_summary_through_message_id,message_count,updated_at)) "
        "FROM conversations),'') || COALESCE((SELECT json_group_array(json_array(id,role,content,attachments_json,"
        "origin_json,token_count)) FROM messages),'') || COALESCE((SELECT json_group_array(json_array(id,"
        "message_id,status,approval_status,finished_at,error,result_json)) FROM tool_calls),'') || "
        "(SELECT count(*) FROM agent_events) || (SELECT count(*) FROM approvals) || "
        "(SELECT count(*) FROM agent_turns) || (SELECT count(*) FROM settings)");
  }
  // For writes expected to succeed. A failure is recorded and an empty message returned, so the
  // test goes on; refusals call the store directly to see the error.
  Message append(std::string_view conv, std::string_view role, std::string_view content,
                 const std::optional<json::Value>& calls = std::nullopt,
                 std::optional<std::string_view> tool_call_id = std::nullopt) {
    auto m = history().append_message(conv, role, content, calls, tool_call_id);
    EXPECT_TRUE(m) << m.error().debug();
    return m.value_or(Message{});
  }
};

TEST_F(WritesTest, CreateTitlesCategoriesAndWorkspaces) {
  TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g1", .root_path = "/g1"}));
  TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g2", .root_path = "/g2"}));

  // A title of blanks counts as no title: the default is used and the conversation stays open to
  // being named by a message.
  TVL_ASSIGN_OR_FAIL(auto blank, history().create_conversation_with_workspace(" \t ", std::nullopt, std::nullopt,
                                                                            std::nullopt));
  EXPECT_EQ(blank.title, "新对话");
  EXPECT_TRUE(blank.auto_title_pending);
  EXPECT_TRUE(blank.id.starts_with("conv_"));
  // Five characters of prefix and 32 for the rest of the id.
  EXPECT_EQ(blank.id.size(), 37u);
  EXPECT_EQ(blank.created_at, blank.updated_at);
  EXPECT_EQ(blank.category, std::nullopt);
  EXPECT_EQ(blank.workspace_game_ids, std::nullopt);
  EXPECT_EQ(blank.message_count, 0);

  TVL_ASSIGN_OR_FAIL(auto padded, history().create_conversation_with_workspace("  安装 Mod  ", "g1", std::nullopt,
                                                                             std::nullopt));
  EXPECT_EQ(padded.title, "安装 Mod");
  // A given title is final, so it is not marked as pending. It is trimmed before it is stored.
  EXPECT_FALSE(padded.auto_title_pending);
  EXPECT_EQ(padded.category, "install");  // from the fixed title
  EXPECT_EQ(padded.game_id, "g1");
  // A game id without a list is taken as a workspace of that one game.
  EXPECT_EQ(padded.workspace_game_ids, Ids{"g1"});

  TVL_ASSIGN_OR_FAIL(auto two, history().create_conversation_with_workspace("t", "g1", "adapter", Ids{"g1", "g2"}));
  // The list decides when both are given. It holds two games, so the g1 passed as game id is not
  // kept.
  EXPECT_EQ(two.game_id, std::nullopt);
  EXPECT_EQ(two.workspace_game_ids, (Ids{"g1", "g2"}));
  // A category given by the caller is used as it is.
  EXPECT_EQ(two.category, "adapter");
  EXPECT_EQ(history().get_conversation(two.id).value().conversation.title, "t");

  const auto before = dump();
  // Categories are matched by exact case, so "Install" is refused where "install" is a valid
  // value.
  EXPECT_THAT(history().create_conversation_with_workspace("t", std::nullopt, "Install", std::nullopt),
              IsError(Kind::Invalid, "无效的对话操作分类"));
  EXPECT_THAT(history().create_conversation_with_workspace("t", "g9", std::nullopt, std::nullopt),
              IsError(Kind::Invalid, "工作区包含无效游戏 ID: g9"));
  EXPECT_EQ(dump(), before);
  // Creation refused for an unknown game must not leave its transaction open.
  EXPECT_FALSE(db().conn()->in_transaction());
}

TEST_F(WritesTest, MessageChecksComeFirst) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
  // A well-formed call list, used first on the wrong role and at the end on the right one.
  const auto calls = parsed(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])");
  // An empty tool_call_id is refused on both sides: for a user message it counts as present, and
  // for a tool message as missing. The last two rows differ in depth: the first is not an array,
  // the second is an array whose entry has a wrong type.
  struct Case {
    std::string_view role;
    std::optional<json::Value> calls;
    std::optional<std::string_view> tool_call_id;
    std::string_view error;
  } cases[] = {
      {"User", std::nullopt, std::nullopt, "无效的消息角色"},
      {"", std::nullopt, std::nullopt, "无效的消息角色"},
      {"user", std::nullopt, "", "tool 消息必须且仅能携带 tool_call_id"},
      {"assistant", std::nullopt, "c1", "tool 消息必须且仅能携带 tool_call_id"},
      {"tool", std::nullopt, std::nullopt, "tool 消息必须且仅能携带 tool_call_id"},
      {"tool", std::nullopt, "", "tool 消息必须且仅能携带 tool_call_id"},
      {"user", calls, std::nullopt, "工具调用只能属于 assistant 消息"},
      {"assistant", parsed(R"({"id":"a"})"), std::nullopt, "tool_calls 必须为 OpenAI function 调用数组"},
      {"assistant", parsed(R"([{"id":"a","type":"tool","function":{"name":"f","arguments":""}}])"), std::nullopt,
       "无效的 function 工具调用"},
  };
  // Taken before the loop and compared once after it, so it covers all the refused messages
  // together.
  const auto before = dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Also for a conversation that does not exist: nothing is read first.
    EXPECT_THAT(history().append_message("conv_gone", c.role, "x", c.calls, c.tool_call_id),
                IsError(Kind::Invalid, std::string(c.error)));
  }
  // With valid arguments the same missing conversation is now found out, which proves that the
  // errors above came from the earlier checks.
  EXPECT_THAT(history().append_message("conv_gone", "user", "x", std::nullopt, std::nullopt),
              IsError(Kind::NotFound, "会话"));
  EXPECT_EQ(dump(), before);

  // Empty text is allowed for these roles.
  for (const auto role : {"system", "developer"}) TVL_EXPECT_OK(history().append_message("conv_a", role, "", {}, {}));
  const auto tool = append("conv_a", "tool", "ok", std::nullopt, "c1");
  EXPECT_EQ(tool.tool_call_id, "c1");
  const auto empty = append("conv_a", "assistant", "", parsed("[]"));
  // An empty call list is kept as "[]" and not folded into NULL.
  EXPECT_EQ(column("SELECT tool_calls_json FROM messages WHERE id='" + empty.id + "'"), "[]");
  const auto with_calls = append("conv_a", "assistant", "", calls);
  EXPECT_EQ(with_calls.tool_calls, calls);
  EXPECT_TRUE(with_calls.id.starts_with("msg_"));
  // Five messages were accepted: system, developer, tool and two from the assistant. The refused
  // ones were not counted.
  EXPECT_EQ(count("SELECT message_count FROM conversations"), 5);
  // Messages without attachments or an origin hold NULL in these columns, not an empty JSON value.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE attachments_json IS NOT NULL OR origin_json IS NOT NULL"), 0);
}

TEST_F(WritesTest, FirstUserMessageSetsCategoryAndTitle) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a", .auto_title_pending = true}));
  // A blank first message sets neither (it is still the first user message
  // for the category, though).
  append("conv_a", "assistant", "你好");
  append("conv_a", "user", "  ");
  // Reads as the default title, the pending flag 1 and a dash for no category. The assistant's
  // greeting had no effect on any of them.
  EXPECT_EQ(column("SELECT title||auto_title_pending||COALESCE(category,'-') FROM conversations"), "新对话1-");
  // Title and category follow different rules. The title waits for a message that can supply one,
  // while the category looks at the first user message alone, and that one was blank.
  append("conv_a", "user", "请帮我安装这个 mod：SkyUI");
  EXPECT_EQ(column("SELECT COALESCE(category,'-') FROM conversations"), "-");
  EXPECT_EQ(column("SELECT title||auto_title_pending FROM conversations"),
            message_title("请帮我安装这个 mod：SkyUI", {}) + "0");
  // The flag was cleared by the message before, so this text can't rename the conversation.
  append("conv_a", "user", "另一个标题");
  EXPECT_EQ(column("SELECT title FROM conversations"), message_title("请帮我安装这个 mod：SkyUI", {}));

  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b", .title = "我的", .auto_title_pending = false}));
  append("conv_b", "user", "卸载 SkyUI 模组");
  append("conv_b", "user", "为 Skyrim 创建适配包");
  // The title was fixed from the start and stays. The category comes from the first message and is
  // not replaced by the second one, so the parts read title, "uninstall" and two messages.
  EXPECT_EQ(column("SELECT title||category||message_count FROM conversations WHERE id='conv_b'"), "我的uninstall2");

  // A user message of attachments only names the conversation after the
  // first one, inside the caller's transaction.
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_c", .auto_title_pending = true}));
  const std::vector<Attachment> docs = {Attachment::document("说明.md", "# x")};
  {
    auto conn = db().conn();
    auto tx = conn->begin().value();
    // insert_message writes on the caller's connection and leaves the commit to the caller, unlike
    // append_message, which takes no connection.
    TVL_ASSIGN_OR_FAIL(auto m, history().insert_message(*conn, "conv_c", "user", "", std::nullopt, std::nullopt, docs));
    EXPECT_EQ(m.attachments.size(), 1u);
    TVL_ASSERT_OK(tx.commit());
  }
  // The empty text gives no title, so the name comes from the document.
  EXPECT_EQ(column("SELECT title FROM conversations WHERE id='conv_c'"), message_title("", docs));
  EXPECT_EQ(column("SELECT attachments_json FROM messages WHERE conversation_id='conv_c'"),
            json::to_text(docs).value());
}

// Prepares the three messages a tool call may be tied to: a valid reply in conv_a, a user question
// there, and a reply in conv_b. The last two serve as targets that must be refused.
class ToolCallsTest : public WritesTest {
 protected:
  void SetUp() override {
    WritesTest::SetUp();
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b"}));
    reply_ = append("conv_a", "assistant", "").id;
    question_ = append("conv_a", "user", "q").id;
    other_reply_ = append("conv_b", "assistant", "").id;
  }
  std::string reply_, question_, other_reply_;
};

TEST_F(ToolCallsTest, FinishTimesAndDuration) {
  TVL_ASSIGN_OR_FAIL(auto done, history().set_tool_call("conv_a", reply_, call("tool_1"), {.status = "done"}));
  // The first write of this call already ends it, so one timestamp serves as start and finish and
  // the duration is 0.
  EXPECT_EQ(done.finished_at, done.started_at);
  EXPECT_EQ(done.duration_ms, 0);
  EXPECT_EQ(done.message_id, reply_);
  EXPECT_EQ(done.arguments, json::Value::object());
  // The conversation gets the same timestamp as the call, not a second reading of the clock.
  EXPECT_EQ(column("SELECT updated_at FROM conversations WHERE id='conv_a'"), done.started_at);
  // Once finished, a call can't go back to running. Moving from one final status to another is
  // allowed, as the next step shows.
  EXPECT_THAT(history().set_tool_call("conv_a", reply_, call("tool_1"), {.status = "running"}),
              IsError(Kind::Conflict, "已结束的工具调用不能重新运行"));
  // A second finish keeps the first time; no message id keeps the link.
  TVL_ASSIGN_OR_FAIL(auto again, history().set_tool_call("conv_a", std::nullopt, call("tool_1", "read_file", "[1]"),
                                                         {.status = "error", .error = "e", .result = parsed("{\"b\":1}")}));
  EXPECT_EQ(again.finished_at, done.finished_at);
  EXPECT_EQ(again.message_id, reply_);
  EXPECT_EQ(again.status, "error");
  EXPECT_EQ(again.error, "e");
  // Arguments, status, error and result are replaced by the later write; the finish time and the
  // message link are not.
  EXPECT_EQ(again.arguments, parsed("[1]"));
  EXPECT_EQ(again.result, parsed("{\"b\":1}"));

  // Started earlier by another writer: the duration is the whole
  // milliseconds between the stamps, whatever their offset.
  TVL_ASSERT_OK(rows::insert_tool_call(db(), {.id = "tool_2", .conversation_id = "conv_a", .name = "read_file",
                                               .started_at = "2020-01-01T00:00:00.5+01:00"}));
  TVL_ASSIGN_OR_FAIL(auto old, history().set_tool_call("conv_a", std::nullopt, call("tool_2"), {.status = "cancelled"}));
  // The foreign timestamp is kept as written and not rewritten into the store's own form.
  EXPECT_EQ(old.started_at, "2020-01-01T00:00:00.5+01:00");
  ASSERT_TRUE(old.duration_ms);
  // The start is 23:00 UTC on the day before, because of the one-hour offset. The bound is about
  // 2083 days in milliseconds, far beyond what 32 bits can hold, so a narrower type would fail
  // here.
  EXPECT_GT(*old.duration_ms, 180'000'000'000);
  TVL_ASSERT_OK(rows::insert_tool_call(db(), {.id = "tool_3", .conversation_id = "conv_a", .name = "read_file",
                                               .started_at = "2999-01-01T00:00:00Z"}));
  // A start in the future would give a negative duration; it is reported as 0.
  EXPECT_EQ(history().set_tool_call("conv_a", std::nullopt, call("tool_3"), {.status = "done"}).value().duration_ms, 0);
  TVL_ASSERT_OK(rows::insert_tool_call(db(), {.id = "tool_4", .conversation_id = "conv_a", .name = "read_file",
                                               .started_at = "2020-01-01 00:00:00Z"}));
  auto loose = history().set_tool_call("conv_a", std::nullopt, call("tool_4"), {.status = "done"});
  // A blank in place of the "T" makes the start unreadable for the calculation. The call still
  // finishes and has a finish time, but its duration is left empty.
  EXPECT_EQ(loose.value().duration_ms, std::nullopt);
  EXPECT_TRUE(loose.value().finished_at);

  // Not terminal: no finish time.
  TVL_ASSIGN_OR_FAIL(auto running,
                     history().set_tool_call("conv_a", std::nullopt, call("tool_5", "f", "not json"),
                                             {.status = "awaiting_approval", .approval_status = "pending"}));
  // Waiting for approval is not an end, so neither a finish time nor a duration is set.
  EXPECT_EQ(running.finished_at, std::nullopt);
  EXPECT_EQ(running.duration_ms, std::nullopt);
  EXPECT_EQ(running.message_id, std::nullopt);
  // Argument text that does not parse as JSON is kept as a JSON string, so the column holds valid
  // JSON either way.
  EXPECT_EQ(column("SELECT arguments_json FROM tool_calls WHERE id='tool_5'"), "\"not json\"");
}

TEST_F(ToolCallsTest, RefusalsLeaveTheRowAsItWas) {
  // The row most cases below collide with: running, owned by conv_a, linked to reply_ and named
  // "read_file".
  TVL_ASSERT_OK(history().set_tool_call("conv_a", reply_, call("tool_1"), {.status = "running", .approval_status = "pending"}));
  const auto before = dump();
  // The rows follow the order of the checks: shape of the call, status, approval status,
  // conversation, message, then ownership of the id. The fields left empty in an update take their
  // defaults, so each row breaks one rule at a time where the conversation exists.
  struct Case {
    std::string_view conv;
    std::optional<std::string_view> message;
    ToolCall call;
    ToolCallUpdate update;
    Kind kind;
    std::string_view error;
  } cases[] = {
      {"conv_gone", {}, call(""), {}, Kind::Invalid, "无效的 function 工具调用"},
      {"conv_gone", {}, {.id = "x", .type = "tool", .function = {.name = "f"}}, {}, Kind::Invalid, "无效的 function 工具调用"},
      {"conv_gone", {}, call("x", ""), {}, Kind::Invalid, "无效的 function 工具调用"},
      {"conv_gone", {}, call("x"), {.status = "interrupted"}, Kind::Invalid, "无效的工具调用状态"},
      {"conv_gone", {}, call("x"), {.status = "Done"}, Kind::Invalid, "无效的工具调用状态"},
      {"conv_gone", {}, call("x"), {.approval_status = "cancelled"}, Kind::Invalid, "无效的工具审批状态"},
      {"conv_gone", {}, call("x"), {}, Kind::NotFound, "会话"},
      {"conv_a", "msg_gone", call("tool_1"), {}, Kind::NotFound, "工具调用消息"},
      {"conv_a", other_reply_, call("tool_1"), {}, Kind::Invalid, "工具调用必须关联本会话的 assistant 消息"},
      {"conv_a", question_, call("tool_1"), {}, Kind::Invalid, "工具调用必须关联本会话的 assistant 消息"},
      {"conv_b", {}, call("tool_1"), {}, Kind::Conflict, "工具调用 ID 已被使用"},
      {"conv_a", {}, call("tool_1", "other_tool"), {}, Kind::Conflict, "工具调用 ID 已被使用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(history().set_tool_call(c.conv, c.message, c.call, c.update), IsError(c.kind, std::string(c.error)));
  }
  // Another assistant message than the linked one.
  const auto second = append("conv_a", "assistant", "").id;
  // The append changed the database, so the refusal below needs a new state to compare with.
  const auto after_append = dump();
  // The message is valid in itself, but a linked call can't be moved to another reply.
  EXPECT_THAT(history().set_tool_call("conv_a", second, call("tool_1"), {}),
              IsError(Kind::Conflict, "工具调用 ID 已被使用"));
  EXPECT_EQ(dump(), after_append);
  // Shows that dump() does notice an added message, so the equality above means something.
  EXPECT_NE(before, after_append);
  EXPECT_FALSE(db().conn()->in_transaction());

  // A dismissed question ends as "rejected"; every status of the lists is
  // taken.
  TVL_ASSIGN_OR_FAIL(auto rejected, history().set_tool_call("conv_a", std::nullopt, call("tool_1"),
                                                            {.status = "denied", .approval_status = "rejected"}));
  EXPECT_EQ(rejected.approval_status, "rejected");
  // Each value gets an id of its own, so no earlier row affects whether it is accepted.
  for (const auto approval : {"none", "pending", "approved", "denied"})
    TVL_EXPECT_OK(history().set_tool_call("conv_a", std::nullopt, call(std::string("tool_") + approval),
                                          {.approval_status = approval}));
  // Fresh ids again: on a shared one, a later status such as "running" could be refused because
  // the call had finished, not because of its name.
  for (const auto status : {"pending", "running", "awaiting_approval", "done", "error", "failed", "denied",
                            "completed", "succeeded", "cancelled"})
    TVL_EXPECT_OK(history().set_tool_call("conv_a", std::nullopt, call(std::string("s_") + status), {.status = status}));
}

TEST_F(ToolCallsTest, SummaryCheckpoint) {
  const auto before = dump();
  // A message from another conversation gets the same answer as one that does not exist.
  EXPECT_THAT(history().save_context_summary("conv_a", other_reply_, "s"), IsError(Kind::NotFound, "会话或消息"));
  EXPECT_THAT(history().save_context_summary("conv_a", "msg_gone", "s"), IsError(Kind::NotFound, "会话或消息"));
  EXPECT_THAT(history().save_context_summary("conv_gone", reply_, "s"), IsError(Kind::NotFound, "会话或消息"));
  EXPECT_EQ(dump(), before);
  // The checkpoint may lie on a user message as well as on a reply.
  TVL_ASSERT_OK(history().save_context_summary("conv_a", question_, "摘要"));
  EXPECT_EQ(history().agent_context("conv_a").value().summary, "摘要");
  EXPECT_EQ(column("SELECT context_summary_through_message_id FROM conversations WHERE id='conv_a'"), question_);
}

TEST_F(ToolCallsTest, DeleteRefusedWhileWorkIsOpen) {
  // Deletion covers the events too, so the test needs its own recorder to write some.
  agent::events::Events events(db(), nullptr);
  {
    auto conn = db().conn();
    // Both conversations get the same set of rows, all in a finished state. conv_b is the control:
    // a delete that is too wide would show there.
    for (const auto conv : {"conv_a", "conv_b"}) {
      TVL_ASSERT_OK(rows::insert_agent_turn(*conn, {.id = std::string("turn_") + conv, .conversation_id = conv,
                                                    .status = "done"}));
      TVL_ASSERT_OK(events.record(*conn, std::string("turn_") + conv, conv, std::nullopt, "done", json::Value::object()));
      TVL_ASSERT_OK(rows::insert_approval(*conn, {.id = std::string("ap_") + conv, .conversation_id = conv,
                                                  .status = "approved"}));
      TVL_ASSERT_OK(rows::put_setting(*conn, {.key = std::string("conversation.") + conv + ".permission_mode",
                                              .value = "\"full_trust\""}));
    }
  }
  // Finished calls do not stand in the way of deletion.
  TVL_ASSERT_OK(history().set_tool_call("conv_a", reply_, call("tool_a"), {.status = "done"}));
  TVL_ASSERT_OK(history().set_tool_call("conv_b", other_reply_, call("tool_b"), {.status = "done"}));

  // One kind of open work for each statement: a pending approval, a running turn and a running
  // tool call. They are tried one at a time, so each must block the deletion alone.
  const std::string open[] = {
      "INSERT INTO approvals(id,conversation_id,kind,title,status,created_at) VALUES('ap_open','conv_a','tool','t','pending','t')",
      "INSERT INTO agent_turns(id,conversation_id,status,created_at) VALUES('turn_open','conv_a','running','t')",
      "INSERT INTO tool_calls(id,conversation_id,name,status,started_at) VALUES('tool_open','conv_a','f','running','t')",
  };
  for (const auto& sql : open) {
    SCOPED_TRACE(sql);
    TVL_ASSERT_OK(db().conn()->exec(sql));
    // Taken after the insert, so it contains the open row, which the refused delete must leave in
    // place.
    const auto before = dump();
    EXPECT_THAT(history().delete_conversation("conv_a"),
                IsError(Kind::Conflict, "请先结束此对话中的任务，再删除对话"));
    EXPECT_EQ(dump(), before);
    // Names all three ids in every round. Those not present match nothing, and the next round
    // starts without open work.
    TVL_ASSERT_OK(db().conn()->exec("DELETE FROM approvals WHERE id='ap_open'; DELETE FROM agent_turns WHERE "
                                    "id='turn_open'; DELETE FROM tool_calls WHERE id='tool_open'"));
  }
  EXPECT_THAT(history().delete_conversation("conv_gone"), IsError(Kind::NotFound, "会话"));

  TVL_ASSERT_OK(history().delete_conversation("conv_a"));
  // The conversation's own table is keyed by "id", the others refer to it by "conversation_id";
  // hence the choice of column in the query.
  for (const auto table : {"conversations", "messages", "agent_events", "approvals", "tool_calls", "agent_turns"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE {}='conv_a'", table,
                                std::string_view(table) == "conversations" ? "id" : "conversation_id")),
              0);
    // The setup gave conv_b exactly one row in each of these tables.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE {}='conv_b'", table,
                                std::string_view(table) == "conversations" ? "id" : "conversation_id")),
              1);
  }
  // Settings rows have no conversation column, only the id inside the key. conv_a's row must be
  // deleted by that key and conv_b's must remain.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'conversation.%'"), 1);
}

}  // namespace
}  // namespace tvl::history::test
