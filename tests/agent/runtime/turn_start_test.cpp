// Turn start, cancel, restart and deletion, and the turn task's ending,
// over the real runtime and database with a stand-in for the model loop.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/runtime.h"
#include "agent/runtime/turn_task_impl.h"
#include "engine_fixture.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/app_locale/app_locale.h"

namespace tvl::agent::runtime {
namespace {

using error::Kind;
using test::IsError;

// The model loop of a test: records what it was given, then waits until the
// test lets it end (or, when told so, until its token is cancelled) and
// ends as the test chose.
class Loop {
 public:
  // Copies of the arguments as they stood when a turn entered the loop. latest_message_id is taken
  // before the loop may overwrite it, and locale becomes a std::string because the argument is
  // only a view.
  struct Call {
    std::string model;
    policy::PermissionMode mode;
    std::string latest_message_id;
    std::string locale;
  };

  // The closure holds this, so the Loop must outlive every turn started with it; TearDown waits
  // for that. Closures from separate calls share the same state, so one Loop can hold several
  // turns at once and end them together.
  detail::RunTurn run() {
    return [this](const AgentRuntime&, settings::AppSettings settings, const TurnRequest&,
                  policy::PermissionMode mode, const CancellationToken& cancel, std::string& latest,
                  std::string_view locale, const chat_strings::ChatStrings&) -> Result<void> {
      std::unique_lock lock(mu_);
      calls_.push_back({settings.model, mode, latest, std::string(locale)});
      // latest is a reference into the caller, so this moves the turn on from the user's message
      // to a reply. AFailedTurnReportsItsErrorOnTheLatestMessage finds this id on the error event.
      if (assistant_message_) latest = *assistant_message_;
      cv_.notify_all();
      if (until_cancelled_) {
        // The wait for the token can last as long as the test, and calls() needs mu_, so the lock
        // has to go first. Turns in this mode never look at released_: end_with cannot end them.
        lock.unlock();
        while (!cancel.wait_for(std::chrono::seconds(1))) {
        }
        return std::unexpected(AppError::cancelled());
      }
      // The predicate makes the order of end_with and the turn's arrival irrelevant: if released_
      // is already true, the turn passes straight through instead of missing the notification.
      cv_.wait(lock, [&] { return released_; });
      return outcome_;
    };
  }

  // The release is sticky. Turns waiting now and turns that arrive later all end with this
  // outcome, until hold() is called.
  void end_with(Result<void> outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    released_ = true;
    cv_.notify_all();
  }
  // Makes the next turns wait for the next end_with.
  void hold() {
    // Only the flag is reset. outcome_ keeps its last value, and a turn that has already passed
    // the wait is not called back.
    std::lock_guard lock(mu_);
    released_ = false;
  }
  // Read once, when a turn enters the loop, so it has to be set before begin() to affect that
  // turn.
  void until_cancelled() { until_cancelled_ = true; }
  // Written without mu_, so call it before begin(), while no turn can be reading the value.
  void report_assistant_message(std::string id) { assistant_message_ = std::move(id); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  Result<void> outcome_;
  bool released_ = false;
  std::atomic<bool> until_cancelled_ = false;
  std::optional<std::string> assistant_message_;
};

// Every test starts turns through the real start path with only the model loop replaced.
// Assertions then read the three places a turn leaves traces: the in-memory table of active turns,
// the database rows and the event log.
class TurnStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(world_.set_up());
    settings::Settings settings(world_.db(), nullptr, world_.engine().env());
    auto rt = AgentRuntime::with_runtime(world_.engine(), std::move(settings), nullptr, nullptr, {});
    TVL_ASSERT_OK(rt);
    rt_.emplace(std::move(*rt));
    // The first test expects this choice to reach the loop as its locale.
    TVL_ASSERT_OK(app_locale::store_choice(db(), "zh-CN"));
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_a"}));
  }
  void TearDown() override {
    // Every task ends before the loop and the database go.
    {
      // idle() locks the same mutex, so this scope must close before the wait below.
      std::lock_guard lock(rt().active_turns->mutex);
      for (const auto& [conversation, turn] : rt().active_turns->turns) turn.cancel.cancel();
    }
    // Cancelling ends only the turns in until_cancelled mode. The others wait on the condition
    // variable and ignore their token, so they need this release as well.
    loop_.end_with({});
    // Only these two conversations are watched. A test that starts a turn in another one has to
    // wait for its end itself.
    EXPECT_TRUE(test::wait_until([&] { return idle("conv_a") && idle("conv_b"); }));
    // idle() looks only at the table of active turns, so the work running behind it is waited for
    // separately before the members are destroyed.
    static_cast<const test::TestEnv&>(world_.engine().env()).wait_for_blocking_work();
  }

