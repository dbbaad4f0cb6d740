// The agent turn and approval commands through the headless driver: a
// scripted chat-completions server on 127.0.0.1 as the model service (its
// answers stream, wait for the test, and call a tool that needs approval),
// the model settings in the driver's own "manager.db", and a capturing
// analytics collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "chat_script.h"
#include "driver_fixture.h"
#include "http_server.h"
#include "memory_secret_store.h"
#include "store/settings/settings.h"
#include "test_env.h"

namespace tvl::commands {
namespace {

namespace chat = test::chat;
using chat::Answer;
using namespace std::chrono_literals;

// The scripted model answers; the answers from `held_from` on (counted
// from 0) wait until the test releases them.
class ModelService {
 public:
  // The default of SIZE_MAX means no request index ever reaches the limit, so nothing is held
  // unless a test passes held_from.
  explicit ModelService(std::vector<Answer> answers, std::size_t held_from = SIZE_MAX)
      : script_(std::move(answers)), state_(std::make_shared<State>()) {
    state_->held_from = held_from;
  }
  // The handler captures its own copy of the script's handler and a shared pointer to the state,
  // not this object. The ModelService is a local of the test body while the server is a fixture
  // member that is destroyed later, so a request still being handled must not depend on the local.
  test::Handler handler() const {
    return [script = script_.handler(), state = state_](test::HttpExchange& ex) {
      // The atomic post-increment gives each request its own index even if requests overlap. With
      // held_from 1, request 0 gets n = 0 and goes straight on, while request 1 gets n = 1 and
      // waits.
      const std::size_t n = state->seen++;
      // Polls every 10 ms until release() is called or pause() returns false, so a held request
      // does not depend on the release alone to end. The script runs after the loop in both cases.
      if (n >= state->held_from)
        while (!state->released && ex.pause(10ms)) {
        }
      script(ex);
    };
  }
  // One-way: once released, held requests go on and later ones no longer wait.
  void release() { state_->released = true; }
  std::size_t served() const { return script_.served(); }

 private:
  // Shared between the test, which releases, and the handlers, which count and wait, hence the
  // atomics. held_from is a plain value because it is written in the constructor, before any
  // handler is made.
  struct State {
    std::size_t held_from = SIZE_MAX;
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> released{false};
  };
  chat::Script script_;
  std::shared_ptr<State> state_;
};

// Fixture for tests that run turns against a scripted model. SetUp() only prepares the database
// and settings; each test builds its ModelService and passes it to serve(), which starts the
// driver, before it creates conversations. Turns are then followed through the events on the
// conversation's channel, and reported() comes last because it ends the driver.
class TurnCommands : public DriverTest {
 protected:
  void SetUp() override {
    collector_.route("/api/v0/events", test::HttpServer::text(200, "{}"));
    // A fatal assertion inside a helper returns only from that helper. The macro makes SetUp()
    // stop too, instead of opening a database that was not prepared.
    ASSERT_NO_FATAL_FAILURE(prepare());
    // The database is opened directly, without a command, and the settings are in place before
    // serve() starts the driver.
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    settings::AppSettings app;
    // The base address stops at /v1, while serve() routes /v1/chat/completions: the rest of the
    // path has to come from the caller of the model service.
    app.base_url = model_.url("/v1");
    app.model = "test-model";
    app.permission_mode = "request_approval";
    TVL_ASSERT_OK(settings::Settings(*db, std::make_shared<test::MemorySecretStore>(), env_).save(app));
  }
  // Tests that call reported() have already finished the driver by now, so finish() has to stand
  // being called more than once.
  void TearDown() override { driver.finish(); }

  // The route is set before the driver starts, so no turn can meet a server without an answer.
  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, since a failed start would otherwise let the
  // test run on.
  void serve(const ModelService& service) {
    model_.route("/v1/chat/completions", service.handler());
    ASSERT_NO_FATAL_FAILURE(start({.analytics_collector = collector_.url("/")}));
  }

