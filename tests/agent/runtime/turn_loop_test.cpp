// The model-and-tool loop against a scripted chat-completions server on
// 127.0.0.1 and a real database: replies stored and shown as they stream,
// retries and the non-streamed fallback (back-off waits recorded, never
// slept), the fatal failures, context-length recovery, and tool calls with
// approvals answered from a test thread.

// Before the loop's header, which opens the runtime namespace.
#include "agent/tools/builtin.h"
#include "agent/runtime/turn_loop_impl.h"
#include "platform/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "chat_script.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::agent::runtime::loop {
namespace {

using error::Kind;
using test::IsError;
using test::chat::Answer;
using test::chat::Script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace chat = test::chat;
namespace rows = test::rows;

json::Value parse(std::string_view text) { return *json::parse(text); }
// Canonical text, so that comparing two results does not depend on key order.
std::string compact(const json::Value& v) { return *json::to_canonical_text(v); }

// A test tool with a chosen effect class and name. It records what it ran
// with, reports one progress value, and with `slow` waits for its token and
// stops with Cancelled.
class TestTool final : public tools::AgentTool {
 public:
  TestTool(std::string name, tools::Effect effect) : name_(std::move(name)), effect_(effect) {}

  // When set, this replaces the model's arguments in the stored call, in the tool-start event and
  // in what execute receives.
  std::optional<std::string> history_form;  // the history form of every call
  // When set, the tool-result event carries it as hostToolKind.
  std::optional<std::string> host_kind;
  // Makes execute wait until its token is cancelled. Nothing else ends such a call, so a test that
  // uses it has to arrange the cancellation.
  bool slow = false;
  bool refuse_arguments = false;
  // Atomic because cancel_when polls it from the helper thread while the tool is running.
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  // One entry per execution, with the arguments as canonical text. An empty list proves that a
  // call was refused before it ran. The tests read it after run() has returned.
  std::shared_ptr<std::vector<std::string>> runs = std::make_shared<std::vector<std::string>>();

  tools::ToolDefinition definition() const override {
    return {name_, "test tool", parse(R"({"type":"object"})"), effect_};
  }
  std::optional<std::string> host_tool_kind() const override { return host_kind; }
  std::optional<std::string> history_arguments(std::string_view) const override { return history_form; }
  // The preview is simply the arguments, and the effect is the one chosen for the tool, so that
  // the permission mode alone varies in the decision tests.
  Result<tools::PreparedTool> prepare(const tools::ToolContext&, const json::Value& arguments) const override {
    if (refuse_arguments) return fail(AppError::invalid("参数不对"));
    return tools::PreparedTool{.preview = arguments, .effect = effect_};
  }
  // The steps are ordered for the tests: the arguments are recorded and progress is reported
  // before started is set, so a cancellation that waits for started finds both already there.
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool) const override {
    runs->push_back(compact(arguments));
    context.report_progress(parse(R"({"step":1})"));
    started->store(true);
    if (slow) {
      while (!context.cancel.is_cancelled()) (void)::tvl::runtime::sleep_for(5ms, context.cancel);
      return fail(AppError::cancelled());
    }
    auto result = json::Value::object();
    result.add("ran", name_);
    return result;
  }

 private:
  std::string name_;
  tools::Effect effect_;
};

