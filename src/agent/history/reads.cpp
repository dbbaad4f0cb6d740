// The reads of the conversation store: existence, the conversation record
// and the conversation with its messages.

#include <fmt/format.h>

#include "agent/history/history.h"

namespace tvl::history {

// EXISTS yields exactly one row for any id, so an unknown conversation shows up as false and stays
// distinct from a database error.
Result<void> ensure_conversation(db::Connection& conn, std::string_view id) {
  if (!TVL_TRY(conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)", id)))
    return std::unexpected(AppError::not_found("会话").keyed("conversation.missing", {}));
  return {};
}

// Leaves agent_status none; only the list fills it. The column constant keeps the SELECT in the
// order conversation_from_row expects.
Result<Conversation> read_conversation(db::Connection& conn, std::string_view id) {
  auto st = TVL_TRY(conn.prepare(fmt::format("SELECT {} FROM conversations WHERE id=?1", kConversationColumns)));
  TVL_TRY(st.bind(1, id));
  if (!TVL_TRY(st.step())) return std::unexpected(AppError::not_found("会话").keyed("conversation.missing", {}));
  auto conversation = TVL_TRY(conversation_from_row(st));
  conversation.permission_mode = TVL_TRY(read_permission_mode(conn, id));
  return conversation;
}

Result<ConversationDetail> History::get_conversation(std::string_view id) const {
  auto conn = db_.conn();
  // One transaction spans the conversation, its mode and its messages, so a write landing between
  // the queries cannot pair a message_count with a different set of messages.
  auto tx = TVL_TRY(conn->begin());
  ConversationDetail detail;
  detail.conversation = TVL_TRY(read_conversation(*conn, id));
  // The rewind cuts by rowid too, so this order decides what counts as after a question.
  auto st = TVL_TRY(conn->prepare(
      "SELECT id,role,content,reasoning,tool_calls_json,tool_call_id,attachments_json,origin_json "
      "FROM messages WHERE conversation_id=?1 ORDER BY rowid"));
  TVL_TRY(st.bind(1, id));
  while (TVL_TRY(st.step())) detail.messages.push_back(TVL_TRY(message_from_row(st)));
  TVL_TRY(tx.commit());
  return detail;
}

}  // namespace tvl::history