  // Gives the bare request object, which start_turn and restart_turn wrap in their own arguments.
  // Doubled braces are fmt's escape for one brace. The content is quoted as JSON, but the
  // conversation id is inserted as it is, so it must need no escaping.
  std::string turn_request(const std::string& conversation, std::string_view content) {
    return fmt::format(R"({{"conversationId":"{}","content":{}}})", conversation, test::json_quote(content));
  }
  test::HeadlessAnswer start_turn(const std::string& conversation, std::string_view content = "你好") {
    return driver.call("start_turn", fmt::format(R"({{"request":{}}})", turn_request(conversation, content)));
  }

  // The events of a conversation as the window receives them, parsed.
  std::vector<json::Value> agent_events(const std::string& conversation) {
    std::vector<json::Value> out;
    for (const auto& e : driver.events("agent://" + conversation)) out.push_back(parsed(e.payload));
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    // Assumes that each event has a "kind"; the result of find() is used without a check.
    for (const auto& e : events) out.push_back(e.find("kind")->as_string());
    return out;
  }
  // Waits for the n-th (from 1) event of `kind` of the conversation.
  bool wait_for_kind(const std::string& conversation, std::string_view kind, std::size_t n = 1) {
    const std::string name = "agent://" + conversation;
    // Searches the raw payload text instead of parsing it, so the marker must match the way events
    // are written, with no space after the colon.
    const std::string marker = fmt::format(R"("kind":"{}")", kind);
    // Counts over everything seen since the start, not from the moment of the call. To wait for
    // the end of a second turn, pass n = 2: with n = 1 the first turn's "done" would satisfy the
    // wait at once.
    return driver.wait_for_events([&](const std::vector<test::HeadlessEvent>& seen) {
      return std::count_if(seen.begin(), seen.end(), [&](const test::HeadlessEvent& e) {
               return e.name == name && e.payload.find(marker) != std::string::npos;
             }) >= static_cast<std::ptrdiff_t>(n);
    });
  }

  // How often the collector received an event, once the driver has ended
  // (its exit flushes what analytics queued).
  std::size_t reported(std::string_view event) {
    driver.finish();
    std::size_t n = 0;
    // Counts occurrences in the bodies, not requests, since one body may carry several events.
    // Moving on by one character after each match finds the next one without counting the same one
    // twice.
    const std::string marker = fmt::format(R"("eventName":"{}")", event);
    for (const auto& r : collector_.requests())
      for (auto at = r.body.find(marker); at != std::string::npos; at = r.body.find(marker, at + 1)) ++n;
    return n;
  }

