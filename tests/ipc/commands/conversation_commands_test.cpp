// The conversation commands as the chat page calls them: by name, through
// the headless driver over a real "manager.db" with two registered games.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace tvl::commands {
namespace {

// Runs the conversation calls against a driver that is prepared and started anew for each test.
// The helpers send a call, check that it succeeded and hand back parsed parts, while the tests
// compare members and refusals as exact JSON text, so a string is expected with its quotes. Checks
// after a refused call read the store again through the same driver, to show that nothing changed.
// The last test is a table of steps that build on each other, so their order matters.
class ConversationCommands : public DriverTest {
 protected:
  // A fatal failure inside a helper only returns from that helper. The wrapper also ends SetUp, so
  // start() does not run after a failed prepare().
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // The ids of the listed conversations, in list order.
  std::vector<std::string> listed(bool archived) {
    auto list = driver.call("list_conversations", archived ? R"({"archived":true})" : R"({"archived":false})");
    EXPECT_TRUE(list.ok) << list.value;
    std::vector<std::string> ids;
    const auto value = parsed(list);
    // An answer that is no array comes back as a single entry holding its raw text, so a later
    // comparison of the list prints what the driver really said.
    if (!value.is_array()) return {list.value};
    for (const auto& c : value.items()) ids.push_back(text_of(c, "id"));
    return ids;
  }
  // Returns a copy, since found points into the local value. Without a "conversation" member the
  // result is a default json::Value, and the caller's own comparison has to fail on it.
  json::Value conversation(const std::string& id) {
    // Doubled braces are literal ones to fmt, so the id conv_1 gives {"id":"conv_1"}. The id is
    // inserted without escaping.
    auto detail = driver.call("get_conversation", fmt::format(R"({{"id":"{}"}})", id));
    EXPECT_TRUE(detail.ok) << detail.value;
    const auto value = parsed(detail);
    const auto* found = value.find("conversation");
    return found ? *found : json::Value();
  }
};

TEST_F(ConversationCommands, CreateChecksTheWorkspaceAgainstTheRegisteredGames) {
  auto two = driver.call("create_conversation", R"({"title":"  整理  ","workspaceGameIds":["game_b","game_a","game_b"]})");
  ASSERT_TRUE(two.ok) << two.value;
  const auto created = parsed(two);
  // The repeated game_b is dropped and the order of first appearance stays, not a sorted one. Two
  // games remain, so game_id is null.
  EXPECT_EQ(member(created, "workspace_game_ids"), R"(["game_b","game_a"])");
  EXPECT_EQ(member(created, "game_id"), "null");
  EXPECT_EQ(member(created, "title"), R"("整理")");
  EXPECT_EQ(member(created, "permission_mode"), "null");
  EXPECT_EQ(member(created, "agent_status"), "absent") << "only list results carry it";
  EXPECT_TRUE(text_of(created, "id").starts_with("conv_"));

  // One game, given alone, binds the conversation to it; null keys are the
  // same as missing ones.
  auto one = driver.call("create_conversation",
                         R"({"title":"卸载 Mod：树","gameId":"game_a","category":null,"workspaceGameIds":null})");
  ASSERT_TRUE(one.ok) << one.value;
  EXPECT_EQ(member(parsed(one), "workspace_game_ids"), R"(["game_a"])");
  EXPECT_EQ(member(parsed(one), "game_id"), R"("game_a")");
  // The call sent a null category, yet the answer carries one: it is worked out from the title,
  // which begins with the word for uninstall.
  EXPECT_EQ(member(parsed(one), "category"), R"("uninstall")");

  // A title of spaces is accepted here and replaced by the default one, with auto_title_pending
  // set. Renaming refuses the same title.
  auto blank = driver.call("create_conversation", R"({"title":"   "})");
  ASSERT_TRUE(blank.ok) << blank.value;
  EXPECT_EQ(member(parsed(blank), "title"), R"("新对话")");
  EXPECT_EQ(member(parsed(blank), "auto_title_pending"), "true");
  EXPECT_EQ(member(parsed(blank), "workspace_game_ids"), "null");

  const auto before = listed(false);
  // One valid id does not save the call: game_a is registered, but game_x makes the whole list
  // refused, and the error names only game_x.
  auto unknown = driver.call("create_conversation", R"({"title":"x","workspaceGameIds":["game_a","game_x"]})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value,
            keyed_error("conversation.workspace_game_invalid", "无效输入: 工作区包含无效游戏 ID: game_x"));
  EXPECT_EQ(listed(false), before) << "nothing stored";

  auto bad_category = driver.call("create_conversation", R"({"title":"x","category":"other"})");
  EXPECT_EQ(bad_category.value, keyed_error("conversation.category_invalid", "无效输入: 无效的对话操作分类"));
  // A missing title is an argument error that names the key, unlike the blank title above, which
  // is accepted.
  auto no_title = driver.call("create_conversation", "{}");
  EXPECT_EQ(no_title.value, missing_key("create_conversation", "title"));
  EXPECT_EQ(listed(false), before);
}

TEST_F(ConversationCommands, RenameTrimsAndCountsCharacters) {
  const auto id = create("旧名");
  // Sixty characters take 180 bytes in UTF-8, and the call adds two spaces on each side. The
  // rename passes only if the title is trimmed before it is measured and the limit counts
  // characters, not bytes.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "名";
  auto renamed = driver.call("rename_conversation", fmt::format(R"({{"id":"{}","title":"  {}  "}})", id, sixty));
  EXPECT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value, "null");
  EXPECT_EQ(member(conversation(id), "title"), test::json_quote(sixty));
  // A successful rename leaves no automatic title pending.
  EXPECT_EQ(member(conversation(id), "auto_title_pending"), "false");