  const db::Db& db() const { return world_.db(); }
  const AgentRuntime& rt() const { return *rt_; }

  static TurnRequest request(std::string conversation, std::string content = "你好") {
    TurnRequest r;
    r.conversation_id = std::move(conversation);
    r.content = std::move(content);
    return r;
  }

  Result<std::string> begin(TurnRequest r, std::optional<Restart> restart = std::nullopt) {
    return detail::begin_turn_with(rt(), std::move(r), std::move(restart), PromptOrigin{PromptOrigin::User{}},
                                   loop_.run());
  }

  // Also true for a conversation that never had a turn, which is why TearDown can ask about conv_b
  // in every test.
  bool idle(const std::string& conversation) const {
    std::lock_guard lock(rt().active_turns->mutex);
    return !rt().active_turns->turns.contains(conversation);
  }

  // The events of a conversation as "kind payload".
  std::vector<std::string> log(const std::string& conversation) const {
    auto events = rt().events.replay(conversation, 0, 100);
    EXPECT_TRUE(events) << events.error().display();
    std::vector<std::string> out;
    if (events)
      for (const auto& e : *events) out.push_back(e.kind + " " + *json::to_canonical_text(e.payload));
    return out;
  }

  // Reads one text column, so queries for a number prefix it with ''|| to turn it into text. A
  // failed query is reported here and gives an empty list.
  std::vector<std::string> column(const std::string& sql) const {
    auto conn = db().conn();
    auto rows = conn->query_all<std::string>(sql);
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : std::vector<std::string>{};
  }

  // Gives status, error and whether the turn has finished, as in "running|-|0" or "done|-|1". The
  // coalesce is needed because joining a NULL with || would make the whole text NULL. A missing
  // row gives an empty string.
  std::string turn_row(const std::string& id) const {
    auto rows = column("SELECT status||'|'||coalesce(error,'-')||'|'||(finished_at IS NOT NULL) FROM agent_turns "
                       "WHERE id='" + id + "'");
    return rows.empty() ? "" : rows[0];
  }

