#pragma once
// tvl::history records — a conversation, its messages and its tool calls as
// the runtime, the IPC commands and the local MCP server work with them;
// their JSON forms (key order and the absent/null rules are fixed: the page
// and the agent read them); the readers of stored rows and JSON columns; and
// the rules of a tool-call list. Plain values; no state; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/attachments/attachment.h"
#include "agent/conversation_workspace/workspace.h"
#include "agent/policy/permission.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "store/db/db.h"

namespace tvl::history {

struct PendingAgentInteraction {
  std::string approval_id;
  std::string status;  // "waiting-answer" or "waiting-approval"
};
void json_write(json::Writer& w, const PendingAgentInteraction& p);

struct ConversationAgentStatus {
  std::optional<std::string> turn_id;
  std::optional<std::string> turn_status;
  std::int64_t event_seq = 0;
  std::optional<PendingAgentInteraction> pending;
};
void json_write(json::Writer& w, const ConversationAgentStatus& s);

// Keys in field order; `agent_status` is left out entirely when absent.
struct Conversation {
  std::string id;
  std::string title;
  bool auto_title_pending = false;
  std::optional<std::string> category;
  std::optional<std::string> game_id;
  std::optional<std::vector<std::string>> workspace_game_ids;
  std::optional<std::string> task_summary;
  bool archived = false;
  bool pinned = false;
  std::int64_t message_count = 0;
  std::string created_at;
  std::string updated_at;
  // The conversation's own mode; none follows the application setting.
  std::optional<agent::policy::PermissionMode> permission_mode;
  std::optional<ConversationAgentStatus> agent_status;
};
void json_write(json::Writer& w, const Conversation& c);

// One stored message; no time stamp. JSON keys: id, role, content, origin
// (left out when absent), attachments (left out when empty), reasoning,
// tool_calls, tool_call_id (null when absent).
struct Message {
  std::string id;
  std::string role;
  std::string content;
  std::vector<agent::attachments::Attachment> attachments;
  std::optional<std::string> reasoning;
  std::optional<std::string> tool_call_id;
  std::optional<json::Value> origin;
  // Exactly as stored (JSON null included); not re-validated on reading.
  std::optional<json::Value> tool_calls;

  // The chat-completions form the model sees: role, content (the text, or
  // for a user message with attachments the content parts with their fixed
  // data lead-ins), tool_calls and tool_call_id when present. Cannot fail.
  json::Value to_openai() const;
};
void json_write(json::Writer& w, const Message& m);

// What get_conversation returns: {conversation, messages}.
struct ConversationDetail {
  Conversation conversation;
  std::vector<Message> messages;
};
void json_write(json::Writer& w, const ConversationDetail& d);

struct FunctionCall {
  std::string name;
  std::string arguments;  // the argument JSON text exactly as the model gave it
};
// A requested tool call in the model's form. Read with every field required,
// other keys ignored, `arguments` a string; an array of the fields in order
// is taken for an object.
struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
};
Result<void> json_read(json::Node in, FunctionCall& out);
void json_write(json::Writer& w, const FunctionCall& f);
Result<void> json_read(json::Node in, ToolCall& out);
void json_write(json::Writer& w, const ToolCall& c);

// One `tool_calls` row. Not sent over IPC.
struct ToolCallRecord {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string name;
  json::Value arguments;
  std::optional<json::Value> result;
  std::string status;
  std::string approval_status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error;
};

// The changeable part of a tool call.
struct ToolCallUpdate {
  std::string status = "pending";
  std::string approval_status = "none";
  std::optional<std::string> error;
  std::optional<json::Value> result;
};

// ---- row readers -----------------------------------------------------------

// The column list the conversation reader is fed with.
inline constexpr std::string_view kConversationColumns =
    "id,title,game_id,task_summary,archived,pinned,message_count,created_at,updated_at,category,"
    "workspace_game_ids_json,auto_title_pending";

// A JSON column: NULL is none; text that does not parse fails the row with
// the database layer's conversion error (never dropped).
Result<std::optional<json::Value>> json_column(const db::Statement& row, int index);
// A column holding a typed JSON list: NULL is none; bad JSON or a wrong
// shape fails the row the same way.
template <typename T>
Result<std::optional<T>> serde_column(const db::Statement& row, int index) {
  auto text = TVL_TRY(row.get<std::optional<std::string>>(index));
  if (!text) return std::optional<T>{};
  auto value = json::from_text<T>(*text);
  if (!value) return std::unexpected(db::conversion_error(index, value.error().detail()));
  return std::optional<T>(std::move(*value));
}

// Positions as in kConversationColumns (auto_title_pending and category by
// name); permission_mode and agent_status are left for the caller.
Result<Conversation> conversation_from_row(const db::Statement& row);
// id, role, content, reasoning, tool_calls_json, tool_call_id,
// attachments_json, origin_json.
Result<Message> message_from_row(const db::Statement& row);
// id, conversation_id, message_id, name, arguments_json, result_json,
// status, approval_status, started_at, finished_at, duration_ms, error.
Result<ToolCallRecord> tool_call_from_row(const db::Statement& row);

// ---- rules -----------------------------------------------------------------

// True exactly for "done", "error", "failed", "denied", "completed",
// "succeeded", "cancelled".
bool is_terminal(std::string_view status);

// A list of function calls: Invalid "tool_calls 必须为 OpenAI function 调用数组"
// when the value is not one; then, in order, Invalid "无效的 function 工具调用"
// for an empty id, a type other than "function" or an empty name, and
// Invalid "重复的工具调用 ID" for a repeated id. Arguments are not parsed.
// One function call: an id, the type "function" and a name.
Result<void> validate_tool_call(const ToolCall& call);
Result<void> validate_tool_calls(const json::Value& tool_calls);

}  // namespace tvl::history
