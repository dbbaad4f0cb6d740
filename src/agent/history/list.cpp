// The conversation list with each conversation's live agent status.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/history/history.h"

namespace tvl::history {
namespace {

// Columns 0-8 and 12-14 feed the conversation reader; 9-11 are the status.
constexpr std::string_view kListSql =
    "WITH latest_turns AS (\n"
    "                SELECT conversation_id, MAX(rowid) turn_row FROM agent_turns GROUP BY conversation_id\n"
    "             )\n"
    "             SELECT c.id,c.title,c.game_id,c.task_summary,c.archived,c.pinned,c.message_count,c.created_at,"
    "c.updated_at,\n"
    "                    t.id AS turn_id,t.status AS turn_status,\n"
    "                    COALESCE((SELECT MAX(seq) FROM agent_events WHERE conversation_id=c.id),0) AS event_seq,\n"
    "                    c.category,c.workspace_game_ids_json,c.auto_title_pending\n"
    "             FROM conversations c\n"
    "             LEFT JOIN latest_turns lt ON lt.conversation_id=c.id\n"
    "             LEFT JOIN agent_turns t ON t.rowid=lt.turn_row\n"
    "             WHERE c.archived=?1 ORDER BY c.pinned DESC,c.updated_at DESC,c.rowid DESC";

// The newest approval request of the turn whose approval is still pending.
constexpr std::string_view kPendingSql =
    "SELECT a.id, CASE\n"
    "                            WHEN a.title='ask_user' THEN 'waiting-answer'\n"
    "                            ELSE 'waiting-approval' END\n"
    "                         FROM agent_events e JOIN approvals a ON "
    "a.id=json_extract(e.payload_json,'$.approvalId')\n"
    "                         WHERE e.conversation_id=?1 AND e.turn_id=?2 AND e.kind='approval-request'\n"
    "                           AND a.conversation_id=?1 AND a.status='pending'\n"
    "                         ORDER BY e.seq DESC LIMIT 1";

}  // namespace

// Pinned conversations come first, then the most recently updated. Three statements share one
// connection: the list query stays open while each row triggers a permission mode lookup and, for
// a running turn, a lookup of its pending approval. Any failed read returns the error instead of a
// partial list.
Result<std::vector<Conversation>> History::list_conversations(bool archived) const {
  auto conn = db_.conn();
  auto st = TVL_TRY(conn->prepare(kListSql));
  TVL_TRY(st.bind(1, archived));
  // Prepared once before the loop and rebound for each conversation whose latest turn is running.
  auto pending = TVL_TRY(conn->prepare(kPendingSql));
  std::vector<Conversation> list;
  while (TVL_TRY(st.step())) {
    auto conversation = TVL_TRY(conversation_from_row(st));
    // A conversation with no turns gets NULL turn columns from the left joins, so both optionals
    // stay none. The event seq is the highest in the whole conversation, not just in the latest
    // turn, and is 0 when there are no events.
    ConversationAgentStatus status;
    status.turn_id = TVL_TRY(st.get<std::optional<std::string>>(9));
    status.turn_status = TVL_TRY(st.get<std::optional<std::string>>(10));
    status.event_seq = TVL_TRY(st.get<std::int64_t>(11));
    conversation.permission_mode = TVL_TRY(read_permission_mode(*conn, conversation.id));
    // An empty optional never equals "running", so a conversation without a turn skips this
    // lookup. The turn id is dereferenced because it comes from the same joined row as the status.
    if (status.turn_status == "running") {
      // The statement may still be stepped from an earlier conversation, and SQLite refuses new
      // bindings until it is reset.
      pending.reset();
      TVL_TRY(pending.bind_all(conversation.id, *status.turn_id));
      if (TVL_TRY(pending.step()))
        status.pending = PendingAgentInteraction{TVL_TRY(pending.get<std::string>(0)),
                                                 TVL_TRY(pending.get<std::string>(1))};
    }
    // Set on every listed conversation, even one without turns, so its JSON form carries
    // agent_status here.
    conversation.agent_status = std::move(status);
    list.push_back(std::move(conversation));
  }
  return list;
}

}  // namespace tvl::history
