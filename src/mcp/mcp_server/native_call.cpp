// One exported desktop tool run for an outside session and recorded like an
// in-app agent turn.

#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "agent/events/events.h"
#include "agent/history/history.h"
#include "agent/policy/permission.h"
#include "agent/runtime/runtime.h"
#include "mcp/mcp_server/desktop_session.h"
#include "platform/util/util.h"

namespace tvl::mcp::mcp_server {

namespace {

constexpr std::size_t kMaxErrorText = 16'384;
constexpr std::size_t kMaxProgressBytes = 65'536;
constexpr std::string_view kErrorTooLong = "Desktop tool failed; details exceeded limit";

Result<agent::policy::PermissionMode> global_mode(const settings::Settings& settings) {
  auto loaded = TVL_TRY(settings.load());
  auto mode = agent::policy::from_text(loaded.permission_mode);
  if (!mode) return std::unexpected(AppError::json("permission_mode is not a permission mode"));
  return *mode;
}

// Whether the mode lets a prepared call of this class run without asking.
bool runs_unasked(agent::tools::Effect effect, agent::policy::PermissionMode mode) {
  auto decided = agent::policy::approval_for(effect, mode);
  return decided && *decided == agent::policy::Approval::Run;
}

std::string error_text(const ServerSecret& secret, const AppError& error) {
  auto text = secret.text(error.display());
  return text.size() > kMaxErrorText ? std::string(kErrorTooLong) : text;
}

json::Value error_value(const std::string& text) {
  json::Value v = json::Value::object();
  v.add("error", text);
  return v;
}

// What the steps after the records know of the call.
struct Recorded {
  std::string_view name;
  std::string_view turn_id;
  std::string_view conversation_id;
  std::string_view message_id;
  std::string_view call_id;
  // The tool call's approval status to record at the end.
  std::string approval_status = "none";
};

// The desktop user's answer to an "ask" decision; the answer of a question
// when granted or none.
Result<json::Value> ask_desktop(const Desktop& desktop, const ServerSecret& secret, Recorded& call,
                                const json::Value& preview, const tvl::runtime::CancellationToken& cancel) {
  // fault: the desktop is assembled with its approvals before the server starts
  if (!desktop.approvals) return std::unexpected(AppError::other("local MCP server has no approvals"));
  auto shown = TVL_TRY(secret.value(preview));
  {
    auto conn = desktop.settings->db().conn();
    TVL_TRY(conn->execute("UPDATE tool_calls SET approval_status='pending' WHERE id=?1", call.call_id));
  }
  call.approval_status = "denied";
  auto answer = TVL_TRY(desktop.approvals->request(call.conversation_id, call.turn_id, call.message_id, call.call_id,
                                                   call.name, shown, cancel));
  // A dismissed questionnaire goes on without an answer.
  call.approval_status = answer.approved ? "approved" : "rejected";
  return answer.approved ? answer.answer : json::Value();
}

// The call's steps from the preparation to the shaped outcome; their
// failure is the recorded outcome.
Result<json::Value> run_tool(const Desktop& desktop, const agent::tools::SharedTool& tool,
                             const agent::tools::ToolContext& context, const json::Value& arguments,
                             const ServerSecret& secret, agent::policy::PermissionMode mode, Recorded& call) {
  const auto& cancel = context.cancel;
  auto preparing = desktop.runtime->spawn_blocking(
      [tool, context, arguments]() -> Result<agent::tools::PreparedTool> { return tool->prepare(context, arguments); });
  auto prepared = TVL_TRY(preparing.get(cancel));
  if (prepared.effect >= agent::tools::Effect::Forbidden)
    return std::unexpected(AppError::denied("Forbidden tools cannot run").keyed("mcp.tool_forbidden", {}));
  std::optional<json::Value> answer;
  if (!runs_unasked(prepared.effect, mode)) {
    answer = TVL_TRY(ask_desktop(desktop, secret, call, prepared.preview, cancel));
  } else {
    // The mode may have been tightened while the tool was being prepared.
    auto now_mode = TVL_TRY(global_mode(*desktop.settings));
    if (!runs_unasked(prepared.effect, now_mode))
      return std::unexpected(AppError::denied("全局权限已收紧，请按新设置重试工具以请求审批"));
  }
  if (cancel.is_cancelled()) {
    // Granted but never run: the call records that it was not allowed to
    // go on, while the approval row keeps the answer it committed.
    if (call.approval_status != "none") call.approval_status = "denied";
    return std::unexpected(AppError::cancelled());
  }
  if (prepared.effect == agent::tools::Effect::Question) {
    json::Value v = json::Value::object();
    v.add("answer", answer.value_or(json::Value()));
    return v;
  }
  auto value = TVL_TRY(tool->execute(context, arguments, std::move(prepared)));
  return secret.value(value);
}

}  // namespace

Result<ToolOutcome> native_call(const DesktopSession& session, std::string_view name, const json::Value& arguments,
                                const tvl::runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  const Desktop& desktop = session.shared().desktop();
  const ServerSecret& secret = *session.shared().secret();
  if (!desktop.settings || !desktop.events || !desktop.files || !desktop.runtime)
    // fault: the desktop is assembled with these services before the server starts
    return std::unexpected(AppError::other("local MCP server has no desktop services"));
  const auto conversation_id = TVL_TRY(session.conversation());
  const db::Db& db = desktop.settings->db();
  history::History history(db);
  // Held from the look for a running turn to this turn's row, as a turn
  // start of the desktop holds it across its own, so that a desktop turn
  // and this call never both start in the conversation.
  std::unique_lock<std::mutex> turns_lock;
  if (desktop.agent) {
    turns_lock = std::unique_lock(desktop.agent->active_turns->mutex);
    // A turn of this conversation whose final status could not be written
    // is written now, so that its row does not read "running" below.
    auto conn = db.conn();
    (void)desktop.agent->flush_final_writes(*conn, conversation_id);
  }
  {
    // The record alone: the conversation's messages grow with every call.
    auto conn = db.conn();
    auto conversation = TVL_TRY(history::read_conversation(*conn, conversation_id));
    if (conversation.archived)
      return std::unexpected(
          AppError::denied("Restore this conversation before running tools").keyed("mcp.conversation_archived", {}));
    auto running = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running')", conversation_id));
    if (running)
      return std::unexpected(
          AppError::conflict("Conversation already has an active Agent turn").keyed("mcp.conversation_busy", {}));
  }
  auto tool = TVL_TRY(desktop.tools.get(name));
  auto mode = TVL_TRY(global_mode(*desktop.settings));

  const std::string turn_id = util::new_id("mcp_turn");
  const std::string call_id = util::new_id("mcp_call");
  const std::string arguments_text = TVL_TRY(json::to_text(arguments));
  history::ToolCall call{call_id, "function", {std::string(name), arguments_text}};
  const auto& events = *desktop.events;

  json::Value start = json::Value::object();
  start.add("origin", "mcp");
  start.add("permissionMode", json::to_value(mode).value_or(json::Value()));
  json::Value tool_start = json::Value::object();
  tool_start.add("arguments", arguments);
  tool_start.add("name", std::string(name));
  tool_start.add("origin", "mcp");
  tool_start.add("toolCallId", call_id);
  const auto tool_calls = TVL_TRY(json::to_value(std::vector{call}));

  // The records of the call's start, in one transaction (one flush): the
  // assistant message, its running tool call, the turn row and the two
  // start events. A failure stores none of them. From here on every
  // outcome is written.
  history::Message message;
  std::vector<agent::events::AgentEvent> started_events;
  {
    auto conn = db.conn();
    auto tx = TVL_TRY(conn->begin());
    message = TVL_TRY(history.insert_message(*conn, conversation_id, "assistant", "", tool_calls, std::nullopt, {}));
    TVL_TRY(history.write_tool_call(*conn, conversation_id, message.id, call,
                                    {"running", "none", std::nullopt, std::nullopt}));
    TVL_TRY(conn->execute("INSERT INTO agent_turns(id,conversation_id,status,created_at) VALUES(?1,?2,'running',?3)",
                          turn_id, conversation_id, util::now()));
    started_events.push_back(TVL_TRY(events.record(*conn, turn_id, conversation_id, message.id, "turn-start", start)));
    started_events.push_back(
        TVL_TRY(events.record(*conn, turn_id, conversation_id, message.id, "tool-start", tool_start)));
    TVL_TRY(tx.commit());
  }
  if (turns_lock) turns_lock.unlock();
  for (const auto& event : started_events) events.deliver(event);
  // A failure to record from here on finishes the rows written so far, so
  // that the conversation is never left with a running turn.
  std::string approval_status = "none";
  auto abandon = [&](const AppError& error) {
    const auto text = error_text(secret, error);
    (void)history.set_tool_call(conversation_id, message.id, call, {"error", approval_status, text, std::nullopt});
    if (desktop.agent) {
      // Kept among the runtime's owed writes when it still fails.
      desktop.agent->write_final_status({turn_id, conversation_id, "error", text, util::now()});
    } else {
      auto conn = db.conn();
      (void)conn->execute("UPDATE agent_turns SET status='error',error=?1,finished_at=?2 WHERE id=?3", text,
                          util::now(), turn_id);
    }
    return std::unexpected(error);
  };

  agent::tools::ToolContext context{sources::resolutions::ResolutionScope::mcp_session(conversation_id), *desktop.files,
                                    cancel, {}};
  // The tool may report from tasks of its own: the sink holds its own copies.
  context.progress = [events, secret = session.shared().secret(), turn_id, conversation_id](const json::Value& value) {
    auto text = json::to_text(value);
    if (!text || text->size() > kMaxProgressBytes) return;
    auto redacted = secret->value(value);
    if (redacted) (void)events.emit(turn_id, conversation_id, std::nullopt, "tool-progress", *redacted);
  };
  const auto started = std::chrono::steady_clock::now();

  Recorded recorded{name, turn_id, conversation_id, message.id, call_id};
  auto ran = run_tool(desktop, tool, context, arguments, secret, mode, recorded);
  std::string status = "done";
  std::optional<std::string> error;
  json::Value result;
  if (ran) {
    result = std::move(*ran);
  } else {
    status = ran.error().is(error::Kind::Cancelled) ? "cancelled" : "error";
    error = error_text(secret, ran.error());
    result = error_value(*error);
  }

  approval_status = recorded.approval_status;
  json::Value tool_result = json::Value::object();
  tool_result.add("name", std::string(name));
  tool_result.add("result", result);
  tool_result.add("status", status);
  tool_result.add("toolCallId", call_id);
  json::Value done = json::Value::object();
  done.add("origin", "mcp");
  done.add("status", status);
  const auto result_text = json::to_text(result).value_or("{}");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::int64_t ms = elapsed.count() < 0 ? 0 : elapsed.count();
  // The records of the call's end, in one transaction: the tool call's
  // outcome, the tool message, the measured duration, the turn's final
  // status and the two closing events; delivered once committed. A failure
  // rolls all of them back and finishes the call as an error instead.
  auto ended = [&]() -> Result<std::vector<agent::events::AgentEvent>> {
    auto conn = db.conn();
    auto tx = TVL_TRY(conn->begin());
    TVL_TRY(history.write_tool_call(*conn, conversation_id, message.id, call, {status, approval_status, error, result}));
    TVL_TRY(history.insert_message(*conn, conversation_id, "tool", result_text, std::nullopt, call_id, {}));
    TVL_TRY(conn->execute("UPDATE tool_calls SET duration_ms=?1 WHERE id=?2", ms, call_id));
    TVL_TRY(conn->execute("UPDATE agent_turns SET status=?1,error=?2,finished_at=?3 WHERE id=?4", status, error,
                          util::now(), turn_id));
    std::vector<agent::events::AgentEvent> recorded_events;
    recorded_events.push_back(
        TVL_TRY(events.record(*conn, turn_id, conversation_id, message.id, "tool-result", tool_result)));
    recorded_events.push_back(TVL_TRY(events.record(*conn, turn_id, conversation_id, message.id, "done", done)));
    TVL_TRY(tx.commit());
    return recorded_events;
  }();
  if (!ended) return abandon(ended.error());
  for (const auto& event : *ended) events.deliver(event);

  json::Value summary = json::Value::object();
  summary.add("cancellationRequested", cancel.is_cancelled());
  summary.add("conversationId", conversation_id);
  summary.add("result", std::move(result));
  summary.add("toolCallId", call_id);
  summary.add("turnId", turn_id);
  return ToolOutcome{std::move(summary), status != "done"};
}

}  // namespace tvl::mcp::mcp_server
