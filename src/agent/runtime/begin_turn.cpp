// The turn start, cancel and deletion, and the final writes of ended turns.
#include <algorithm>
#include <set>
#include <tuple>

#include "agent/attachments/attachment.h"
#include "agent/history/history.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/turn_task_impl.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"

namespace tvl::agent::runtime {
namespace {

// Starts a turn under the active-turns mutex, writes its beginning in one transaction and then
// hands it to a blocking thread. begin_turn_with settles model and permission mode, retries owed
// final writes, calls persist_turn_start, and registers the turn in the shared map only after the
// commit. Cancelling and deleting take the same mutex, so neither can interleave with a start. The
// map knows the turns active in this process, while the running rows in the database also reveal
// turns whose end was never recorded.
constexpr std::string_view kTurnRunning = "此会话已有正在运行的任务";

// The model of the turn and the settings it runs with.
Result<settings::AppSettings> turn_settings(settings::AppSettings loaded, const TurnRequest& request) {
  // A model missing from the configured profiles fails if the request named it. If it is merely
  // the settings' default it passes, but then no reasoning effort may be requested, since no
  // profile lists the allowed levels.
  const std::string chosen = request.model ? *request.model : loaded.model;
  auto profile = std::find_if(loaded.models.begin(), loaded.models.end(),
                              [&](const settings::AgentModelSettings& m) { return m.id == chosen; });
  if (profile != loaded.models.end()) {
    if (request.reasoning_effort &&
        std::find(profile->reasoning_levels.begin(), profile->reasoning_levels.end(), *request.reasoning_effort) ==
            profile->reasoning_levels.end())
      return std::unexpected(AppError::invalid("当前模型未启用所选思考等级"));
  } else if (request.model) {
    return std::unexpected(AppError::invalid("所选模型未在设置中配置"));
  } else if (request.reasoning_effort) {
    return std::unexpected(AppError::invalid("当前模型未启用所选思考等级"));
  }
  // Changes only the settings copy that this turn carries; nothing is stored.
  loaded.model = chosen;
  return loaded;
}

Result<policy::PermissionMode> turn_mode(const AgentRuntime& rt, const settings::AppSettings& loaded,
                                         const TurnRequest& request) {
  // The mode is resolved in three steps: the request's own, then the one stored for this
  // conversation, then the loaded default.
  auto stored = TVL_TRY(rt.settings.get("conversation." + request.conversation_id + ".permission_mode"));
  const json::Value value = stored ? std::move(*stored) : json::Value(loaded.permission_mode);
  // Read even when the request names its own mode: a broken stored value
  // is reported rather than silently outlived.
  auto parsed = TVL_TRY(json::from_value<policy::PermissionMode>(value));
  return request.permission_mode.value_or(parsed);
}

}  // namespace

// Gives each recorded tool call that has no answer a substitute result, so the history holds no
// dangling calls. With calls a and b recorded and only a answered, b remains open and receives the
// unavailable error.
Result<void> AgentRuntime::repair_incomplete_tool_groups(db::Connection& conn,
                                                         std::string_view conversation_id) const {
  // Row order matters, because a call has to be seen before its answer for the erase to remove it.
  auto rows = TVL_TRY((conn.query_all<std::tuple<std::optional<std::string>, std::optional<std::string>>>(
      "SELECT tool_calls_json, tool_call_id FROM messages WHERE conversation_id=?1 AND (tool_calls_json IS NOT NULL "
      "OR tool_call_id IS NOT NULL) ORDER BY rowid",
      conversation_id)));
  std::set<std::string> open;
  for (const auto& [calls_json, answered] : rows) {
    if (calls_json) {
      // Stored calls that do not parse stop the repair, and with it the turn start that runs it.
      auto calls = TVL_TRY(json::parse(*calls_json));
      // Valid JSON of another shape, or a call without a string id, is skipped because there is
      // nothing to answer.
      if (calls.is_array())
        for (const auto& call : calls.items())
          if (const auto* id = call.find("id"); id && id->is_string()) open.insert(id->as_string());
    }
    if (answered) open.erase(*answered);
  }
  constexpr std::string_view kUnavailable =
      R"({"error":"previous turn interrupted; result unavailable; inspect state before retry"})";
  const history::History history(db());
  // The set iterates in sorted id order, so the substitute results may not follow the order of the
  // calls.
  for (const auto& id : open)
    TVL_TRY(history.insert_message(conn, conversation_id, "tool", kUnavailable, std::nullopt, std::string_view(id), {}));
  return {};
}

Result<TurnStart> AgentRuntime::persist_turn_start(const db::Db& db, std::string_view turn_id,
                                                   const TurnRequest& request, const std::optional<Restart>& restart,
                                                   policy::PermissionMode mode, const PromptOrigin& origin) const {
  const history::History history(db);
  const std::string_view conversation = request.conversation_id;
  auto conn = db.conn();
  // Dropped uncommitted on any error below, which rolls it back.
  auto tx = TVL_TRY(conn->begin());
  // Read inside the transaction, so the archived state and the writes below belong together.
  const auto archived =
      TVL_TRY(conn->query_row<std::int64_t>("SELECT archived FROM conversations WHERE id=?1", conversation));
  if (archived != 0) return std::unexpected(AppError::denied("请先恢复归档会话"));
  // Backs up the in-memory check in begin_turn_with: a row can still say running when its turn is
  // no longer in the map, for example when its final status could not be written.
  const auto running = TVL_TRY(conn->query_row<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM agent_turns WHERE conversation_id=?1 AND status='running')", conversation));
  if (running != 0)
    return std::unexpected(AppError::conflict(std::string(kTurnRunning)).keyed("conversation.task_running", {}));

  auto payload = json::Value::object();
  std::string user_message_id;
  if (restart) {
    // Stays empty for a plain restart, which tells the history call that no new content or
    // attachments are supplied.
    std::optional<history::UserEdit> edit;
    if (restart->edit) edit = history::UserEdit{request.content, request.attachments};
    auto rewind = TVL_TRY(history.restart_user_message(*conn, conversation, restart->message_id, edit));
    user_message_id = std::move(rewind.message_id);
    // Present only for restarts; it carries the event position that the history rewind returned.
    payload.add("historyThroughSeq", rewind.event_seq);
  } else {
    const std::span<const attachments::Attachment> attached =
        request.attachments ? std::span<const attachments::Attachment>(*request.attachments)
                            : std::span<const attachments::Attachment>();
    TVL_TRY(attachments::validate_user_input(request.content, attached));
    // Must come before the user message is inserted, so that the substitute results precede it in
    // row order and stay with the calls they answer.
    TVL_TRY(repair_incomplete_tool_groups(*conn, conversation));
    auto message = TVL_TRY(history.insert_message(*conn, conversation, "user", request.content, std::nullopt,
                                                  std::nullopt, attached));
    user_message_id = std::move(message.id);
    const auto origin_json = TVL_TRY(origin.message_metadata(request.content));
    // The origin is filled in by a second statement, but the shared transaction keeps a message
    // without it from being committed.
    TVL_TRY(conn->execute("UPDATE messages SET origin_json=?1 WHERE id=?2", origin_json, user_message_id));
  }
  TVL_TRY(conn->execute("INSERT INTO agent_turns (id,conversation_id,status,created_at) VALUES (?1,?2,'running',?3)",
                        turn_id, conversation, util::now()));
  payload.add("permissionMode", std::string(policy::text(mode)));
  // Recorded in the same transaction as the turn row, so neither exists without the other. It is
  // returned rather than delivered, because listeners must not hear of a turn that may yet roll
  // back.
  auto event = TVL_TRY(events.record(*conn, turn_id, conversation, user_message_id, "turn-start", payload));
  TVL_TRY(tx.commit());
  return TurnStart{std::move(user_message_id), std::move(event)};
}

Result<void> AgentRuntime::cancel_turn(std::string_view conversation_id, std::string_view turn_id) const {
  std::lock_guard lock(active_turns->mutex);
  auto it = active_turns->turns.find(std::string(conversation_id));
  if (it == active_turns->turns.end()) return std::unexpected(AppError::not_found("无正在运行的任务"));
  // A late cancel meant for an earlier turn must not stop the one now running in the same
  // conversation.
  if (it->second.turn_id != turn_id) return std::unexpected(AppError::conflict("任务 ID 不匹配"));
  // Only signals the token. The map entry stays, so a new start is refused until the entry is
  // removed.
  it->second.cancel.cancel();
  return {};
}

Result<void> AgentRuntime::delete_conversation(std::string_view conversation_id) const {
  // Held until the deletion is done; otherwise a turn could start between the check and the
  // delete.
  std::lock_guard lock(active_turns->mutex);
  if (active_turns->turns.contains(std::string(conversation_id)))
    return std::unexpected(AppError::conflict("请先结束此对话中的任务，再删除对话"));
  {
    // A turn whose final status could not be written would otherwise keep
    // the conversation undeletable; a failure stays kept for later.
    auto conn = db().conn();
    (void)flush_final_writes(*conn, conversation_id);
  }
  return history::History(db()).delete_conversation(conversation_id);
}

// Retries the status updates still owed, for one conversation or, without an id, for all. Both
// callers here hold the active-turns mutex, which guards the pending list.
Result<void> AgentRuntime::flush_final_writes(db::Connection& conn,
                                              std::optional<std::string_view> conversation_id) const {
  auto& pending = active_turns->pending_final_writes;
  Result<void> first_error;
  for (auto it = pending.begin(); it != pending.end();) {
    if (conversation_id && it->conversation_id != *conversation_id) {
      ++it;
      continue;
    }
    auto written = conn.execute("UPDATE agent_turns SET status=?1,error=?2,finished_at=?3 WHERE id=?4", it->status,
                                it->error, it->finished_at, it->turn_id);
    if (written) {
      // An entry leaves the list only once its update succeeded, and erase returns the next
      // position, so there is no increment on this path.
      it = pending.erase(it);
    } else {
      // Keeps the first failure and carries on, so one failing entry does not block the others.
      if (first_error) first_error = std::unexpected(written.error());
      ++it;
    }
  }
  return first_error;
}

namespace detail {

Result<std::string> begin_turn_with(const AgentRuntime& runtime, TurnRequest request, std::optional<Restart> restart,
                                    PromptOrigin origin, RunTurn run) {
  TurnTask task{runtime, {}, {}, {}, {}, {}, {}};
  events::AgentEvent start_event;
  {
    // Held across the settings reads and the whole transaction, so that
    // two starts of one conversation are one after the other.
    std::lock_guard lock(runtime.active_turns->mutex);
    if (runtime.active_turns->turns.contains(request.conversation_id))
      return std::unexpected(AppError::conflict(std::string(kTurnRunning)).keyed("conversation.task_running", {}));
    auto loaded = TVL_TRY(runtime.settings.load());
    auto settings = TVL_TRY(turn_settings(std::move(loaded), request));
    // Resolved before anything is written, so an unreadable stored mode fails the start without
    // leaving a trace.
    const auto mode = TVL_TRY(turn_mode(runtime, settings, request));
    const auto turn_id = util::new_id("turn");
    // A child of the runtime's shutdown token: the exit waits for every
    // running closure, and a turn waiting for an approval or retrying an
    // unreachable model service would otherwise hold it for good.
    CancellationToken cancel = runtime.files.env().runtime().shutdown_token().child();
    {
      // An ended turn whose final status is still owed would fail the
      // running-row check below.
      auto conn = runtime.db().conn();
      (void)runtime.flush_final_writes(*conn, request.conversation_id);
    }
    auto start = TVL_TRY(runtime.persist_turn_start(runtime.db(), turn_id, request, restart, mode, origin));
    // Registered after the commit, so a failed start leaves no entry that would block later ones.
    // The same token goes into the task below, which is how cancel_turn reaches the running work.
    runtime.active_turns->turns.insert_or_assign(request.conversation_id, ActiveTurn{turn_id, cancel});
    start_event = std::move(start.event);
    task.turn_id = turn_id;
    task.settings = std::move(settings);
    task.mode = mode;
    task.cancel = std::move(cancel);
    task.latest_message_id = std::move(start.user_message_id);
  }
  // Delivered after the commit and outside the mutex, so a slow receiver does not hold up other
  // starts or cancels; it still comes before the task is spawned, so the start event goes out
  // ahead of the turn's own.
  runtime.events.deliver(start_event);
  // Copied because the task, including its id, is moved into the closure before the return.
  const std::string turn_id = task.turn_id;
  // Moved only now, since the locked section above still reads the conversation id from the
  // request.
  task.request = std::move(request);
  // Detached: the task's whole effect is in the database and the events.
  // It blocks its thread (model requests, approvals, tools), hence the
  // blocking pool.
  (void)runtime.files.env().runtime().spawn_blocking(
      [task = std::move(task), run = std::move(run)]() mutable { run_turn_task(std::move(task), run); });
  return turn_id;
}

}  // namespace detail
}  // namespace tvl::agent::runtime
