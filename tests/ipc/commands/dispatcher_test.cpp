/*
 * Drives the command dispatcher with small tables of made-up commands and compares the exact JSON
 * of each reply, then does the same for the blocking pool, memory trimming and the event emitter.
 * A call travels as an Invocation into dispatch, through the handler, which reads its arguments
 * and resolves once, and back through the resolve callback. Handlers of the fixture run on threads
 * of their own, so their replies are collected through a lock; the sync commands further down
 * resolve before dispatch returns and need none. Task ids in error texts count up per dispatcher,
 * so tests that compare them exactly build a dispatcher of their own.
 */
#include "ipc/commands/commands.h"
#include "platform/events/events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "test_support.h"

using namespace tvl::commands;

namespace {

// A meeting point between the thread that resolves a call and the test thread that waits for it.
// The count is kept beside the reply so that a second answer shows up even though it overwrites
// the first.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;
  int count = 0;
  void set(Reply r) {
    std::lock_guard lock(mu);
    ++count;
    reply = std::move(r);
    // Notifying under the lock keeps a waiter from returning, and so from destroying an Answer
    // that lives on its stack, before notify_all is done.
    cv.notify_all();
  }
  Reply wait() {
    std::unique_lock lock(mu);
    // The predicate also covers a reply that came before the wait began. A call that never
    // resolves ends after ten seconds as a failed "no answer" reply instead of hanging the test
    // run.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return reply.has_value(); });
    return reply.value_or(Reply{false, "\"no answer\""});
  }
};

// The managed state of the fixture; its 7 comes back as the suffix of what read_file answers, for
// example "/a:7", which shows that the handler got this very object.
struct Services {
  int value = 7;
};

