// The turn task: the loop to its end, then the final status, "error",
// "done" and the removal of the active turn.
#include <chrono>

#include "agent/runtime/runtime.h"
#include "base/json/native_message.h"
#include "agent/runtime/turn_task_impl.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "store/app_locale/app_locale.h"

namespace tvl::agent::runtime {
namespace {

// Immediate attempts of a final status write before it is kept for later.
constexpr int kFinalWriteAttempts = 3;
// How long a kept final write waits for its next attempt.
constexpr std::chrono::seconds kFinalWriteRetry{30};

Result<void> write_row(const db::Db& db, const FinalTurnWrite& write) {
  auto conn = db.conn();
  TVL_TRY(conn->execute("UPDATE agent_turns SET status=?1,error=?2,finished_at=?3 WHERE id=?4", write.status,
                        write.error, write.finished_at, write.turn_id));
  return {};
}

// Writes what is kept, all conversations, and arms itself again while
// something stays kept.
void arm_final_write_retry(const AgentRuntime& rt) {
  rt.active_turns->final_write_retry_armed = true;
  (void)rt.files.env().runtime().run_after(kFinalWriteRetry, [rt] {
    std::lock_guard lock(rt.active_turns->mutex);
    rt.active_turns->final_write_retry_armed = false;
    {
      auto conn = rt.db().conn();
      (void)rt.flush_final_writes(*conn, std::nullopt);
    }
    if (!rt.active_turns->pending_final_writes.empty()) arm_final_write_retry(rt);
  });
}

}  // namespace

void AgentRuntime::write_final_status(FinalTurnWrite write) const {
  for (int attempt = 0; attempt < kFinalWriteAttempts; ++attempt)
    if (write_row(db(), write)) return;
  // A row left "running" would refuse every later turn start and the
  // deletion of its conversation until the next start of the application.
  std::lock_guard lock(active_turns->mutex);
  active_turns->pending_final_writes.push_back(std::move(write));
  if (!active_turns->final_write_retry_armed) arm_final_write_retry(*this);
}

namespace detail {

void run_turn_task(TurnTask task, const RunTurn& run) {
  const AgentRuntime& rt = task.runtime;
  const std::string locale = app_locale::effective(rt.files.env(), rt.db());
  const auto& strings = chat_strings::for_locale(locale);
  const std::string conversation = task.request.conversation_id;

  auto outcome = run(rt, task.settings, task.request, task.mode, task.cancel, task.latest_message_id, locale, strings);

  std::string status = "done";
  std::optional<std::string> error_text;
  std::optional<error::NativeMessage> error_message;
  if (!outcome) {
    if (outcome.error().is(error::Kind::Cancelled)) {
      status = "cancelled";
    } else {
      status = "error";
      error_text = outcome.error().display();
      error_message = outcome.error().presentation();
    }
  }
  rt.write_final_status({task.turn_id, conversation, status, error_text, util::now()});

  if (error_text) {
    auto payload = json::Value::object();
    payload.add("message", *error_text);
    // The keyed form beside the text, for the window's language.
    if (auto keyed = json::to_value(*error_message)) payload.add("error", std::move(*keyed));
    (void)rt.events.emit(task.turn_id, conversation, task.latest_message_id, "error", payload);
  }

  auto done = json::Value::object();
  done.add("status", status);
  if (status == "cancelled") done.add("reason", std::string(strings.cancelled));
  Result<events::AgentEvent> recorded = std::unexpected(AppError::cancelled());
  {
    // "done" is in the log before the conversation counts as idle.
    std::lock_guard lock(rt.active_turns->mutex);
    {
      auto conn = rt.db().conn();
      recorded = rt.events.record(*conn, task.turn_id, conversation, std::nullopt, "done", done);
    }
    rt.active_turns->turns.erase(conversation);
  }
  if (recorded) rt.events.deliver(*recorded);
}

}  // namespace detail
}  // namespace tvl::agent::runtime
