// Workspace selection through the conversation store, target choice and the
// games listed for the prompt.

#include "agent/workspace/workspace.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "agent/history/history.h"
#include "games/games/games.h"

namespace tvl::agent::workspace {

// Decides which games a call may address and describes them for the prompt. The caller's scope
// becomes a selection, and the selection with an optional id becomes one target or an error. An
// unset selection and an empty one must stay distinct throughout: unset lifts the restriction,
// while empty matches no game.
Result<Selection> selection(const db::Db& db, std::string_view conversation_id) {
  return history::History(db).conversation_workspace(conversation_id);
}

bool plugin_visible(const Selection& selection, std::span<const std::string> slugs, std::string_view name) {
  if (!selection) return true;
  return std::ranges::find(slugs, name) != slugs.end();
}

Result<std::string> resolve(const Selection& selection, const std::optional<std::string>& game_id) {
  if (game_id) {
    // With games a and b selected, id b is returned, while id c or no id at all ends in the error
    // below. Without a selection a missing id fails too, as there is no single game to fall back
    // on.
    if (!selection || std::ranges::find(*selection, *game_id) != selection->end()) return *game_id;
  } else if (selection && selection->size() == 1) {
    return selection->front();
  }
  return std::unexpected(AppError::invalid("请明确提供当前工作区中的目标游戏 ID"));
}

Result<Selection> tool_selection(const sources::resolutions::ResolutionScope& scope, const db::Db& db) {
  using Kind = sources::resolutions::ResolutionScope::Kind;
  switch (scope.kind) {
    case Kind::Desktop:
      return std::unexpected(AppError::denied("游戏库工具需要 Agent 或 MCP 会话"));
    case Kind::Conversation:
      return selection(db, scope.id);
    case Kind::McpSession:
      break;
  }
  // This is a success holding an unset selection, so an MCP session may name any id but must name
  // one.
  return Selection{};
}

Result<std::string> tool_target(const sources::resolutions::ResolutionScope& scope, const db::Db& db,
                                const std::optional<std::string>& game_id) {
  return resolve(TVL_TRY(tool_selection(scope, db)), game_id);
}

namespace {

json::Value nullable(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

Result<std::vector<json::Value>> prompt_games(const db::Db& db, const Selection& selection) {
  std::vector<json::Value> entries;
  // An empty list takes this branch and yields no entries; it must not reach the query for all
  // games below.
  if (selection) {
    entries.reserve(selection->size());
    for (const auto& id : *selection) {
      const auto game = TVL_TRY(games::get_game(db, id));
      auto entry = json::Value::object();
      entry.add("id", game.id);
      entry.add("name", game.name);
      entry.add("slug", game.slug);
      entry.add("rootPath", TVL_TRY(games::path_text(game.root_path)));
      entry.add("platform", game.platform);
      entry.add("adapterSlug", nullable(game.adapter_slug));
      entry.add("adapterVersion", nullable(game.adapter_version));
      entry.add("steamAppId", nullable(game.steam_app_id));
      entries.push_back(std::move(entry));
    }
    return entries;
  }
  using Row = std::tuple<std::string, std::string>;
  // The id breaks ties between equal names, so the order is the same on each read.
  const auto rows = TVL_TRY(db.conn()->query_all<Row>("SELECT id,name FROM games ORDER BY name,id"));
  entries.reserve(rows.size());
  for (const auto& [id, name] : rows) {
    auto entry = json::Value::object();
    entry.add("id", id);
    entry.add("name", name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tvl::agent::workspace
