// Game adapter binding and conflict commands: what blocks a change of the
// game's binding or its removal, dismissing one such obstacle, and binding
// or unbinding an adapter package at the user's click. A dismissed approval
// reaches its waiting turn only once the rejection is stored (the conflict
// operation commits first and delivers afterwards, with no lock held).
#include <memory>
#include <optional>
#include <string>

#include "agent/approval/rejecter.h"
#include "agent/runtime/runtime.h"
#include "games/game_actions/binding.h"
#include "games/game_actions/conflicts.h"
#include "games/game_actions/records.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "publishing/plugin_workflow/reconcile.h"

namespace tvl::commands {
namespace {

// The registry is brought in line with the deployed adapter packages before
// a binding is checked; the report is of no use here.
Result<void> reconcile_deployments(const transaction::FileEngine& engine) {
  TVL_TRY(plugin_workflow::reconcile_deployments(engine));
  return {};
}

}  // namespace

void register_game_binding_commands(Dispatcher& d) {
  d.add_async("resolve_game_conflict", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto conflict_id = TVL_ARG(c, c.text("conflictId"));
    auto change = TVL_ARG(c, c.optional_typed<game_actions::GameChange>("change"));
    auto confirm = TVL_ARG(c, c.optional_boolean("confirmApproved"));
    // The rejecter start-up registered over the runtime's approvals; a core
    // that registered none gets the same one over the injected runtime.
    std::shared_ptr<const game_actions::ApprovalRejecter> rejecter;
    if (auto managed = c.state<game_actions::ApprovalRejecter>("agent"))
      rejecter = *managed;
    else
      rejecter = std::make_shared<agent::approval::ConflictRejecter>(agent->approvals);
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return game_actions::resolve_game_conflict(TVL_TRY(file_engine(*s)), game_id, conflict_id, change,
                                                        confirm.value_or(false), rejecter.get());
           }));
  });
  d.add_async("list_game_conflicts", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto change = TVL_ARG(c, c.optional_typed<game_actions::GameChange>("change"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<game_actions::GamePlanConflict>> {
             return game_actions::list_game_conflicts(TVL_TRY(file_engine(*s)), game_id, change);
           }));
  });
  d.add_async("remove_game_adapter", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::Game> {
             return game_actions::remove_game_adapter(TVL_TRY(file_engine(*s)), id);
           }));
  });
  d.add_async("set_game_adapter", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    auto adapter_slug = TVL_ARG(c, c.text("adapterSlug"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<games::Game> {
             return game_actions::commit_game_adapter_binding(TVL_TRY(file_engine(*s)), id, adapter_slug,
                                                              std::nullopt, &reconcile_deployments);
           }));
  });
}

}  // namespace tvl::commands
