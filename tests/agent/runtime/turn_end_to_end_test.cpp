// One whole turn through AgentRuntime::begin_turn: the stored start, the
// real loop against a scripted chat-completions server on 127.0.0.1, an
// approval answered from another thread, and the turn task's ending, as the
// window sees it live and as it replays.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/runtime.h"
#include "chat_script.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::agent::runtime {
namespace {

namespace chat = test::chat;

// Declares the Change effect in its definition and in the prepared call, which makes the loop ask
// for approval in the mode this turn runs in. Running it changes nothing and returns an empty
// object, so a "done" tool result is the sign that the call was let through.
class RecordedTouch final : public tools::AgentTool {
 public:
  tools::ToolDefinition definition() const override {
    return {"touch", "touches a path", *json::parse(R"({"type":"object"})"), tools::Effect::Change};
  }
  Result<tools::PreparedTool> prepare(const tools::ToolContext&, const json::Value& arguments) const override {
    return tools::PreparedTool{.preview = arguments, .effect = tools::Effect::Change};
  }
  Result<json::Value> execute(const tools::ToolContext&, json::Value, tools::PreparedTool) const override {
    return json::Value::object();
  }
};

// Canonical text gives equal payloads equal lines, so live and replayed events can be compared as
// strings.
std::string event_line(const events::AgentEvent& e) { return e.kind + " " + *json::to_canonical_text(e.payload); }

// The list of live events is filled by the sink while the answering thread and the test body read
// it, so each access takes the mutex.
TEST(TurnEndToEnd, ApprovedToolCallThenReply) {
  test::EngineWorld world{test::EngineOptions{.games = {}}};
  ASSERT_NO_FATAL_FAILURE(world.set_up());
  std::mutex mutex;
  std::vector<events::AgentEvent> live;
  auto sink = std::make_shared<const events::Sink>([&](const events::AgentEvent& e) {
    std::lock_guard lock(mutex);
    live.push_back(e);
  });
  ToolFamilies families;
  families.builtin = [](const FamilyContext& c) { return c.registry.register_tool(std::make_shared<RecordedTouch>()); };
  auto rt = AgentRuntime::with_runtime(world.engine(), settings::Settings(world.db(), nullptr, world.engine().env()),
                                       nullptr, sink, families);
  TVL_ASSERT_OK(rt);

  test::HttpServer server;
  // One answer for each of two exchanges. The first asks for the tool, and the second, sent once
  // the model has the tool's result, ends the turn with text.
  chat::Script script(
      {chat::Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "call_1", "touch", R"({"path":"a"})"))),
       chat::Answer::sse(chat::answer("好了"))});
  server.route("/v1/chat/completions", script.handler());
  settings::AppSettings app;
  // The address is known once the server exists, and it must be saved before begin_turn, because
  // the turn takes it from the settings. The trailing slash is deliberate test input: requests
  // still have to arrive at the route above.
  app.base_url = server.url("/v1/");
  app.model = "test-model";
  TVL_ASSERT_OK(rt->settings.save(app));
  TVL_ASSERT_OK(test::rows::insert_conversation(world.db(), {.id = "conv_1"}));

  // Plays the user. The turn cannot go on until the approval is answered, so the answer comes from
  // a thread of its own. The id is made during the turn and can be learned from the event alone.
  std::thread answerer([&] {
    std::string id;
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mutex);
      for (const auto& e : live)
        if (e.kind == "approval-request") id = e.payload.find("approvalId")->as_string();
      return !id.empty();
    }));
    // The lock taken inside the wait is released by now. An answer leads to an approval-resolved
    // event, and the sink needs the same mutex for it.
    TVL_EXPECT_OK(rt->approvals.respond("conv_1", id, {.approved = true}));
  });
  // Gives back the turn's id while the turn itself goes on in its task, so the end has to be
  // waited for.
  auto turn = rt->begin_turn({.conversation_id = "conv_1", .content = "touch a"}, std::nullopt,
                             PromptOrigin{PromptOrigin::User{}});
  TVL_ASSERT_OK(turn);
  // The task's entry in active_turns is the sign that it still runs. The map has its own mutex,
  // separate from the one for the live events.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(rt->active_turns->mutex);
    return rt->active_turns->turns.empty();
  }));
  answerer.join();
  // The "done" event reaches the sink right after the entry goes.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mutex);
    return !live.empty() && live.back().kind == "done";
  }));

  std::vector<std::string> seen;
  {
    std::lock_guard lock(mutex);
    for (const auto& e : live) {
      EXPECT_EQ(e.turn_id, *turn);
      // Of the tool events only the call's status matters here.
      const auto* status = e.payload.find("status");
      if (e.kind == "tool-start" || e.kind == "tool-result") {
        seen.push_back(e.kind + (status ? " " + *json::to_canonical_text(*status) : std::string()));
      } else {
        seen.push_back(event_line(e));
      }
    }
  }
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], R"(turn-start {"permissionMode":"request_approval"})");
  EXPECT_TRUE(seen[1].starts_with("tool-start")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with("approval-request ")) << seen[2];
  // Approval ids differ from run to run, so the line is checked at both ends. Canonical text puts
  // approvalId before status, which leaves the status at the end.
  EXPECT_TRUE(seen[3].starts_with("approval-resolved ") && seen[3].ends_with(R"("status":"approved"})")) << seen[3];
  EXPECT_EQ(seen[4], R"(tool-result "done")");
  EXPECT_EQ(seen[5], R"(delta {"content":"好了","reasoning":""})");
  EXPECT_EQ(seen[6], R"(done {"status":"done"})");

  // The replay gives the same events in the same order.
  auto replayed = rt->events.replay("conv_1", 0, 100);
  TVL_ASSERT_OK(replayed);
  std::vector<std::string> stored, shown;
  for (const auto& e : *replayed) stored.push_back(event_line(e));
  {
    std::lock_guard lock(mutex);
    for (const auto& e : live) shown.push_back(event_line(e));
  }
  EXPECT_EQ(stored, shown);

  auto conn = world.db().conn();
  auto status = conn->query_row<std::string>("SELECT status FROM agent_turns WHERE id=?1", *turn);
  TVL_ASSERT_OK(status);
  EXPECT_EQ(*status, "done");
  // The last part is 1 when the stored tool calls contain call_1, 0 when they do not, and empty
  // when the column is NULL. That is why the user row and the final reply end in a bare bar.
  auto messages = conn->query_all<std::string>(
      "SELECT role||'|'||content||'|'||coalesce(tool_calls_json LIKE '%call_1%','') FROM messages ORDER BY rowid");
  TVL_ASSERT_OK(messages);
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[0], "user|touch a|");
  EXPECT_TRUE((*messages)[1].starts_with("assistant|") && (*messages)[1].ends_with("|1")) << (*messages)[1];
  EXPECT_TRUE((*messages)[2].starts_with("tool|")) << (*messages)[2];
  EXPECT_EQ((*messages)[3], "assistant|好了|");
  // The task has let go of everything the test owns.
  static_cast<const test::TestEnv&>(world.engine().env()).wait_for_blocking_work();
}

}  // namespace
}  // namespace tvl::agent::runtime