// A small table that exercises every argument form the frame offers.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states = std::make_shared<StateRegistry>();
    states->manage(std::make_shared<Services>());
    // Each async command gets a detached thread that nothing joins, so a handler must not rely on
    // the stack of the caller. The null runner makes blocking() do its work on the command's own
    // thread.
    dispatcher = std::make_unique<Dispatcher>(
        states, [](std::function<void()> task) { std::thread(std::move(task)).detach(); }, nullptr);
    // Arguments are read in the order written here, and the first one that fails answers the call
    // and ends the handler. That order therefore decides which error a call with several bad keys
    // reports.
    dispatcher->add_async("read_file", [](Call& c) {
      auto state = TVL_ARG(c, c.state<Services>("state"));
      auto path = TVL_ARG(c, c.text("path"));
      c.resolve_json(json_string(path + ":" + std::to_string(state->value)));
    });
    // Joins the four arguments with bars, "-" standing for an optional one that is missing or
    // null. The list shows its size, so an empty list would give 0 and stay distinct from a
    // missing one.
    dispatcher->add_async("create_conversation", [](Call& c) {
      auto title = TVL_ARG(c, c.text("title"));
      auto game = TVL_ARG(c, c.optional_text("gameId"));
      auto category = TVL_ARG(c, c.optional_text("category"));
      auto ws = TVL_ARG(c, c.optional_text_list("workspaceGameIds"));
      c.resolve_json(json_string(fmt::format("{}|{}|{}|{}", title, game.value_or("-"), category.value_or("-"),
                                             ws ? std::to_string(ws->size()) : "-")));
    });
    // The two numbers differ in sign on purpose of the table below: after takes -3, while limit is
    // unsigned and refuses -1 as well as 1.5.
    dispatcher->add_async("replay_agent_events", [](Call& c) {
      auto conv = TVL_ARG(c, c.text("conversationId"));
      auto after = TVL_ARG(c, c.int64("after"));
      auto limit = TVL_ARG(c, c.uint64("limit"));
      c.resolve_json(fmt::format("[{},{},{}]", json_string(conv), after, limit));
    });
    // A nullable key must be present but may hold null or any other JSON value, unlike an optional
    // key, which may be left out.
    dispatcher->add_async("set_conversation_workspace", [](Call& c) {
      auto ids = TVL_ARG(c, c.nullable_value("gameIds"));
      c.resolve_json(*tvl::json::to_canonical_text(ids));
    });
    // The state is fetched before the uuid is parsed, so a missing state would be reported ahead
    // of a bad id. An empty successful Result is answered as null.
    dispatcher->add_sync("cancel_modrinth_dependency_graph", [](Call& c) {
      auto state = TVL_ARG(c, c.state<Services>("state"));
      (void)state;
      TVL_ARG(c, c.uuid("operationId"));
      answer(c, tvl::Result<void>{});
    });
    dispatcher->add_async("needs_agent", [](Call& c) {
      // A type local to this lambda cannot match anything registered, so the lookup must fail and
      // the resolve below is not reached.
      struct AgentRuntime {};
      TVL_ARG(c, c.state<AgentRuntime>("agent"));
      c.resolve_json("null");
    });
    // This conflict text has a catalog entry of its own, so the reply carries the key
    // file.plan_changed with empty args, while the message keeps the prefix of its kind.
    dispatcher->add_async("fails", [](Call& c) {
      answer(c, tvl::Result<void>(std::unexpected(tvl::AppError::conflict("计划状态已变化，请刷新后重试"))));
    });
    // The exception leaves the work inside blocking(), which turns it into an error Result; the
    // formatter for the int is then not used.
    dispatcher->add_async("panics", [](Call& c) {
      auto r = blocking(c, 0, [](int) -> tvl::Result<int> { throw std::runtime_error("disk on fire"); });
      answer(c, std::move(r), [](int v) { return std::to_string(v); });
    });
    // Here the handler itself throws, outside blocking(), so the dispatcher has to produce the
    // answer.
    dispatcher->add_async("throws", [](Call&) { throw std::runtime_error("oops"); });
  }

  Reply call(const std::string& command, std::variant<std::string, std::vector<std::uint8_t>> payload) {
    // Shared between this frame and the resolve callback, because the handler's thread may still
    // hold the callback after the wait below has given up.
    auto answer = std::make_shared<Answer>();
    Invocation inv;
    inv.command = command;
    inv.payload = std::move(payload);
    inv.window_label = "main";
    inv.resolve = [answer](Reply r) { answer->set(std::move(r)); };
    // For an unknown command dispatch returns false and resolve is not called, so waiting would
    // run into the timeout; the refusal is built here instead.
    if (!dispatcher->dispatch(std::move(inv))) return {false, json_string(not_found_text(command))};
    auto r = answer->wait();
    EXPECT_EQ(answer->count, 1) << "every call is answered exactly once";
    return r;
  }

  std::shared_ptr<StateRegistry> states;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Replies are compared as whole strings, since callers see these texts as they are.
