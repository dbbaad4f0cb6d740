#pragma once
// tvl::agent::game_adapter_tool — "set_game_adapter": binds an installed,
// enabled adapter package to a registered game of the caller's workspace,
// optionally renaming the game's library entry in the same reviewed step.
// Preparation builds the reviewed binding (with its state digest); execution
// commits exactly that binding, and the commit refuses it when the game, the
// package or the marker match changed in between.
//
// Stateless and shared; preparation and execution are one blocking job
// each (the game actions take the write lock and the database lock).

#include <string>

#include "agent/tools/tool.h"
#include "games/game_actions/binding.h"

namespace tvl::agent::game_adapter_tool {

class SetGameAdapter final : public tools::AgentTool {
 public:
  // `reconcile` is the plugin workflow's deployment reconciliation that the
  // commit runs first; empty until the plugin workflow exists, and the
  // commit then refuses (game_actions/binding.h).
  explicit SetGameAdapter(game_actions::ReconcileDeployments reconcile = {}) : reconcile_(std::move(reconcile)) {}

  tools::ToolDefinition definition() const override;
  tools::ToolDefinition inbound_definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  game_actions::ReconcileDeployments reconcile_;
};

}  // namespace tvl::agent::game_adapter_tool
