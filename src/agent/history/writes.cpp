// The writes of the conversation store: creation, messages, tool calls, the
// summary checkpoint and deletion.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "agent/history/history.h"
#include "agent/history/titles.h"
#include "agent/history_categories/categories.h"
#include "base/utf8/utf8.h"
#include "platform/util/util.h"
#include "store/settings/settings.h"

namespace tvl::history {
namespace {

// Writes conversations, their messages and their tool calls, and keeps the derived columns (title,
// category, message count, duration) in step with them. insert_message and write_tool_call work on
// a connection handed in and neither begin nor commit; append_message and set_tool_call wrap them
// in a transaction of their own. Creation leaves a flag when it had no title, and the first usable
// user message clears it. Checks on roles, statuses and ownership come before the rows they guard
// are written.
constexpr std::array<std::string_view, 5> kRoles = {"user", "assistant", "tool", "system", "developer"};
// The statuses of a call that has not ended; write_tool_call accepts these and whatever
// is_terminal recognises, and refuses the rest.
constexpr std::array<std::string_view, 3> kOpenStatuses = {"pending", "running", "awaiting_approval"};
// "rejected" is how a dismissed question of the local MCP server ends.
constexpr std::array<std::string_view, 5> kApprovalStatuses = {"none", "pending", "approved", "rejected", "denied"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Reads two ASCII digits at `at`: "07" gives 7. The length test comes first and guards the
// indexing after it; on failure `out` keeps its old value.
bool two_digits(std::string_view t, std::size_t at, int& out) {
  if (at + 2 > t.size() || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
  out = (t[at] - '0') * 10 + (t[at + 1] - '0');
  return true;
}

// Milliseconds since the epoch of an RFC 3339 date-time (any offset, the
// fraction cut to milliseconds); none when the text is not one.
std::optional<std::int64_t> rfc3339_millis(std::string_view t) {
  int c1 = 0, c2 = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest accepted form, "2024-01-01T00:00:00Z", has 20 characters. The length test
  // therefore makes each fixed position here, and t[19] further down, readable.
  if (t.size() < 20 || !two_digits(t, 0, c1) || !two_digits(t, 2, c2) || t[4] != '-' || !two_digits(t, 5, month) ||
      t[7] != '-' || !two_digits(t, 8, day) || (t[10] != 'T' && t[10] != 't') || !two_digits(t, 11, hour) ||
      t[13] != ':' || !two_digits(t, 14, minute) || t[16] != ':' || !two_digits(t, 17, second))
    return std::nullopt;
  const int year = c1 * 100 + c2;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before it indexes kDays. Second 60 is let through for leap seconds
  // and simply counts on into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (t[i] == '.') {
    const std::size_t start = ++i;
    // Digits after the third are skipped but still consumed: ".123456" gives 123, and the scan
    // goes on at the offset.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (i - start < 3) millis = millis * 10 + (t[i] - '0');
    if (i == start) return std::nullopt;
    // Pads a short fraction to milliseconds: ".5" was read as 5 and becomes 500, ".25" becomes
    // 250.
    for (std::size_t k = std::min<std::size_t>(i - start, 3); k < 3; ++k) millis *= 10;
  }
  // Minutes east of UTC: "+08:00" gives 480, "-03:30" gives -210. Z leaves it at 0, and a text
  // without Z or an offset is refused.
  int offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh = 0, om = 0;
    if (!two_digits(t, i + 1, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !two_digits(t, i + 4, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (t[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  // The whole text must be used up; anything after the offset makes it invalid.
  if (i != t.size()) return std::nullopt;
  // The offset is subtracted to get from local time to UTC. For "1970-01-01T08:00:00.5+08:00" the
  // day count is 0, 28800 - 28800 leaves 0 seconds, and the result is 500.
  const std::int64_t seconds = util::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                   86400 +
                               hour * 3600 + minute * 60 + second - std::int64_t{offset} * 60;
  return seconds * 1000 + millis;
}

// Gives none when either text does not parse, which write_tool_call stores as a null duration
// instead of failing the write.
std::optional<std::int64_t> duration_between(std::string_view started, std::string_view finished) {
  const auto from = rfc3339_millis(started);
  const auto to = rfc3339_millis(finished);
  if (!from || !to) return std::nullopt;
  // A clock set back between the two times would give a negative span: a finish two seconds before
  // the start counts as 0, not -2000.
  return std::max<std::int64_t>(*to - *from, 0);
}

}  // namespace

// Stores a new conversation and returns it as read back. A category given by the caller wins over
// one derived from the title, and an unknown category text is refused before the database is
// touched.
Result<Conversation> History::create_conversation_with_workspace(std::string_view title,
                                                                 std::optional<std::string_view> game_id,
                                                                 std::optional<std::string_view> category,
                                                                 const workspace::GameIds& workspace_game_ids) const {
  std::optional<std::string> stored_category;
  if (category) {
    if (!categories::from_text(*category)) return std::unexpected(AppError::invalid("无效的对话操作分类"));
    stored_category = std::string(*category);
  } else if (const auto derived = categories::fixed_title_category(title)) {
    stored_category = std::string(categories::text(*derived));
  }
  const auto id = util::new_id("conv");
  const auto now = util::now();
  const auto trimmed = utf8::trim_white_space(title);
  // A blank title gets the placeholder and sets auto_title_pending, which lets insert_message
  // replace it later. A title with text is stored trimmed and is not replaced there.
  const bool auto_title = trimmed.empty();
  const std::string stored_title = auto_title ? std::string("新对话") : std::string(trimmed);
  workspace::GameIds requested = workspace_game_ids;
  // The single game_id counts only when no workspace list was given; a list that is present but
  // empty still takes precedence over it.
  if (!requested && game_id) requested = std::vector<std::string>{std::string(*game_id)};

  auto conn = db_.conn();
  // Immediate, so the games are validated against the same state the insert is made in.
  auto tx = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  const auto validated = TVL_TRY(workspace::Workspace::validated(*conn, requested));
  // game_id is taken from the validated workspace, not from the parameter, so both columns
  // describe the same list. ?4 fills both time columns: a new conversation starts with equal
  // created_at and updated_at.
  TVL_TRY(conn->execute(
      "INSERT INTO conversations(id,title,game_id,created_at,updated_at,auto_title_pending,category,"
      "workspace_game_ids_json) VALUES(?1,?2,?3,?4,?4,?5,?6,?7)",
      id, stored_title, validated.single_game(), now, auto_title, stored_category, TVL_TRY(validated.encode())));
  auto conversation = TVL_TRY(read_conversation(*conn, id));
  TVL_TRY(tx.commit());
  return conversation;
}

// Checks and stores one message, then updates its conversation. It runs several statements without
// a transaction of its own, so the caller must hold one; otherwise a failure halfway could leave a
// message that message_count does not include.
Result<Message> History::insert_message(db::Connection& conn, std::string_view conversation_id,
                                        std::string_view role, std::string_view content,
                                        const std::optional<json::Value>& tool_calls,
                                        std::optional<std::string_view> tool_call_id,
                                        std::span<const agent::attachments::Attachment> attachments) const {
  // fault: the runtime and the local server write messages of fixed roles only
  if (!one_of(kRoles, role)) return std::unexpected(AppError::invalid("无效的消息角色"));
  const bool is_tool = role == "tool";
  // A tool message needs a non-empty id. For the other roles the mere presence of an id is an
  // error, even an empty one.
  if (is_tool ? (!tool_call_id || tool_call_id->empty()) : tool_call_id.has_value())  // fault: callers pair role and id
    return std::unexpected(AppError::invalid("tool 消息必须且仅能携带 tool_call_id"));
  if (tool_calls) {
    // fault: callers attach tool calls to an assistant reply only
    if (role != "assistant") return std::unexpected(AppError::invalid("工具调用只能属于 assistant 消息"));
    TVL_TRY(validate_tool_calls(*tool_calls));
  }
  Message message;
  message.id = util::new_id("msg");
  message.role = std::string(role);
  message.content = std::string(content);
  message.attachments.assign(attachments.begin(), attachments.end());
  if (tool_call_id) message.tool_call_id = std::string(*tool_call_id);
  message.tool_calls = tool_calls;
  // Stays null without attachments, so the column holds no empty list.
  std::optional<std::string> attachments_json;
  if (!message.attachments.empty()) attachments_json = TVL_TRY(json::to_text(message.attachments));
  std::optional<std::string> tool_calls_json;
  if (tool_calls) tool_calls_json = TVL_TRY(json::to_text(*tool_calls));

  const auto now = util::now();
  TVL_TRY(ensure_conversation(conn, conversation_id));
  const bool is_user = role == "user";
  if (is_user) {
    // The first user message is the one chance here: if it gives no category, later ones change
    // nothing, because the NOT EXISTS test then finds an earlier user message.
    if (const auto category = categories::request_category(content)) {
      // Before the insert: only the first user message may set it.
      TVL_TRY(conn.execute("UPDATE conversations SET category=?2 WHERE id=?1 AND category IS NULL\n"
                           "  AND NOT EXISTS(SELECT 1 FROM messages WHERE conversation_id=?1 AND role='user')",
                           conversation_id, categories::text(*category)));
    }
  }
  TVL_TRY(conn.execute(
      "INSERT INTO messages(id,conversation_id,role,content,tool_calls_json,tool_call_id,created_at,attachments_json) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
      message.id, conversation_id, role, content, tool_calls_json, message.tool_call_id, now, attachments_json));
  TVL_TRY(conn.execute("UPDATE conversations SET message_count=message_count+1,updated_at=?2 WHERE id=?1",
                       conversation_id, now));
  // A blank message without attachments leaves auto_title_pending set, so the next message with
  // something to show names the conversation. The update clears the flag, so this happens once.
  if (is_user && (!utf8::trim_white_space(content).empty() || !attachments.empty())) {
    TVL_TRY(conn.execute("UPDATE conversations SET title=?2,auto_title_pending=0 WHERE id=?1 AND auto_title_pending=1",
                         conversation_id, message_title(content, attachments)));
  }
  return message;
}

Result<Message> History::append_message(std::string_view conversation_id, std::string_view role,
                                        std::string_view content, const std::optional<json::Value>& tool_calls,
                                        std::optional<std::string_view> tool_call_id) const {
  auto conn = db_.conn();
  // Message, count, category and title are committed together or not at all.
  auto tx = TVL_TRY(conn->begin());
  auto message = TVL_TRY(insert_message(*conn, conversation_id, role, content, tool_calls, tool_call_id, {}));
  TVL_TRY(tx.commit());
  return message;
}

// For callers without an open transaction; those that hold one use write_tool_call on their own
// connection.
Result<ToolCallRecord> History::set_tool_call(std::string_view conversation_id,
                                              std::optional<std::string_view> message_id, const ToolCall& call,
                                              const ToolCallUpdate& update) const {
  auto conn = db_.conn();
  auto tx = TVL_TRY(conn->begin());
  auto record = TVL_TRY(write_tool_call(*conn, conversation_id, message_id, call, update));
  TVL_TRY(tx.commit());
  return record;
}

// Creates the record of a tool call or moves it on, with call.id as the key. Repeated calls with
// the same id are the normal way to report progress; the checks on the existing row decide which
// changes are allowed.
Result<ToolCallRecord> History::write_tool_call(db::Connection& conn, std::string_view conversation_id,
                                                std::optional<std::string_view> message_id, const ToolCall& call,
                                                const ToolCallUpdate& update) const {
  TVL_TRY(validate_tool_call(call));
  const bool terminal = is_terminal(update.status);
  if (!terminal && !one_of(kOpenStatuses, update.status))  // fault: statuses are the callers' constants
    return std::unexpected(AppError::invalid("无效的工具调用状态"));
  if (!one_of(kApprovalStatuses, update.approval_status))  // fault: and so are approval statuses
    return std::unexpected(AppError::invalid("无效的工具审批状态"));

  const auto now = util::now();
  // Arguments that do not parse are kept as a JSON string of the raw text, so arguments_json holds
  // valid JSON either way and nothing of the input is lost.
  auto arguments = json::parse(call.function.arguments);
  const json::Value arguments_value = arguments ? std::move(*arguments) : json::Value(call.function.arguments);
  const auto arguments_json = TVL_TRY(json::to_text(arguments_value));
  std::optional<std::string> result_json;
  if (update.result) result_json = TVL_TRY(json::to_text(*update.result));

  TVL_TRY(ensure_conversation(conn, conversation_id));
  if (message_id) {
    using Owner = std::tuple<std::string, std::string>;
    // The link is checked for conversation and role, so a call cannot hang on another
    // conversation's message or on a user message.
    const auto owner = TVL_TRY(
        conn.query_optional<Owner>("SELECT conversation_id,role FROM messages WHERE id=?1", *message_id));
    // fault: the reply its caller wrote in this turn, which no delete reaches while the turn runs
    if (!owner) return std::unexpected(AppError::not_found("工具调用消息"));
    if (std::get<0>(*owner) != conversation_id || std::get<1>(*owner) != "assistant")  // fault: the caller's own reply
      return std::unexpected(AppError::invalid("工具调用必须关联本会话的 assistant 消息"));
  }
  using Existing = std::tuple<std::string, std::string, std::optional<std::string>, std::string,
                              std::optional<std::string>>;
  const auto existing = TVL_TRY(conn.query_optional<Existing>(
      "SELECT conversation_id,name,message_id,started_at,finished_at FROM tool_calls WHERE id=?1", call.id));
  std::string started_at = now;
  std::optional<std::string> finished_at;
  if (existing) {
    const auto& [owner, name, linked, started, finished] = *existing;
    // An id stays with its conversation and tool name. A missing message link may be filled in
    // later, but an existing one cannot be changed to another message.
    if (owner != conversation_id || name != call.function.name || (message_id && linked && *linked != *message_id))
      return std::unexpected(AppError::conflict("工具调用 ID 已被使用"));
    // A finished call may receive another terminal status, but it cannot go back to an open one.
    if (finished && !terminal) return std::unexpected(AppError::conflict("已结束的工具调用不能重新运行"));
    // The first start time is kept. The conflict branch of the upsert does not write started_at,
    // so this copy serves the duration.
    started_at = started;
    finished_at = finished;
  }
  std::optional<std::int64_t> duration_ms;
  if (terminal) {
    // A repeated terminal write keeps the first finish time, and with it the same duration.
    if (!finished_at) finished_at = now;
    duration_ms = duration_between(started_at, *finished_at);
  } else {
    finished_at.reset();
  }
  // On conflict the result and error are overwritten even by null, so each update must carry the
  // values that should remain. Only the message link falls back to the stored one.
  TVL_TRY(conn.execute(
      "INSERT INTO tool_calls(id,conversation_id,message_id,name,arguments_json,result_json,status,approval_status,"
      "started_at,finished_at,duration_ms,error) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
      "  ON CONFLICT(id) DO UPDATE SET message_id=COALESCE(excluded.message_id,tool_calls.message_id),"
      "arguments_json=excluded.arguments_json,result_json=excluded.result_json,status=excluded.status,"
      "approval_status=excluded.approval_status,finished_at=excluded.finished_at,"
      "duration_ms=excluded.duration_ms,error=excluded.error",
      call.id, conversation_id, message_id, call.function.name, arguments_json, result_json, update.status,
      update.approval_status, started_at, finished_at, duration_ms, update.error));
  TVL_TRY(conn.execute("UPDATE conversations SET updated_at=?2 WHERE id=?1", conversation_id, now));
  // Read back instead of built from the arguments, since COALESCE may have kept a message_id this
  // call did not pass.
  auto st = TVL_TRY(conn.prepare(
      "SELECT id,conversation_id,message_id,name,arguments_json,result_json,status,approval_status,started_at,"
      "finished_at,duration_ms,error FROM tool_calls WHERE id=?1"));
  TVL_TRY(st.bind(1, call.id));
  // fault: the row was written just above in the same transaction
  if (!TVL_TRY(st.step())) return std::unexpected(AppError::not_found("工具调用"));
  return tool_call_from_row(st);
}

// Records the summary and the last message it covers in one statement, so check and write cannot
// drift apart. updated_at is left alone: a summary does not count as activity.
Result<void> History::save_context_summary(std::string_view conversation_id, std::string_view through_message_id,
                                           std::string_view summary) const {
  auto conn = db_.conn();
  const auto changed = TVL_TRY(conn->execute(
      "UPDATE conversations SET task_summary=?3,context_summary_through_message_id=?2\n"
      "  WHERE id=?1 AND EXISTS(SELECT 1 FROM messages WHERE id=?2 AND conversation_id=?1)",
      conversation_id, through_message_id, summary));
  // No row changes when the conversation is missing, and none when the message belongs to another
  // conversation; both give this error.
  if (changed == 0) return std::unexpected(AppError::not_found("会话或消息").keyed("conversation.missing", {}));
  return {};
}

// Removes a conversation and the rows tied to it in one transaction, provided that no work on it
// is open.
Result<void> History::delete_conversation(std::string_view conversation_id) const {
  auto conn = db_.conn();
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(ensure_conversation(*conn, conversation_id));
  // A running turn, a running tool call or a pending approval each block the deletion. A tool call
  // that is merely pending does not.
  const bool busy = TVL_TRY(conn->query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running')\n"
      "    OR EXISTS(SELECT 1 FROM tool_calls WHERE conversation_id=?1 AND status='running')\n"
      "    OR EXISTS(SELECT 1 FROM approvals WHERE conversation_id=?1 AND status='pending')",
      conversation_id));
  if (busy) return std::unexpected(AppError::conflict("请先结束此对话中的任务，再删除对话"));
  // A placeholder cannot stand for a table name, so the name is formatted in from this fixed list
  // while the id stays bound.
  for (const std::string_view table : {"agent_events", "approvals", "tool_calls", "agent_turns"})
    TVL_TRY(conn->execute(fmt::format("DELETE FROM {} WHERE conversation_id=?1", table), conversation_id));
  // The permission setting is tied to the conversation only through its key text, so it needs a
  // delete of its own.
  TVL_TRY(conn->execute("DELETE FROM settings WHERE key=?1", settings::conversation_permission_key(conversation_id)));
  TVL_TRY(conn->execute("DELETE FROM conversations WHERE id=?1", conversation_id));
  // The commit's own result is returned, so a failed commit is not reported as a deletion.
  return tx.commit();
}

}  // namespace tvl::history
