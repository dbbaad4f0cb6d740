// AgentRuntime::run_turn over the real runtime: its own registry, approvals
// and event log on a real database, the context built from the stored
// history, and a scripted chat-completions server on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/runtime.h"
#include "chat_script.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "memory_secret_store.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/app_locale/app_locale.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::agent::runtime {
namespace {

using test::chat::Answer;
using ::testing::ElementsAre;
namespace chat = test::chat;

// A class-2 tool that records its runs.
class Touch final : public tools::AgentTool {
 public:
  // Held through a shared pointer because execute() is const: it can add to the list without
  // changing the tool itself, and the test reads the same list after the turn.
  std::shared_ptr<std::vector<std::string>> runs = std::make_shared<std::vector<std::string>>();
  // The Change effect is what makes a call wait for the user under RequestApproval, which the
  // approval tests rely on.
  tools::ToolDefinition definition() const override {
    return {"touch", "touches a path", *json::parse(R"({"type":"object"})"), tools::Effect::Change};
  }
  Result<tools::PreparedTool> prepare(const tools::ToolContext&, const json::Value& arguments) const override {
    // The arguments themselves serve as the preview; preparing does not record a run.
    return tools::PreparedTool{.preview = arguments, .effect = tools::Effect::Change};
  }
  Result<json::Value> execute(const tools::ToolContext&, json::Value arguments, tools::PreparedTool) const override {
    // Canonical text lets a test compare the arguments as a string. The list grows only here, so
    // it shows whether and how often the tool really ran.
    runs->push_back(*json::to_canonical_text(arguments));
    // The empty object becomes the content "{}" of the stored tool message.
    return json::Value::object();
  }
};

// Calls run_turn directly, without the steps that normally come before it. SetUp therefore does
// them by hand: it stores the user's message and registers an active turn. The turn runs on the
// test's thread, a scripted server plays the model, and answerer_ plays the user who approves a
// call.
class RunTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(world_.set_up());
    // The sink adds to seen_ while another thread may be searching it for the approval request, so
    // both sides take mutex_.
    auto sink = std::make_shared<const events::Sink>([this](const events::AgentEvent& e) {
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
    });
    ToolFamilies families;
    // The lambda holds its own shared pointer to the tool, so the registered tool and touch_ are
    // one object and share one list of runs.
    families.builtin = [touch = touch_](const FamilyContext& c) { return c.registry.register_tool(touch); };
    settings::Settings settings(world_.db(), secrets_, world_.engine().env());
    auto started = AgentRuntime::with_runtime(world_.engine(), std::move(settings), nullptr, sink, families);
    TVL_ASSERT_OK(started);
    runtime_.emplace(std::move(*started));
    TVL_ASSERT_OK(test::rows::insert_conversation(world_.db(), {.id = "conv_1"}));
    // run_turn reads its context from the stored history, so the user's message has to be there
    // first.
    TVL_ASSERT_OK(append_message(world_.db(), "conv_1", "user", "touch a", std::nullopt, std::nullopt));
    std::lock_guard lock(runtime_->active_turns->mutex);
    // Events carry the id of the registered turn, which is why the tests expect "turn_1" in them.
    runtime_->active_turns->turns["conv_1"] = ActiveTurn{"turn_1", cancel_};
  }
  void TearDown() override {
    // Cancelling comes before the join. A std::thread that is still joinable when destroyed ends
    // the process, so the join is also needed after a test that failed early.
    cancel_.cancel();
    if (answerer_.joinable()) answerer_.join();
  }

  Result<void> run(std::optional<std::string> key_ref = std::nullopt) {
    settings::AppSettings app;
    // Ends with a slash on purpose: the requests must still arrive at "/v1/chat/completions", the
    // path the tests route, without a doubled slash.
    app.base_url = server_.url("/v1/");
    app.model = "test-model";
    app.api_key_ref = std::move(key_ref);
    TurnRequest request{.conversation_id = "conv_1", .content = "touch a"};
    return runtime_->run_turn(app, request, policy::PermissionMode::RequestApproval, cancel_, latest_, "zh-CN",
                              chat_strings::for_locale("zh-CN"));
  }

  // Declared first and so destroyed last, after the runtime that works on its engine and database.
  test::EngineWorld world_{test::EngineOptions{.games = {}}};
  std::shared_ptr<test::MemorySecretStore> secrets_ = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<Touch> touch_ = std::make_shared<Touch>();
  std::optional<AgentRuntime> runtime_;
  ::tvl::runtime::CancellationToken cancel_;
  std::string latest_;
  std::mutex mutex_;
  std::vector<events::AgentEvent> seen_;
  test::HttpServer server_;
  std::thread answerer_;
};