// Runs the loop on the test's own thread, with real events, approvals and database behind it. A
// test adjusts the switches below, gives the server its answers, may start one helper thread that
// plays the user, and calls run(). Afterwards it reads the outcome from the stored rows, the
// events seen and the requests received.
class TurnLoopTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_1"}));
    auto sink = std::make_shared<const events::Sink>([this](const events::AgentEvent& e) {
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
    });
    events_.emplace(db(), sink);
    // The options are handed over here, so a fixture that changes them must do so in its
    // constructor, which gtest runs before SetUp.
    approvals_.emplace(*events_, approval_options_);
    // One tool for each effect class, so that a test picks the class by the tool's name.
    for (auto [name, effect] :
         {std::pair{"touch", tools::Effect::Change}, std::pair{"look", tools::Effect::ReadOnly},
          std::pair{"tidy", tools::Effect::Contained}, std::pair{"forbidden", tools::Effect::Forbidden}}) {
      tools_[name] = std::make_shared<TestTool>(name, effect);
    }
    tools_["slow"] = std::make_shared<TestTool>("slow", tools::Effect::ReadOnly);
    tools_["slow"]->slow = true;
    // The registry and tools_ point to the same objects, so a test can still set a tool's switches
    // or read its runs after registration.
    for (auto& [name, tool] : tools_) TVL_ASSERT_OK(registry_.register_tool(tool));
    TVL_ASSERT_OK(registry_.register_tool(std::make_shared<tools::Builtin>(
        "ask_user", std::make_shared<const tools::BuiltinServices>(tools::default_builtin_services()))));
    server_.route("/v1/chat/completions", script_.handler());
  }
  // The helper thread uses members of this fixture, so it has to be joined before they are
  // destroyed. Cancelling first releases whatever still waits on the token.
  void TearDown() override {
    cancel_.cancel();
    if (answerer_.joinable()) answerer_.join();
  }

  // Replaces the script and sets the route again, since the handler installed in SetUp came from
  // the empty script.
  void serve(std::vector<Answer> answers) {
    script_ = Script(std::move(answers));
    server_.route("/v1/chat/completions", script_.handler());
  }

  // Points into the fixture, so the scope must not outlive it. The mode and the token are read at
  // this moment: a test has to choose the mode before it calls run().
  TurnScope scope() {
    TurnScope s;
    s.turn_id = "turn_1";
    s.conversation_id = "conv_1";
    s.mode = mode_;
    s.db = &db();
    s.events = &*events_;
    s.approvals = &*approvals_;
    s.registry = &registry_;
    s.env = &engine().env();
    s.strings = &chat_strings::for_locale("zh-CN");
    s.cancel = cancel_;
    // Keeps the id last reported by the loop, which a test compares with the message id of the
    // delta event.
    s.set_latest_message = [this](const std::string& id) { latest_ = id; };
    return s;
  }

  // Builds the model side, a context of one system and one user message, and the tool context,
  // then drives the exchanges to their end. It returns when the loop does, so the tests can read
  // rows and events straight afterwards.
  Result<void> run() {
    ModelSide model;
    model.config.base_url = base_url_.empty() ? server_.url("/v1") : base_url_;
    model.config.model_id = model_id_;
    model.tools = registry_.definitions();
    // Takes the place of the back-off sleep: the delay is written down and the loop goes on at
    // once. Returning false tells it that the wait was cut short by a cancellation.
    model.wait = [this](std::chrono::milliseconds delay, const ::tvl::runtime::CancellationToken& token) {
      waits_.push_back(delay);
      // The delay is added first, so with a limit of 7 the seventh wait is still recorded, and
      // that same wait is the one that cancels.
      if (waits_.size() >= cancel_after_waits_) cancel_.cancel();
      return !token.is_cancelled();
    };
    context::ModelContext context("system", std::nullopt,
                                  {{std::string("msg_user"), parse(R"({"role":"user","content":"hi"})")}},
                                  response_language::ResponseLanguage{});
    tools::ToolContext tool_context{.scope = sources::resolutions::ResolutionScope::conversation("conv_1"),
                                    .engine = engine(),
                                    .cancel = cancel_,
                                    .progress = [this](const json::Value& v) {
                                      (void)events_->emit("turn_1", "conv_1", std::nullopt, "tool-progress", v);
                                    }};
    auto result = run_exchanges(scope(), model, context, compaction_, tool_context);
    context_size_ = context.messages().size();
    // The context ends with this function, so its last message is kept for the check on how a
    // finished turn leaves it.
    last_context_ = context.messages().back();
    return result;
  }

  // Answers the approval requests from a test thread, in order, one
  // response each.
  void answer_with(std::vector<std::string> responses) {
    // For response n the thread waits for the approval request with that number, counted from 0.
    // Earlier requests stay in seen_ and are counted past: for n = 1 the first match compares 0
    // with 1 and is skipped, the second compares 1 with 1 and gives the id.
    answerer_ = std::thread([this, responses] {
      for (std::size_t n = 0; n < responses.size(); ++n) {
        std::string id;
        ASSERT_TRUE(test::wait_until([&] {
          std::lock_guard lock(mutex_);
          std::size_t seen = 0;
          for (const auto& e : seen_)
            if (e.kind == "approval-request" && seen++ == n) id = e.payload.find("approvalId")->as_string();
          return !id.empty();
        }));
        auto r = json::from_text<approval::ApprovalResponse>(responses[n]);
        ASSERT_TRUE(r);
        // Called after the wait has released mutex_, because the approval-resolved event that
        // follows goes through the sink, which locks it.
        TVL_EXPECT_OK(approvals_->respond("conv_1", id, *r));
      }
    });
  }
  // Shares answerer_ with answer_with. Assigning to a std::thread that is still joinable ends the
  // program, so a test may use one of the two, and once. The condition runs on the helper thread
  // and therefore has to lock what it reads, as seen() does, or read an atomic.
  void cancel_when(std::function<bool()> condition) {
    answerer_ = std::thread([this, condition] {
      EXPECT_TRUE(test::wait_until(condition));
      cancel_.cancel();
    });
  }
  bool seen(std::string_view kind) {
    std::lock_guard lock(mutex_);
    for (const auto& e : seen_)
      if (e.kind == kind) return true;
    return false;
  }

  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(e.kind);
    return out;
  }
  std::vector<events::AgentEvent> of_kind(std::string_view kind) {
    std::lock_guard lock(mutex_);
    std::vector<events::AgentEvent> out;
    for (const auto& e : seen_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // The sink saw exactly what the log replays.
  void expect_log_matches_sink() {
    auto replayed = events_->replay("conv_1", 0, 2000);
    TVL_ASSERT_OK(replayed);
    std::lock_guard lock(mutex_);
    // Fatal, so that the loop below does not index past the shorter list.
    ASSERT_EQ(replayed->size(), seen_.size());
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      EXPECT_EQ((*replayed)[i].kind, seen_[i].kind);
      EXPECT_EQ(compact((*replayed)[i].payload), compact(seen_[i].payload));
      EXPECT_EQ((*replayed)[i].message_id, seen_[i].message_id);
    }
  }

  // The optional members are columns that can be NULL: tool_calls_json for a message without
  // calls, tool_call_id for one that answers no call.
  struct MessageRow {
    std::string role;
    std::string content;
    std::optional<std::string> tool_calls_json;
    std::optional<std::string> tool_call_id;
    std::optional<std::int64_t> token_count;
  };
  // Ordered by rowid, which is the order of insertion here. Tests rely on that when they pick a
  // message by its position.
  std::vector<MessageRow> messages() {
    auto conn = db().conn();
    auto rows = conn->query_all<std::tuple<std::string, std::string, std::optional<std::string>,
                                           std::optional<std::string>, std::optional<std::int64_t>>>(
        "SELECT role,content,tool_calls_json,tool_call_id,token_count FROM messages WHERE conversation_id='conv_1' "
        "ORDER BY rowid");
    EXPECT_TRUE(rows);
    std::vector<MessageRow> out;
    for (auto& [role, content, calls, call_id, tokens] : *rows) out.push_back({role, content, calls, call_id, tokens});
    return out;
  }
  struct CallRow {
    std::string name;
    std::string arguments;
    std::string status;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::string> approval_status;
  };
  // The rows also come in order of insertion, so calls().at(1) is the second call of the turn,
  // whichever exchange it came from.
  std::vector<CallRow> calls() {
    auto conn = db().conn();
    auto rows = conn->query_all<std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                                           std::optional<std::string>, std::optional<std::string>>>(
        "SELECT name,arguments_json,status,result_json,error,approval_status FROM tool_calls ORDER BY rowid");
    EXPECT_TRUE(rows);
    std::vector<CallRow> out;
    for (auto& [n, a, s, r, e, ap] : *rows) out.push_back({n, a, s, r, e, ap});
    return out;
  }
  std::vector<std::string> approval_statuses() {
    auto conn = db().conn();
    auto rows = conn->query_all<std::string>("SELECT status FROM approvals ORDER BY rowid");
    EXPECT_TRUE(rows);
    return *rows;
  }
  // The index counts requests from 0, so 1 is the request that follows the first reply, the
  // earliest that can contain a tool's result.
  json::Value request_body(std::size_t i) { return parse(server_.requests().at(i).body); }

  // A streamed reply with a single tool call at index 0. Unless a test gives another id, every
  // such call is named call_1.
  static Answer call_reply(std::string_view name, std::string_view arguments, std::string_view id = "call_1") {
    return Answer::sse(chat::tool_calls_answer(chat::tool_call(0, id, name, arguments)));
  }

  policy::PermissionMode mode_ = policy::PermissionMode::RequestApproval;
  approval::ApprovalOptions approval_options_;
  std::string model_id_ = "test-model";
  std::string base_url_;
  // Far more waits than the tests cause, so it acts as no limit. The test with refused connections
  // lowers it, because its retries end by cancellation.
  std::size_t cancel_after_waits_ = 1000;
  std::vector<std::chrono::milliseconds> waits_;
  // By default compaction is not due, compacts nothing and reports a constant estimate, so tests
  // that do not set it run without it.
  Compaction compaction_{
      .is_due = [](const context::ModelContext&, const std::optional<MeasuredPrompt>&) { return false; },
      .compact = [](context::ModelContext&, bool) -> Result<bool> { return false; },
      .tokens = [](const context::ModelContext&) -> std::uint64_t { return 1; }};
  std::string latest_;
  std::size_t context_size_ = 0;
  json::Value last_context_;

  std::map<std::string, std::shared_ptr<TestTool>> tools_;
  tools::ToolRegistry registry_;
  ::tvl::runtime::CancellationToken cancel_;
  std::mutex mutex_;
  std::vector<events::AgentEvent> seen_;
  // Empty until SetUp, which fills them once the base fixture has run, as both are built over its
  // database. Approvals is built on the events, so it comes second.
  std::optional<events::Events> events_;
  std::optional<approval::Approvals> approvals_;
  Script script_{{}};
  test::HttpServer server_;
  std::thread answerer_;
};

