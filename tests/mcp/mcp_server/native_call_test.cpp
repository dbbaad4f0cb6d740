// Native calls of an outside session over the real conversation store,
// event log, settings and file engine: what is recorded, decided, redacted
// and refused.

#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/history/history.h"
#include "agent/runtime/runtime.h"
#include "desktop_fixture.h"
#include "files/transaction/engine.h"
#include "result_matchers.h"
#include "store/storage/storage.h"

namespace tvl::mcp::mcp_server {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;
using agent::tools::Effect;

// The secret of the servers built here. The scripted tools put it into results, progress and
// errors to see it replaced before it is stored or returned.
const std::string kNativeToken = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// A tool whose effect class and behaviour the test sets.
class ScriptedTool final : public agent::tools::AgentTool {
 public:
  using Run = std::function<Result<json::Value>(const agent::tools::ToolContext&)>;
  // `on_prepare` may be left out; an empty function is skipped in prepare.
  ScriptedTool(std::string name, Effect effect, Run run, std::function<void()> on_prepare = {})
      : name_(std::move(name)), effect_(effect), run_(std::move(run)), on_prepare_(std::move(on_prepare)) {}
  agent::tools::ToolDefinition definition() const override { return {name_, "scripted", test::object_schema(), effect_}; }
  // Runs the hook before execute is reached, which lets a test change the settings between a
  // call's preparation and its run. The effect is handed on as it was declared.
  Result<agent::tools::PreparedTool> prepare(const agent::tools::ToolContext&, const json::Value&) const override {
    if (on_prepare_) on_prepare_();
    return agent::tools::PreparedTool{std::nullopt, json::Value::object(), effect_};
  }
  Result<json::Value> execute(const agent::tools::ToolContext& context, json::Value,
                              agent::tools::PreparedTool) const override {
    // Counted before the scripted body, so a run that fails counts too. The counter is mutable
    // because execute is const, and it shows whether a refused call touched the tool.
    ++runs;
    return run_(context);
  }
  mutable std::atomic<int> runs{0};

 private:
  std::string name_;
  Effect effect_;
  Run run_;
  std::function<void()> on_prepare_;
};

class NativeCallTest : public ::testing::Test, public test::DesktopWorld {
 protected:
  // The order matters: the runtime is built from the file engine, events and approvals in `d`, so
  // `files` must be filled first, and `d` is moved into Shared last. No tool exists yet at this
  // point. Tests register theirs afterwards through `add`, which relies on the registry handed
  // over here seeing later entries.
  void SetUp() override {
    auto layout = storage::AppPaths::create(dir / "data");
    ASSERT_TRUE(layout.has_value());
    auto d = desktop(registry);
    d.files.emplace(*db, *layout, env);
    d.session_tools = std::make_shared<const SessionTools>();
    d.agent = std::make_shared<const agent::runtime::AgentRuntime>(agent::runtime::AgentRuntime{
        *d.files, *settings, *d.events, *d.approvals, registry, nullptr,
        std::make_shared<agent::runtime::ActiveTurns>()});
    shared = std::make_shared<Shared>(std::make_shared<const ServerSecret>(kNativeToken), std::move(d));
  }
  // Returns the tool so that a test can read its `runs` after the calls.
  std::shared_ptr<ScriptedTool> add(std::string name, Effect effect, ScriptedTool::Run run,
                                    std::function<void()> on_prepare = {}) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), effect, std::move(run), std::move(on_prepare));
    EXPECT_TRUE(registry.register_tool(tool).has_value());
    return tool;
  }
  // A failed ASSERT in here leaves only this helper; the test itself goes on.
  void set_mode(const std::string& mode) {
    ASSERT_TRUE(settings->set("permission_mode", json::Value(mode)).has_value());
  }
  // Reads one text column, which is why the tests join columns with || and cast numbers to TEXT. A
  // failed query gives the row "query failed", so it cannot pass for an empty result.
  std::vector<std::string> rows(const std::string& sql) {
    auto conn = db->conn();
    return conn->query_all<std::string>(sql).value_or(std::vector<std::string>{"query failed"});
  }
  // The value is captured by copy and copied again for each run, so one tool can serve several
  // calls.
  static ScriptedTool::Run returns(json::Value v) {
    return [v](const agent::tools::ToolContext&) -> Result<json::Value> { return v; };
  }


 public:
  // Public, like the next method, because Answerer uses both and is not derived from the fixture.
  std::vector<std::string> pending() { return rows("SELECT id FROM approvals WHERE status='pending'"); }
  // Gives an empty string when the approval has no row.
  std::string conversation_of(const std::string& approval) {
    auto r = rows("SELECT conversation_id FROM approvals WHERE id='" + approval + "'");
    return r.empty() ? std::string() : r[0];
  }


 protected:
  // Starts empty, and each test adds just the tools it calls; other names are unknown to the
  // runtime even when the server exports them.
  agent::tools::ToolRegistry registry;
  std::shared_ptr<Shared> shared;
};