TEST_F(DispatcherTest, FrameTexts) {
  struct Case {
    const char* name;
    const char* command;
    std::string payload;
    bool ok;
    std::string json;
  };
  // Two expected texts follow from the payload's shape. The deep one has 200 arrays inside one
  // object, 201 levels against a limit of 127. The cut-off one is eight characters long, hence the
  // end of input at column 8.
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
      // What the bridge lets through is never this deep, but a caller that
      // hands over text of its own hears why its key could not be read.
      {"payload nested too deeply", "read_file", R"({"path":)" + std::string(200, '[') + std::string(200, ']') + "}",
       false,
       R"x("invalid args `path` for command `read_file`: command read_file payload nested too deeply (more than 127 levels of arrays and objects)")x"},
      {"payload not JSON", "read_file", R"({"path":)", false,
       R"("invalid args `path` for command `read_file`: command read_file payload is not JSON: EOF while parsing a value at line 1 column 8")"},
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
      {"nullable key null", "set_conversation_workspace", R"({"gameIds":null})", true, "null"},
      {"nullable key any value", "set_conversation_workspace", R"({"gameIds":["a",{"b":1}]})", true,
       R"(["a",{"b":1}])"},
      {"nullable key missing", "set_conversation_workspace", "{}", false,
       R"("invalid args `gameIds` for command `set_conversation_workspace`: command set_conversation_workspace missing required key gameIds")"},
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

// A bytes payload has its own error text, whereas a JSON payload that is no object, such as [1],
// merely counts as lacking the key. Even a nullable key is refused, as there is no value to read
// as null.
TEST_F(DispatcherTest, BytesPayloadFailsTheFirstJsonArgument) {
  auto r = call("read_file", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json,
            R"("invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC call used a bytes payload")");
  auto nullable = call("set_conversation_workspace", std::vector<std::uint8_t>{1});
  EXPECT_EQ(nullable.json,
            R"("invalid args `gameIds` for command `set_conversation_workspace`: command set_conversation_workspace expected a value for key gameIds but the IPC call used a bytes payload")");
}

// Lookup neither folds case nor trims nor swaps separators. The refusal repeats the name
// unchanged, so the empty name leaves two spaces in a row in its text.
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
  // Searches for a part of the text because a task number precedes it; the backslashes are there
  // because the quotes are escaped inside the JSON.
  EXPECT_NE(panic.json.find(R"(panicked with message \"disk on fire\")"), std::string::npos) << panic.json;
  EXPECT_NE(panic.json.find(R"("key":"error.raw")"), std::string::npos);
  auto thrown = call("throws", "{}");
  EXPECT_FALSE(thrown.ok);
  EXPECT_NE(thrown.json.find("panicked"), std::string::npos);
  EXPECT_TRUE(call("read_file", R"({"path":"x"})").ok);
}

// A sync command that answers with what `blocking` gave back, so that each
// call is answered before dispatch returns.
Reply call_blocking(const Dispatcher& d, const std::string& command) {
  std::optional<Reply> got;
  Invocation inv;
  inv.command = command;
  // Writes to a local by reference, which holds only for commands that resolve before dispatch
  // returns. An async command on another thread could write here after this frame is gone.
  inv.resolve = [&got](Reply r) { got = std::move(r); };
  EXPECT_TRUE(d.dispatch(std::move(inv)));
  return got.value_or(Reply{false, "\"no answer\""});
}

// Handlers that read no arguments, so they can be called without a payload. The value given to
// blocking() is handed on to the work: 20 goes in and "21" is answered.
void add_blocking_commands(Dispatcher& d) {
  d.add_sync("work", [](Call& c) {
    auto r = blocking(c, 20, [](int v) -> tvl::Result<int> { return v + 1; });
    answer(c, std::move(r), [](int v) { return std::to_string(v); });
  });
  d.add_sync("panics", [](Call& c) {
    auto r = blocking(c, 0, [](int) -> tvl::Result<int> { throw std::runtime_error("disk on fire"); });
    answer(c, std::move(r), [](int v) { return std::to_string(v); });
  });
  d.add_sync("panics_without_message", [](Call& c) {
    // An int is no std::exception and carries no text, so the message stops after "panicked".
    auto r = blocking(c, 0, [](int) -> tvl::Result<int> { throw 5; });
    answer(c, std::move(r), [](int v) { return std::to_string(v); });
  });
  d.add_sync("throws", [](Call&) { throw std::runtime_error("oops"); });
}