// The script answers in order: the first request gets a call of touch, the second, sent after the
// tool's result, gets the final text.
TEST_F(RunTurnTest, ApprovedCallThenReply) {
  chat::Script script({Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "call_1", "touch", R"({"path":"a"})"))),
                       Answer::sse(chat::answer("好了"))});
  server_.route("/v1/chat/completions", script.handler());
  // run() does not return while the call waits for its approval, so the answer has to come from a
  // second thread.
  answerer_ = std::thread([this] {
    std::string id;
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mutex_);
      for (const auto& e : seen_)
        if (e.kind == "approval-request") id = e.payload.find("approvalId")->as_string();
      return !id.empty();
    }));
    // Called after the predicate has released mutex_. Answering leads to an approval-resolved
    // event, and the sink takes the same non-recursive mutex.
    TVL_EXPECT_OK(runtime_->approvals.respond("conv_1", id, {.approved = true}));
  });
  TVL_ASSERT_OK(run());

  std::vector<std::string> kinds;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : seen_) {
      kinds.push_back(e.kind);
      EXPECT_EQ(e.turn_id, "turn_1");
    }
  }
  // No turn-start or done here: those belong to begin_turn, which this test does not use.
  EXPECT_THAT(kinds, ElementsAre("tool-start", "approval-request", "approval-resolved", "tool-result", "delta"));
  EXPECT_THAT(*touch_->runs, ElementsAre(R"({"path":"a"})"));

  // The first request carried the stored history after the system prompt,
  // and the registry's definitions.
  // (The context window's look-up may ask the model list first.)
  std::string sent;
  for (const auto& r : server_.requests())
    if (r.path == "/v1/chat/completions" && sent.empty()) sent = r.body;
  const auto first = *json::parse(sent);
  ASSERT_TRUE(first.find("messages") && first.find("tools")) << sent;
  const auto& messages = first.find("messages")->items();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front().find("role")->as_string(), "system");
  EXPECT_EQ(messages.back().find("content")->as_string(), "touch a");
  // The model is offered the whole registry; the sizes are compared, not the single definitions.
  EXPECT_EQ(first.find("tools")->items().size(), runtime_->tools.definitions().size());

  auto conn = world_.db().conn();
  // rowid follows the order of insertion: the question, the assistant message with the call, the
  // tool's result, the reply.
  auto roles = conn->query_all<std::string>("SELECT role FROM messages WHERE conversation_id='conv_1' ORDER BY rowid");
  TVL_ASSERT_OK(roles);
  EXPECT_THAT(*roles, ElementsAre("user", "assistant", "tool", "assistant"));
  auto last = conn->query_row<std::string>("SELECT id FROM messages ORDER BY rowid DESC LIMIT 1");
  TVL_ASSERT_OK(last);
  // run_turn reports the last message it stored through this argument, here the final reply.
  EXPECT_EQ(latest_, *last);
}