TEST_F(NativeCallTest, AReadingToolRunsAndIsRecordedAsAnAgentTurn) {
  json::Value out = json::Value::object();
  out.add("games", json::Value::array());
  out.add("note", "held " + kNativeToken);
  add("list_games", Effect::ReadOnly, returns(out));
  auto session = *open_session(shared);
  // The argument is there to be found again in arguments_json below.
  auto r = session.dispatch("list_games", json::parse(R"({"x":1})").value(), {});
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_FALSE(r->is_error);
  const auto& v = r->value;
  // The tool's own value sits under "result", beside the ids of the turn, the call and the
  // conversation. The token is replaced inside the longer text, and the rest of that text stays.
  EXPECT_EQ(json::to_text(*v.find("result")).value(), R"({"games":[],"note":"held [REDACTED]"})");
  EXPECT_FALSE(v.find("cancellationRequested")->as_bool());
  const auto turn = v.find("turnId")->as_string();
  const auto call = v.find("toolCallId")->as_string();
  EXPECT_TRUE(turn.starts_with("mcp_turn_") && call.starts_with("mcp_call_")) << turn << " " << call;
  const auto conversation = v.find("conversationId")->as_string();
  EXPECT_EQ(rows("SELECT title FROM conversations"), std::vector<std::string>{"MCP session"});
  // The second part is 1 when finished_at is set: the turn is not only marked done but also
  // closed.
  EXPECT_EQ(rows("SELECT status || ' ' || CAST(finished_at IS NOT NULL AS TEXT) FROM agent_turns"), std::vector<std::string>{"done 1"});
  // "none" means that no approval was asked for, as the tool only reads.
  EXPECT_EQ(rows("SELECT status || ' ' || approval_status || ' ' || arguments_json FROM tool_calls"),
            std::vector<std::string>{R"(done none {"x":1})"});
  // One call leaves two messages: the assistant's, which belongs to the start, and the tool's,
  // which belongs to the end.
  EXPECT_EQ(rows("SELECT role FROM messages ORDER BY rowid"), (std::vector<std::string>{"assistant", "tool"}));
  EXPECT_EQ(rows("SELECT kind FROM agent_events ORDER BY seq"),
            (std::vector<std::string>{"turn-start", "tool-start", "tool-result", "done"}));
  EXPECT_EQ(rows("SELECT payload_json FROM agent_events WHERE kind='done'"),
            std::vector<std::string>{R"({"origin":"mcp","status":"done"})"});
  // The next call of the session uses the same conversation, and its
  // records cost at most four commits (each a flush of the log): here its
  // start and its end.
  struct Counter {
    static int call(void* n, sqlite3*, const char*, int) {
      // SQLite calls this after each commit in WAL mode. It must return SQLITE_OK, since another
      // code would come back as an error of the statement that committed.
      ++*static_cast<int*>(n);
      return SQLITE_OK;
    }
  };
  int commits = 0;
  // The hook belongs to a single connection, so the count relies on the session writing through
  // this same one.
  sqlite3* raw = db->conn()->raw();
  sqlite3_wal_hook(raw, &Counter::call, &commits);
  auto again = session.dispatch("list_games", json::Value::object(), {});
  // Removed before the checks, so that nothing later counts into `commits`, which lives only as
  // long as this test body.
  sqlite3_wal_hook(raw, nullptr, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(again->value.find("conversationId")->as_string(), conversation);
  // Two is the least possible when start and end are stored apart; one commit would mean that the
  // start was not stored before the tool ran.
  EXPECT_GE(commits, 2);
  EXPECT_LE(commits, 4);
}

TEST_F(NativeCallTest, TheDecisionFollowsTheGlobalMode) {
  add("trash_paths", Effect::Forbidden, returns(json::Value::object()));
  // The call begins under full_trust, which would let a change run unasked. Its prepare step then
  // switches the mode to request_approval, so the mode has to be read again before execution.
  auto tightened = add("plan_file_ops", Effect::Change, returns(json::Value::object()),
                       [this] { set_mode("request_approval"); });
  auto session = *open_session(shared);
  struct Case {
    std::string mode;
    std::string tool;
    std::string error;
  };
  const Case cases[] = {
      {"full_trust", "trash_paths", AppError::denied("Forbidden tools cannot run").display()},
      {"full_trust", "plan_file_ops", AppError::denied("全局权限已收紧，请按新设置重试工具以请求审批").display()},
  };
  for (const auto& c : cases) {
    // Set anew for each case, because a tool's prepare step may have changed it.
    set_mode(c.mode);
    auto r = session.dispatch(c.tool, json::Value::object(), {});
    ASSERT_TRUE(r.has_value()) << c.tool;
    EXPECT_TRUE(r->is_error);
    // These refusals come back as a value flagged is_error, with the text under result.error;
    // dispatch itself succeeds.
    EXPECT_EQ(r->value.find("result")->find("error")->as_string(), c.error) << c.tool;
  }
  // The tightened call is refused outright. It neither runs under the old mode nor turns into an
  // approval request.
  EXPECT_EQ(tightened->runs.load(), 0);
  // DISTINCT reduces both turns to one row, so a single "error" proves that neither ended
  // otherwise. The next line does the same for the approval status.
  EXPECT_EQ(rows("SELECT DISTINCT status FROM agent_turns"), std::vector<std::string>{"error"});
  EXPECT_EQ(rows("SELECT DISTINCT approval_status FROM tool_calls"), std::vector<std::string>{"none"});
}

// The desktop user answers from another thread, as the page's approval
// command does, once the approval row is pending.
class Answerer {
 public:
  // Copies the test pointer and the response into the thread but keeps a reference to `shared`,
  // which must therefore outlive this object. The thread starts at once, before the call that it
  // will answer.
  Answerer(NativeCallTest* test, const Shared& shared, agent::approval::ApprovalResponse response)
      : thread_([=, this, &shared] {
          while (!stop_.load()) {
            // The row is written before the waiter is registered: answer
            // only once it waits.
            auto pending = test->pending();
            if (!pending.empty()) {
              const auto& approvals = *shared.desktop().approvals;
              auto conversation = test->conversation_of(pending[0]);
              // Polls until both hold: the row is pending and a waiter is registered. An answer
              // given between the two would find nobody waiting.
              if (approvals.is_waiting(conversation, pending[0])) {
                // Answers one approval and ends; each further question needs a new Answerer.
                result = approvals.respond(conversation, pending[0], response);
                return;
              }
            }
            std::this_thread::yield();
          }
        }) {}
  // A call that ended without asking stops the answerer too.
  ~Answerer() { (void)finish(); }
  // Stops and joins the answering thread; then `result` may be read.
  Result<void> finish() {
    // The flag only ends the polling; an answer already being given is completed before the join
    // returns. The joinable test allows a second call, as when the destructor follows an explicit
    // finish.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result;
  }
  // Written by the thread without a lock, so the join in `finish` is what makes reading it valid.
  Result<void> result;

 private:
  std::atomic<bool> stop_{false};
  // Declared last so that `result` and `stop_` are constructed before the thread that uses them
  // starts.
  std::thread thread_;
};

TEST_F(NativeCallTest, TheDesktopUserDecidesWhatTheModeAsksAbout) {
  auto changed = add("apply_file_ops", Effect::Change, returns(json::Value::object()));
  auto question = add("ask_user", Effect::Question, returns(json::Value::object()));
  set_mode("request_approval");
  auto session = *open_session(shared);
  struct Case {
    std::string tool;
    bool approved;
    json::Value answer;
    std::string result;  // the call's result value
    std::string call;    // status and approval status
    std::string row;     // the approval row's status
  };
  // A refusal means different things by effect. A refused change is an error, its call "denied". A
  // refused question is a finished call whose answer is null, its call "rejected". The approval
  // row says "rejected" in both cases.
  const Case cases[] = {
      {"apply_file_ops", true, json::Value(), "{}", "done approved", "approved"},
      {"apply_file_ops", false, json::Value(),
       R"({"error":")" + AppError::denied("用户拒绝了此操作").display() + R"("})", "error denied", "rejected"},
      {"ask_user", true, json::Value("blue"), R"({"answer":"blue"})", "done approved", "approved"},
      {"ask_user", false, json::Value(), R"({"answer":null})", "done rejected", "rejected"},
  };
  for (const auto& c : cases) {
    // A placeholder error: `r` has to outlive the block below, and it would fail the check if the
    // dispatch never filled it.
    Result<ToolOutcome> r = std::unexpected(AppError::other("not run"));
    {
      // The block joins the answering thread before the results are read and before the next case
      // opens its own approval. Each Answerer thus finds one pending row, that of its case.
      Answerer answerer(this, *shared, {c.approved, c.answer});
      r = session.dispatch(c.tool, json::Value::object(), {});
    }
    ASSERT_TRUE(r.has_value()) << c.tool;
    const auto call_id = r->value.find("toolCallId")->as_string();
    EXPECT_EQ(json::to_text(*r->value.find("result")).value(), c.result) << c.tool;
    // Selected by call id, because rows of earlier cases stay in the tables.
    EXPECT_EQ(rows("SELECT status || ' ' || approval_status FROM tool_calls WHERE id='" + call_id + "'"),
              std::vector<std::string>{c.call});
    EXPECT_EQ(rows("SELECT status FROM approvals WHERE tool_call_id='" + call_id + "'"), std::vector<std::string>{c.row});
  }
  // apply_file_ops was called twice, and only the approved call ran it.
  EXPECT_EQ(changed->runs.load(), 1);
  EXPECT_EQ(question->runs.load(), 0);  // a question's answer is its result
}

TEST_F(NativeCallTest, ACancelledWaitEndsTheCallCancelled) {
  add("apply_file_ops", Effect::Change, returns(json::Value::object()));
  set_mode("request_approval");
  auto session = *open_session(shared);
  runtime::CancellationToken request;
  // Cancels only once the call is waiting for its answer. Earlier, the cancellation could meet the
  // check made before anything is written, and there would be no row to look at.
  std::thread canceller([&] {
    for (;;) {
      auto ids = pending();
      if (!ids.empty() && shared->desktop().approvals->is_waiting(conversation_of(ids[0]), ids[0])) break;
      std::this_thread::yield();
    }
    request.cancel();
  });
  auto r = session.dispatch("apply_file_ops", json::Value::object(), request);
  canceller.join();
  ASSERT_TRUE(r.has_value());
  // A cancelled wait is reported as an outcome that carries this flag, not as an error of
  // dispatch.
  EXPECT_TRUE(r->value.find("cancellationRequested")->as_bool());
  // The same event has three names: the call is "cancelled", its approval status "denied", and the
  // approval row, which nobody answered, "cancelled".
  EXPECT_EQ(rows("SELECT status || ' ' || approval_status || ' ' || error FROM tool_calls"),
            std::vector<std::string>{"cancelled denied 已取消"});
  EXPECT_EQ(rows("SELECT status FROM approvals"), std::vector<std::string>{"cancelled"});
}

// The desktop grants the call and its request is cancelled after the
// grant committed but before the tool runs. "approval-resolved" reaches the
// event sink on the waiting call's own thread between the two, so the sink
// cancels there: the tool never runs, the call ends cancelled with the
// approval status denied, and the row keeps the answer it committed.
TEST_F(NativeCallTest, ACancellationAfterTheGrantStopsTheToolAndKeepsTheAnswer) {
  auto tool = add("apply_file_ops", Effect::Change, returns(json::Value::object()));
  set_mode("request_approval");
  runtime::CancellationToken request;
  auto resolved = std::make_shared<std::vector<std::string>>();
  // The sink holds a copy of the token. Cancelling that copy reaches the `request` given to
  // dispatch, as copies share one state.
  auto sink = std::make_shared<const agent::events::Sink>([request, resolved](const agent::events::AgentEvent& e) {
    if (e.kind != "approval-resolved") return;
    resolved->push_back(e.payload.find("status")->as_string());
    request.cancel();
  });
  // Works on a copy of the desktop. The events are replaced first, because the approvals are then
  // built on them; the other way round, the resolution would go to the earlier log and never reach
  // this sink.
  Desktop d = shared->desktop();
  d.events.emplace(*db, sink);
  d.approvals.emplace(*d.events);
  auto granting = std::make_shared<Shared>(std::make_shared<const ServerSecret>(kNativeToken), std::move(d));
  auto session = *open_session(granting);
  Answerer answerer(this, *granting, {true, json::Value()});
  auto r = session.dispatch("apply_file_ops", json::Value::object(), request);
  // Joins the answering thread, so the checks below come after the response has returned. The
  // answer itself succeeded, though the call was cancelled.
  auto answered = answerer.finish();
  ASSERT_TRUE(answered.has_value()) << answered.error().debug();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(r->is_error);
  EXPECT_TRUE(r->value.find("cancellationRequested")->as_bool());
  EXPECT_EQ(tool->runs.load(), 0);
  // One resolution was announced, and it said "approved": the cancellation sent no second one.
  EXPECT_EQ(*resolved, std::vector<std::string>{"approved"});
  EXPECT_EQ(rows("SELECT status || ' ' || approval_status FROM tool_calls"), std::vector<std::string>{"cancelled denied"});
  EXPECT_EQ(rows("SELECT status FROM approvals"), std::vector<std::string>{"approved"});
  EXPECT_EQ(rows("SELECT status FROM agent_turns"), std::vector<std::string>{"cancelled"});
}

// A final write that fails once: the call reports that failure, the turn is
// still finished, and the session's next call is not refused.
TEST_F(NativeCallTest, AFailedFinalWriteNeverBlocksTheConversation) {
  add("list_games", Effect::ReadOnly, returns(json::Value::object()));
  {
    // The first "done" finds turns_seen empty and is refused. The "error" written in its place
    // passes the condition and is recorded, so the count is 1 and the second call's "done" goes
    // through.
    auto conn = db->conn();
    // The final "done" of the first call fails (an aborted statement keeps
    // no change of its trigger, so the trigger counts the turns it let pass).
    ASSERT_TRUE(conn->exec("CREATE TABLE turns_seen (id TEXT);"
                           "CREATE TRIGGER final_fails BEFORE UPDATE OF status ON agent_turns "
                           "WHEN NEW.status = 'done' AND (SELECT count(*) FROM turns_seen) = 0 "
                           "BEGIN SELECT RAISE(ABORT, 'turn row refused'); END;"
                           "CREATE TRIGGER turn_seen AFTER UPDATE OF status ON agent_turns "
                           "BEGIN INSERT INTO turns_seen VALUES (NEW.id); END;")
                    .has_value());
  }
  auto session = *open_session(shared);
  auto first = session.dispatch("list_games", json::Value::object(), {});
  // Wrapping gives a tool result with isError whether dispatch returned an error or a flagged
  // value, so the test need not say which it was.
  auto wrapped = wrap_result(*shared->secret(), first);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_TRUE(wrapped->find("isError")->as_bool());
  EXPECT_NE(wrapped->find("structuredContent")->find("error")->as_string().find("turn row refused"), std::string::npos)
      << json::to_text(*wrapped).value();
  // A first turn left running would make this call a conflict; that it succeeds shows the turn was
  // closed.
  auto second = session.dispatch("list_games", json::Value::object(), {});
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_FALSE(second->is_error);
  EXPECT_EQ(rows("SELECT status || ' ' || CAST(finished_at IS NOT NULL AS TEXT) FROM agent_turns ORDER BY created_at"),
            (std::vector<std::string>{"error 1", "done 1"}));
}

// Every final write of the first turn fails, its best-effort "error" too:
// the turn is owed to the runtime, and the session's next call writes it
// before it looks for a running turn.
TEST_F(NativeCallTest, ATurnWhoseFinalWritesAllFailIsOwedAndWrittenByTheNextCall) {
  add("list_games", Effect::ReadOnly, returns(json::Value::object()));
  {
    // The trigger refuses any status but "running" as long as the table holds a row, so the
    // "error" written after the failed "done" is refused too.
    auto conn = db->conn();
    ASSERT_TRUE(conn->exec("CREATE TABLE refuse_turn_end (x INTEGER);"
                           "INSERT INTO refuse_turn_end VALUES (1);"
                           "CREATE TRIGGER turn_end_fails BEFORE UPDATE OF status ON agent_turns "
                           "WHEN NEW.status <> 'running' AND EXISTS (SELECT 1 FROM refuse_turn_end) "
                           "BEGIN SELECT RAISE(ABORT, 'turn row refused'); END;")
                    .has_value());
  }
  auto session = *open_session(shared);
  auto first = session.dispatch("list_games", json::Value::object(), {});
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().display().find("turn row refused"), std::string::npos) << first.error().debug();
  // The turn still counts as running in the store, which is the state that would block the
  // conversation.
  EXPECT_EQ(rows("SELECT status FROM agent_turns"), std::vector<std::string>{"running"});
  {
    auto conn = db->conn();
    // Emptying the table disarms the trigger without dropping it: from here on turns can be
    // finished.
    ASSERT_TRUE(conn->exec("DELETE FROM refuse_turn_end;").has_value());
  }
  auto second = session.dispatch("list_games", json::Value::object(), {});
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_FALSE(second->is_error);
  // The third part is 1 when the stored error names the refused write, so the owed turn keeps its
  // original reason. IFNULL turns the missing error of the good turn into 0.
  EXPECT_EQ(rows("SELECT status || ' ' || CAST(finished_at IS NOT NULL AS TEXT) || ' ' || "
                 "CAST(IFNULL(instr(error, 'turn row refused') > 0, 0) AS TEXT) FROM agent_turns ORDER BY rowid"),
            (std::vector<std::string>{"error 1 1", "done 1 0"}));
}