  // Members are destroyed in reverse order: the loop first, then the runtime, and last the world
  // with the database the runtime uses.
  test::EngineWorld world_{test::EngineOptions{.games = {}}};
  std::optional<AgentRuntime> rt_;
  Loop loop_;
};

TEST_F(TurnStartTest, AcceptedTurnRunsToItsEndAndFreesTheConversation) {
  auto id = begin(request("conv_a"));
  TVL_ASSERT_OK(id);
  EXPECT_TRUE(id->starts_with("turn_"));
  EXPECT_EQ(id->size(), 5u + 32u);
  // begin() returns without waiting for the loop to be entered, so calls()[0] may be read only
  // after this wait.
  ASSERT_TRUE(test::wait_until([&] { return !loop_.calls().empty(); }));
  EXPECT_FALSE(idle("conv_a"));
  EXPECT_EQ(turn_row(*id), "running|-|0");
  const auto user = column("SELECT id||' '||role||' '||content||' '||origin_json FROM messages");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_TRUE(user[0].ends_with(R"( user 你好 {"kind":"user"})")) << user[0];
  // The query puts the id first, and the text up to the first space is cut out. The new user
  // message is thus the turn's latest message until the loop reports another.
  EXPECT_EQ(loop_.calls()[0].latest_message_id, user[0].substr(0, user[0].find(' ')));
  EXPECT_EQ(loop_.calls()[0].locale, "zh-CN");
  EXPECT_EQ(loop_.calls()[0].mode, policy::PermissionMode::RequestApproval);
  // A second start is refused while the first runs.
  EXPECT_THAT(begin(request("conv_a")), IsError(Kind::Conflict, "此会话已有正在运行的任务"));

  loop_.end_with({});
  ASSERT_TRUE(test::wait_until([&] { return idle("conv_a"); }));
  EXPECT_EQ(turn_row(*id), "done|-|1");
  EXPECT_EQ(log("conv_a"), (std::vector<std::string>{R"(turn-start {"permissionMode":"request_approval"})",
                                                     R"(done {"status":"done"})"}));
}

// The loop is not released during the test, so the accepted turn is still running when the other
// start arrives. Exactly one succeeds even if the threads happen to run one after the other.
TEST_F(TurnStartTest, TwoStartsAtOnceGiveOneTurn) {
  // The elements need some value before the threads run, and the error is only a filler. Each
  // thread writes its own element, so no lock is needed.
  std::vector<Result<std::string>> results(2, std::unexpected(AppError::cancelled()));
  std::thread a([&] { results[0] = begin(request("conv_a")); });
  std::thread b([&] { results[1] = begin(request("conv_a")); });
  a.join();
  b.join();
  const int accepted = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  EXPECT_EQ(accepted, 1);
  for (const auto& r : results)
    if (!r) {
      EXPECT_THAT(r, IsError(Kind::Conflict, "此会话已有正在运行的任务"));
    }
  EXPECT_EQ(column("SELECT ''||count(*) FROM agent_turns"), std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT ''||count(*) FROM messages"), std::vector<std::string>{"1"});
}

TEST_F(TurnStartTest, RefusedStartsStoreNothing) {
  TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_archived", .archived = true}));
  TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_mcp"}));
  // An outside client's tool run keeps its own running row.
  TVL_ASSERT_OK(test::rows::insert_agent_turn(db(), {.id = "turn_mcp", .conversation_id = "conv_mcp"}));
  struct Case {
    const char* name;
    TurnRequest request;
    Kind kind;
    std::string detail;
  };
  // Works on a copy and returns it, so that a request with one changed field can be written inside
  // the table below.
  auto with = [](TurnRequest r, auto change) {
    change(r);
    return r;
  };
  // An empty detail means that only the kind is checked. In the conv_mcp case the table of active
  // turns is empty, so the refusal has to come from the running row in the database.
  const Case cases[] = {
      {"unknown conversation", request("conv_nope"), Kind::Db, ""},
      {"id with a space", request("conv a"), Kind::Invalid, "不支持的设置键"},
      {"id of 129 characters", request(std::string(129, 'c')), Kind::Invalid, "不支持的设置键"},
      {"archived", request("conv_archived"), Kind::Denied, "请先恢复归档会话"},
      {"running row without an active turn", request("conv_mcp"), Kind::Conflict, "此会话已有正在运行的任务"},
      {"model without a profile", with(request("conv_a"), [](TurnRequest& r) { r.model = "gpt-x"; }), Kind::Invalid,
       "所选模型未在设置中配置"},
      {"reasoning level without a profile",
       with(request("conv_a"), [](TurnRequest& r) { r.reasoning_effort = settings::ReasoningEffort::Low; }),
       Kind::Invalid, "当前模型未启用所选思考等级"},
      {"empty input", request("conv_a", ""), Kind::Invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = begin(c.request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().display();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail(), c.detail);
    }
    // A refused start must give back its place in the table. An entry left for conv_a would turn
    // the later conv_a cases into conflicts.
    EXPECT_TRUE(rt().active_turns->turns.empty());
    EXPECT_EQ(column("SELECT ''||count(*) FROM messages"), std::vector<std::string>{"0"});
    EXPECT_EQ(column("SELECT id FROM agent_turns"), std::vector<std::string>{"turn_mcp"});
    EXPECT_EQ(column("SELECT ''||count(*) FROM agent_events"), std::vector<std::string>{"0"});
  }
  EXPECT_TRUE(loop_.calls().empty());
}

TEST_F(TurnStartTest, ModelProfilesAndPermissionModes) {
  settings::AppSettings stored;
  stored.model = "m-default";
  // The first profile lists no reasoning levels and the second lists Low and High. So Medium is
  // refused for m-think, and Low is refused for a request that names no model and falls back to
  // m-default.
  stored.models = {{"Default", "m-default", {}},
                   {"Thinking", "m-think", {settings::ReasoningEffort::Low, settings::ReasoningEffort::High}}};
  stored.permission_mode = "auto_approve";
  TVL_ASSERT_OK(rt().settings.save(stored));
  // Differs from both the application's mode and the one requested below, so the recorded mode
  // shows which of the three won.
  TVL_ASSERT_OK(rt().settings.set("conversation.conv_a.permission_mode", json::Value("request_approval")));
  TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = "conv_b"}));

  auto thinking = request("conv_a");
  thinking.model = "m-think";
  thinking.reasoning_effort = settings::ReasoningEffort::Medium;
  EXPECT_THAT(begin(thinking), IsError(Kind::Invalid, "当前模型未启用所选思考等级"));
  auto plain = request("conv_a");
  plain.reasoning_effort = settings::ReasoningEffort::Low;
  EXPECT_THAT(begin(plain), IsError(Kind::Invalid, "当前模型未启用所选思考等级"));

  // The request's mode wins over the conversation's own.
  thinking.reasoning_effort = settings::ReasoningEffort::High;
  thinking.permission_mode = policy::PermissionMode::FullTrust;
  TVL_ASSERT_OK(begin(thinking));
  // Without one of its own, a conversation runs in the application's mode.
  TVL_ASSERT_OK(begin(request("conv_b")));
  ASSERT_TRUE(test::wait_until([&] { return loop_.calls().size() == 2; }));
  auto calls = loop_.calls();
  // Both turns run at once and may enter the loop in either order. Sorting by descending model
  // name puts "m-think" before "m-default".
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.model > b.model; });
  EXPECT_EQ(calls[0].model, "m-think");
  EXPECT_EQ(calls[0].mode, policy::PermissionMode::FullTrust);
  EXPECT_EQ(calls[1].model, "m-default");
  EXPECT_EQ(calls[1].mode, policy::PermissionMode::AutoApprove);
  EXPECT_EQ(log("conv_a"), std::vector<std::string>{R"(turn-start {"permissionMode":"full_trust"})"});
  EXPECT_EQ(log("conv_b"), std::vector<std::string>{R"(turn-start {"permissionMode":"auto_approve"})"});
}

