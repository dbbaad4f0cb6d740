// The model-and-tool loop against a scripted chat-completions server on
// 127.0.0.1 and a real database: replies stored and shown as they stream,
// retries and the non-streamed fallback (back-off waits recorded, never
// slept), the fatal failures, context-length recovery, and tool calls with
// approvals answered from a test thread.

// Before the loop's header, which opens the runtime namespace.
#include "agent/tools/builtin.h"
#include "agent/runtime/turn_loop_impl.h"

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
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace chat = test::chat;
namespace rows = test::rows;

json::Value parse(std::string_view text) { return *json::parse(text); }
std::string compact(const json::Value& v) { return *json::to_canonical_text(v); }

// A test tool with a chosen effect class and name. It records what it ran
// with, reports one progress value, and with `slow` waits for its token and
// stops with Cancelled.
class TestTool final : public tools::AgentTool {
 public:
  TestTool(std::string name, tools::Effect effect) : name_(std::move(name)), effect_(effect) {}

  std::optional<std::string> history_form;  // the history form of every call
  std::optional<std::string> host_kind;
  bool slow = false;
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<std::string>> runs = std::make_shared<std::vector<std::string>>();

  tools::ToolDefinition definition() const override {
    return {name_, "test tool", parse(R"({"type":"object"})"), effect_};
  }
  std::optional<std::string> host_tool_kind() const override { return host_kind; }
  std::optional<std::string> history_arguments(std::string_view) const override { return history_form; }
  Result<tools::PreparedTool> prepare(const tools::ToolContext&, const json::Value& arguments) const override {
    return tools::PreparedTool{.preview = arguments, .effect = effect_};
  }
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
    approvals_.emplace(*events_, approval_options_);
    for (auto [name, effect] : {std::pair{"touch", tools::Effect::Change}, std::pair{"look", tools::Effect::ReadOnly},
                                std::pair{"tidy", tools::Effect::Contained},
                                std::pair{"forbidden", tools::Effect::Forbidden}}) {
      tools_[name] = std::make_shared<TestTool>(name, effect);
    }
    tools_["slow"] = std::make_shared<TestTool>("slow", tools::Effect::ReadOnly);
    tools_["slow"]->slow = true;
    for (auto& [name, tool] : tools_) TVL_ASSERT_OK(registry_.register_tool(tool));
    TVL_ASSERT_OK(registry_.register_tool(std::make_shared<tools::Builtin>(
        "ask_user", std::make_shared<const tools::BuiltinServices>(tools::default_builtin_services()))));
    server_.route("/v1/chat/completions", script_.handler());
  }
  void TearDown() override {
    cancel_.cancel();
    if (answerer_.joinable()) answerer_.join();
  }

  void serve(std::vector<Answer> answers) {
    script_ = Script(std::move(answers));
    server_.route("/v1/chat/completions", script_.handler());
  }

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
    s.set_latest_message = [this](const std::string& id) { latest_ = id; };
    return s;
  }

  Result<void> run() {
    ModelSide model;
    model.config.base_url = base_url_.empty() ? server_.url("/v1") : base_url_;
    model.config.model_id = model_id_;
    model.tools = registry_.definitions();
    model.wait = [this](std::chrono::milliseconds delay, const ::tvl::runtime::CancellationToken& token) {
      waits_.push_back(delay);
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
    last_context_ = context.messages().back();
    return result;
  }

  // Answers the next approval request from a test thread.
  void answer_with(std::string response) {
    answerer_ = std::thread([this, response] {
      std::string id;
      ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(mutex_);
        for (const auto& e : seen_)
          if (e.kind == "approval-request") id = e.payload.find("approvalId")->as_string();
        return !id.empty();
      }));
      auto r = json::from_text<approval::ApprovalResponse>(response);
      TVL_ASSERT_OK(r);
      TVL_EXPECT_OK(approvals_->respond("conv_1", id, *r));
    });
  }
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
    ASSERT_EQ(replayed->size(), seen_.size());
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      EXPECT_EQ((*replayed)[i].kind, seen_[i].kind);
      EXPECT_EQ(compact((*replayed)[i].payload), compact(seen_[i].payload));
      EXPECT_EQ((*replayed)[i].message_id, seen_[i].message_id);
    }
  }

  struct MessageRow {
    std::string role;
    std::string content;
    std::optional<std::string> tool_calls_json;
    std::optional<std::string> tool_call_id;
    std::optional<std::int64_t> token_count;
  };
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
  json::Value request_body(std::size_t i) { return parse(server_.requests().at(i).body); }

  static Answer call_reply(std::string_view name, std::string_view arguments, std::string_view id = "call_1") {
    return Answer::sse(chat::tool_calls_answer(chat::tool_call(0, id, name, arguments)));
  }

  policy::PermissionMode mode_ = policy::PermissionMode::RequestApproval;
  approval::ApprovalOptions approval_options_;
  std::string model_id_ = "test-model";
  std::string base_url_;
  std::size_t cancel_after_waits_ = 1000;
  std::vector<std::chrono::milliseconds> waits_;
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
  std::optional<events::Events> events_;
  std::optional<approval::Approvals> approvals_;
  Script script_{{}};
  test::HttpServer server_;
  std::thread answerer_;
};

// ---- replies and tool calls ------------------------------------------------------

TEST_F(TurnLoopTest, ApprovedCallThenTextReply) {
  serve({call_reply("touch", R"({"path":"a"})"), Answer::sse(chat::answer("好了"))});
  answer_with(R"({"approved":true})");
  TVL_ASSERT_OK(run());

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
  EXPECT_EQ(parse(*m[0].tool_calls_json),
            parse(R"([{"id":"call_1","type":"function","function":{"name":"touch","arguments":"{\"path\":\"a\"}"}}])"));
  EXPECT_EQ(m[1].role, "tool");
  EXPECT_EQ(m[1].tool_call_id, "call_1");
  EXPECT_EQ(parse(m[1].content), parse(R"({"ran":"touch"})"));
  EXPECT_EQ(m[2].role, "assistant");
  EXPECT_EQ(m[2].content, "好了");
  EXPECT_FALSE(m[2].tool_calls_json);
  EXPECT_EQ(latest_, of_kind("delta").at(0).message_id);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, "done");
  EXPECT_EQ(c[0].approval_status, "approved");
  EXPECT_THAT(*tools_["touch"]->runs, ElementsAre(R"({"path":"a"})"));
  // The model reads the tool message next, and a reply without calls ends
  // the context with an assistant message without "tool_calls".
  const auto body = request_body(1);
  const auto& sent = body.find("messages")->items();
  EXPECT_EQ(compact(sent.back()), compact(parse(R"({"role":"tool","tool_call_id":"call_1","content":")" +
                                                chat::json_escape(m[1].content) + R"("})")));
  EXPECT_FALSE(last_context_.find("tool_calls"));
}

}  // namespace
}  // namespace tvl::agent::runtime::loop