// ---- replies and tool calls ------------------------------------------------------

TEST_F(TurnLoopTest, ApprovedCallThenTextReply) {
  serve({call_reply("touch", R"({"path":"a"})"), Answer::sse(chat::answer("好了"))});
  answer_with({R"({"approved":true})"});
  TVL_ASSERT_OK(run());

  // The tool's progress comes after approval-resolved, so the call did not start before the answer
  // was in.
  EXPECT_THAT(kinds(), ElementsAre("tool-start", "approval-request", "approval-resolved", "tool-progress",
                                   "tool-result", "delta"));
  EXPECT_EQ(of_kind("approval-resolved").at(0).payload.find("status")->as_string(), "approved");
  EXPECT_EQ(of_kind("tool-result").at(0).payload.find("status")->as_string(), "done");
  EXPECT_EQ(compact(of_kind("delta").at(0).payload), R"({"content":"好了","reasoning":""})");
  EXPECT_FALSE(of_kind("tool-progress").at(0).message_id);
  expect_log_matches_sink();

  auto m = messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].role, "assistant");
  // The arguments are JSON text inside a JSON string, hence the second level of escaped quotes.
  EXPECT_EQ(parse(*m[0].tool_calls_json),
            parse(R"([{"id":"call_1","type":"function","function":{"name":"touch","arguments":"{\"path\":\"a\"}"}}])"));
  EXPECT_EQ(m[1].role, "tool");
  EXPECT_EQ(m[1].tool_call_id, "call_1");
  EXPECT_EQ(parse(m[1].content), parse(R"({"ran":"touch"})"));
  EXPECT_EQ(m[2].role, "assistant");
  EXPECT_EQ(m[2].content, "好了");
  EXPECT_FALSE(m[2].tool_calls_json);
  EXPECT_EQ(m[2].token_count, 0);  // no usage: the count keeps its default
  EXPECT_FALSE(seen("usage"));
  EXPECT_EQ(latest_, of_kind("delta").at(0).message_id);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, "done");
  EXPECT_EQ(c[0].approval_status, "approved");
  // Exactly one entry: the approved call ran once, with the arguments the model sent.
  EXPECT_THAT(*tools_["touch"]->runs, ElementsAre(R"({"path":"a"})"));
  // The model reads the tool message next, and a reply without calls ends
  // the context with an assistant message without "tool_calls".
  const auto body = request_body(1);
  // The second request must end with the tool message just stored. Its content is JSON text too
  // and has to be escaped again to stand inside the body.
  const auto& sent = body.find("messages")->items();
  EXPECT_EQ(compact(sent.back()), compact(parse(R"({"role":"tool","tool_call_id":"call_1","content":")" +
                                                chat::json_escape(m[1].content) + R"("})")));
  EXPECT_FALSE(last_context_.find("tool_calls"));
}