// The assistant message asks for call_b and call_a, and msg_3 answers only call_a. The start
// therefore adds one result, for call_b, after the stored messages and before the new question.
// The entry whose id is the number 7 gets none.
TEST_F(TurnStartTest, UnansweredToolCallsGetAResultBeforeTheNextQuestion) {
  TVL_ASSERT_OK(test::rows::insert_message(db(), {.id = "msg_1", .conversation_id = "conv_a", .content = "q"}));
  TVL_ASSERT_OK(test::rows::insert_message(
      db(), {.id = "msg_2",
             .conversation_id = "conv_a",
             .role = "assistant",
             .tool_calls_json =
                 R"([{"id":"call_b","type":"function","function":{"name":"read_file","arguments":"{}"}},)"
                 R"({"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{}"}},{"id":7}])"}));
  TVL_ASSERT_OK(test::rows::insert_message(
      db(), {.id = "msg_3", .conversation_id = "conv_a", .role = "tool", .content = "{}", .tool_call_id = "call_a"}));
  TVL_ASSERT_OK(begin(request("conv_a", "继续")));
  EXPECT_EQ(column("SELECT role||'|'||coalesce(tool_call_id,'-')||'|'||content FROM messages ORDER BY rowid"),
            (std::vector<std::string>{
                "user|-|q", "assistant|-|", "tool|call_a|{}",
                R"(tool|call_b|{"error":"previous turn interrupted; result unavailable; inspect state before retry"})",
                "user|-|继续"}));
}

