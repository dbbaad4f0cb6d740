#pragma once
// tvl::history — the conversation store over "manager.db": the reads of a
// conversation and its messages, the model-facing history after the rolling
// summary, and the conversation's settings (title, archive, pin, own
// permission mode, workspace).
//
// `History` holds only the database handle and is made from a copy of it
// wherever needed. Its operations lock the one connection for their whole
// length (never together with another lock of this module). The free
// functions that take a `db::Connection&` run inside a transaction their
// caller has opened and never lock. Any thread (the blocking pool).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/conversation_workspace/workspace.h"
#include "agent/history/records.h"
#include "agent/policy/permission.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "store/db/db.h"

namespace tvl::history {

// The history the model sees before a turn: the rolling summary while its
// checkpoint message still exists, and the messages after it as (message id,
// model-facing message) in conversation order (the last user message at or
// before the checkpoint first when the tail has none).
struct AgentContext {
  std::optional<std::string> summary;
  std::vector<std::pair<std::string, json::Value>> messages;
};

class History {
 public:
  explicit History(db::Db db) : db_(std::move(db)) {}

  // The conversation (without agent status) and all its messages, from one
  // snapshot. NotFound "会话"; a stored value that does not read fails the
  // whole read with a Db error.
  Result<ConversationDetail> get_conversation(std::string_view id) const;

  // The model-facing history of a conversation. NotFound "会话".
  Result<AgentContext> agent_context(std::string_view id) const;

  // A new title of 1 to 60 characters after trimming, without control
  // characters (else Invalid "对话名称必须为 1–60 个字符，且不能包含控制字符",
  // before the database is touched); stops any automatic title. Leaves
  // updated_at. NotFound "会话".
  Result<void> rename_conversation(std::string_view id, std::string_view title) const;
  // Archives or restores; bumps updated_at. NotFound "会话".
  Result<void> archive_conversation(std::string_view id, bool archived) const;
  // Leaves updated_at, so pinning does not reorder the unpinned. NotFound
  // "会话".
  Result<void> set_conversation_pinned(std::string_view id, bool pinned) const;
  // Stores the conversation's own mode (none removes it) and bumps
  // updated_at, in one deferred transaction. A mode other than the three
  // texts is Invalid "无效的 permission_mode" before anything is touched.
  // NotFound "会话".
  Result<void> set_permission_mode(std::string_view id, std::optional<std::string_view> mode) const;

  // The stored workspace (none = unrestricted). NotFound "会话".
  Result<workspace::GameIds> conversation_workspace(std::string_view id) const;
  // In one immediate transaction: refuses an archived conversation (Denied
  // "请先恢复归档会话") and then one with a running turn (Conflict
  // "请先结束此对话中的任务，再切换工作区"), validates the list, stores it with
  // its one-game binding and bumps updated_at only when something changed;
  // returns the record. A failure changes nothing.
  Result<Conversation> set_conversation_workspace(std::string_view id, const workspace::GameIds& game_ids) const;

  const db::Db& db() const { return db_; }

 private:
  db::Db db_;
};

// NotFound "会话" unless the conversation row exists.
Result<void> ensure_conversation(db::Connection& conn, std::string_view id);
// The record with its permission mode; agent_status stays absent. NotFound
// "会话".
Result<Conversation> read_conversation(db::Connection& conn, std::string_view id);
// The conversation's own mode, stored as a JSON string under
// "conversation.<id>.permission_mode": none without a row, a Json error for
// a value that is not a JSON string, Invalid "无效的 permission_mode" for
// another text.
Result<std::optional<agent::policy::PermissionMode>> read_permission_mode(db::Connection& conn, std::string_view id);

// A row of id,role,content,reasoning,tool_calls_json,tool_call_id,
// attachments_json,origin_json as (message id, model-facing message).
Result<std::pair<std::string, json::Value>> agent_message_from_row(const db::Statement& row);

}  // namespace tvl::history
