#pragma once
// The model-and-tool loop of one turn, as functions over explicit
// parameters: `AgentRuntime::run_turn` prepares the turn once and hands
// these functions what they need; nothing here keeps state between turns.
//
// One exchange is one assistant message: compaction when due, the empty
// assistant row, attempts through the model client's `complete_once` with
// this loop's own retry bookkeeping (the client's back-off rule and delays,
// never a second copy), the reply stored and shown as it streams, usage,
// the history forms of the calls and then the calls themselves, one after
// another, with approvals where the permission mode and the effect class
// require them.
//
// Threads: everything runs on the turn task's thread and blocks it (model
// requests, back-off waits, approval waits, tool execution); each long wait
// is raced with the turn's token. The database lock is taken for one
// statement or one short transaction at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval/approval.h"
#include "agent/chat_strings/chat_strings.h"
#include "agent/client/client.h"
#include "agent/context/context.h"
#include "agent/events/events.h"
#include "agent/policy/permission.h"
#include "agent/sse/sse.h"
#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"
#include "store/db/db.h"

namespace tvl::agent::runtime::loop {

// One statement under the database lock.
template <typename... Args>
Result<void> run_statement(const db::Db& db, std::string_view sql, const Args&... args) {
  auto conn = db.conn();
  TVL_TRY(conn->execute(sql, args...));
  return {};
}

using context::MeasuredPrompt;

// The compaction the loop asks before each exchange and after a
// context-length rejection. `AgentRuntime::run_turn` fills it from the
// turn's `context::Compression`; tests hand in their own.
struct Compaction {
  // Whether the history must be compacted before the next request.
  std::function<bool(const context::ModelContext&, const std::optional<MeasuredPrompt>&)> is_due;
  // Rewrites the context in place; true when it compacted.
  std::function<Result<bool>(context::ModelContext&, bool forced)> compact;
  // The estimate of a whole request with the context's messages.
  std::function<std::uint64_t(const context::ModelContext&)> tokens;
};

// The pause before a retry: true when it passed, false when the token was
// cancelled first. The default is runtime::sleep_for; tests record the
// delays instead of waiting them out.
using RetryWait = std::function<bool(std::chrono::milliseconds, const ::tvl::runtime::CancellationToken&)>;

// What every step of a turn writes to and reads from.
struct TurnScope {
  std::string turn_id;
  std::string conversation_id;
  policy::PermissionMode mode = policy::PermissionMode::RequestApproval;
  const db::Db* db = nullptr;
  const events::Events* events = nullptr;
  const approval::Approvals* approvals = nullptr;
  const tools::ToolRegistry* registry = nullptr;
  const env::Env* env = nullptr;  // clocks of the tool calls' times
  const chat_strings::ChatStrings* strings = nullptr;
  ::tvl::runtime::CancellationToken cancel;
  // Receives the id of each new assistant message (the turn's latest
  // message id, which the turn task puts on its "error" event).
  std::function<void(const std::string&)> set_latest_message;
};

// The model side of a turn, prepared once.
struct ModelSide {
  client::ModelClient client;
  client::ModelConfig config;
  std::vector<json::Value> tools;  // definitions taken once for the turn
  std::chrono::milliseconds first_retry_delay{1000};
  std::chrono::milliseconds max_retry_delay{30000};
  RetryWait wait;  // empty: runtime::sleep_for
};

// The exchanges of a turn until a reply without tool calls (success), an
// error that is not retried, or cancellation (Cancelled).
Result<void> run_exchanges(const TurnScope& scope, const ModelSide& model, context::ModelContext& context,
                           const Compaction& compaction, const tools::ToolContext& tool_context);

// Replaces each call's argument text by its history form, in place.
void apply_history_forms(std::vector<sse::ToolCall>& calls, const tools::ToolRegistry& registry);

// The calls of one reply, one after another. Returns normally for the next
// exchange; Cancelled after a cancelled call; a storage error.
Result<void> run_tool_calls(const TurnScope& scope, const std::vector<sse::ToolCall>& calls,
                            const tools::ToolContext& tool_context, context::ModelContext& context,
                            std::string_view assistant_message_id);

}  // namespace tvl::agent::runtime::loop