TEST_F(TurnStartTest, RestartKeepsTheQuestionWithoutTheEditFlag) {
  TVL_ASSERT_OK(test::rows::insert_message(db(), {.id = "msg_1", .conversation_id = "conv_a", .content = "原问题"}));
  TVL_ASSERT_OK(
      test::rows::insert_message(db(), {.id = "msg_2", .conversation_id = "conv_a", .role = "assistant", .content = "答"}));
  auto r = request("conv_a", "被忽略");
  // Restarting at msg_1 removes the answer after it, and with the flag false the request's own
  // content is not stored. The old question keeps its id and becomes the turn's latest message.
  TVL_ASSERT_OK(begin(r, Restart{"msg_1", false}));
  EXPECT_EQ(column("SELECT id||'|'||content FROM messages ORDER BY rowid"), std::vector<std::string>{"msg_1|原问题"});
  ASSERT_TRUE(test::wait_until([&] { return !loop_.calls().empty(); }));
  EXPECT_EQ(loop_.calls()[0].latest_message_id, "msg_1");
  EXPECT_EQ(log("conv_a"),
            std::vector<std::string>{R"(turn-start {"historyThroughSeq":0,"permissionMode":"request_approval"})"});
}

TEST_F(TurnStartTest, CancelEndsTheTurnAsCancelledAndDeletionWaitsForIt) {
  // Has to precede begin(), or the turn could enter the loop in the other mode and ignore its
  // cancellation.
  loop_.until_cancelled();
  auto id = begin(request("conv_a"));
  TVL_ASSERT_OK(id);
  // The three refusals differ: no turn in that conversation, a turn with another id, and a
  // deletion while a turn runs. None of them may disturb the running turn.
  EXPECT_THAT(rt().cancel_turn("conv_b", *id), IsError(Kind::NotFound, "无正在运行的任务"));
  EXPECT_THAT(rt().cancel_turn("conv_a", "turn_other"), IsError(Kind::Conflict, "任务 ID 不匹配"));
  EXPECT_THAT(rt().delete_conversation("conv_a"), IsError(Kind::Conflict, "请先结束此对话中的任务，再删除对话"));
  TVL_ASSERT_OK(rt().cancel_turn("conv_a", *id));
  // Until the task has ended, cancelling again is the same request.
  auto again = rt().cancel_turn("conv_a", *id);
  // Either result is right, because the task may end between the two calls and leave nothing to
  // cancel.
  EXPECT_TRUE(again || again.error().is(Kind::NotFound));
  ASSERT_TRUE(test::wait_until([&] { return idle("conv_a"); }));
  // A cancellation is not an error: the error column stays NULL and the reason appears only in the
  // done event.
  EXPECT_EQ(turn_row(*id), "cancelled|-|1");
  EXPECT_EQ(log("conv_a"), (std::vector<std::string>{R"(turn-start {"permissionMode":"request_approval"})",
                                                     R"(done {"reason":"已取消","status":"cancelled"})"}));
  TVL_ASSERT_OK(rt().delete_conversation("conv_a"));
  EXPECT_TRUE(column("SELECT id FROM conversations").empty());
}

