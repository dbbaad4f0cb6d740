#pragma once
// tvl::agent::game_library_tools — the game-library tools: list_games,
// register_game, update_game, remove_game and launch_game, one type
// (`LibraryTool`) told apart by which it is. Preparation reads and checks
// everything and yields a JSON preview (for the four changing tools the
// reviewed game action with its state digest); execution acts only on that
// preview, and the game action refuses when a fresh review differs.
//
// All but register_game are bound to the caller's workspace: the desktop is
// refused, a conversation sees its workspace's games, an MCP session all.
//
// Stateless and shared; each preparation and execution is one blocking job.
// list_games holds the database lock for its count and page together.

#include <cstdint>
#include <string>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "games/game_actions/binding.h"
#include "games/game_actions/launch.h"
#include "games/games/games.h"

namespace tvl::agent::game_library_tools {

// What the tools need from above this layer, filled at start-up.
struct LibraryServices {
  // The desktop's URL opener (Steam launches); filled by the shell.
  game_actions::UrlOpener opener;
  // The plugin workflow's deployment reconciliation before a binding.
  game_actions::ReconcileDeployments reconcile_deployments;
};

class LibraryTool final : public tools::AgentTool {
 public:
  enum class Kind : std::uint8_t { ListGames, RegisterGame, UpdateGame, RemoveGame, LaunchGame };

  explicit LibraryTool(Kind kind, LibraryServices services = {}) : kind_(kind), services_(std::move(services)) {}

  static tools::ToolDefinition describe(Kind kind, bool inbound);
  // The blocking part of prepare.
  Result<json::Value> preview(const tools::ToolContext& context, const json::Value& arguments) const;

  tools::ToolDefinition definition() const override { return describe(kind_, false); }
  tools::ToolDefinition inbound_definition() const override { return describe(kind_, true); }
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  Kind kind_;
  LibraryServices services_;
};

// {"adapterSlug", "adapterVersion", "gameId", "gameName", "launchPath",
//  "rootPath", "status"} of a registered or updated game.
json::Value receipt(std::string_view status, const games::Game& game);

// Registers the five tools and set_game_adapter as one batch (all or none).
Result<void> register_tools(const tools::ToolRegistry& registry, const LibraryServices& services = {});

}  // namespace tvl::agent::game_library_tools