// The key comes from the settings' reference, else from "model.api_key";
// it goes out marked sensitive and never appears in an error text.
TEST_F(RunTurnTest, ApiKeyByReferenceAndRedacted) {
  struct Case {
    std::optional<std::string> ref;
    std::string stored_under;
    std::optional<std::string> authorization;
  };
  // In the third case the settings name a key that is not stored, while one exists under the
  // default name. The reference is not replaced by the default, so the request goes out without an
  // Authorization header.
  const std::vector<Case> cases = {{"my.key", "my.key", "Bearer sk-123456"},
                                   {std::nullopt, "model.api_key", "Bearer sk-123456"},
                                   {"my.key", "model.api_key", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_under);
    // A new store for each case, or the key of an earlier case would still be found. The runtime
    // keeps its own settings object, so that is replaced as well.
    secrets_ = std::make_shared<test::MemorySecretStore>();
    settings::Settings settings(world_.db(), secrets_, world_.engine().env());
    TVL_ASSERT_OK(settings.write_secret(c.stored_under, "sk-123456"));
    runtime_->settings = settings;
    // The server repeats the key in its error message, which is the way a key could end up in an
    // error text.
    chat::Script script({Answer::error(500, R"({"error":{"message":"bad key sk-123456"}})")});
    server_.route("/v1/chat/completions", script.handler());
    // The server keeps the requests of earlier cases; only those from this index on belong to the
    // current run.
    const auto before = server_.request_count();

    auto r = run(c.ref);
    ASSERT_FALSE(r);
    std::optional<std::string> sent;
    auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].path == "/v1/chat/completions") sent = requests[i].header("Authorization");
    EXPECT_EQ(sent, c.authorization);
    // Redaction is checked where the key was read and sent: the error must show the marker in
    // place of the key.
    if (c.authorization) {
      EXPECT_THAT(r.error().display(), ::testing::Not(::testing::HasSubstr("sk-123456")));
      EXPECT_THAT(r.error().display(), ::testing::HasSubstr("[REDACTED]"));
    }
  }
}