TEST_F(TurnLoopTest, RejectedApprovalEndsOnlyThatCall) {
  serve({call_reply("touch", R"({"path":"a"})"), Answer::sse(chat::answer("ok"))});
  answer_with({R"({"approved":false})"});
  TVL_ASSERT_OK(run());

  EXPECT_THAT(approval_statuses(), ElementsAre("rejected"));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, "error");
  EXPECT_EQ(c[0].approval_status, "rejected");
  // The result column holds the failure as the JSON the model reads, and the error column holds
  // the same text bare.
  EXPECT_EQ(c[0].result, R"({"error":"权限被拒绝: 用户拒绝了此操作"})");
  EXPECT_EQ(c[0].error, "权限被拒绝: 用户拒绝了此操作");
  EXPECT_TRUE(tools_["touch"]->runs->empty());
  const auto body = request_body(1);
  // The refusal reaches the model as an ordinary tool message, which is why the turn can go on to
  // its second reply.
  const auto& last = body.find("messages")->items().back();
  EXPECT_EQ(last.find("role")->as_string(), "tool");
  EXPECT_EQ(last.find("content")->as_string(), R"({"error":"权限被拒绝: 用户拒绝了此操作"})");
}

// The permission mode and the prepared effect class decide whether a call
// runs, asks (answered approved here) or is refused.
struct DecisionCase {
  std::string tool;
  policy::PermissionMode mode;
  // Whether an approval request is expected. It is separate from runs, because a forbidden call
  // neither asks nor runs.
  bool asks;
  bool runs;
};

class DecisionTest : public TurnLoopTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, ModeAndEffectClass) {
  const auto& c = GetParam();
  mode_ = c.mode;
  serve({call_reply(c.tool, "{}"), Answer::sse(chat::answer("ok"))});
  // The helper starts just for cases that ask. In the others it would wait for a request that does
  // not come.
  if (c.asks) answer_with({R"({"approved":true})"});
  TVL_ASSERT_OK(run());

  EXPECT_EQ(seen("approval-request"), c.asks);
  EXPECT_EQ(tools_[c.tool]->runs->size(), c.runs ? 1u : 0u);
  auto rows = calls();
  ASSERT_EQ(rows.size(), 1u);
  // The column keeps its default when nothing was asked.
  EXPECT_EQ(rows[0].approval_status, c.asks ? "approved" : "none");
  if (c.runs) {
    EXPECT_EQ(rows[0].status, "done");
  } else {
    EXPECT_EQ(rows[0].status, "error");
    // The text can be fixed because the one case in the table that does not run is the forbidden
    // tool.
    EXPECT_EQ(rows[0].error, "权限被拒绝: 此工具始终禁止执行");
  }
}

using Mode = policy::PermissionMode;
// The table shows each mode letting one more class run unasked: RequestApproval the read-only
// tool, AutoApprove also the contained one, FullTrust also the changing one. Forbidden is refused
// even under FullTrust.
INSTANTIATE_TEST_SUITE_P(Table, DecisionTest,
                         ::testing::Values(DecisionCase{"look", Mode::RequestApproval, false, true},
                                           DecisionCase{"tidy", Mode::RequestApproval, true, true},
                                           DecisionCase{"tidy", Mode::AutoApprove, false, true},
                                           DecisionCase{"touch", Mode::AutoApprove, true, true},
                                           DecisionCase{"touch", Mode::FullTrust, false, true},
                                           DecisionCase{"forbidden", Mode::FullTrust, false, false}));

// An unknown name is treated as a failed call and not as a failed turn. It gets its start and
// result events and its row, and the model reads the error and replies.
TEST_F(TurnLoopTest, UnregisteredToolGetsItsRowAndTheTurnGoesOn) {
  serve({call_reply("nope", "{}"), Answer::sse(chat::answer("ok"))});
  TVL_ASSERT_OK(run());

  EXPECT_THAT(kinds(), ElementsAre("tool-start", "tool-result", "delta"));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, "error");
  EXPECT_EQ(c[0].result, R"({"error":"未找到: 工具未注册: nope"})");
  // The window's keyed form of the failure beside the model's text.
  EXPECT_EQ(compact(of_kind("tool-result").at(0).payload),
            R"({"errorMessage":{"args":{},"key":"agent.tool_unknown","message":"未找到: 工具未注册: nope"},)"
            R"("name":"nope","providerCallId":")" + of_kind("tool-start").at(0).payload.find("providerCallId")->as_string() +
                R"(","result":{"error":"未找到: 工具未注册: nope"},"status":"error","toolCallId":")" +
                of_kind("tool-start").at(0).payload.find("toolCallId")->as_string() + R"("})");
}