// A call's start and its end are each stored in one transaction, so a
// listener is handed each group's events once they are committed, in their
// order; a failing write of the end's group leaves none of that group: the
// call then ends as an error, its closing events never sent.
TEST_F(NativeCallTest, AListenerSeesEachGroupOfEventsOnceItIsStored) {
  add("list_games", Effect::ReadOnly, returns(json::Value::object()));
  struct Seen {
    std::string kind;
    std::vector<std::string> stored;  // the kinds stored when it arrived, read on another connection
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  const std::filesystem::path file = dir / "manager.db";
  // Runs while the call is being recorded and notes what the store holds at that moment. It
  // captures by value, with `seen` as a shared pointer, so that it owns what it uses.
  auto sink = std::make_shared<const agent::events::Sink>([seen, file](const agent::events::AgentEvent& e) {
    // Progress belongs to neither the start nor the end group and would upset the count of four.
    if (e.kind == "tool-progress") return;
    // A second connection sees only what is committed. On the writing connection, rows of an open
    // transaction would be visible too, and the test would prove nothing.
    auto other = db::Db::open(file);
    std::vector<std::string> stored;
    // If opening fails, `stored` stays empty and the comparison below fails.
    if (other) {
      auto conn = other->conn();
      stored = conn->query_all<std::string>("SELECT kind FROM agent_events ORDER BY seq").value_or(stored);
    }
    seen->push_back({e.kind, std::move(stored)});
  });
  Desktop d = shared->desktop();
  d.events.emplace(*db, sink);
  d.approvals.emplace(*d.events);
  auto listening = std::make_shared<Shared>(std::make_shared<const ServerSecret>(kNativeToken), std::move(d));
  auto session = *open_session(listening);
  auto ok = session.dispatch("list_games", json::Value::object(), {});
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  const std::vector<std::string> start{"turn-start", "tool-start"};
  const std::vector<std::string> all{"turn-start", "tool-start", "tool-result", "done"};
  // An ASSERT, because the loop below indexes four elements.
  ASSERT_EQ(seen->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*seen)[i].kind, all[i]);
    // When turn-start arrives, tool-start is stored already: both belong to the first transaction.
    // In the same way tool-result arrives with "done" already in the table.
    EXPECT_EQ((*seen)[i].stored, i < 2 ? start : all) << (*seen)[i].kind;
  }

  // Leaves only the second call's events to be counted, while the tables keep the rows of both
  // calls.
  seen->clear();
  {
    auto conn = db->conn();
    // Refuses the tool-result event, one write in the middle of the end group, and with it the
    // whole group has to go.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER result_fails BEFORE INSERT ON agent_events WHEN NEW.kind = 'tool-result' "
                           "BEGIN SELECT RAISE(ABORT, 'event refused'); END;")
                    .has_value());
  }
  auto failed = session.dispatch("list_games", json::Value::object(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("event refused"), std::string::npos) << failed.error().debug();
  // Only the start group reached the listener. No "done" was sent for an end that was not stored.
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].kind, "turn-start");
  EXPECT_EQ((*seen)[1].kind, "tool-start");
  // The failed end is still closed as an error afterwards, in the turn and in the call, so neither
  // stays running.
  EXPECT_EQ(rows("SELECT status FROM agent_turns ORDER BY rowid"), (std::vector<std::string>{"done", "error"}));
  EXPECT_EQ(rows("SELECT status FROM tool_calls ORDER BY rowid"), (std::vector<std::string>{"done", "error"}));
  // The failed end's tool message went with the rest of its group.
  EXPECT_EQ(rows("SELECT role FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"assistant", "tool", "assistant"}));
}

TEST_F(NativeCallTest, ErrorTextsAreRedactedAndBounded) {
  add("read_file", Effect::ReadOnly, [](const agent::tools::ToolContext&) -> Result<json::Value> {
    return std::unexpected(AppError::other("cannot read " + kNativeToken));
  });
  // The text is far over the bound. The expected answer is a fixed sentence, so an oversized error
  // is replaced as a whole and not cut short.
  add("read_dir", Effect::ReadOnly, [](const agent::tools::ToolContext&) -> Result<json::Value> {
    return std::unexpected(AppError::other(std::string(20'000, 'e')));
  });
  auto session = *open_session(shared);
  auto redacted = session.dispatch("read_file", json::Value::object(), {});
  EXPECT_EQ(redacted->value.find("result")->find("error")->as_string(),
            AppError::other("cannot read [REDACTED]").display());
  auto bounded = session.dispatch("read_dir", json::Value::object(), {});
  EXPECT_EQ(bounded->value.find("result")->find("error")->as_string(), "Desktop tool failed; details exceeded limit");
  // Looks at the stored turns as well, since the error text is written there and not only
  // returned.
  EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM agent_turns WHERE error LIKE '%" + kNativeToken + "%'"),
            std::vector<std::string>{"0"});
}

TEST_F(NativeCallTest, ProgressIsRedactedAndBounded) {
  add("scan_games", Effect::ReadOnly, [](const agent::tools::ToolContext& context) -> Result<json::Value> {
    // Eight bytes are the JSON around the text, so the value serialises to exactly `bytes` bytes.
    auto sized = [](std::size_t bytes) {
      json::Value v = json::Value::object();
      v.add("p", std::string(bytes - 8, 'x'));
      return v;
    };
    // 65,536 bytes is the largest report that is kept. The next one is a single byte longer and is
    // dropped without failing the tool.
    context.report_progress(sized(65'536));
    context.report_progress(sized(65'537));
    json::Value leak = json::Value::object();
    leak.add("t", kNativeToken);
    context.report_progress(leak);
    return json::Value::object();
  });
  auto session = *open_session(shared);
  ASSERT_TRUE(session.dispatch("scan_games", json::Value::object(), {}).has_value());
  auto progress = rows("SELECT CAST(length(payload_json) AS TEXT) FROM agent_events WHERE kind='tool-progress' ORDER BY seq");
  // Two rows for three reports. The 18 is the leak after redaction: 6 bytes up to the text, 10 for
  // [REDACTED] and 2 to close. length() counts characters, which equal bytes here.
  EXPECT_EQ(progress, (std::vector<std::string>{"65536", "18"}));
}

TEST_F(NativeCallTest, RefusedBeforeAnythingIsWritten) {
  add("list_games", Effect::ReadOnly, returns(json::Value::object()));
  auto session = *open_session(shared);
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // Calls native_call directly, without dispatch and its checks, to reach the refusals of the call
  // itself.
  EXPECT_THAT(native_call(session, "list_games", json::Value::object(), cancelled), IsError(Kind::Cancelled, "已取消"));
  // An exported name, but not registered in this test: being exported does not make a tool exist.
  EXPECT_THAT(native_call(session, "extract_preview", json::Value::object(), {}), tvl::test::IsErrorKind(Kind::NotFound));
  const auto id = session.conversation().value();
  {
    auto conn = db->conn();
    // A running turn put in by hand, which the runtime did not start and does not owe, so the next
    // call cannot close it and has to refuse.
    ASSERT_TRUE(conn->execute("INSERT INTO agent_turns(id,conversation_id,status,created_at) VALUES('t',?1,'running','x')",
                              id)
                    .has_value());
  }
  EXPECT_THAT(native_call(session, "list_games", json::Value::object(), {}),
              IsError(Kind::Conflict, "Conversation already has an active Agent turn"));
  {
    auto conn = db->conn();
    // The running turn is removed first; otherwise the next refusal could still be the conflict
    // and not the one for an archived conversation.
    ASSERT_TRUE(conn->execute("DELETE FROM agent_turns").has_value());
    ASSERT_TRUE(conn->execute("UPDATE conversations SET archived=1 WHERE id=?1", id).has_value());
  }
  EXPECT_THAT(native_call(session, "list_games", json::Value::object(), {}),
              IsError(Kind::Denied, "Restore this conversation before running tools"));
  // After four refusals there is neither a call nor a message: each check comes before the first
  // write of a call.
  EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM tool_calls"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM messages"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