// The address is refused before anything is sent or stored: the error is Invalid, no assistant row
// exists, and the server has seen no request, not even for the model list.
TEST_F(RunTurnTest, BadBaseAddressEndsBeforeAnyAssistantMessage) {
  settings::AppSettings app;
  app.base_url = "ftp://example.invalid";
  app.model = "m";
  TurnRequest request{.conversation_id = "conv_1", .content = "x"};
  auto r = runtime_->run_turn(app, request, policy::PermissionMode::RequestApproval, cancel_, latest_, "zh-CN",
                              chat_strings::for_locale("zh-CN"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
  auto conn = world_.db().conn();
  EXPECT_EQ(*conn->query_row<std::int64_t>("SELECT count(*) FROM messages WHERE role='assistant'"), 0);
  EXPECT_EQ(server_.request_count(), 0u);
}

// The whole turn from its start: the real turn task runs the real loop.
class WholeTurnTest : public RunTurnTest {
 protected:
  // Undoes the base fixture's hand-made start, because begin_turn registers the turn and stores
  // the message itself. Without this, conv_1 would already have an active turn and a message. The
  // inner block releases the turns' mutex before the database work.
  void SetUp() override {
    RunTurnTest::SetUp();
    {
      std::lock_guard lock(runtime_->active_turns->mutex);
      runtime_->active_turns->turns.clear();
    }
    // The turn start stores the user's message itself.
    TVL_ASSERT_OK(world_.db().conn()->execute("DELETE FROM messages"));
    // The turn request names no locale, address or model, so these are stored for the turn to
    // read.
    TVL_ASSERT_OK(app_locale::store_choice(world_.db(), "zh-CN"));
    settings::AppSettings stored;
    stored.base_url = server_.url("/v1");
    stored.model = "test-model";
    TVL_ASSERT_OK(runtime_->settings.save(stored));
  }
  // The turn runs in the background and uses members of the fixture, so TearDown cancels and joins
  // first, then waits until the turn has left the list and the environment's blocking work has
  // ended. Only then may the members be destroyed.
  void TearDown() override {
    RunTurnTest::TearDown();
    EXPECT_TRUE(test::wait_until([&] { return idle(); }));
    static_cast<const test::TestEnv&>(world_.engine().env()).wait_for_blocking_work();
  }
  // A conversation is idle when it has no entry among the active turns. The entry goes away
  // slightly before the last event is delivered.
  bool idle() const {
    std::lock_guard lock(runtime_->active_turns->mutex);
    return !runtime_->active_turns->turns.contains("conv_1");
  }
  std::vector<std::string> column(const std::string& sql) const {
    auto conn = world_.db().conn();
    auto rows = conn->query_all<std::string>(sql);
    EXPECT_TRUE(rows) << rows.error().display();
    // A failed query is reported above and gives an empty list, which the caller's comparison then
    // rejects.
    return rows ? *rows : std::vector<std::string>{};
  }
  // "kind payload" of each event the sink received.
  std::vector<std::string> delivered() {
    // Works on a locked copy, so a test can go through the events while the turn is still adding
    // more.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(e.kind + " " + *json::to_canonical_text(e.payload));
    return out;
  }
};

// The same approved call as in the run_turn test, but started through begin_turn: turn-start and
// done now enclose the five events, and the log and the turn row are checked as well.
TEST_F(WholeTurnTest, ApprovedToolCallThenReply) {
  chat::Script script({Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "call_1", "touch", R"({"path":"a"})"))),
                       Answer::sse(chat::answer("好了"))});
  server_.route("/v1/chat/completions", script.handler());
  std::string approval;
  // The thread writes to the local `approval` by reference, so it has to be joined before that
  // variable goes out of scope.
  answerer_ = std::thread([this, &approval] {
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mutex_);
      for (const auto& e : seen_)
        if (e.kind == "approval-request") approval = e.payload.find("approvalId")->as_string();
      return !approval.empty();
    }));
    TVL_EXPECT_OK(runtime_->approvals.respond("conv_1", approval, {.approved = true}));
  });
  // Returns the new turn's id while the turn itself goes on in the background; the waits below
  // follow it to its end.
  auto turn = runtime_->begin_turn(TurnRequest{.conversation_id = "conv_1", .content = "touch a"}, std::nullopt,
                                   PromptOrigin{PromptOrigin::User{}});
  TVL_ASSERT_OK(turn);
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));
  answerer_.join();
  // "done" reaches the sink just after the active turn is gone.
  ASSERT_TRUE(test::wait_until([&] { return delivered().back().starts_with("done "); }));

  auto events = delivered();
  ASSERT_EQ(events.size(), 7u) << ::testing::PrintToString(events);
  // The request names no mode and the stored settings leave it at its default, which asks for
  // approval.
  EXPECT_EQ(events[0], R"(turn-start {"permissionMode":"request_approval"})");
  EXPECT_TRUE(events[1].starts_with("tool-start ")) << events[1];
  EXPECT_TRUE(events[2].starts_with("approval-request ")) << events[2];
  EXPECT_TRUE(events[3].starts_with("approval-resolved ")) << events[3];
  EXPECT_THAT(events[3], ::testing::HasSubstr(R"("status":"approved")"));
  EXPECT_TRUE(events[4].starts_with("tool-result ")) << events[4];
  EXPECT_THAT(events[4], ::testing::HasSubstr(R"("status":"done")"));
  EXPECT_EQ(events[5], R"(delta {"content":"好了","reasoning":""})");
  EXPECT_EQ(events[6], R"(done {"status":"done"})");

  // Replaying from position 0 with room for 100 events must give the same kinds and payloads, in
  // the same order, as the sink received live.
  auto replayed = runtime_->events.replay("conv_1", 0, 100);
  TVL_ASSERT_OK(replayed);
  std::vector<std::string> logged;
  for (const auto& e : *replayed) logged.push_back(e.kind + " " + *json::to_canonical_text(e.payload));
  EXPECT_EQ(logged, events);

  // The turn's row has to reach the same final status as the done event.
  EXPECT_THAT(column("SELECT status FROM agent_turns WHERE id='" + *turn + "'"), ElementsAre("done"));
  // The message from the user, the call, its result and the reply.
  EXPECT_THAT(
      column("SELECT role||' '||coalesce(tool_calls_json,'-')||' '||content FROM messages "
             "WHERE conversation_id='conv_1' ORDER BY rowid"),
      ElementsAre(
          "user - touch a",
          R"(assistant [{"id":"call_1","type":"function","function":{"name":"touch","arguments":"{\"path\":\"a\"}"}}] )",
          "tool - {}", "assistant - 好了"));
}

}  // namespace
}  // namespace tvl::agent::runtime