TEST_F(TurnLoopTest, FailedPreparationEndsOnlyThatCall) {
  tools_["touch"]->refuse_arguments = true;
  serve({call_reply("touch", "{}"), Answer::sse(chat::answer("ok"))});
  TVL_ASSERT_OK(run());

  // Preparation comes before the approval step, so the user is not asked about a call that could
  // not run.
  EXPECT_FALSE(seen("approval-request"));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, "error");
  EXPECT_EQ(c[0].error, AppError::invalid("参数不对").display());
  EXPECT_EQ(messages().back().content, "ok");
}

// Questions ask in every mode and are answered, never executed; a declined
// questionnaire still ends "done" with a null answer. Two calls of one
// reply run in order.
TEST_F(TurnLoopTest, QuestionnairesAreAnsweredInEveryMode) {
  mode_ = policy::PermissionMode::FullTrust;
  const std::string question = R"({"questions":[{"question":"which?","options":["x","y"]}]})";
  serve({Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "c1", "ask_user", question) +
                                             chat::tool_call(1, "c2", "ask_user", question))),
         Answer::sse(chat::answer("ok"))});
  // The answer is JSON text within a string, and the stored result has it parsed: the string ["x"]
  // becomes an array with one element. The second response gives no answer at all.
  answer_with({R"({"approved":true,"answer":"[\"x\"]"})", R"({"approved":false})"});
  TVL_ASSERT_OK(run());

  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].status, "done");
  EXPECT_EQ(c[0].result, R"({"answer":["x"]})");
  EXPECT_EQ(c[0].approval_status, "approved");
  EXPECT_EQ(c[1].status, "done");
  EXPECT_EQ(c[1].result, R"({"answer":null})");
  // Declining shows up in the approval status alone. The call itself counts as done, because "no
  // answer" is a valid result of a question.
  EXPECT_EQ(c[1].approval_status, "rejected");
  auto m = messages();
  // One assistant message with both calls, a tool message for each of them, and the final reply.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].tool_call_id, "c1");
  EXPECT_EQ(m[2].tool_call_id, "c2");
}