TEST(BlockingPool, WhatTheRunnerDidDecidesTheAnswer) {
  struct Case {
    const char* name;
    BlockingRunner runner;
    const char* command;
    Reply reply;
  };
  auto runs = [](std::function<void()> work) {
    work();
    return BlockingOutcome::Ran;
  };
  // Never calls the work and says so through its outcome, which is what blocking() reports as a
  // cancelled task.
  auto drops = [](std::function<void()>) { return BlockingOutcome::Dropped; };
  const Case cases[] = {
      {"no runner: on the calling thread", nullptr, "work", {true, "21"}},
      {"runner ran it", runs, "work", {true, "21"}},
      {"runner dropped it", drops, "work",
       {false, R"({"key":"error.raw","args":{},"message":"task 1 was cancelled"})"}},
      {"work threw", runs, "panics",
       {false, R"({"key":"error.raw","args":{},"message":"task 1 panicked with message \"disk on fire\""})"}},
      {"work threw no exception object", runs, "panics_without_message",
       {false, R"({"key":"error.raw","args":{},"message":"task 1 panicked"})"}},
      {"dropped before it could throw", drops, "panics",
       {false, R"({"key":"error.raw","args":{},"message":"task 1 was cancelled"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dispatcher for each case restarts the ids, which is why every failing case expects
    // task 1.
    Dispatcher d(std::make_shared<StateRegistry>(), nullptr, c.runner);
    add_blocking_commands(d);
    auto r = call_blocking(d, c.command);
    EXPECT_EQ(r.ok, c.reply.ok);
    EXPECT_EQ(r.json, c.reply.json);
  }
}

// Successful work uses up an id too, and so does a handler that throws without calling blocking().
// The first dispatcher thus goes 1, 2, 3, 4 across its calls while the second, called in between,
// counts 1, 2.
TEST(BlockingPool, TaskIdsCountPerDispatcher) {
  Dispatcher first(std::make_shared<StateRegistry>(), nullptr, nullptr);
  Dispatcher second(std::make_shared<StateRegistry>(), nullptr, nullptr);
  add_blocking_commands(first);
  add_blocking_commands(second);
  // Parsing removes the JSON escapes, so the expected texts have plain quotes. A reply that is no
  // error object comes back whole, which makes a mismatch readable.
  auto message = [](const Reply& r) {
    auto v = tvl::json::parse(r.json);
    return v && v->is_object() && v->find("message") ? std::string(v->find("message")->as_string()) : r.json;
  };
  EXPECT_EQ(message(call_blocking(first, "panics")), R"(task 1 panicked with message "disk on fire")");
  EXPECT_EQ(message(call_blocking(first, "throws")), R"(task 2 panicked with message "oops")");
  EXPECT_EQ(call_blocking(first, "work").json, "21");  // takes id 3
  EXPECT_EQ(message(call_blocking(second, "panics")), R"(task 1 panicked with message "disk on fire")");
  EXPECT_EQ(message(call_blocking(first, "panics")), R"(task 4 panicked with message "disk on fire")");
  EXPECT_EQ(message(call_blocking(second, "throws")), R"(task 2 panicked with message "oops")");
}

// The runtime's pool runs the work on a blocking thread of that runtime;
// once the runtime is shutting down, a command still running has its work
// done on its own thread.
TEST(BlockingPool, RuntimeRunner) {
  struct Case {
    const char* name;
    bool shut_down;
    bool on_runtime;
  };
  const Case cases[] = {
      {"running runtime", false, true},
      {"runtime shut down", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvl::runtime::Runtime rt;
    if (c.shut_down) rt.shutdown();
    auto runner = runtime_blocking_runner(rt);
    tvl::runtime::Runtime* ran_on = nullptr;
    std::thread::id thread;
    // The runner must return after the work is done, not merely queued: the lambda writes to
    // locals by reference and they are checked right below.
    EXPECT_EQ(runner([&] {
                ran_on = tvl::runtime::Runtime::current();
                thread = std::this_thread::get_id();
              }),
              BlockingOutcome::Ran);
    // After shutdown the work runs on the test's own thread, which belongs to no runtime, so
    // current() is null there.
    EXPECT_EQ(ran_on, c.on_runtime ? &rt : nullptr);
    EXPECT_EQ(thread != std::this_thread::get_id(), c.on_runtime);
  }
}

TEST(BlockingPool, RuntimeExecutorAndRunnerServeAsyncCommands) {
  // Declared first so that it outlives the dispatcher, whose executor and runner are both made
  // from it.
  tvl::runtime::Runtime rt;
  Dispatcher d(std::make_shared<StateRegistry>(), runtime_executor(rt), runtime_blocking_runner(rt));
  d.add_async("where", [](Call& c) {
    const auto* command_runtime = tvl::runtime::Runtime::current();
    auto r = blocking(c, command_runtime, [](const tvl::runtime::Runtime* outer) -> tvl::Result<bool> {
      // The null check matters: if neither the command nor its work ran on a runtime, both
      // pointers would be null and compare equal.
      return outer != nullptr && tvl::runtime::Runtime::current() == outer;
    });
    answer(c, std::move(r), [](bool same) { return same ? "true" : "false"; });
  });
  Answer got;
  Invocation inv;
  inv.command = "where";
  inv.resolve = [&got](Reply r) { got.set(std::move(r)); };
  ASSERT_TRUE(d.dispatch(std::move(inv)));
  auto r = got.wait();
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "true");
}

// The second field of statm is the resident size in pages, hence the multiplication. The result is
// 0 when the file cannot be read.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A call with a large answer whose work freed much memory leaves the
// process about as large as before it: the freed memory is given back even
// when a later allocation keeps the allocator from shrinking its heap.
TEST(Dispatcher, GivesFreedMemoryBackAfterALargeAnswer) {
  constexpr std::size_t kWork = 64 << 20;
  // Lives outside the handler so that the block it holds is still allocated when memory is
  // measured.
  std::unique_ptr<char[]> pin;
  Dispatcher d(std::make_shared<StateRegistry>(), nullptr, nullptr);
  d.add_sync("large", [&pin](Call& c) {
    // 64 MiB in pieces of 512 bytes makes 131072 blocks, small enough to come from the allocator's
    // heap rather than from mappings of their own, which would be returned as soon as they are
    // freed.
    std::vector<std::unique_ptr<char[]>> blocks(kWork / 512);
    for (auto& b : blocks) {
      b = std::make_unique<char[]>(512);
      // Writing to the blocks makes their pages resident; untouched memory might not count in the
      // measurement.
      std::memset(b.get(), 1, 512);
    }
    pin = std::make_unique<char[]>(512);  // above the freed blocks
    blocks.clear();
    // The two quotes added by json_string bring the answer to two bytes over the threshold, enough
    // for the strict comparison below.
    c.resolve_json(json_string(std::string(kTrimAfterBytes, 'x')));
  });
  const std::size_t before = resident_bytes();
  std::size_t answered = 0;
  Invocation inv;
  inv.command = "large";
  // Keeps the size alone, so the large reply is freed with the callback's parameter and does not
  // weigh on the second measurement.
  inv.resolve = [&answered](Reply r) { answered = r.json.size(); };
  ASSERT_TRUE(d.dispatch(std::move(inv)));
  EXPECT_GT(answered, kTrimAfterBytes);
  const std::size_t after = resident_bytes();
  // Allows 16 MiB of growth, a quarter of what the work had allocated, as room for noise in the
  // resident size.
  EXPECT_LT(after, before + kWork / 4) << "resident before " << before << ", after " << after;
}

TEST(Events, NamesAndDelivery) {
  struct Recorder : tvl::events::Sink {
    std::vector<std::string> got;
    void deliver(const std::string& n, const std::string& p) override { got.push_back(n + "=" + p); }
  };
  // Letters and digits of any script pass, as the Chinese word and the Arabic digit show, but
  // punctuation outside the accepted few, emoji, spaces, an empty name and bytes that are not
  // UTF-8 do not.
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
  // An invalid name is dropped without an exception and does not reach the sink, so it is missing
  // from the count below.
  emitter.emit("not valid!", "null");
  const tvl::events::Emitter copy = emitter;  // copies share the sink
  copy.emit("download://progress");
  // An emitter without a sink accepts the call and does nothing.
  tvl::events::Emitter none;
  none.emit("mod://organized", "null");
  // Stops the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(rec->got.size(), 2u);
  EXPECT_EQ(rec->got[0], R"(mod://organized={"a":1})");
  EXPECT_EQ(rec->got[1], "download://progress=null");
}

}  // namespace
