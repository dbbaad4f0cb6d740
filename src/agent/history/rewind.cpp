// The rewind before a user message is edited or a reply retried.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/history/history.h"
#include "platform/util/util.h"

namespace tvl::history {
namespace {

// The seq of the last event kept when the conversation goes back to the
// question at rowid ?2. The turns to remove are those with an event tied
// to a message from the question up to (not including) the next user
// message; everything from the first event of those turns on goes. Without
// such a turn, the events of the turns tied to earlier messages stay.
constexpr std::string_view kBoundarySql = R"SQL(
WITH next_user AS (
  SELECT MIN(rowid) AS r FROM messages WHERE conversation_id=?1 AND role='user' AND rowid>?2
), removed AS (
  SELECT DISTINCT e.turn_id FROM agent_events e JOIN messages m ON m.id=e.message_id
  WHERE e.conversation_id=?1 AND m.conversation_id=?1 AND m.rowid>=?2
    AND ((SELECT r FROM next_user) IS NULL OR m.rowid<(SELECT r FROM next_user))
), first_removed AS (
  SELECT MIN(seq) AS seq FROM agent_events
  WHERE conversation_id=?1 AND turn_id IN (SELECT turn_id FROM removed)
), kept AS (
  SELECT DISTINCT e.turn_id FROM agent_events e JOIN messages m ON m.id=e.message_id
  WHERE e.conversation_id=?1 AND m.conversation_id=?1 AND m.rowid<?2
)
SELECT CASE WHEN (SELECT seq FROM first_removed) IS NOT NULL
  THEN COALESCE((SELECT MAX(seq) FROM agent_events
                 WHERE conversation_id=?1 AND seq<(SELECT seq FROM first_removed)), 0)
  ELSE COALESCE((SELECT MAX(seq) FROM agent_events
                 WHERE conversation_id=?1 AND turn_id IN (SELECT turn_id FROM kept)), 0)
END
)SQL";

}  // namespace

// Keeps the question and removes every message after it, along with the events past the boundary.
// No transaction is begun here, so the writes succeed or fail as a unit only if the caller already
// has one open on conn.
Result<Rewind> History::restart_user_message(db::Connection& conn, std::string_view conversation_id,
                                             std::string_view message_id, const std::optional<UserEdit>& edit) const {
  using Target = std::tuple<std::int64_t, std::string>;
  // Matching on the conversation as well makes a message id from another conversation come back as
  // not found.
  const auto target = TVL_TRY(conn.query_optional<Target>(
      "SELECT rowid,role FROM messages WHERE conversation_id=?1 AND id=?2", conversation_id, message_id));
  if (!target) return std::unexpected(AppError::not_found("消息").keyed("conversation.message_missing", {}));
  const auto& [target_row, role] = *target;
  // Accepted are a user message with or without an edit, and an assistant message without one.
  // Other roles are refused either way.
  if (role != "user" && (role != "assistant" || edit))
    return std::unexpected(AppError::invalid("只能编辑用户消息或重试回复"));

  // Finds the question to go back to. A user message finds itself, because the comparison includes
  // its own rowid; a reply finds the nearest user message before it. With a user message at rowid
  // 10 and replies at 11 and 13, retrying 13 leads to 10.
  auto st = TVL_TRY(conn.prepare(
      "SELECT rowid,id,content,attachments_json FROM messages\n"
      "  WHERE conversation_id=?1 AND role='user' AND rowid<=?2 ORDER BY rowid DESC LIMIT 1"));
  TVL_TRY(st.bind_all(conversation_id, target_row));
  if (!TVL_TRY(st.step()))
    return std::unexpected(AppError::not_found("原始提问").keyed("conversation.question_missing", {}));
  const auto question_row = TVL_TRY(st.get<std::int64_t>(0));
  auto question_id = TVL_TRY(st.get<std::string>(1));
  const auto stored_content = TVL_TRY(st.get<std::string>(2));
  auto stored = TVL_TRY(serde_column<std::vector<agent::attachments::Attachment>>(st, 3))
                    .value_or(std::vector<agent::attachments::Attachment>{});
  // Ends the read on messages before the same table is written; the values needed were already
  // copied out.
  st.reset();

  if (edit) {
    // An edit that names no attachments keeps the stored ones, while an edit with an empty list
    // removes them.
    const auto& attachments = edit->attachments ? *edit->attachments : stored;
    TVL_TRY(agent::attachments::validate_user_input(edit->content, attachments));
    // Left none for an empty list, so the column becomes NULL rather than an empty JSON array.
    std::optional<std::string> attachments_json;
    if (!attachments.empty()) attachments_json = TVL_TRY(json::to_text(attachments));
    TVL_TRY(conn.execute(
        "UPDATE messages SET content=?1,attachments_json=?2,origin_json=?3,token_count=0 WHERE id=?4", edit->content,
        attachments_json, R"({"kind":"edited"})", question_id));
  } else {
    // A retry puts the stored question through the same check, so input that fails it stops the
    // rewind before anything is deleted.
    TVL_TRY(agent::attachments::validate_user_input(stored_content, stored));
  }

  // Has to run before the deletes, since it finds the turns to remove by joining events to the
  // messages about to go. If the first removed turn starts at seq 6 and the event before it is 5,
  // the boundary is 5; with no earlier event it is 0.
  const auto boundary = TVL_TRY(conn.query_row<std::int64_t>(kBoundarySql, conversation_id, question_row));
  TVL_TRY(conn.execute("DELETE FROM agent_events WHERE conversation_id=?1 AND seq>?2", conversation_id, boundary));
  // Tool call rows outlive their messages with the link cleared. The subquery needs those
  // messages, so this precedes their deletion.
  TVL_TRY(conn.execute(
      "UPDATE tool_calls SET message_id=NULL WHERE conversation_id=?1\n"
      "  AND message_id IN (SELECT id FROM messages WHERE conversation_id=?1 AND rowid>?2)",
      conversation_id, question_row));
  // The strict comparison spares the question itself. The number of deleted rows then lowers
  // message_count: 8 messages with 3 removed leaves 5.
  const auto removed =
      TVL_TRY(conn.execute("DELETE FROM messages WHERE conversation_id=?1 AND rowid>?2", conversation_id, question_row));
  TVL_TRY(conn.execute(
      "UPDATE conversations SET task_summary=NULL,context_summary_through_message_id=NULL,"
      "message_count=message_count-?2,updated_at=?3 WHERE id=?1",
      conversation_id, removed, util::now()));
  return Rewind{std::move(question_id), boundary};
}

}  // namespace tvl::history
