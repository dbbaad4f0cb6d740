// The turn start over the runtime's own model-and-tool loop.
#include "agent/runtime/runtime.h"
#include "agent/runtime/turn_task_impl.h"

namespace tvl::agent::runtime {

// Passes the loop in as a callable whose parameters match the order in which run_turn_task calls
// `run`. It captures nothing and gets the runtime as an argument, so it does not depend on this
// object's lifetime. `latest_message_id` stays a reference because the task reads it afterwards
// for its "error" event.
Result<std::string> AgentRuntime::begin_turn(TurnRequest request, std::optional<Restart> restart,
                                             PromptOrigin origin) const {
  return detail::begin_turn_with(*this, std::move(request), std::move(restart), std::move(origin),
                                 [](const AgentRuntime& rt, settings::AppSettings settings, const TurnRequest& turn,
                                    policy::PermissionMode mode, const CancellationToken& cancel,
                                    std::string& latest_message_id, std::string_view locale,
                                    const chat_strings::ChatStrings& strings) {
                                   return rt.run_turn(std::move(settings), turn, mode, cancel, latest_message_id,
                                                      locale, strings);
                                 });
}

// The conversation id is copied first because the request is moved away; it is returned in place
// of begin_turn's own string.
Result<std::string> AgentRuntime::restart_turn(TurnRequest request, std::string_view message_id, bool edit) const {
  std::string conversation = request.conversation_id;
  TVL_TRY(begin_turn(std::move(request), Restart{std::string(message_id), edit}, PromptOrigin{PromptOrigin::User{}}));
  return conversation;
}

}  // namespace tvl::agent::runtime
