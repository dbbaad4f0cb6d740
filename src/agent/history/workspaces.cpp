// A conversation's workspace: the stored list and its change.

#include <tuple>

#include "agent/history/history.h"
#include "platform/util/util.h"

namespace tvl::history {

// Reads and replaces the games a conversation works on. Both methods report a missing conversation
// with the same keyed error. The setter runs its checks, the update and the read-back on one
// connection inside one transaction, and reaches the commit only when each of them has succeeded.
Result<workspace::GameIds> History::conversation_workspace(std::string_view id) const {
  auto conn = db_.conn();
  auto st = TVL_TRY(conn->prepare("SELECT game_id,workspace_game_ids_json FROM conversations WHERE id=?1"));
  TVL_TRY(st.bind(1, id));
  if (!TVL_TRY(st.step())) return std::unexpected(AppError::not_found("会话").keyed("conversation.missing", {}));
  return workspace::from_row(st);
}

Result<Conversation> History::set_conversation_workspace(std::string_view id,
                                                         const workspace::GameIds& game_ids) const {
  auto conn = db_.conn();
  // Immediate: the archive and running-turn checks, the game checks and the
  // update see one state.
  auto tx = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  using State = std::tuple<bool, bool>;
  auto state = TVL_TRY(conn->query_optional<State>(
      "SELECT archived, EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running')\n"
      "             FROM conversations WHERE id=?1",
      id));
  if (!state) return std::unexpected(AppError::not_found("会话").keyed("conversation.missing", {}));
  const auto [archived, running] = *state;
  // Tested before the running turn, so a conversation that is both archived and busy gets the
  // archive message.
  if (archived) return std::unexpected(AppError::denied("请先恢复归档会话"));
  if (running) return std::unexpected(AppError::conflict("请先结束此对话中的任务，再切换工作区"));
  const auto validated = TVL_TRY(workspace::Workspace::validated(*conn, game_ids));
  // This text is also what the update compares with the stored column. IS NOT treats null as a
  // value; with <> a change from or to a null game_id would compare as null and be skipped.
  const auto encoded = TVL_TRY(validated.encode());
  // Storing the workspace already stored changes nothing, updated_at included.
  TVL_TRY(conn->execute(
      "UPDATE conversations SET workspace_game_ids_json=?2,game_id=?3,updated_at=?4\n"
      "             WHERE id=?1 AND (workspace_game_ids_json IS NOT ?2 OR game_id IS NOT ?3)",
      id, encoded, validated.single_game(), util::now()));
  // Read inside the transaction, so the caller gets the row exactly as this change leaves it.
  auto conversation = TVL_TRY(read_conversation(*conn, id));
  TVL_TRY(tx.commit());
  return conversation;
}

}  // namespace tvl::history
