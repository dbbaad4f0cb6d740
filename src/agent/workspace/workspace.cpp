// Workspace selection over the conversations table and target choice.

#include "agent/workspace/workspace.h"

#include <algorithm>
#include <tuple>

#include "base/json/json.h"

namespace tvl::agent::workspace {

Result<Selection> selection(const db::Db& db, std::string_view conversation_id) {
  using Row = std::tuple<std::optional<std::string>, std::optional<std::string>>;
  auto row = [&]() -> Result<std::optional<Row>> {
    auto conn = db.conn();
    return conn->query_optional<Row>("SELECT workspace_game_ids_json, game_id FROM conversations WHERE id=?1",
                                     conversation_id);
  }();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(AppError::not_found("会话"));
  const auto& [list, single] = **row;
  if (list) return Selection(TVL_TRY(json::from_text<std::vector<std::string>>(*list)));
  if (single) return Selection(std::vector<std::string>{*single});
  return Selection{};
}

bool plugin_visible(const Selection& selection, std::span<const std::string> slugs, std::string_view name) {
  if (!selection) return true;
  return std::ranges::find(slugs, name) != slugs.end();
}

Result<std::string> resolve(const Selection& selection, const std::optional<std::string>& game_id) {
  if (game_id) {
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
  return Selection{};
}

Result<std::string> tool_target(const sources::resolutions::ResolutionScope& scope, const db::Db& db,
                                const std::optional<std::string>& game_id) {
  return resolve(TVL_TRY(tool_selection(scope, db)), game_id);
}

}  // namespace tvl::agent::workspace