TEST_F(TurnLoopTest, HistoryFormProgressAndHostKind) {
  tools_["look"]->history_form = R"({"path":"kept"})";
  tools_["look"]->host_kind = "special";
  // The path and the url sent here differ from the history form, so the checks below would show
  // either of them if it got through.
  serve({call_reply("look", R"({"path":"secret","url":"https://x"})"), Answer::sse(chat::answer("ok"))});
  TVL_ASSERT_OK(run());

  EXPECT_EQ(calls().at(0).arguments, R"({"path":"kept"})");
  // The tool itself is run with the history form as well, so what is stored is also what was
  // executed.
  EXPECT_THAT(*tools_["look"]->runs, ElementsAre(R"({"path":"kept"})"));
  EXPECT_THAT(*messages().at(0).tool_calls_json, HasSubstr(R"(\"path\":\"kept\")"));
  EXPECT_EQ(compact(*of_kind("tool-start").at(0).payload.find("arguments")), R"({"path":"kept"})");
  EXPECT_EQ(of_kind("tool-result").at(0).payload.find("hostToolKind")->as_string(), "special");
  EXPECT_EQ(compact(of_kind("tool-progress").at(0).payload), R"({"step":1})");
  // The stored result does not carry the host kind.
  EXPECT_EQ(calls().at(0).result, R"({"ran":"look"})");
}

// A download call keeps only its resolution-id form, even when no download
// tool is registered: the model never sees the URL again.
TEST_F(TurnLoopTest, DownloadCallsKeepTheirHistoryForm) {
  serve({call_reply("download_mod", R"({"url":"https://example.com/a.zip"})"), Answer::sse(chat::answer("ok"))});
  TVL_ASSERT_OK(run());
  // The model sent a url and no resolution id, so nothing remains of its arguments.
  EXPECT_EQ(calls().at(0).arguments, "{}");
  EXPECT_THAT(*messages().at(0).tool_calls_json, Not(HasSubstr("example.com")));
  EXPECT_THAT(server_.requests().at(1).body, Not(HasSubstr("example.com")));
}

// A web download call is stored, shown and sent back in its normalised form,
// and as "{}" when the download would refuse its arguments.
TEST_F(TurnLoopTest, WebDownloadCallsKeepTheirNormalisedForm) {
  // Both replies use the id call_1. They belong to different exchanges, and each still gets a row
  // of its own.
  serve({call_reply("download_web_mod", R"({"gameName":"G","url":"https://Mods.Example.COM/files/./Pack.zip"})"),
         call_reply("download_web_mod", R"({"url":"https://example.com/Pack.zip","note":"x"})"),
         Answer::sse(chat::answer("ok"))});
  TVL_ASSERT_OK(run());
  // The host is in lower case, the "./" step is gone from the path while the capital in Pack.zip
  // stays, and url now stands before gameName.
  EXPECT_EQ(calls().at(0).arguments, R"({"url":"https://mods.example.com/files/Pack.zip","gameName":"G"})");
  // The extra field note makes the arguments unacceptable, so the whole object is dropped, its url
  // included.
  EXPECT_EQ(calls().at(1).arguments, "{}");
  // The third request is the first that can contain the second call, so that is the one to search.
  EXPECT_THAT(server_.requests().at(2).body, Not(HasSubstr("note")));
}

// ---- attempts ---------------------------------------------------------------------

TEST_F(TurnLoopTest, BrokenStreamIsRetriedAndItsTextReset) {
  // The first connection closes after one piece of text and without the end marker, so the loop
  // cannot take "A" for a whole reply.
  serve({Answer::sse(chat::content_event("A"), Answer::End::Fin), Answer::sse(chat::answer("B"))});
  TVL_ASSERT_OK(run());

  EXPECT_THAT(kinds(), ElementsAre("delta", "reply-reset", "delta"));
  // The retry writes to the same message and starts it afresh: the result is "B" and not "AB".
  EXPECT_EQ(messages().at(0).content, "B");
  EXPECT_THAT(waits_, ElementsAre(1000ms));
  expect_log_matches_sink();
}

TEST_F(TurnLoopTest, TwoBreaksSwitchToANonStreamedRequestForThatExchangeOnly) {
  serve({Answer::sse(chat::content_event("A"), Answer::End::Reset),
         Answer::sse(chat::content_event("A")),  // ends without the end marker
         Answer::json(chat::json_answer(
             "C", R"([{"id":"c1","type":"function","function":{"name":"look","arguments":"{}"}}])", "tool_calls")),
         Answer::sse(chat::answer("D"))});
  TVL_ASSERT_OK(run());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[2].header("Accept"), "application/json");
  EXPECT_EQ(request_body(2).find("stream")->as_bool(), false);
  // The fallback leaves stream_options out altogether, as it is a setting for streamed requests.
  EXPECT_FALSE(request_body(2).find("stream_options"));
  EXPECT_EQ(requests[3].header("Accept"), "text/event-stream");
  // The fallback waits its turn like any other retry: 1000 ms before the second request and 2000
  // ms before the third.
  EXPECT_THAT(waits_, ElementsAre(1000ms, 2000ms));
  // Each attempt that shows text first wipes the one before; the whole
  // non-streamed reply is one delta.
  EXPECT_THAT(kinds(), ElementsAre("delta", "reply-reset", "delta", "reply-reset", "delta", "tool-start",
                                   "tool-progress", "tool-result", "delta"));
  EXPECT_EQ(compact(of_kind("delta").at(2).payload), R"({"content":"C","reasoning":""})");
  EXPECT_EQ(messages().at(0).content, "C");
}

TEST_F(TurnLoopTest, RefusedConnectionsBackOffUntilCancelled) {
  {
    // The server is gone at the end of this block, so its address is one where nothing listens and
    // a connection is refused at once.
    test::HttpServer gone;
    base_url_ = gone.url("/v1");
  }
  cancel_after_waits_ = 7;
  test::TempDir logs;
  auto guard = logging::init(logs.path());
  TVL_ASSERT_OK(guard);
  ASSERT_TRUE(*guard) << "another logger is installed";
  EXPECT_THAT(run(), IsError(Kind::Cancelled, ""));
  (*guard)->flush();
  std::string lines;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) lines += test::read_file(file.path());
  for (int n = 1; n <= 7; ++n)
    EXPECT_THAT(lines, HasSubstr(fmt::format("模型连接中断，第 {} 次重试: 无法连接模型服务", n)));
  // The seventh wait cancels the turn, so there is no eighth attempt to log.
  EXPECT_THAT(lines, Not(HasSubstr("第 8 次")));

  // The delay doubles from one second up to 16 seconds. The next step would be 32 seconds, but the
  // delay is capped at 30 and stays there.
  EXPECT_THAT(waits_, ElementsAre(1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms));
  auto m = messages();
  ASSERT_EQ(m.size(), 1u);
  // No text had arrived, so the note is the entire content, with the two line breaks that would
  // otherwise set it off from the reply.
  EXPECT_EQ(m[0].content, "\n\n[本轮回复未完成：已取消]");
  EXPECT_EQ(compact(of_kind("delta").at(0).payload), R"({"content":"\n\n[本轮回复未完成：已取消]","reasoning":""})");
}

// Failures that end the exchange at once, after exactly one request.
struct FatalCase {
  std::string name;
  std::vector<Answer> answers;
  // Looked for anywhere in the displayed error, so a prefix for the error's kind may stand in
  // front of it.
  std::string message_start;
};

class FatalTest : public TurnLoopTest, public ::testing::WithParamInterface<FatalCase> {};

// An HTTP error status is an answer and not a broken connection, so 500 and 429 end the turn
// without a retry. A stream that breaks off is retried, which the last case of the table needs.
TEST_P(FatalTest, EndsTheTurn) {
  serve(GetParam().answers);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr(GetParam().message_start));
  EXPECT_EQ(server_.request_count(), GetParam().answers.size());
  // One wait lies between two requests. The cases with one answer expect no wait, and the last
  // one, with two broken streams and a failed fallback, expects two waits for its three requests.
  EXPECT_TRUE(waits_.size() + 1 == GetParam().answers.size());
}

// A piece of text without an end marker. Closing the connection after it makes the stream count as
// broken.
const std::string kBroken = chat::content_event("x");
INSTANTIATE_TEST_SUITE_P(
    Table, FatalTest,
    ::testing::Values(
        FatalCase{
            "ServerError", {Answer::error(500, R"({"error":{"message":"boom"}})")}, "模型服务请求失败 (HTTP 500)"},
        FatalCase{
            "RateLimit", {Answer::error(429, R"({"error":{"message":"slow down"}})")}, "模型服务请求失败 (HTTP 429)"},
        FatalCase{"Html",
                  {Answer::error(200, "<html></html>", "text/html")},
                  "模型服务未返回 SSE 流 (HTTP 200, Content-Type = text/html)"},
        FatalCase{"ArgumentsNotAnObject",
                  {Answer::sse(chat::tool_calls_answer(chat::tool_call(0, "c1", "look", "[1]")))},
                  "工具参数必须为 JSON 对象"},
        FatalCase{
            "NonStreamedFailureHasThePrefix",
            {Answer::sse(kBroken, Answer::End::Fin), Answer::sse(kBroken, Answer::End::Fin), Answer::json("not json")},
            "模型流连续中断，非流式请求未完成。\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TurnLoopTest, MediaTypeIgnoresCaseAndParameters) {
  // A plain comparison with "text/event-stream" would reject this header, and the reply would fail
  // like the Html case above.
  serve({Answer{200, "Text/Event-Stream; charset=utf-8", chat::answer("ok")}});
  TVL_ASSERT_OK(run());
  EXPECT_EQ(messages().at(0).content, "ok");
}

TEST_F(TurnLoopTest, EmptyModelIdFailsAfterTheAssistantRow) {
  // Blank but not empty: an id of spaces alone must count as no model chosen.
  model_id_ = "  ";
  EXPECT_THAT(run(), IsError(Kind::Invalid, "请先在设置中选择模型"));
  // The assistant row is inserted before the model id is checked, so it is there although no
  // request was sent.
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- usage and context length ------------------------------------------------------

TEST_F(TurnLoopTest, UsageIsStoredShownAndMeasured) {
  std::vector<std::optional<MeasuredPrompt>> measured;
  // Asked once for each exchange, so the list has an entry for both. There is no measurement
  // before the first one, and the second gets the usage that came with the first reply.
  compaction_.is_due = [&](const context::ModelContext&, const std::optional<MeasuredPrompt>& m) {
    measured.push_back(m);
    return false;
  };
  serve({Answer::sse(chat::tool_call(0, "c1", "look", "{}") + chat::finish_event("tool_calls") +
                     chat::usage_event(R"({"prompt_tokens":12,"completion_tokens":5})") + chat::kDone),
         Answer::sse(chat::content_event("ok") + chat::finish_event("stop") +
                     chat::usage_event(R"({"completion_tokens":3})") + chat::kDone)});
  TVL_ASSERT_OK(run());

  auto m = messages();
  EXPECT_EQ(m.at(0).token_count, 5);
  // Row 1 is the tool message, so the second reply is row 2.
  EXPECT_EQ(m.at(2).token_count, 3);
  EXPECT_EQ(compact(of_kind("usage").at(1).payload), R"({"completion_tokens":3})");
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_FALSE(measured[0]);
  // The count belongs to the request that was measured. It leaves out the assistant and tool
  // messages that were added after it.
  ASSERT_TRUE(measured[1]);
  EXPECT_EQ(measured[1]->prompt_tokens, 12u);
  EXPECT_EQ(measured[1]->messages, 2u);  // system and user were sent
}

// A compaction that is due runs, unforced, before the exchange's assistant
// message exists; its failure ends the turn there.
TEST_F(TurnLoopTest, DueCompactionRunsBeforeTheAssistantMessage) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    // Both rounds use one database. The reply of the first has to go, or the check for 0 rows
    // would fail in the second.
    TVL_ASSERT_OK(db().conn()->execute("DELETE FROM messages"));
    serve({Answer::sse(chat::answer("ok"))});
    std::vector<bool> forced;
    // A value that the callback cannot produce here, so a compaction that did not run is not
    // mistaken for one that found no rows.
    std::size_t assistant_rows_then = 99;
    compaction_.is_due = [](const context::ModelContext&, const std::optional<MeasuredPrompt>&) { return true; };
    compaction_.compact = [&](context::ModelContext&, bool is_forced) -> Result<bool> {
      forced.push_back(is_forced);
      assistant_rows_then = messages().size();
      if (fails) return fail(AppError::other("summary failed"));
      return true;
    };
    auto r = run();
    // One entry that is false: the compaction ran once and was not forced.
    EXPECT_THAT(forced, ElementsAre(false));
    EXPECT_EQ(assistant_rows_then, 0u);
    if (fails) {
      EXPECT_THAT(r, IsError(Kind::Other, "summary failed"));
      EXPECT_TRUE(messages().empty());
    } else {
      TVL_EXPECT_OK(r);
      EXPECT_EQ(messages().size(), 1u);
    }
  }
}

// A reply that cannot be stored is not retried: the database error ends the
// exchange after one request.
TEST_F(TurnLoopTest, AStoreFailureWhileStreamingIsFatal) {
  // The condition lets an empty message through, so the assistant row can be made. The write that
  // is refused is the first one with text in it.
  TVL_ASSERT_OK(db().conn()->exec(
      "CREATE TRIGGER refuse_reply BEFORE UPDATE OF content ON messages WHEN NEW.content<>'' "
      "BEGIN SELECT RAISE(ABORT,'refused'); END"));
  // The second answer is there for a retry that must not happen. If the loop did retry, the
  // request count would show it.
  serve({Answer::sse(chat::answer("ok")), Answer::sse(chat::answer("ok"))});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Db);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(waits_.empty());
  EXPECT_FALSE(seen("delta"));  // the piece's event went with the refused write
}

// A context-length rejection compacts by force and repeats the request on
// the same assistant message while each compaction lowers the estimate.
struct RecoveryCase {
  std::string name;
  std::vector<std::optional<std::uint64_t>> estimates;  // per forced compaction; none: nothing compacted
  bool succeeds;
};

class RecoveryTest : public TurnLoopTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, ContextLength) {
  const auto& c = GetParam();
  const Answer too_long =
      Answer::error(400, R"({"error":{"message":"maximum context length exceeded","code":"context_length_exceeded"}})");
  // One rejection for each planned compaction, followed by a reply that fits. The failing cases
  // end before that reply is asked for.
  std::vector<Answer> answers(c.estimates.size(), too_long);
  answers.push_back(Answer::sse(chat::answer("fits")));
  serve(answers);
  std::size_t forced = 0;
  // The first compaction is not measured against this 0, since an estimate of 100 after it is
  // accepted. Later ones are compared with the one before: 90 after 100 lets the request be
  // repeated, 100 after 100 ends the turn.
  std::uint64_t current = 0;
  compaction_.compact = [&](context::ModelContext&, bool is_forced) -> Result<bool> {
    EXPECT_TRUE(is_forced);
    const auto next = c.estimates.at(forced++);
    if (next) current = *next;
    // False means that nothing could be compacted. Repeating the same request would be pointless
    // then, so the turn ends after one rejection.
    return next.has_value();
  };
  compaction_.tokens = [&](const context::ModelContext&) { return current; };

  auto r = run();
  if (c.succeeds) {
    TVL_ASSERT_OK(r);
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].content, "fits");
    // Each repeat is announced with a reset, although no text was shown before it, so there are as
    // many resets as rejections.
    EXPECT_EQ(of_kind("reply-reset").size(), c.estimates.size());
  } else {
    // The turn ends with the model service's own rejection and not with an error about the
    // compaction.
    EXPECT_THAT(r, IsError(Kind::ContextLength, HasSubstr("模型服务请求失败 (HTTP 400)")));
  }
  // In the NotLower case this is 2: the second compaction has to run before its estimate can be
  // seen to be no lower.
  EXPECT_EQ(forced, c.estimates.size());
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryTest,
                         ::testing::Values(RecoveryCase{"OnceThenFits", {100}, true},
                                           RecoveryCase{"LowerEachTime", {100, 90}, true},
                                           RecoveryCase{"NotLower", {100, 100}, false},
                                           RecoveryCase{"NothingToCompact", {std::nullopt}, false}),
                         [](const auto& info) { return info.param.name; });

// ---- cancellation --------------------------------------------------------------------

TEST_F(TurnLoopTest, CancelMidStreamKeepsTheTextAndAddsTheNote) {
  // The connection stays open after "A" and sends nothing more, so the cancellation is what ends
  // the reply.
  serve({Answer::sse(chat::content_event("A"), Answer::End::Hang)});
  // Waits for the delta, so that the text is already stored and shown when the cancellation
  // arrives.
  cancel_when([this] { return seen("delta"); });
  EXPECT_THAT(run(), IsError(Kind::Cancelled, ""));

  EXPECT_EQ(messages().at(0).content, "A\n\n[本轮回复未完成：已取消]");
  // The second delta brings the note. There is no reset, because the text shown so far is kept.
  EXPECT_THAT(kinds(), ElementsAre("delta", "delta"));
}

TEST_F(TurnLoopTest, CancelMidToolCompletesThatCallAndSkipsTheRest) {
  serve({Answer::sse(
      chat::tool_calls_answer(chat::tool_call(0, "c1", "slow", "{}") + chat::tool_call(1, "c2", "look", "{}")))});
  // Cancels once the first tool is running. An earlier cancellation could end the turn before the
  // call under test had begun.
  cancel_when([this] { return tools_["slow"]->started->load(); });
  EXPECT_THAT(run(), IsError(Kind::Cancelled, ""));

  auto c = calls();
  // The second call has no row at all: it was not started, and so it is not recorded as cancelled
  // either.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, "error");
  EXPECT_EQ(c[0].result, R"({"error":"已取消"})");
  EXPECT_EQ(c[0].error, "已取消");
  EXPECT_TRUE(seen("tool-result"));
  EXPECT_EQ(messages().size(), 2u);  // the assistant message and the cancelled call's tool message
}

TEST_F(TurnLoopTest, CancelWhileAnApprovalWaits) {
  serve({Answer::sse(
      chat::tool_calls_answer(chat::tool_call(0, "c1", "touch", "{}") + chat::tool_call(1, "c2", "touch", "{}")))});
  // Nobody answers this request, so the approval is still waiting when the turn is cancelled.
  cancel_when([this] { return seen("approval-request"); });
  EXPECT_THAT(run(), IsError(Kind::Cancelled, ""));

  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].result, R"({"error":"已取消"})");
  // Both records of the approval are closed, the one on the call and the row in the approvals
  // table. The second call did not get as far as asking.
  EXPECT_EQ(c[0].approval_status, "cancelled");
  EXPECT_THAT(approval_statuses(), ElementsAre("cancelled"));
}

class ExpiryTest : public TurnLoopTest {
 protected:
  // Set in the constructor because SetUp of the base fixture already passes the options on. With
  // one millisecond the approval runs out without any helper thread.
  ExpiryTest() { approval_options_.limit = 1ms; }
};

TEST_F(ExpiryTest, AnUnansweredApprovalExpires) {
  serve({call_reply("touch", "{}"), Answer::sse(chat::answer("ok"))});
  TVL_ASSERT_OK(run());
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // Running out of time counts as a refusal: the call ends with a permission error, its approval
  // is marked cancelled, and the turn goes on to its reply.
  EXPECT_EQ(c[0].error, "权限被拒绝: 审批已过期");
  EXPECT_EQ(c[0].approval_status, "cancelled");
  EXPECT_TRUE(tools_["touch"]->runs->empty());
}
}  // namespace
}  // namespace tvl::agent::runtime::loop
