// The store's records: JSON forms, row readers and the tool-call rules.

#include "agent/history/records.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace tvl::history {

void json_write(json::Writer& w, const PendingAgentInteraction& p) {
  w.begin_object().field("approval_id", p.approval_id).field("status", p.status).end_object();
}

// Optionals that are none are written as null, so all four keys are present whatever the state of
// the turn.
void json_write(json::Writer& w, const ConversationAgentStatus& s) {
  w.begin_object()
      .field("turn_id", s.turn_id)
      .field("turn_status", s.turn_status)
      .field("event_seq", s.event_seq)
      .field("pending", s.pending)
      .end_object();
}

void json_write(json::Writer& w, const Conversation& c) {
  w.begin_object()
      .field("id", c.id)
      .field("title", c.title)
      .field("auto_title_pending", c.auto_title_pending)
      .field("category", c.category)
      .field("game_id", c.game_id)
      .field("workspace_game_ids", c.workspace_game_ids)
      .field("task_summary", c.task_summary)
      .field("archived", c.archived)
      .field("pinned", c.pinned)
      .field("message_count", c.message_count)
      .field("created_at", c.created_at)
      .field("updated_at", c.updated_at)
      .field("permission_mode", c.permission_mode);
  // Items from list_conversations have this key, while a conversation read through
  // read_conversation lacks it.
  if (c.agent_status) w.field("agent_status", *c.agent_status);
  w.end_object();
}

void json_write(json::Writer& w, const Message& m) {
  w.begin_object().field("id", m.id).field("role", m.role).field("content", m.content);
  // Origin and attachments disappear from the object when there is nothing to say, whereas the
  // three fields below are written as null.
  if (m.origin) w.field("origin", *m.origin);
  if (!m.attachments.empty()) w.field("attachments", m.attachments);
  w.field("reasoning", m.reasoning)
      .field("tool_calls", m.tool_calls)
      .field("tool_call_id", m.tool_call_id)
      .end_object();
}

void json_write(json::Writer& w, const ConversationDetail& d) {
  w.begin_object().field("conversation", d.conversation).field("messages", d.messages).end_object();
}

// The required() calls chain and so cannot return a failure themselves; a missing or mistyped
// field surfaces through finish(), whose result must be returned.
Result<void> json_read(json::Node in, FunctionCall& out) {
  json::ObjectReader r(in, "FunctionCall", json::Unknown::Ignore);
  r.required("name", out.name).required("arguments", out.arguments);
  return r.finish();
}

void json_write(json::Writer& w, const FunctionCall& f) {
  w.begin_object().field("name", f.name).field("arguments", f.arguments).end_object();
}

Result<void> json_read(json::Node in, ToolCall& out) {
  json::ObjectReader r(in, "ToolCall", json::Unknown::Ignore);
  // The nested function object goes through the FunctionCall reader above, so a fault inside it
  // fails the whole call.
  r.required("id", out.id).required("type", out.type).required("function", out.function);
  return r.finish();
}

void json_write(json::Writer& w, const ToolCall& c) {
  w.begin_object().field("id", c.id).field("type", c.type).field("function", c.function).end_object();
}

// SQL NULL and the stored text null differ here: the first gives an empty optional, the second an
// optional holding a JSON null.
Result<std::optional<json::Value>> json_column(const db::Statement& row, int index) {
  auto text = TVL_TRY(row.get<std::optional<std::string>>(index));
  if (!text) return std::optional<json::Value>{};
  auto value = json::parse(*text);
  if (!value) return std::unexpected(db::conversion_error(index, value.error().detail()));
  return std::optional<json::Value>(std::move(*value));
}

// Two SELECTs feed this reader, kConversationColumns and the list query. They agree only on
// positions 0 to 8, so a change to those columns has to be made in both and here.
Result<Conversation> conversation_from_row(const db::Statement& row) {
  Conversation c;
  c.id = TVL_TRY(row.get<std::string>(0));
  c.title = TVL_TRY(row.get<std::string>(1));
  c.game_id = TVL_TRY(row.get<std::optional<std::string>>(2));
  c.task_summary = TVL_TRY(row.get<std::optional<std::string>>(3));
  c.archived = TVL_TRY(row.get<bool>(4));
  c.pinned = TVL_TRY(row.get<bool>(5));
  c.message_count = TVL_TRY(row.get<std::int64_t>(6));
  c.created_at = TVL_TRY(row.get<std::string>(7));
  c.updated_at = TVL_TRY(row.get<std::string>(8));
  // Looked up by name because the position varies: auto_title_pending is column 11 in
  // kConversationColumns but 14 in the list query, where 11 is the event seq. Category likewise
  // moves from 9 to 12.
  c.auto_title_pending = TVL_TRY(row.get<bool>(TVL_TRY(row.column_index("auto_title_pending"))));
  c.category = TVL_TRY(row.get<std::optional<std::string>>(TVL_TRY(row.column_index("category"))));
  // Takes the row without an index, as the workspace column sits at 10 in one query and at 13 in
  // the other.
  c.workspace_game_ids = TVL_TRY(workspace::from_row(row));
  return c;
}

