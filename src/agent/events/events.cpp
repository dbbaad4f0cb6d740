// The agent event log: recording, emitting, replaying and the reply reset.

#include "agent/events/events.h"

#include <utility>
#include <vector>

#include "platform/util/util.h"

namespace tvl::agent::events {

// Stores agent events in a table, hands them to a live receiver and reads them back in pages. Both
// emit and reset_reply go through record while holding the connection, and call deliver only after
// it is released, so a receiver sees stored events only. Replay returns the same event type, so
// one JSON form serves live and replayed events.
void json_write(json::Writer& w, const AgentEvent& e) {
  w.begin_object()
      .field("seq", e.seq)
      .field("turnId", e.turn_id)
      .field("conversationId", e.conversation_id)
      .field("messageId", e.message_id)
      .key("kind")
      .value(e.kind)
      .key("payload");
  // The stored text has its keys in byte order; the live event matches it.
  w.canonical(e.payload);
  w.field("createdAt", e.created_at).end_object();
}

Events::Events(db::Db db, std::shared_ptr<const Sink> sink) : db_(std::move(db)), sink_(std::move(sink)) {}

Result<AgentEvent> Events::record(db::Connection& conn, std::string_view turn_id, std::string_view conversation_id,
                                  std::optional<std::string_view> message_id, std::string_view kind,
                                  const json::Value& payload) const {
  std::string created_at = util::now();
  // Serialized before the insert, so a payload that cannot be written leaves no row behind.
  auto payload_json = TVL_TRY(json::to_canonical_text(payload));
  // Only while the conversation exists, so that no event outlives or
  // precedes its conversation.
  const auto inserted = TVL_TRY(conn.execute(
      "INSERT INTO agent_events (turn_id,conversation_id,message_id,kind,payload_json,created_at) "
      "SELECT ?1,?2,?3,?4,?5,?6 WHERE EXISTS (SELECT 1 FROM conversations WHERE id=?2)",
      turn_id, conversation_id, message_id, kind, payload_json, created_at));
  // No row inserted means the EXISTS condition failed, not that the database reported an error.
  if (inserted == 0) return std::unexpected(AppError::not_found("会话").keyed("conversation.missing", {}));
  AgentEvent event;
  // Must be read before another insert on this connection, which would replace the value.
  event.seq = conn.last_insert_rowid();
  event.turn_id = std::string(turn_id);
  event.conversation_id = std::string(conversation_id);
  if (message_id) event.message_id = std::string(*message_id);
  event.kind = std::string(kind);
  // Keeps the caller's key order in memory; json_write sorts the keys when the event is written
  // out.
  event.payload = payload;
  event.created_at = std::move(created_at);
  return event;
}

Result<AgentEvent> Events::emit(std::string_view turn_id, std::string_view conversation_id,
                                std::optional<std::string_view> message_id, std::string_view kind,
                                const json::Value& payload) const {
  // The connection lives only inside this lambda, so its lock is gone before deliver runs and the
  // sink may take as long as it needs.
  auto event = [&] {
    auto conn = db_.conn();
    return record(*conn, turn_id, conversation_id, message_id, kind, payload);
  }();
  if (!event) return event;
  deliver(*event);
  return event;
}

Result<std::vector<AgentEvent>> Events::replay(std::string_view conversation_id, std::int64_t after,
                                               std::uint64_t limit) const {
  // The upper bound also keeps the later cast of limit to a signed integer lossless.
  if (after < 0 || limit < 1 || limit > kMaxReplayPage)
    return std::unexpected(AppError::invalid("事件重放参数无效"));
  auto conn = db_.conn();
  // The position is exclusive: with events 3, 5 and 9, after=3 and limit=1 return 5, and passing 5
  // next returns 9. Gaps are normal, since all conversations share one table.
  auto st = TVL_TRY(conn->prepare(
      "SELECT seq,turn_id,conversation_id,message_id,kind,payload_json,created_at FROM agent_events "
      "WHERE conversation_id=?1 AND seq>?2 ORDER BY seq LIMIT ?3"));
  TVL_TRY(st.bind_all(conversation_id, after, static_cast<std::int64_t>(limit)));
  std::vector<AgentEvent> out;
  while (TVL_TRY(st.step())) {
    AgentEvent e;
    e.seq = TVL_TRY(st.get<std::int64_t>(0));
    e.turn_id = TVL_TRY(st.get<std::string>(1));
    e.conversation_id = TVL_TRY(st.get<std::string>(2));
    e.message_id = TVL_TRY(st.get<std::optional<std::string>>(3));
    e.kind = TVL_TRY(st.get<std::string>(4));
    auto payload = json::parse(TVL_TRY(st.get<std::string>(5)));
    if (!payload) return std::unexpected(db::conversion_error(5, payload.error().detail()));
    e.payload = std::move(*payload);
    e.created_at = TVL_TRY(st.get<std::string>(6));
    out.push_back(std::move(e));
  }
  return out;
}

Result<void> Events::reset_reply(std::string_view turn_id, std::string_view conversation_id,
                                 std::string_view message_id) const {
  // The event leaves this lambda only after the commit succeeded, so a failed commit is never
  // announced to the sink.
  auto event = [&]() -> Result<AgentEvent> {
    auto conn = db_.conn();
    auto tx = TVL_TRY(conn->begin());
    // SQLite counts matched rows even if their values stay the same, so resetting an already empty
    // reply succeeds again. A user message's id matches nothing because of the role test.
    const auto changed = TVL_TRY(conn->execute(
        "UPDATE messages SET content='', reasoning=NULL, token_count=0 "
        "WHERE id=?1 AND conversation_id=?2 AND role='assistant'",
        message_id, conversation_id));
    if (changed == 0) return std::unexpected(AppError::not_found("助理消息").keyed("conversation.reply_missing", {}));
    // Runs on the same connection inside the open transaction, so the emptied message and its
    // event are committed together.
    auto recorded = TVL_TRY(record(*conn, turn_id, conversation_id, message_id, "reply-reset", json::Value::object()));
    TVL_TRY(tx.commit());
    return recorded;
  }();
  if (!event) return std::unexpected(std::move(event).error());
  deliver(*event);
  return {};
}

void Events::deliver(const AgentEvent& event) const {
  // Checks both the pointer and the function it holds, because calling an empty std::function
  // throws.
  if (sink_ && *sink_) (*sink_)(event);
}

}  // namespace tvl::agent::events
