#pragma once
// A real agent runtime over a test data folder, one conversation, and a
// scripted chat-completions server whose next answer the test computes
// from what the earlier calls stored; every approval request is answered
// as the test says. Shared by the adapter-package and publication tool
// tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/chat_strings/chat_strings.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/turn.h"
#include "chat_script.h"
#include "http_server.h"
#include "memory_secret_store.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::test {

class TurnHarness {
 public:
  // Answer number `n` of the turn (0 first) as an event-stream body.
  using Answers = std::function<std::string(int n)>;
  // Decides an approval request from its event payload; true approves.
  using Decide = std::function<bool(const json::Value& payload)>;

  Result<void> start(const transaction::FileEngine& engine, agent::runtime::ToolFamilies families) {
    auto sink = std::make_shared<const agent::events::Sink>([this](const agent::events::AgentEvent& e) {
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
    });
    settings::Settings settings(engine.db(), secrets_, engine.env());
    auto started =
        agent::runtime::AgentRuntime::with_runtime(engine, std::move(settings), nullptr, sink, std::move(families));
    if (!started) return std::unexpected(std::move(started).error());
    runtime_.emplace(std::move(*started));
    TVL_TRY(rows::insert_conversation(engine.db(), {.id = "conv_1"}));
    return {};
  }

  // Runs one turn to its end in `mode`.
  Result<void> run(const transaction::FileEngine& engine, agent::policy::PermissionMode mode, Answers answers,
                   Decide decide) {
    auto count = std::make_shared<int>(0);
    server_.route("/v1/chat/completions", [answers, count](HttpExchange& ex) {
      ex.reply(200, answers((*count)++), {{"Content-Type", "text/event-stream"}});
    });
    TVL_TRY(agent::runtime::append_message(engine.db(), "conv_1", "user", "go", std::nullopt, std::nullopt));
    {
      std::lock_guard lock(runtime_->active_turns->mutex);
      runtime_->active_turns->turns["conv_1"] = agent::runtime::ActiveTurn{"turn_1", cancel_};
    }
    std::atomic<bool> done = false;
    std::thread answerer([&] {
      std::size_t handled = 0;
      while (!done) {
        std::vector<agent::events::AgentEvent> requests;
        {
          std::lock_guard lock(mutex_);
          for (const auto& e : seen_)
            if (e.kind == "approval-request") requests.push_back(e);
        }
        for (; handled < requests.size(); ++handled) {
          const auto& payload = requests[handled].payload;
          const bool approved = decide(payload);
          (void)runtime_->approvals.respond("conv_1", payload.find("approvalId")->as_string(), {.approved = approved});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    settings::AppSettings app;
    app.base_url = base_url();
    app.model = "test-model";
    agent::runtime::TurnRequest request{.conversation_id = "conv_1", .content = "go"};
    auto result = runtime_->run_turn(app, request, mode, cancel_, latest_, "zh-CN", agent::chat_strings::for_locale("zh-CN"));
    done = true;
    answerer.join();
    return result;
  }

  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(e.kind);
    return out;
  }

  agent::runtime::AgentRuntime& runtime() { return *runtime_; }
  // The scripted model's base URL, for settings that name it (a tool that
  // asks the configured model itself).
  std::string base_url() const { return server_.url("/v1/"); }

 private:
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::optional<agent::runtime::AgentRuntime> runtime_;
  ::tvl::runtime::CancellationToken cancel_;
  std::string latest_;
  std::mutex mutex_;
  std::vector<agent::events::AgentEvent> seen_;
  HttpServer server_;
};

// One tool call of a reply, its arguments written from a JSON value.
inline std::string call_answer(std::string_view id, std::string_view name, const json::Value& arguments) {
  return chat::tool_calls_answer(chat::tool_call(0, id, name, TVL_MUST(json::to_text(arguments))));
}

}  // namespace tvl::test
