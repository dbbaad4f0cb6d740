#pragma once
// tvl::agent::events — the append-only per-conversation log of agent events
// in "manager.db" (table agent_events), and the live sink every stored event
// is handed to.
//
// `Events` is cloned freely; clones share the database handle and the sink.
// `record` works on a connection its caller has locked (possibly inside the
// caller's transaction) and never calls the sink: such callers commit,
// release the lock and then hand the event to `sink()` themselves. `emit`,
// `replay` and `reset_reply` take the database lock for one insert, one query
// or the reset transaction. The sink is always called after the database
// lock is released, on the caller's thread, possibly from several threads at
// once; whatever it fails at stays inside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "store/db/db.h"

namespace tvl::agent::events {

// One stored event. Its JSON object has exactly the keys seq, turnId,
// conversationId, messageId (null when absent), kind, payload, createdAt,
// in this order.
struct AgentEvent {
  std::int64_t seq = 0;
  std::string turn_id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string kind;
  json::Value payload;
  std::string created_at;
};
void json_write(json::Writer& w, const AgentEvent& event);

// The live receiver of stored events; must be safe to call from any thread.
using Sink = std::function<void(const AgentEvent&)>;

// The largest page `replay` returns.
inline constexpr std::uint64_t kMaxReplayPage = 2000;

class Events {
 public:
  // A null sink receives nothing.
  Events(db::Db db, std::shared_ptr<const Sink> sink);

  // Stores one event on `conn` while the conversation row exists: the
  // payload goes in as compact JSON with object keys in byte order. Json
  // error for a payload that cannot be written, NotFound "会话" when the
  // conversation is gone, Db errors; nothing is stored then.
  Result<AgentEvent> record(db::Connection& conn, std::string_view turn_id, std::string_view conversation_id,
                            std::optional<std::string_view> message_id, std::string_view kind,
                            const json::Value& payload) const;
  // Locks, records, releases the lock, then hands the event to the sink. On
  // failure the sink is not called.
  Result<AgentEvent> emit(std::string_view turn_id, std::string_view conversation_id,
                          std::optional<std::string_view> message_id, std::string_view kind,
                          const json::Value& payload) const;
  // The conversation's events with seq above `after`, ascending, at most
  // `limit`. Invalid "事件重放参数无效" unless after >= 0 and 1 <= limit <=
  // 2000. A stored payload that does not parse fails the whole page with a
  // Db conversion error.
  Result<std::vector<AgentEvent>> replay(std::string_view conversation_id, std::int64_t after,
                                         std::uint64_t limit) const;
  // In one transaction: empties the assistant message (content, reasoning,
  // token count) and records "reply-reset" with an empty object; then the
  // sink. NotFound "助理消息" when the conversation has no assistant message
  // of that id; nothing changes then.
  Result<void> reset_reply(std::string_view turn_id, std::string_view conversation_id,
                           std::string_view message_id) const;

  // Hands an event recorded by the caller to the sink (call without the
  // database lock).
  void deliver(const AgentEvent& event) const;
  const db::Db& db() const { return db_; }

 private:
  db::Db db_;
  std::shared_ptr<const Sink> sink_;
};

}  // namespace tvl::agent::events
