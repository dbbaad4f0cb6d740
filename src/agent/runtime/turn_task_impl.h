#pragma once
// The turn start and the turn task over an explicit model-and-tool loop:
// `AgentRuntime::begin_turn` runs them with `AgentRuntime::run_turn`; tests
// hand in a loop of their own. Locks as runtime.h.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/chat_strings/chat_strings.h"
#include "agent/events/events.h"
#include "agent/policy/permission.h"
#include "agent/runtime/runtime.h"
#include "base/error/error.h"
#include "store/settings/settings.h"

namespace tvl::agent::runtime::detail {

// The loop a turn task runs: the arguments of AgentRuntime::run_turn.
using RunTurn =
    std::function<Result<void>(const AgentRuntime& runtime, settings::AppSettings settings, const TurnRequest& request,
                               policy::PermissionMode mode, const CancellationToken& cancel,
                               std::string& latest_message_id, std::string_view locale,
                               const chat_strings::ChatStrings& strings)>;

// What a turn task owns from its start.
struct TurnTask {
  AgentRuntime runtime;
  std::string turn_id;
  TurnRequest request;
  settings::AppSettings settings;
  policy::PermissionMode mode = policy::PermissionMode::RequestApproval;
  CancellationToken cancel;
  // The turn's user message at first, then each new assistant message.
  std::string latest_message_id;
};

// begin_turn with `run` as the loop: the checks and the stored start under
// the active-turns lock, the active turn, "turn-start" to the sink, and the
// task detached on the file engine's async runtime.
Result<std::string> begin_turn_with(const AgentRuntime& runtime, TurnRequest request, std::optional<Restart> restart,
                                    PromptOrigin origin, RunTurn run);

// The whole turn task on the calling thread: locale, loop, final status,
// "error", "done", the active turn removed.
void run_turn_task(TurnTask task, const RunTurn& run);

}  // namespace tvl::agent::runtime::detail