  test::TestEnv env_;
  test::HttpServer model_;
  test::HttpServer collector_;
};

// The whole road of one turn: streaming, a tool call that waits for the
// user's approval, the answer, the end, and the replay of what was shown.
TEST_F(TurnCommands, ATurnAsksForApprovalAndGoesOnWhenApproved) {
  // The first model request gets some text and a tool call, the second the closing answer. The
  // second is only made once the tool call is settled, which the served count of 2 at the end
  // confirms.
  ModelService model({Answer::sse(chat::content_event("我先给 game_a 做个快照。") +
                                  chat::tool_calls_answer(chat::tool_call(
                                      0, "call_1", "snapshot_create", R"({"game_id":"game_a","label":"备份"})"))),
                      Answer::sse(chat::answer("快照已完成。"))});
  ASSERT_NO_FATAL_FAILURE(serve(model));
  const auto conv = create("备份");
  const auto other = create("别的");

  auto started = start_turn(conv, "给 game_a 做快照");
  ASSERT_TRUE(started.ok) << started.value;
  const auto turn_id = parsed(started).as_string();
  EXPECT_TRUE(turn_id.starts_with("turn_")) << turn_id;
  // The prefix "turn_" has 5 characters and 32 more follow, so 37 in all.
  EXPECT_EQ(turn_id.size(), 5u + 32u);

  ASSERT_TRUE(wait_for_kind(conv, "approval-request")) << driver.errors();
  auto shown = kinds(agent_events(conv));
  // Checks order, not adjacency: each search starts just after the previous match. For turn-start,
  // delta, delta, tool-start, approval-request, the value of at becomes 1, 2, 4 and 5, and the
  // extra delta is skipped.
  std::size_t at = 0;
  for (const char* kind : {"turn-start", "delta", "tool-start", "approval-request"}) {
    SCOPED_TRACE(kind);
    auto found = std::find(shown.begin() + static_cast<std::ptrdiff_t>(at), shown.end(), kind);
    ASSERT_NE(found, shown.end()) << fmt::format("{}", fmt::join(shown, " "));
    at = static_cast<std::size_t>(found - shown.begin()) + 1;
  }
  std::string approval_id;
  for (const auto& e : agent_events(conv))
    if (e.find("kind")->as_string() == "approval-request") approval_id = e.find("payload")->find("approvalId")->as_string();
  ASSERT_FALSE(approval_id.empty());

  // While it waits, the list shows the approval.
  auto waiting = parsed(driver.call("list_conversations", R"({"archived":false})"));
  for (const auto& c : waiting.items())
    if (c.find("id")->as_string() == conv) {
      // member() gives the value as JSON text, so the expected id needs its quotes, and an absent
      // approval would read as the bare word null.
      EXPECT_EQ(member(*c.find("agent_status")->find("pending"), "approval_id"), test::json_quote(approval_id));
    }

  // The conversation is a parameter so that the same approval id can be sent from another
  // conversation. The response is inserted as raw JSON, which lets a call send one of the wrong
  // shape.
  const auto respond = [&](const std::string& conversation, std::string_view response) {
    return driver.call("respond_approval", fmt::format(R"({{"conversationId":"{}","approvalId":"{}","response":{}}})",
                                                       conversation, approval_id, response));
  };
  // Both refused answers must leave the approval open: the valid answer after them still succeeds,
  // which it could not if either had used the approval up.
  EXPECT_EQ(respond(other, R"({"approved":true})").value,
            keyed_error("approval.other_conversation", "权限被拒绝: 审批不属于此会话"));
  EXPECT_EQ(respond(conv, R"({"answer":1})").value,
            test::json_quote("invalid args `response` for command `respond_approval`: missing field `approved`"));
  auto approved = respond(conv, R"({"approved":true})");
  EXPECT_TRUE(approved.ok) << approved.value;
  EXPECT_EQ(approved.value, "null");
  ASSERT_TRUE(wait_for_kind(conv, "done")) << driver.errors();
  // Fetched again, because the earlier list was taken while the turn was still waiting.
  shown = kinds(agent_events(conv));
  const auto resolved = std::find(shown.begin(), shown.end(), "approval-resolved");
  // If "approval-resolved" were missing, find() would give end(), which is not before "done", so
  // this one comparison checks both presence and order.
  EXPECT_LT(resolved, std::find(shown.begin(), shown.end(), "done")) << fmt::format("{}", fmt::join(shown, " "));
  EXPECT_EQ(respond(conv, R"({"approved":true})").value,
            keyed_error("approval.gone", "未找到: 审批不存在、已处理或已过期"));
  EXPECT_EQ(model.served(), 2u);

  // The replay is what the window was shown, in seq order.
  auto received = agent_events(conv);
  // Sorted by seq so that the comparison with the replay does not depend on the order in which the
  // events arrived.
  std::sort(received.begin(), received.end(), [](const json::Value& a, const json::Value& b) {
    return a.find("seq")->as_double() < b.find("seq")->as_double();
  });
  // The value 2000 is the largest limit the command accepts; RefusedCallsStartNothing shows 2001
  // refused.
  auto replay = driver.call("replay_agent_events", fmt::format(R"({{"conversationId":"{}","after":0,"limit":2000}})", conv));
  ASSERT_TRUE(replay.ok) << replay.value;
  EXPECT_EQ(parsed(replay).items(), received);
  // "after" is exclusive: asking from the last seq on gives an empty list, not the last event
  // again. The cast makes fmt write the seq as an integer.
  auto later = driver.call("replay_agent_events",
                           fmt::format(R"({{"conversationId":"{}","after":{},"limit":1}})", conv,
                                       static_cast<std::int64_t>(received.back().find("seq")->as_double())));
  EXPECT_EQ(later.value, "[]");

  auto list = parsed(driver.call("list_conversations", R"({"archived":false})"));
  // Without this flag the loop would pass silently if the conversation were not in the list.
  bool listed = false;
  for (const auto& c : list.items()) {
    if (c.find("id")->as_string() != conv) continue;
    listed = true;
    const auto& status = *c.find("agent_status");
    EXPECT_EQ(member(status, "turn_id"), test::json_quote(turn_id));
    EXPECT_EQ(member(status, "turn_status"), R"("done")");
    EXPECT_EQ(member(status, "pending"), "null");
    // The list and the event stream must agree on the last seq.
    EXPECT_EQ(status.find("event_seq")->as_double(), received.back().find("seq")->as_double());
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(reported("agent_turn_accepted"), 1u);
}

// While the model holds its answer back, the conversation's turn is running:
// a second start, a cancel by an outdated id and the deletion are refused,
// and the turn still ends normally.
TEST_F(TurnCommands, ARunningTurnHoldsItsConversation) {
  // With held_from 0 even the first request waits, so the turn cannot end before release() and
  // each refusal below meets a running turn.
  ModelService model({Answer::sse(chat::answer("慢慢来。"))}, 0);
  ASSERT_NO_FATAL_FAILURE(serve(model));
  const auto conv = create("等待");
  auto first = start_turn(conv);
  ASSERT_TRUE(first.ok) << first.value;
  const auto turn_id = parsed(first).as_string();

  auto second = start_turn(conv);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, keyed_error("conversation.task_running", "冲突: 此会话已有正在运行的任务"));
  // The id has the usual shape, prefix and 32 characters, but is not the running turn's, so the
  // refusal is about the mismatch. After the turn has ended, even the right id gets a different
  // refusal, no_running_task.
  auto outdated = driver.call("cancel_turn", fmt::format(R"({{"conversationId":"{}","turnId":"turn_{}"}})", conv,
                                                         std::string(32, '0')));
  EXPECT_EQ(outdated.value, keyed_error("conversation.task_changed", "冲突: 任务 ID 不匹配"));
  auto deleted = driver.call("delete_conversation", fmt::format(R"({{"id":"{}"}})", conv));
  EXPECT_EQ(deleted.value, keyed_error("conversation.busy_delete", "冲突: 请先结束此对话中的任务，再删除对话"));
  auto rescoped = driver.call("set_conversation_workspace", fmt::format(R"({{"id":"{}","gameIds":null}})", conv));
  EXPECT_EQ(rescoped.value, keyed_error("conversation.busy_workspace", "冲突: 请先结束此对话中的任务，再切换工作区"));
  // Renaming is allowed while a turn runs.
  EXPECT_EQ(driver.call("rename_conversation", fmt::format(R"({{"id":"{}","title":"改名"}})", conv)).value, "null");

  // Must come after the refusals above: released earlier, the turn could end while they are being
  // checked.
  model.release();
  ASSERT_TRUE(wait_for_kind(conv, "done")) << driver.errors();
  const auto done = agent_events(conv).back();
  EXPECT_EQ(done.find("turnId")->as_string(), turn_id);
  EXPECT_EQ(member(*done.find("payload"), "status"), R"("done")");
  auto ended = driver.call("cancel_turn", fmt::format(R"({{"conversationId":"{}","turnId":"{}"}})", conv, turn_id));
  EXPECT_EQ(ended.value, keyed_error("conversation.no_running_task", "未找到: 无正在运行的任务"));
  // The same call that was refused during the turn now succeeds, so the block is lifted when the
  // turn ends.
  EXPECT_EQ(driver.call("delete_conversation", fmt::format(R"({{"id":"{}"}})", conv)).value, "null");
  EXPECT_EQ(driver.call("get_conversation", fmt::format(R"({{"id":"{}"}})", conv)).value,
            keyed_error("conversation.missing", "未找到: 会话"));
  EXPECT_EQ(reported("agent_turn_accepted"), 1u) << "the refused start reports nothing";
}

// A retry answers the new turn's id, by which the page can cancel it; an
// edit of the assistant's reply is refused before anything changes.
TEST_F(TurnCommands, ARestartAnswersTheNewTurnId) {
  // The first answer goes out at once and gives the conversation a reply to retry. The second is
  // held, so the cancel below finds its turn still running.
  ModelService model({Answer::sse(chat::answer("第一次。")), Answer::sse(chat::answer("第二次。"))}, 1);
  ASSERT_NO_FATAL_FAILURE(serve(model));
  const auto conv = create("重试");
  auto first = start_turn(conv, "问题");
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_TRUE(wait_for_kind(conv, "done")) << driver.errors();
  // The parsed detail is kept in a named variable because messages is a reference into it.
  const auto detail = parsed(driver.call("get_conversation", fmt::format(R"({{"id":"{}"}})", conv)));
  const auto& messages = detail.find("messages")->items();
  ASSERT_EQ(messages.size(), 2u) << member(detail, "messages");
  EXPECT_EQ(member(messages[1], "role"), R"("assistant")");
  const auto reply_id = messages[1].find("id")->as_string();

  // Sends changed text with the id of the assistant's reply, and only the edit flag differs
  // between the two calls. The retry must ignore the changed text, as the last check of the
  // message content shows.
  const auto restart = [&](bool edit) {
    return driver.call("restart_turn", fmt::format(R"({{"request":{},"messageId":"{}","edit":{}}})",
                                                   turn_request(conv, "改过的问题"), reply_id, edit));
  };
  EXPECT_EQ(restart(true).value, keyed_error("conversation.edit_not_user", "无效输入: 只能编辑用户消息或重试回复"));
  auto retried = restart(false);
  ASSERT_TRUE(retried.ok) << retried.value;
  const auto turn_id = parsed(retried).as_string();
  EXPECT_TRUE(turn_id.starts_with("turn_")) << turn_id;
  EXPECT_NE(turn_id, parsed(first).as_string());
  auto cancelled = driver.call("cancel_turn", fmt::format(R"({{"conversationId":"{}","turnId":"{}"}})", conv, turn_id));
  EXPECT_EQ(cancelled.value, "null");
  // The first turn's "done" is still among the events, so the second one is awaited. A cancelled
  // turn ends with "done" as well.
  ASSERT_TRUE(wait_for_kind(conv, "done", 2)) << driver.errors();
  EXPECT_EQ(agent_events(conv).back().find("turnId")->as_string(), turn_id);
  // Released only after the second "done", which proves that the cancel ended the turn and not the
  // model's answer.
  model.release();

  // The retry kept the question as it was.
  const auto after = parsed(driver.call("get_conversation", fmt::format(R"({{"id":"{}"}})", conv)));
  // Only the first message is examined; whether the cancelled retry left a reply is not fixed
  // here.
  ASSERT_GE(after.find("messages")->items().size(), 1u);
  EXPECT_EQ(member(after.find("messages")->items()[0], "content"), R"("问题")");
  // A restart is counted under its own event, so the plain start count stays at 1 although two
  // turns ran.
  EXPECT_EQ(reported("agent_turn_restart_accepted"), 1u);
  EXPECT_EQ(reported("agent_turn_accepted"), 1u);
}

// The origin travels with the user message: none or null is the user's
// own text, a mod request is kept with the request's content.
TEST_F(TurnCommands, TheOriginIsStoredWithTheUserMessage) {
  ModelService model({Answer::sse(chat::answer("一")), Answer::sse(chat::answer("二"))});
  ASSERT_NO_FATAL_FAILURE(serve(model));
  const auto conv = create("来源");
  // Passes null outright for attachments and origin, where start_turn() of the fixture leaves both
  // keys out.
  auto typed = driver.call("start_turn", fmt::format(R"({{"request":{{"conversationId":"{}","content":"自己写的",)"
                                                     R"("attachments":null}},"origin":null}})",
                                                     conv));
  ASSERT_TRUE(typed.ok) << typed.value;
  ASSERT_TRUE(wait_for_kind(conv, "done")) << driver.errors();
  // The origin is sent without originalContent. The stored one has it, filled from the content of
  // the request. The first turn has to be done by now, since a running turn refuses a second
  // start.
  auto requested = driver.call(
      "start_turn", fmt::format(R"({{"request":{},"origin":{{"kind":"mod_request","version":1,"action":"install",)"
                                R"("batch":false,"targets":[{{"id":"m1"}}]}}}})",
                                turn_request(conv, "装 m1")));
  ASSERT_TRUE(requested.ok) << requested.value;
  ASSERT_TRUE(wait_for_kind(conv, "done", 2)) << driver.errors();

  const auto detail = parsed(driver.call("get_conversation", fmt::format(R"({{"id":"{}"}})", conv)));
  std::vector<std::string> origins;
  for (const auto& m : detail.find("messages")->items())
    if (text_of(m, "role") == "user") origins.push_back(member(m, "origin"));
  // The stored JSON has its keys in alphabetical order, not in the order sent, and a null origin
  // is stored as kind "user".
  EXPECT_EQ(origins, (std::vector<std::string>{
                         R"({"kind":"user"})",
                         R"({"action":"install","batch":false,"kind":"mod_request","originalContent":"装 m1",)"
                         R"("targets":[{"id":"m1"}],"version":1})"}));
  EXPECT_EQ(reported("agent_turn_accepted"), 2u);
}

// Bad arguments stop the call in the frame, bad requests in the runtime;
// either way no turn starts and nothing is reported.
TEST_F(TurnCommands, RefusedCallsStartNothing) {
  // No answers are scripted, since no case may get as far as the model; the served count of 0
  // below confirms it.
  ModelService model({});
  ASSERT_NO_FATAL_FAILURE(serve(model));
  const auto conv = create("拒绝");
  const auto archived = create("归档");
  ASSERT_EQ(driver.call("archive_conversation", fmt::format(R"({{"id":"{}","archived":true}})", archived)).value,
            "null");
  // Builds the opening of a frame refusal, with the leading quote of the JSON string but no
  // closing one, because the detail after the colon is not fixed by these tests.
  const auto frame = [](std::string_view command, std::string_view key) {
    return fmt::format("\"invalid args `{}` for command `{}`: ", key, command);
  };
  struct Case {
    const char* name;
    const char* command;
    std::string payload;
    std::string answer;  // exact, or the start of a frame text
    bool prefix = false;
  };
  // A valid request for the cases whose fault lies elsewhere, so that each refusal has a single
  // cause.
  const auto request = turn_request(conv, "你好");
  // Limits run from 1 to 2000: 0 and 2001 reach the runtime and get its keyed error, while -1 is
  // already stopped in the frame. For "after", -1 passes the frame and is refused by the runtime.
  // A content of one space counts as empty. The last case is no refusal: an unknown conversation
  // replays as an empty list.
  const std::vector<Case> cases = {
      {"no request", "start_turn", "{}", missing_key("start_turn", "request")},
      {"unknown request key", "start_turn",
       fmt::format(R"({{"request":{{"conversationId":"{}","content":"x","extra":1}}}})", conv),
       frame("start_turn", "request"), true},
      {"request without content", "start_turn", fmt::format(R"({{"request":{{"conversationId":"{}"}}}})", conv),
       frame("start_turn", "request"), true},
      {"unknown origin", "start_turn", fmt::format(R"({{"request":{},"origin":{{"kind":"alien"}}}})", request),
       frame("start_turn", "origin"), true},
      {"mod request without batch", "start_turn",
       fmt::format(R"({{"request":{},"origin":{{"kind":"mod_request","version":1,"action":"install","targets":[]}}}})",
                   request),
       frame("start_turn", "origin"), true},
      {"empty input", "start_turn", fmt::format(R"({{"request":{}}})", turn_request(conv, " ")),
       keyed_error("attachment.message_empty", "无效输入: 消息为空")},
      {"model not configured", "start_turn",
       fmt::format(R"({{"request":{{"conversationId":"{}","content":"x","model":"other"}}}})", conv),
       keyed_error("model.not_configured", "无效输入: 所选模型未在设置中配置")},
      {"archived conversation", "start_turn", fmt::format(R"({{"request":{}}})", turn_request(archived, "x")),
       keyed_error("conversation.archived", "权限被拒绝: 请先恢复归档会话")},
      {"restart without edit", "restart_turn", fmt::format(R"({{"request":{},"messageId":"msg_x"}})", request),
       missing_key("restart_turn", "edit")},
      {"restart of no message", "restart_turn", fmt::format(R"({{"request":{},"messageId":"msg_x","edit":false}})", request),
       keyed_error("conversation.message_missing", "未找到: 消息")},
      {"cancel without a turn", "cancel_turn", fmt::format(R"({{"conversationId":"{}","turnId":"turn_x"}})", conv),
       keyed_error("conversation.no_running_task", "未找到: 无正在运行的任务")},
      {"unknown approval", "respond_approval",
       fmt::format(R"({{"conversationId":"{}","approvalId":"appr_x","response":{{"approved":false}}}})", conv),
       keyed_error("approval.gone", "未找到: 审批不存在、已处理或已过期")},
      {"limit 0", "replay_agent_events", fmt::format(R"({{"conversationId":"{}","after":0,"limit":0}})", conv),
       keyed_error("conversation.replay_invalid", "无效输入: 事件重放参数无效")},
      {"limit 2001", "replay_agent_events", fmt::format(R"({{"conversationId":"{}","after":0,"limit":2001}})", conv),
       keyed_error("conversation.replay_invalid", "无效输入: 事件重放参数无效")},
      {"after -1", "replay_agent_events", fmt::format(R"({{"conversationId":"{}","after":-1,"limit":1}})", conv),
       keyed_error("conversation.replay_invalid", "无效输入: 事件重放参数无效")},
      {"negative limit", "replay_agent_events", fmt::format(R"({{"conversationId":"{}","after":0,"limit":-1}})", conv),
       frame("replay_agent_events", "limit"), true},
      {"unknown conversation replays nothing", "replay_agent_events",
       R"({"conversationId":"conv_none","after":0,"limit":2000})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = driver.call(c.command, c.payload);
    if (c.prefix) {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.value.starts_with(c.answer)) << r.value;
    } else {
      EXPECT_EQ(r.value, c.answer);
    }
  }
  auto list = parsed(driver.call("list_conversations", R"({"archived":false})"));
  // The archived conversation is filtered out, so the single item is the one the refused starts
  // were aimed at.
  ASSERT_EQ(list.items().size(), 1u);
  EXPECT_EQ(member(*list.items()[0].find("agent_status"), "turn_id"), "null");
  EXPECT_EQ(model.served(), 0u);
  EXPECT_TRUE(driver.events("agent://" + conv).empty());
  // A count of 0 means something only after the driver's exit has flushed the queue; read earlier,
  // it could merely mean that nothing had been sent yet.
  EXPECT_EQ(reported("agent_turn_accepted"), 0u);
}

}  // namespace
}  // namespace tvl::commands