  const std::string refusal =
      keyed_error("conversation.title_invalid", "无效输入: 对话名称必须为 1–60 个字符，且不能包含控制字符");
  // One title for each way to fail: 61 characters, a control character, and nothing left after
  // trimming. The doubled backslash puts the JSON escape \n into the payload, which becomes a real
  // newline only when the driver parses it.
  for (const std::string& title : {sixty + "名", std::string("一\\n二"), std::string("   ")}) {
    SCOPED_TRACE(title);
    auto refused = driver.call("rename_conversation", fmt::format(R"({{"id":"{}","title":"{}"}})", id, title));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, refusal);
  }
  EXPECT_EQ(member(conversation(id), "title"), test::json_quote(sixty));
  auto unknown = driver.call("rename_conversation", R"({"id":"conv_none","title":"x"})");
  EXPECT_EQ(unknown.value, keyed_error("conversation.missing", "未找到: 会话"));
}

// The other conversation commands, one step after the other on the same
// conversations; each step names its call, its answer and what the store
// shows afterwards.
TEST_F(ConversationCommands, ArchivePinPermissionAndWorkspace) {
  const auto first = create("第一");
  const auto second = create("第二");
  // One row of the table. The callback gets the parsed answer and runs only when the call
  // succeeded, so rows that expect a refusal leave it out.
  struct Step {
    const char* name;
    const char* command;
    std::string payload;
    bool ok;
    std::string answer;  // empty: not compared
    std::function<void(const json::Value&)> then = nullptr;
  };
  // Written by the first step's callback and read by the second's. Both capture it by reference,
  // because the table is built before any step runs and a copy would still be empty.
  std::string updated;
  // rest is either empty or begins with its own comma: ,"gameIds":null after conv_1 gives
  // {"id":"conv_1","gameIds":null}. An empty rest leaves the id alone, which also serves the step
  // with the missing key.
  const auto on = [](const std::string& id, std::string_view rest) {
    return fmt::format(R"({{"id":"{}"{}}})", id, rest);
  };
  // Rows depend on the ones before them. Archiving comes after the workspace changes because an
  // archived conversation refuses them, even a valid null, and the deletions come last.
  const std::vector<Step> steps = {
      {"workspace to one game", "set_conversation_workspace", on(first, R"(,"gameIds":["game_a"])"), true, "",
       [&](const json::Value& c) {
         EXPECT_EQ(member(c, "workspace_game_ids"), R"(["game_a"])");
         EXPECT_EQ(member(c, "game_id"), R"("game_a")");
         updated = member(c, "updated_at");
       }},
      // Nothing changes, so the time stays.
      {"the same workspace again", "set_conversation_workspace", on(first, R"(,"gameIds":["game_a","game_a"])"),
       true, "",
       [&](const json::Value& c) {
         EXPECT_EQ(member(c, "updated_at"), updated);
         // The list sent was game_a twice. It shrinks to one entry, equal to what is stored, and
         // so counts as no change.
         EXPECT_EQ(member(c, "workspace_game_ids"), R"(["game_a"])");
       }},
      {"workspace to all games", "set_conversation_workspace", on(first, R"(,"gameIds":null)"), true, "",
       [](const json::Value& c) {
         EXPECT_EQ(member(c, "workspace_game_ids"), "null");
         // Clearing the workspace also clears the game that the single-entry list had bound.
         EXPECT_EQ(member(c, "game_id"), "null");
       }},
      {"workspace key missing", "set_conversation_workspace", on(first, ""), false,
       missing_key("set_conversation_workspace", "gameIds")},
      {"workspace a single string", "set_conversation_workspace", on(first, R"(,"gameIds":"game_a")"), false,
       keyed_error("conversation.workspace_games_invalid", "无效输入: 工作区游戏必须是游戏 ID 数组或 null")},
      {"workspace with a number", "set_conversation_workspace", on(first, R"(,"gameIds":["game_a",1])"), false,
       keyed_error("conversation.workspace_games_invalid", "无效输入: 工作区游戏必须是游戏 ID 数组或 null")},
      {"workspace of an unknown game", "set_conversation_workspace", on(first, R"(,"gameIds":["game_x"])"), false,
       keyed_error("conversation.workspace_game_invalid", "无效输入: 工作区包含无效游戏 ID: game_x")},
      {"workspace of no conversation", "set_conversation_workspace", on("conv_none", R"(,"gameIds":null)"), false,
       keyed_error("conversation.missing", "未找到: 会话")},
      {"own mode", "set_conversation_permission", on(first, R"(,"mode":"auto_approve")"), true, "null"},
      {"own mode shown", "get_conversation", on(first, ""), true, "",
       [](const json::Value& d) { EXPECT_EQ(member(*d.find("conversation"), "permission_mode"), R"("auto_approve")"); }},
      {"bad mode", "set_conversation_permission", on(first, R"(,"mode":"yolo")"), false,
       keyed_error("settings.invalid_permission_mode", "无效输入: 无效的 permission_mode")},
      {"own mode removed", "set_conversation_permission", on(first, R"(,"mode":null)"), true, "null"},
      {"default mode shown", "get_conversation", on(first, ""), true, "",
       [](const json::Value& d) { EXPECT_EQ(member(*d.find("conversation"), "permission_mode"), "null"); }},
      // The second is now the most recently updated; pinning the first
      // leaves its time and lists it first all the same.
      {"touch the second", "set_conversation_permission", on(second, R"(,"mode":"full_trust")"), true, "null"},
      {"pin the first", "set_conversation_pinned", on(first, R"(,"pinned":true)"), true, "null"},
      {"pinned first", "list_conversations", R"({"archived":false})", true, "",
       [&](const json::Value& list) {
         // Guards the indexing below. Being fatal inside a callback, it ends only that callback,
         // and the loop goes on with the next step.
         ASSERT_EQ(list.items().size(), 2u);
         EXPECT_EQ(text_of(list.items()[0], "id"), first);
         EXPECT_EQ(member(list.items()[0], "pinned"), "true");
         EXPECT_EQ(text_of(list.items()[1], "id"), second);
         EXPECT_EQ(member(list.items()[1], "permission_mode"), R"("full_trust")");
         // No turn has run in this conversation, so the status is present with sequence 0 and
         // nulls rather than missing.
         EXPECT_EQ(member(list.items()[1], "agent_status"),
                   R"({"event_seq":0,"pending":null,"turn_id":null,"turn_status":null})");
       }},
      {"pin of no conversation", "set_conversation_pinned", on("conv_none", R"(,"pinned":true)"), false,
       keyed_error("conversation.missing", "未找到: 会话")},
      {"pinned not a boolean", "set_conversation_pinned", on(first, R"(,"pinned":1)"), false,
       test::json_quote("invalid args `pinned` for command `set_conversation_pinned`: invalid type: integer `1`, "
                        "expected a boolean")},
      {"archive the first", "archive_conversation", on(first, R"(,"archived":true)"), true, "null"},
      {"archived list", "list_conversations", R"({"archived":true})", true, "",
       [&](const json::Value& list) {
         ASSERT_EQ(list.items().size(), 1u);
         EXPECT_EQ(text_of(list.items()[0], "id"), first);
       }},
      {"active list", "list_conversations", R"({"archived":false})", true, "",
       [&](const json::Value& list) {
         // The flag selects one set or the other: the archived conversation is gone from this list
         // although it is still pinned.
         ASSERT_EQ(list.items().size(), 1u);
         EXPECT_EQ(text_of(list.items()[0], "id"), second);
       }},
      {"archived keeps its workspace", "set_conversation_workspace", on(first, R"(,"gameIds":null)"), false,
       keyed_error("conversation.archived", "权限被拒绝: 请先恢复归档会话")},
      {"archive of no conversation", "archive_conversation", on("conv_none", R"(,"archived":true)"), false,
       keyed_error("conversation.missing", "未找到: 会话")},
      {"list without the flag", "list_conversations", "{}", false, missing_key("list_conversations", "archived")},
      {"delete the second", "delete_conversation", on(second, ""), true, "null"},
      {"deleted is gone", "get_conversation", on(second, ""), false,
       keyed_error("conversation.missing", "未找到: 会话")},
      {"delete again", "delete_conversation", on(second, ""), false,
       keyed_error("conversation.missing", "未找到: 会话")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto r = driver.call(step.command, step.payload);
    // Not fatal, so one wrong answer does not hide the results of later steps, though steps that
    // rely on it may then fail too.
    EXPECT_EQ(r.ok, step.ok) << r.value;
    // Rows whose answer holds generated ids or times leave it empty and check single members in
    // the callback instead.
    if (!step.answer.empty()) {
      EXPECT_EQ(r.value, step.answer);
    }
    if (step.then && r.ok) step.then(parsed(r));
  }
}

}  // namespace
}  // namespace tvl::commands