// The application's exit waits for every running closure: a turn parked on
// an approval or retrying an unreachable model service would hold it.
TEST_F(TurnStartTest, ShuttingDownTheRuntimeCancelsARunningTurn) {
  loop_.until_cancelled();
  auto id = begin(request("conv_a"));
  TVL_ASSERT_OK(id);
  // Makes sure that the shutdown meets a turn already inside the loop, not one about to start.
  ASSERT_TRUE(test::wait_until([&] { return !loop_.calls().empty(); }));
  // The test never cancels the turn itself. The loop ends only if the turn's own token follows the
  // runtime's shutdown token.
  world_.engine().env().runtime().shutdown_token().cancel();
  ASSERT_TRUE(test::wait_until([&] { return idle("conv_a"); }));
  EXPECT_EQ(turn_row(*id), "cancelled|-|1");
}

TEST_F(TurnStartTest, AFailedTurnReportsItsErrorOnTheLatestMessage) {
  loop_.report_assistant_message("msg_assistant");
  auto id = begin(request("conv_a"));
  TVL_ASSERT_OK(id);
  loop_.end_with(std::unexpected(AppError::denied("用户拒绝了此操作")));
  ASSERT_TRUE(test::wait_until([&] { return idle("conv_a"); }));
  EXPECT_EQ(turn_row(*id), "error|权限被拒绝: 用户拒绝了此操作|1");
  auto events = rt().events.replay("conv_a", 0, 10);
  TVL_ASSERT_OK(events);
  // The start, the error and the end. The error event carries the message id and the text, while
  // the done event has only the status.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[1].kind, "error");
  EXPECT_EQ((*events)[1].message_id, "msg_assistant");
  EXPECT_EQ(*json::to_canonical_text((*events)[1].payload),
            R"({"error":{"args":{},"key":"approval.refused","message":"权限被拒绝: 用户拒绝了此操作"},)"
            R"("message":"权限被拒绝: 用户拒绝了此操作"})");
  EXPECT_EQ((*events)[2].kind, "done");
  EXPECT_FALSE((*events)[2].message_id);
  EXPECT_EQ(*json::to_canonical_text((*events)[2].payload), R"({"status":"error"})");
}

TEST_F(TurnStartTest, AFinalStatusThatCannotBeWrittenIsWrittenBeforeTheNextStart) {
  world_.run("CREATE TABLE refuse_turn_updates (x)");
  world_.run("INSERT INTO refuse_turn_updates VALUES (1)");
  // The table works as a switch: while it holds a row, every update of agent_turns aborts. Inserts
  // are untouched, so a turn can still start but its final status cannot be stored.
  world_.run("CREATE TRIGGER refuse BEFORE UPDATE ON agent_turns WHEN EXISTS(SELECT 1 FROM refuse_turn_updates) "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto first = begin(request("conv_a"));
  TVL_ASSERT_OK(first);
  loop_.end_with({});
  ASSERT_TRUE(test::wait_until([&] { return idle("conv_a"); }));
  // Memory and database now disagree: the conversation is free in the table of active turns, but
  // its row still says running. The done event was logged all the same.
  EXPECT_EQ(turn_row(*first), "running|-|0");
  EXPECT_EQ(log("conv_a").back(), R"(done {"status":"done"})");
  // While the row cannot be written the conversation stays refused.
  EXPECT_THAT(begin(request("conv_a")), IsError(Kind::Conflict, "此会话已有正在运行的任务"));

  world_.run("DELETE FROM refuse_turn_updates");
  // The earlier end_with still counts, so without this the second turn could finish before its row
  // is checked as running.
  loop_.hold();
  auto second = begin(request("conv_a"));
  TVL_ASSERT_OK(second);
  // Read straight after begin(), so the overdue status of the first turn must have been written
  // during the second start.
  EXPECT_EQ(turn_row(*first), "done|-|1");
  EXPECT_EQ(turn_row(*second), "running|-|0");
}

}  // namespace
}  // namespace tvl::agent::runtime
