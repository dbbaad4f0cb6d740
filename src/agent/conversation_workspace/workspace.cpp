// The conversation workspace: validation, encoding, the row reader and the
// migration of legacy game bindings.

#include "agent/conversation_workspace/workspace.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/utf8/utf8.h"

namespace tvl::history::workspace {

// Turns a requested game list into a stored workspace and back, and upgrades rows that knew only a
// single game. A list is checked here first, and encode and single_game then derive the two column
// values from that one checked list, which keeps them consistent. Reading prefers the list column
// and falls back to the single id. One prepared query serves all ids, reset before each new
// binding, and the first bad id ends the check.
Result<Workspace> Workspace::validated(db::Connection& conn, const GameIds& game_ids) {
  if (!game_ids) return Workspace(std::nullopt);
  auto exists = TVL_TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)"));
  std::vector<std::string> kept;
  for (const auto& id : *game_ids) {
    if (std::ranges::find(kept, id) != kept.end()) continue;
    const auto invalid = [&] {
      return std::unexpected(
          AppError::invalid("工作区包含无效游戏 ID: " + id).keyed("conversation.workspace_game_invalid", {}));
    };
    if (utf8::trim_white_space(id).empty()) return invalid();
    exists.reset();
    // The id exactly as received: a padded id names no game.
    TVL_TRY(exists.bind(1, id));
    if (!TVL_TRY(exists.step()) || !TVL_TRY(exists.get<bool>(0))) return invalid();
    kept.push_back(id);
  }
  return Workspace(std::move(kept));
}

Result<std::optional<std::string>> Workspace::encode() const {
  // No list becomes SQL NULL, while an empty list becomes the text "[]"; mixing them up would turn
  // "no games" into "unrestricted".
  if (!game_ids_) return std::optional<std::string>{};
  return std::optional<std::string>(TVL_TRY(json::to_text(*game_ids_)));
}

std::optional<std::string> Workspace::single_game() const {
  if (game_ids_ && game_ids_->size() == 1) return game_ids_->front();
  return std::nullopt;
}

Result<GameIds> from_row(const db::Statement& row) {
  const int list_column = TVL_TRY(row.column_index("workspace_game_ids_json"));
  if (auto text = TVL_TRY(row.get<std::optional<std::string>>(list_column))) {
    auto ids = json::from_text<std::vector<std::string>>(*text);
    // An unreadable list fails the read instead of falling through to game_id, which could yield a
    // different workspace.
    if (!ids) return std::unexpected(db::conversion_error(list_column, ids.error().detail()));
    return GameIds(std::move(*ids));
  }
  const int game_column = TVL_TRY(row.column_index("game_id"));
  if (auto game = TVL_TRY(row.get<std::optional<std::string>>(game_column))) return GameIds(std::vector{*game});
  return GameIds{};
}

Result<void> migrate_workspaces(db::Connection& conn) {
  const bool has_column = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('conversations') WHERE name='workspace_game_ids_json')"));
  // SQLite rejects adding a column that already exists, so a repeated run must skip this step.
  if (!has_column) {
    TVL_TRY(conn.exec(
        "ALTER TABLE conversations ADD COLUMN workspace_game_ids_json TEXT\n"
        "             CHECK(workspace_game_ids_json IS NULL OR json_type(workspace_game_ids_json)='array')"));
  }
  // SQLite evaluates both right-hand sides against the old row, so the CASE still sees the former
  // game_id. A registered "g1" gives ["g1"] and keeps game_id; an unregistered one gives [] and
  // NULL. Rows that already have a list are not touched.
  TVL_TRY(conn.execute(
      "UPDATE conversations SET\n"
      "            workspace_game_ids_json=CASE WHEN EXISTS(SELECT 1 FROM games WHERE id=conversations.game_id)\n"
      "                THEN json_array(game_id) ELSE '[]' END,\n"
      "            game_id=(SELECT id FROM games WHERE id=conversations.game_id)\n"
      "         WHERE game_id IS NOT NULL AND workspace_game_ids_json IS NULL"));
  return {};
}

}  // namespace tvl::history::workspace
