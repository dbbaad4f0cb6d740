// The exchanges of a turn: one assistant message each, its attempts with
// retries and the fallback to non-streamed requests, the reply stored and
// shown as it arrives, and the recovery from a context-length rejection.

#include <limits>
#include <string>

// The agent headers come before any declaration of this namespace (unity
// builds), where their `runtime::` would otherwise name it.
#include "agent/runtime/turn_loop_impl.h"
#include "agent/runtime/turn.h"
#include "agent/web_download_tool/web_download_tool.h"
#include "base/utf8/utf8.h"
#include "mods/download_tasks/agent_args.h"
#include "mods/resolutions/history.h"
#include "platform/logging/logging.h"
#include "store/settings/settings.h"

namespace tvl::agent::runtime::loop {

namespace {

constexpr std::string_view kLogTarget = "tvl::agent::runtime";

// The reply text of one attempt as far as it arrived, stored whole on every
// piece so that the stored reply always equals what was shown.
struct AttemptText {
  std::string content;
  std::string reasoning;
};

// The usage's "completion_tokens" as a signed 64-bit integer, 0 for anything
// else.
std::int64_t completion_tokens(const json::Value& usage) {
  const auto* v = usage.find("completion_tokens");
  if (!v) return 0;
  if (v->type() == json::Type::Unsigned)
    return v->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v->as_unsigned())
               : 0;
  if (v->type() == json::Type::Signed) return v->as_signed();
  return 0;
}

std::optional<std::uint64_t> positive_prompt_tokens(const json::Value& usage) {
  const auto* v = usage.find("prompt_tokens");
  if (!v || v->type() != json::Type::Unsigned || v->as_unsigned() == 0) return std::nullopt;
  return v->as_unsigned();
}

class Exchange {
 public:
  Exchange(const TurnScope& scope, const ModelSide& model, context::ModelContext& context, std::string message_id)
      : scope_(scope), model_(model), context_(context), message_id_(std::move(message_id)) {}

  // The model request with retries: a finished, validated reply or the
  // error that ends it.
  Result<sse::Completion> request() {
    TVL_TRY(settings::parse_model_base_url(model_.config.base_url));
    if (utf8::trim_white_space(model_.config.model_id).empty()) return fail(AppError::invalid("请先在设置中选择模型"));

    std::uint64_t attempt = 0;
    auto delay = model_.first_retry_delay;
    std::uint8_t stream_breaks = 0;
    client::Delivery delivery;
    const client::DeltaCallback sink = [this](sse::Delta delta, client::Delivery& flags) {
      return on_delta(std::move(delta), flags);
    };
    for (;;) {
      const bool streaming = stream_breaks < 2;
      delivery.replace_previous_output = delivery.output_delivered;
      text_ = {};
      if (scope_.cancel.is_cancelled()) return fail(AppError::cancelled());
      auto outcome = model_.client.complete_once(model_.config, context_.messages(), model_.tools, scope_.cancel, sink,
                                                 streaming, delivery);
      if (outcome) {
        // This attempt showed nothing of its own: what an earlier one
        // showed must not stay.
        if (delivery.replace_previous_output)
          TVL_TRY(scope_.events->reset_reply(scope_.turn_id, scope_.conversation_id, message_id_));
        return std::move(*outcome);
      }
      auto& failure = outcome.error();
      if (failure.retry == client::RetryClass::Final) return fail(std::move(failure.error));
      if (streaming && failure.retry == client::RetryClass::StreamBreak) ++stream_breaks;
      if (attempt < std::numeric_limits<std::uint64_t>::max()) ++attempt;
      TVL_WARN(kLogTarget, "模型连接中断，第 {} 次重试: {}", attempt, failure.error.display());
      const bool waited =
          model_.wait ? model_.wait(delay, scope_.cancel) : ::tvl::runtime::sleep_for(delay, scope_.cancel);
      if (!waited || scope_.cancel.is_cancelled()) return fail(AppError::cancelled());
      delay = client::next_retry_delay(delay, model_.max_retry_delay);
    }
  }

  const std::string& message_id() const { return message_id_; }

 private:
  Result<void> on_delta(sse::Delta delta, client::Delivery& flags) {
    if (flags.replace_previous_output) {
      TVL_TRY(scope_.events->reset_reply(scope_.turn_id, scope_.conversation_id, message_id_));
      flags.replace_previous_output = false;
    }
    flags.output_delivered = true;
    text_.content += delta.text();
    text_.reasoning += delta.reasoning();
    auto payload = json::Value::object();
    payload.add("content", delta.text());
    payload.add("reasoning", delta.reasoning());
    // The stored reply and its "delta" go in one transaction, so the log
    // never shows text the message does not hold.
    std::optional<events::AgentEvent> recorded;
    {
      auto conn = scope_.db->conn();
      auto tx = TVL_TRY(conn->begin());
      TVL_TRY(conn->execute("UPDATE messages SET content=?1,reasoning=?2 WHERE id=?3", text_.content, text_.reasoning,
                            message_id_));
      recorded = TVL_TRY(
          scope_.events->record(*conn, scope_.turn_id, scope_.conversation_id, message_id_, "delta", payload));
      TVL_TRY(tx.commit());
    }
    scope_.events->deliver(*recorded);
    return {};
  }

