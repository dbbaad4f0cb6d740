#pragma once
// tvl::history — the conversation store over "manager.db": the reads of a
// conversation and its messages, the model-facing history after the rolling
// summary, the conversation's settings (title, archive, pin, own permission
// mode, workspace), and the writes: creation, messages, tool calls, the
// rewind for an edit or a retry, the summary checkpoint and deletion.
//
// `History` holds only the database handle and is made from a copy of it
// wherever needed. Its operations lock the one connection for their whole
// length (never together with another lock of this module). The functions
// and members that take a `db::Connection&` run inside a transaction their
// caller has opened, never lock and never commit: on their error the caller
// rolls back. Any thread (the blocking pool).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/attachments/attachment.h"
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

// A user's change of a question before it is run again: the new text and,
// when given, a new list of attachments (else the stored ones stay).
struct UserEdit {
  std::string content;
  std::optional<std::vector<agent::attachments::Attachment>> attachments;
};

// Where a rewound conversation starts again: the question's id and the seq
// of the last agent event kept (0 when none was).
struct Rewind {
  std::string message_id;
  std::int64_t event_seq = 0;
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

  // The conversations whose archived flag is `archived`, pinned first, then
  // the most recently updated, then the latest created; each with its agent
  // status (latest turn, highest event seq, and the interaction a running
  // turn waits for). Read under one lock; any error fails the whole list.
  Result<std::vector<Conversation>> list_conversations(bool archived) const;

  // ---- writes ----------------------------------------------------------

  // A new conversation, in one immediate transaction. A category other than
  // "install", "uninstall", "remove" or "adapter" is Invalid "无效的对话操作分类"
  // before anything is written; without one the title's fixed category (if
  // any) applies. A blank title is "新对话" waiting for an automatic one. The
  // workspace is the list, else the one game, else unrestricted, validated
  // as for a change.
  Result<Conversation> create_conversation_with_workspace(std::string_view title,
                                                          std::optional<std::string_view> game_id,
                                                          std::optional<std::string_view> category,
                                                          const workspace::GameIds& workspace_game_ids) const;
  // Stores a message inside the caller's transaction (no lock, no commit):
  // role, tool-call id and tool-call checks first (Invalid), then NotFound
  // "会话". The first user message may set the category; a user message with
  // text or attachments replaces a pending automatic title.
  Result<Message> insert_message(db::Connection& conn, std::string_view conversation_id, std::string_view role,
                                 std::string_view content, const std::optional<json::Value>& tool_calls,
                                 std::optional<std::string_view> tool_call_id,
                                 std::span<const agent::attachments::Attachment> attachments) const;
  // insert_message without attachments in a deferred transaction of its own.
  Result<Message> append_message(std::string_view conversation_id, std::string_view role, std::string_view content,
                                 const std::optional<json::Value>& tool_calls,
                                 std::optional<std::string_view> tool_call_id) const;
  // Records a tool call and its outcome (insert or update by the call's id)
  // and bumps updated_at. The call, the status and the approval status
  // ("none", "pending", "approved", "rejected", "denied") are checked before
  // the database is touched. A finished call keeps its first finish time and
  // takes only terminal statuses; an id belongs to one conversation and one
  // tool.
  Result<ToolCallRecord> set_tool_call(std::string_view conversation_id, std::optional<std::string_view> message_id,
                                       const ToolCall& call, const ToolCallUpdate& update) const;
  // set_tool_call inside the caller's transaction (no lock, no commit).
  Result<ToolCallRecord> write_tool_call(db::Connection& conn, std::string_view conversation_id,
                                         std::optional<std::string_view> message_id, const ToolCall& call,
                                         const ToolCallUpdate& update) const;
  // Inside the caller's transaction: rewinds the conversation to the user
  // message `message_id` (or, without an edit, to the question of the reply
  // `message_id`), applying the edit to it. Every later message, every agent
  // event after the kept ones and the summary go; the tool calls of the
  // removed messages are detached, not deleted.
  Result<Rewind> restart_user_message(db::Connection& conn, std::string_view conversation_id,
                                      std::string_view message_id, const std::optional<UserEdit>& edit) const;
  // The rolling summary through a message of the same conversation, else
  // NotFound "会话或消息".
  Result<void> save_context_summary(std::string_view conversation_id, std::string_view through_message_id,
                                    std::string_view summary) const;
  // Removes the conversation with its events, approvals, tool calls, turns,
  // own permission mode and messages. Conflict "请先结束此对话中的任务，再删除对话"
  // while a turn or a tool call runs or an approval is pending.
  Result<void> delete_conversation(std::string_view conversation_id) const;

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
