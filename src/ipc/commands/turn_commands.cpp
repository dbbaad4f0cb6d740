// Agent turn and approval commands: the chat page starts, restarts and
// cancels turns, answers approvals and questions, and replays the event log
// it missed. Each call is one operation of the agent runtime on the blocking
// pool; the turn itself runs after the command has answered.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval/approval.h"
#include "agent/events/events.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/turn.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/shell_services.h"

namespace tvl::commands {
namespace {

using agent::runtime::AgentRuntime;
using agent::runtime::PromptOrigin;
using agent::runtime::TurnRequest;

// The shell's analytics names these too; the command layer cannot include
// the shell, so the two texts it reports are named here once.
constexpr std::string_view kAgentTurnAccepted = "agent_turn_accepted";
constexpr std::string_view kAgentTurnRestartAccepted = "agent_turn_restart_accepted";

// Reports an accepted turn. Analytics are not a parameter of these
// commands: a process without them accepts turns all the same.
void track_accepted(const Call& c, std::string_view event) {
  if (auto analytics = c.state<Analytics>("analytics")) (*analytics)->track(event);
}

// Starts a turn, and on success reports it before the answer goes out.
void answer_turn(Call& c, Result<std::string> started, std::string_view event) {
  if (started) track_accepted(c, event);
  answer(c, std::move(started));
}

}  // namespace

void register_turn_commands(Dispatcher& d) {
  d.add_async("replay_agent_events", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("state"));
    auto conversation_id = TVL_ARG(c, c.text("conversationId"));
    auto after = TVL_ARG(c, c.int64("after"));
    auto limit = TVL_ARG(c, c.uint64("limit"));
    using Events = std::vector<agent::events::AgentEvent>;
    answer(c, blocking(c, agent, [&](std::shared_ptr<AgentRuntime> rt) -> Result<Events> {
             return rt->events.replay(conversation_id, after, limit);
           }));
  });
  d.add_async("respond_approval", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("state"));
    auto conversation_id = TVL_ARG(c, c.text("conversationId"));
    auto approval_id = TVL_ARG(c, c.text("approvalId"));
    auto response = TVL_ARG(c, c.typed<agent::approval::ApprovalResponse>("response"));
    answer(c, blocking(c, agent, [&](std::shared_ptr<AgentRuntime> rt) -> Result<void> {
             return rt->approvals.respond(conversation_id, approval_id, std::move(response));
           }));
  });
  d.add_async("cancel_turn", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("state"));
    auto conversation_id = TVL_ARG(c, c.text("conversationId"));
    auto turn_id = TVL_ARG(c, c.text("turnId"));
    answer(c, blocking(c, agent, [&](std::shared_ptr<AgentRuntime> rt) -> Result<void> {
             return rt->cancel_turn(conversation_id, turn_id);
           }));
  });
  d.add_async("restart_turn", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("state"));
    auto request = TVL_ARG(c, c.typed<TurnRequest>("request"));
    auto message_id = TVL_ARG(c, c.text("messageId"));
    auto edit = TVL_ARG(c, c.boolean("edit"));
    // The page cancels a restarted turn by its id, which the runtime's own
    // restart does not give back; this is the same start with the restart
    // point and the user origin.
    auto started = blocking(c, agent, [&](std::shared_ptr<AgentRuntime> rt) -> Result<std::string> {
      return rt->begin_turn(std::move(request), agent::runtime::Restart{message_id, edit}, PromptOrigin{});
    });
    answer_turn(c, std::move(started), kAgentTurnRestartAccepted);
  });
  d.add_async("start_turn", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("state"));
    auto request = TVL_ARG(c, c.typed<TurnRequest>("request"));
    auto origin = TVL_ARG(c, c.optional_typed<PromptOrigin>("origin"));
    auto started = blocking(c, agent, [&](std::shared_ptr<AgentRuntime> rt) -> Result<std::string> {
      return rt->begin_turn(std::move(request), std::nullopt, origin.value_or(PromptOrigin{}));
    });
    answer_turn(c, std::move(started), kAgentTurnAccepted);
  });
}

}  // namespace tvl::commands