  const TurnScope& scope_;
  const ModelSide& model_;
  context::ModelContext& context_;
  std::string message_id_;
  AttemptText text_;
};

// A cancelled exchange keeps what it showed and says that it stopped there.
Result<void> note_cancelled(const TurnScope& scope, std::string_view message_id) {
  const std::string note = "\n\n[" + std::string(scope.strings->reply_incomplete) + "]";
  TVL_TRY(run_statement(*scope.db, "UPDATE messages SET content=content||?1 WHERE id=?2", note, message_id));
  auto payload = json::Value::object();
  payload.add("content", note);
  payload.add("reasoning", "");
  (void)scope.events->emit(scope.turn_id, scope.conversation_id, message_id, "delta", payload);
  return fail(AppError::cancelled());
}

}  // namespace

void apply_history_forms(std::vector<sse::ToolCall>& calls, const tools::ToolRegistry& registry) {
  for (auto& call : calls) {
    if (call.name == "download_web_mod") {
      call.arguments = web_download_tool::history_arguments(call.arguments);
    } else if (call.name == "download_mod") {
      call.arguments = sources::resolutions::history_arguments(call.arguments, download_tasks::resolution_records());
    } else if (auto tool = registry.get(call.name)) {
      if (auto form = (*tool)->history_arguments(call.arguments)) call.arguments = std::move(*form);
    }
  }
}

Result<void> run_exchanges(const TurnScope& scope, const ModelSide& model, context::ModelContext& context,
                           const Compaction& compaction, const tools::ToolContext& tool_context) {
  std::optional<MeasuredPrompt> measured;
  for (;;) {
    if (scope.cancel.is_cancelled()) return fail(AppError::cancelled());
    const bool due = compaction.is_due(context, measured);
    measured.reset();
    if (due) TVL_TRY(compaction.compact(context, false));

    auto message_id =
        TVL_TRY(append_message(*scope.db, scope.conversation_id, "assistant", "", std::nullopt, std::nullopt));
    if (scope.set_latest_message) scope.set_latest_message(message_id);
    Exchange exchange(scope, model, context, message_id);

    std::optional<std::uint64_t> recovered_estimate;
    std::optional<sse::Completion> reply;
    while (!reply) {
      auto outcome = exchange.request();
      if (outcome) {
        reply.emplace(std::move(*outcome));
        break;
      }
      if (outcome.error().is(error::Kind::Cancelled)) return note_cancelled(scope, message_id);
      if (!outcome.error().is(error::Kind::ContextLength)) return fail(std::move(outcome).error());
      // Repeat only while each forced compaction still makes the request
      // smaller; otherwise the rejection stands.
      if (!TVL_TRY(compaction.compact(context, true))) return fail(std::move(outcome).error());
      const std::uint64_t estimate = compaction.tokens(context);
      if (recovered_estimate && estimate >= *recovered_estimate) return fail(std::move(outcome).error());
      recovered_estimate = estimate;
      TVL_TRY(scope.events->reset_reply(scope.turn_id, scope.conversation_id, message_id));
    }

    auto calls = TVL_TRY(reply->calls());
    if (const auto& usage = reply->usage()) {
      if (auto prompt = positive_prompt_tokens(*usage)) measured = MeasuredPrompt{context.messages().size(), *prompt};
      TVL_TRY(run_statement(*scope.db, "UPDATE messages SET token_count=?1 WHERE id=?2", completion_tokens(*usage),
                            message_id));
      TVL_TRY(scope.events->emit(scope.turn_id, scope.conversation_id, message_id, "usage", *usage));
    }

    apply_history_forms(calls, *scope.registry);
    std::optional<json::Value> stored_calls;
    if (!calls.empty()) {
      stored_calls = json::Value::array();
      for (const auto& call : calls) stored_calls->push_back(call.as_json());
    }
    std::optional<std::string> calls_text;
    if (stored_calls) calls_text = TVL_TRY(json::to_text(*stored_calls));
    TVL_TRY(run_statement(*scope.db, "UPDATE messages SET tool_calls_json=?1 WHERE id=?2", calls_text, message_id));

    auto assistant = json::Value::object();
    assistant.add("role", "assistant");
    assistant.add("content", reply->content());
    if (stored_calls) assistant.add("tool_calls", *stored_calls);
    context.push(message_id, std::move(assistant));

    if (calls.empty()) return {};
    reply.reset();
    TVL_TRY(run_tool_calls(scope, calls, tool_context, context, message_id));
  }
}

}  // namespace tvl::agent::runtime::loop
