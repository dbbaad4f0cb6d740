// The tool calls of one model reply: stored, shown, prepared, asked for when
// the permission mode and effect class require it, executed, stored again
// and handed back to the model as tool messages.

#include <chrono>
#include <string>

// The agent headers come before any declaration of this namespace (unity
// builds), where their `runtime::` would otherwise name it.
#include "agent/plugin_receipts/plugin_receipts.h"
#include "base/json/native_message.h"
#include "agent/runtime/turn_loop_impl.h"
#include "agent/runtime/turn.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"

namespace tvl::agent::runtime::loop {

namespace {

struct CallStart {
  std::string id;
  env::SteadyClock::time_point started;
};

// Prepares on a blocking worker so that cancelling the turn ends the wait at
// once; the preparation changes nothing, and it sees the cancelled token in
// its context.
Result<tools::PreparedTool> prepare_raced(const TurnScope& scope, const tools::SharedTool& tool,
                                          const tools::ToolContext& context, const json::Value& arguments) {
  if (scope.cancel.is_cancelled()) return fail(AppError::cancelled());
  auto task = scope.env->runtime().spawn_blocking(
      [tool, context, arguments]() -> Result<tools::PreparedTool> { return tool->prepare(context, arguments); });
  return task.get(scope.cancel);
}

// Asks the user; the outcome is the call's result for a question, nothing
// for an approved call, or the call's error.
Result<std::optional<json::Value>> ask(const TurnScope& scope, const CallStart& call, std::string_view name,
                                       std::string_view message_id, const tools::PreparedTool& prepared) {
  TVL_TRY(run_statement(*scope.db, "UPDATE tool_calls SET approval_status='pending' WHERE id=?1", call.id));
  auto response = TVL_TRY(scope.approvals->request(scope.conversation_id, scope.turn_id, message_id, call.id, name,
                                                   prepared.preview, scope.cancel));
  TVL_TRY(run_statement(*scope.db, "UPDATE tool_calls SET approval_status=?1 WHERE id=?2",
                        std::string_view(response.approved ? "approved" : "rejected"), call.id));
  if (prepared.effect == tools::Effect::Question) {
    auto answer = json::Value::object();
    answer.add("answer", std::move(response.answer));
    return std::optional<json::Value>(std::move(answer));
  }
  return std::optional<json::Value>();
}

// Steps 4 to 9 of a call: its outcome, never a turn-level failure.
Result<json::Value> outcome_of(const TurnScope& scope, const sse::ToolCall& call, const CallStart& start,
                               const json::Value& arguments, const tools::ToolContext& context,
                               std::string_view message_id, std::optional<std::string>& host_tool_kind) {
  auto tool = TVL_TRY(scope.registry->get(call.name));
  host_tool_kind = tool->host_tool_kind();
  auto prepared = TVL_TRY(prepare_raced(scope, tool, context, arguments));
  auto decision = TVL_TRY(policy::approval_for(prepared.effect, scope.mode));
  // A call that acts in the user's name where it cannot be taken back asks
  // under every mode, full trust included.
  if (prepared.always_asks && decision == policy::Approval::Run) decision = policy::Approval::Ask;
  switch (decision) {
    case policy::Approval::Run:
      break;
    case policy::Approval::Ask:
    case policy::Approval::Question: {
      // A question is answered, never executed, whatever class the
      // decision names it by.
      auto answered = TVL_TRY(ask(scope, start, call.name, message_id, prepared));
      if (answered) return std::move(*answered);
      break;
    }
  }
  return tool->execute(context, arguments, std::move(prepared));
}

}  // namespace

Result<void> run_tool_calls(const TurnScope& scope, const std::vector<sse::ToolCall>& calls,
                            const tools::ToolContext& tool_context, context::ModelContext& context,
                            std::string_view assistant_message_id) {
  for (const auto& call : calls) {
    if (scope.cancel.is_cancelled()) return fail(AppError::cancelled());
    auto arguments = TVL_TRY(json::parse(call.arguments));

    CallStart start{util::new_id("tool"), scope.env->steady_now()};
    TVL_TRY(run_statement(
        *scope.db,
        "INSERT INTO tool_calls (id,conversation_id,message_id,name,arguments_json,status,started_at) "
        "VALUES (?1,?2,?3,?4,?5,'running',?6)",
        start.id, scope.conversation_id, assistant_message_id, call.name, call.arguments, util::timestamp(*scope.env)));
    auto started = json::Value::object();
    started.add("toolCallId", start.id);
    started.add("providerCallId", call.id);
    started.add("name", call.name);
    started.add("arguments", arguments);
    TVL_TRY(scope.events->emit(scope.turn_id, scope.conversation_id, assistant_message_id, "tool-start", started));

    std::optional<std::string> host_tool_kind;
    auto outcome = outcome_of(scope, call, start, arguments, tool_context, assistant_message_id, host_tool_kind);

    const bool cancelled = !outcome && outcome.error().is(error::Kind::Cancelled);
    std::optional<std::string> error_text;
    json::Value result;
    if (outcome) {
      result = std::move(*outcome);
    } else {
      error_text = cancelled ? std::string(scope.strings->cancelled) : outcome.error().display();
      result = json::Value::object();
      result.add("error", *error_text);
    }
    const std::string result_text = TVL_TRY(json::to_text(result));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(scope.env->steady_now() - start.started).count();
    TVL_TRY(run_statement(
        *scope.db,
        "UPDATE tool_calls SET status=?1,result_json=?2,error=?3,finished_at=?4,duration_ms=?5,"
        "approval_status=COALESCE((SELECT status FROM approvals WHERE tool_call_id=?6 ORDER BY rowid DESC LIMIT 1),"
        "approval_status) WHERE id=?6",
        std::string_view(outcome ? "done" : "error"), result_text, error_text, util::timestamp(*scope.env),
        static_cast<std::int64_t>(elapsed), start.id));

    std::string model_text = result_text;
    if (outcome) {
      if (auto receipt = plugin_tools::model_receipt(call.name, result)) model_text = TVL_TRY(json::to_text(*receipt));
    }
    auto tool_message_id = TVL_TRY(
        append_message(*scope.db, scope.conversation_id, "tool", model_text, std::nullopt, std::string_view(call.id)));
    auto for_model = json::Value::object();
    for_model.add("role", "tool");
    for_model.add("tool_call_id", call.id);
    for_model.add("content", model_text);
    context.push(std::move(tool_message_id), std::move(for_model));

    auto finished = json::Value::object();
    finished.add("toolCallId", start.id);
    // The call as the model named it, as in its start: a page that read the
    // stored messages after the start knows the card by this name only.
    finished.add("providerCallId", call.id);
    finished.add("name", call.name);
    finished.add("status", outcome ? "done" : "error");
    finished.add("result", std::move(result));
    // The window shows the failure in its own language from the keyed form;
    // the result's text stays what the model reads.
    if (!outcome && !cancelled) finished.add("errorMessage", TVL_TRY(json::to_value(outcome.error().presentation())));
    if (host_tool_kind) finished.add("hostToolKind", *host_tool_kind);
    TVL_TRY(scope.events->emit(scope.turn_id, scope.conversation_id, assistant_message_id, "tool-result", finished));

    if (cancelled) return fail(AppError::cancelled());
  }
  return {};
}

}  // namespace tvl::agent::runtime::loop
