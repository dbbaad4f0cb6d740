#include "ipc/commands/commands.h"
#include "platform/events/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "test_support.h"

using namespace tvl::commands;

namespace {

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;
  int count = 0;
  void set(Reply r) {
    std::lock_guard lock(mu);
    ++count;
    reply = std::move(r);
    cv.notify_all();
  }
  Reply wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return reply.has_value(); });
    return reply.value_or(Reply{false, "\"no answer\""});
  }
};

struct Services {
  int value = 7;
};

// A small table that exercises every argument form the frame offers.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states = std::make_shared<StateRegistry>();
    states->manage(std::make_shared<Services>());
    dispatcher = std::make_unique<Dispatcher>(
        states, [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    dispatcher->add_async("read_file", [](Call& c) {
      auto state = TVL_ARG(c, c.state<Services>("state"));
      auto path = TVL_ARG(c, c.text("path"));
      c.resolve_json(json_string(path + ":" + std::to_string(state->value)));
    });
    dispatcher->add_async("create_conversation", [](Call& c) {
      auto title = TVL_ARG(c, c.text("title"));
      auto game = TVL_ARG(c, c.optional_text("gameId"));
      auto category = TVL_ARG(c, c.optional_text("category"));
      auto ws = TVL_ARG(c, c.optional_text_list("workspaceGameIds"));
      c.resolve_json(json_string(fmt::format("{}|{}|{}|{}", title, game.value_or("-"), category.value_or("-"),
                                             ws ? std::to_string(ws->size()) : "-")));
    });
    dispatcher->add_async("replay_agent_events", [](Call& c) {
      auto conv = TVL_ARG(c, c.text("conversationId"));
      auto after = TVL_ARG(c, c.int64("after"));
      auto limit = TVL_ARG(c, c.uint64("limit"));
      c.resolve_json(fmt::format("[{},{},{}]", json_string(conv), after, limit));
    });
    dispatcher->add_sync("cancel_modrinth_dependency_graph", [](Call& c) {
      auto state = TVL_ARG(c, c.state<Services>("state"));
      (void)state;
      TVL_ARG(c, c.uuid("operationId"));
      answer(c, tvl::Result<void>{});
    });
    dispatcher->add_async("needs_agent", [](Call& c) {
      struct AgentRuntime {};
      TVL_ARG(c, c.state<AgentRuntime>("agent"));
      c.resolve_json("null");
    });
    dispatcher->add_async("fails", [](Call& c) {
      answer(c, tvl::Result<void>(std::unexpected(tvl::AppError::conflict("计划状态已变化，请刷新后重试"))));
    });
    dispatcher->add_async("panics", [](Call& c) {
      auto r = blocking(0, [](int) -> tvl::Result<int> { throw std::runtime_error("disk on fire"); });
      answer(c, std::move(r), [](int v) { return std::to_string(v); });
    });
    dispatcher->add_async("throws", [](Call&) { throw std::runtime_error("oops"); });
  }

  Reply call(const std::string& command, std::variant<std::string, std::vector<std::uint8_t>> payload) {
    auto answer = std::make_shared<Answer>();
    Invocation inv;
    inv.command = command;
    inv.payload = std::move(payload);
    inv.window_label = "main";
    inv.resolve = [answer](Reply r) { answer->set(std::move(r)); };
    if (!dispatcher->dispatch(std::move(inv))) return {false, json_string(not_found_text(command))};
    auto r = answer->wait();
    EXPECT_EQ(answer->count, 1) << "every call is answered exactly once";
    return r;
  }

  std::shared_ptr<StateRegistry> states;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(DispatcherTest, FrameTexts) {
  struct Case {
    const char* name;
    const char* command;
    std::string payload;
    bool ok;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"runs with state", "read_file", R"({"path":"/a"})", true, R"("/a:7")"},
      {"missing key", "read_file", "{}", false,
       R"("invalid args `path` for command `read_file`: command read_file missing required key path")"},
      {"null for a required key", "read_file", R"({"path":null})", false,
       R"("invalid args `path` for command `read_file`: invalid type: null, expected a string")"},
      {"number for text", "read_file", R"({"path":5})", false,
       R"("invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string")"},
      {"payload not an object has no keys", "read_file", "[1]", false,
       R"("invalid args `path` for command `read_file`: command read_file missing required key path")"},
      {"optional keys missing", "create_conversation", R"({"title":"t"})", true, R"("t|-|-|-")"},
      {"optional keys null", "create_conversation",
       R"({"title":"t","gameId":null,"category":null,"workspaceGameIds":null})", true, R"("t|-|-|-")"},
      {"extra keys ignored", "create_conversation", R"({"title":"t","gameId":"g","zzz":1})", true,
       R"("t|g|-|-")"},
      {"first wrong key in table order", "create_conversation", R"({"title":"t","gameId":1,"category":2})", false,
       R"("invalid args `gameId` for command `create_conversation`: invalid type: integer `1`, expected a string")"},
      {"negative after accepted", "replay_agent_events", R"({"conversationId":"c","after":-3,"limit":2})", true,
       R"(["c",-3,2])"},
      {"negative limit refused", "replay_agent_events", R"({"conversationId":"c","after":0,"limit":-1})", false,
       R"("invalid args `limit` for command `replay_agent_events`: invalid value: integer `-1`, expected u64")"},
      {"fractional limit refused", "replay_agent_events", R"({"conversationId":"c","after":0,"limit":1.5})", false,
       R"("invalid args `limit` for command `replay_agent_events`: invalid type: floating point `1.5`, expected u64")"},
      {"uuid accepted", "cancel_modrinth_dependency_graph",
       R"({"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", true, "null"},
      {"not a uuid", "cancel_modrinth_dependency_graph", R"({"operationId":"nope"})", false,
       R"("invalid args `operationId` for command `cancel_modrinth_dependency_graph`: UUID parsing failed: invalid UUID \"nope\"")"},
      {"state not managed", "needs_agent", "{}", false,
       R"("state not managed for field `agent` on command `needs_agent`. You must call `.manage()` before using this command")"},
      {"app error becomes the IPC object", "fails", "{}", false,
       R"({"key":"file.plan_changed","args":{},"message":"冲突: 计划状态已变化，请刷新后重试"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.command, c.payload);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.json, c.json);
  }
}

TEST_F(DispatcherTest, BytesPayloadFailsTheFirstJsonArgument) {
  auto r = call("read_file", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json,
            R"("invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC call used a bytes payload")");
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Read_file", "read_file ", "read-file", "READ_FILE", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dispatcher->has(name));
    auto r = call(name, "{}");
    EXPECT_EQ(r.json, json_string(fmt::format("Command {} not found", name)));
  }
}

TEST_F(DispatcherTest, FailuresOfTheWorkDoNotStopLaterCalls) {
  auto panic = call("panics", "{}");
  EXPECT_FALSE(panic.ok);
  EXPECT_NE(panic.json.find(R"(panicked with message \"disk on fire\")"), std::string::npos) << panic.json;
  EXPECT_NE(panic.json.find(R"("key":"error.raw")"), std::string::npos);
  auto thrown = call("throws", "{}");
  EXPECT_FALSE(thrown.ok);
  EXPECT_NE(thrown.json.find("panicked"), std::string::npos);
  EXPECT_TRUE(call("read_file", R"({"path":"x"})").ok);
}

TEST(BlockingPool, DroppedWorkIsReportedAsCancelled) {
  set_blocking_runner([](std::function<void()>) { return false; });
  auto r = blocking(0, [](int) -> tvl::Result<int> { return 1; });
  set_blocking_runner(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().ends_with("was cancelled")) << r.error().display();
}

TEST(Events, NamesAndDelivery) {
  struct Recorder : tvl::events::Sink {
    std::vector<std::string> got;
    void deliver(const std::string& n, const std::string& p) override { got.push_back(n + "=" + p); }
  };
  const std::pair<const char*, bool> names[] = {
      {"agent://conv_0123abcd", true}, {"download://progress", true}, {"mcp://restore-progress", true},
      {"agent://会话", true},          {"bad name", false},          {"a.b", false},
      {"", false},                     {"x?y", false},
      {"agent://a。b", false},         {"agent://٣", true},
      {"agent://🙂", false},           {"agent://\xff", false},
  };
  for (auto [n, ok] : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(tvl::events::is_valid_event_name(n), ok);
  }
  auto rec = std::make_shared<Recorder>();
  tvl::events::Emitter emitter(rec);
  emitter.emit("mod://organized", R"({"a":1})");
  emitter.emit("not valid!", "null");
  const tvl::events::Emitter copy = emitter;  // copies share the sink
  copy.emit("download://progress");
  tvl::events::Emitter none;
  none.emit("mod://organized", "null");
  ASSERT_EQ(rec->got.size(), 2u);
  EXPECT_EQ(rec->got[0], R"(mod://organized={"a":1})");
  EXPECT_EQ(rec->got[1], "download://progress=null");
}

}  // namespace