// Reads purely by position, so the SELECT in get_conversation must keep its column order in step
// with these indexes.
Result<Message> message_from_row(const db::Statement& row) {
  Message m;
  m.id = TVL_TRY(row.get<std::string>(0));
  m.role = TVL_TRY(row.get<std::string>(1));
  m.content = TVL_TRY(row.get<std::string>(2));
  m.reasoning = TVL_TRY(row.get<std::optional<std::string>>(3));
  m.tool_calls = TVL_TRY(json_column(row, 4));
  m.tool_call_id = TVL_TRY(row.get<std::optional<std::string>>(5));
  // A NULL column leaves the list empty, which is also how restart_user_message stores an edit
  // without attachments.
  if (auto list = TVL_TRY(serde_column<std::vector<agent::attachments::Attachment>>(row, 6)))
    m.attachments = std::move(*list);
  m.origin = TVL_TRY(json_column(row, 7));
  return m;
}

// Positional like the message reader: a query feeding it must select the twelve columns in the
// order given in the header.
Result<ToolCallRecord> tool_call_from_row(const db::Statement& row) {
  ToolCallRecord t;
  t.id = TVL_TRY(row.get<std::string>(0));
  t.conversation_id = TVL_TRY(row.get<std::string>(1));
  t.message_id = TVL_TRY(row.get<std::optional<std::string>>(2));
  t.name = TVL_TRY(row.get<std::string>(3));
  // NULL arguments become a default JSON value because the field is not optional, while a NULL
  // result below stays none.
  t.arguments = TVL_TRY(json_column(row, 4)).value_or(json::Value());
  t.result = TVL_TRY(json_column(row, 5));
  t.status = TVL_TRY(row.get<std::string>(6));
  t.approval_status = TVL_TRY(row.get<std::string>(7));
  t.started_at = TVL_TRY(row.get<std::string>(8));
  t.finished_at = TVL_TRY(row.get<std::optional<std::string>>(9));
  t.duration_ms = TVL_TRY(row.get<std::optional<std::int64_t>>(10));
  t.error = TVL_TRY(row.get<std::optional<std::string>>(11));
  return t;
}

// The match is exact and case-sensitive. Any other word, such as "running" or "pending", counts as
// not finished.
bool is_terminal(std::string_view status) {
  static constexpr std::array<std::string_view, 7> kTerminal = {"done",      "error",     "failed",   "denied",
                                                                "completed", "succeeded", "cancelled"};
  return std::ranges::find(kTerminal, status) != kTerminal.end();
}

// The three faults share one message, so the caller cannot tell which field was wrong. Only
// emptiness is tested: an id made of spaces passes.
Result<void> validate_tool_call(const ToolCall& call) {
  if (call.id.empty() || call.type != "function" || call.function.name.empty())
    return std::unexpected(AppError::invalid("无效的 function 工具调用"));
  return {};
}

// The parser's own error is replaced by one fixed message. An empty array is accepted, since the
// loop then has nothing to reject.
Result<void> validate_tool_calls(const json::Value& tool_calls) {
  auto calls = json::from_value<std::vector<ToolCall>>(tool_calls);
  if (!calls) return std::unexpected(AppError::invalid("tool_calls 必须为 OpenAI function 调用数组"));
  // The set holds views into the ids owned by calls. That vector is not changed while the set
  // lives, and the loop must keep iterating by reference, because views into a per-iteration copy
  // would dangle.
  std::unordered_set<std::string_view> ids;
  for (const auto& call : *calls) {
    TVL_TRY(validate_tool_call(call));
    // insert() reports false in second when the id is already there, so with ids "a", "b", "a" the
    // third call fails. Checking the call first means an empty id is reported as an invalid call,
    // not as a duplicate.
    if (!ids.insert(call.id).second) return std::unexpected(AppError::invalid("重复的工具调用 ID"));
  }
  return {};
}

}  // namespace tvl::history
