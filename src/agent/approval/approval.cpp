/*
 * Parks a tool call until an answer, a cancellation or the time limit settles it, and keeps the
 * database row, the events and the waiting thread in agreement. `request` inserts the row,
 * registers a one-shot sender in the shared map, announces the approval and blocks on the
 * receiver. `respond` finds that entry from another thread, commits the status and sends the
 * answer through it. The two meet on the approval's resolution mutex, and whichever takes it first
 * decides the outcome.
 */
#include "agent/approval/approval.h"

#include <utility>

#include "platform/util/util.h"

namespace tvl::agent::approval {
namespace {

constexpr std::string_view kAskUser = "ask_user";

AppError gone() { return AppError::not_found("审批不存在、已处理或已过期"); }

}  // namespace

Result<void> json_read(json::Node in, ApprovalResponse& out) {
  json::ObjectReader r(in, "ApprovalResponse", json::Unknown::Ignore);
  r.required("approved", out.approved).optional("answer", out.answer);
  return r.finish();
}

Approvals::Approvals(events::Events events, ApprovalOptions options)
    : events_(std::move(events)), options_(options), shared_(std::make_shared<Shared>()) {}

Result<ApprovalResponse> Approvals::request(std::string_view conversation_id, std::string_view turn_id,
                                            std::optional<std::string_view> message_id,
                                            std::string_view tool_call_id, std::string_view tool_name,
                                            const json::Value& preview,
                                            const runtime::CancellationToken& cancel) const {
  const std::string id = util::new_id("approval");
  auto [sender, receiver] = runtime::oneshot<ApprovalResponse>();
  auto resolution = std::make_shared<std::mutex>();

  {
    std::string payload;
    json::Writer w(payload);
    w.canonical(preview);
    // An error in writing the preview returns here, before there is a row or a map entry to undo.
    TVL_TRY(w.finish());
    // The connection is released at the end of this block, before the map mutex is taken.
    auto conn = events_.db().conn();
    TVL_TRY(conn->execute(
        "INSERT INTO approvals (id,conversation_id,tool_call_id,kind,title,payload_json,status,created_at) "
        "VALUES (?1,?2,?3,'tool',?4,?5,'pending',?6)",
        id, conversation_id, tool_call_id, tool_name, payload, util::now()));
  }

  {
    std::optional<questions::AnswerShape> shape;
    // Only a questionnaire gets a shape; for other tools `respond` passes the answer on as it
    // came.
    if (tool_name == kAskUser) shape = questions::AnswerShape::from_preview(preview);
    std::lock_guard lock(shared_->mutex);
    // Registered before the event goes out, because a listener may answer as soon as it sees the
    // event and `respond` would otherwise find nothing.
    shared_->pending.insert_or_assign(
        id, Pending{std::string(conversation_id), std::move(shape), std::move(sender), resolution});
  }
  // Harmless when `respond` has already removed the entry: erasing an absent key does nothing.
  auto forget = [&] {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.erase(id);
  };

  auto payload = json::Value::object();
  payload.add("approvalId", id);
  payload.add("preview", preview);
  payload.add("title", std::string(tool_name));
  payload.add("toolCallId", std::string(tool_call_id));
  if (auto emitted = events_.emit(turn_id, conversation_id, message_id, "approval-request", payload); !emitted) {
    forget();
    return std::unexpected(std::move(emitted).error());
  }

  auto received = receiver.recv(runtime::Deadline(options_.limit), cancel);
  std::optional<ApprovalResponse> response;
  std::optional<AppError> outcome;
  std::string status;
  {
    // An answer being written right now is either committed and delivered
    // before this lock is ours, or never.
    std::lock_guard settle(*resolution);
    if (received) response = std::move(*received);
    else if (auto late = receiver.try_recv()) response = std::move(*late);
    forget();
    if (!response) {
      // Without a response `received` holds an error, so reading it is valid. A token cancelled
      // after the wait timed out still counts as a cancellation, not an expiry.
      if (cancel.is_cancelled() || received.error() != runtime::WaitError::TimedOut) outcome = AppError::cancelled();
      else outcome = AppError::denied("审批已过期");
      // The status can differ from the outcome: if another writer has already put "rejected" in
      // the row, the event says "rejected" while the caller still gets the cancelled or expired
      // error.
      status = TVL_TRY(settle_cancelled(id));
    } else {
      status = response->approved ? "approved" : "rejected";
    }
  }

  auto resolved = json::Value::object();
  resolved.add("approvalId", id);
  resolved.add("status", status);
  TVL_TRY(events_.emit(turn_id, conversation_id, message_id, "approval-resolved", resolved));

  if (outcome) return std::unexpected(std::move(*outcome));
  if (response->approved) return std::move(*response);
  // A declined questionnaire is a normal result, so the caller must look at `approved` and not
  // only at success.
  if (tool_name == kAskUser) return ApprovalResponse{.approved = false, .answer = json::Value()};
  return std::unexpected(AppError::denied("用户拒绝了此操作"));
}

Result<void> Approvals::respond(std::string_view conversation_id, std::string_view approval_id,
                                ApprovalResponse response) const {
  // A copy of the pointer, so the mutex outlives the map entry should the waiter erase it. It is
  // locked only after the map mutex is released, since the lock order is resolution first.
  std::shared_ptr<std::mutex> resolution;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->pending.find(approval_id);
    if (it == shared_->pending.end()) return std::unexpected(gone());
    if (it->second.conversation_id != conversation_id)
      return std::unexpected(AppError::denied("审批不属于此会话"));
    if (it->second.shape) {
      // A failed validation returns before anything is written or removed, so the user can answer
      // again.
      if (response.approved) response.answer = TVL_TRY(it->second.shape->validate(response.answer));
      else response.answer = json::Value();
    }
    resolution = it->second.resolution;
  }

  std::lock_guard settle(*resolution);
  // The waiter may have given up, or another answer won, while this one was
  // checked.
  bool waiter_gone = false;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->pending.find(approval_id);
    // Comparing the mutex pointers makes sure the entry is the one checked above and not another
    // stored under the same id.
    if (it == shared_->pending.end() || it->second.resolution != resolution) return std::unexpected(gone());
    waiter_gone = it->second.sender.is_closed();
    if (waiter_gone) shared_->pending.erase(it);
  }
  // Acted on outside the block so that the database write does not run under the map mutex.
  if (waiter_gone) {
    TVL_TRY(settle_cancelled(approval_id));
    return std::unexpected(AppError::cancelled());
  }

  const std::string_view status = response.approved ? "approved" : "rejected";
  {
    auto conn = events_.db().conn();
    // The condition decides between competing writers. Approving a row that already says
    // "rejected" changes 0 rows and is refused below, while rejecting it again matches and goes on
    // to delivery.
    const auto changed =
        TVL_TRY(conn->execute("UPDATE approvals SET status=?1,resolved_at=?2 WHERE id=?3 AND status IN ('pending',?1)",
                              status, util::now(), approval_id));
    // The row holds another outcome (another writer rejected it): this
    // answer is not the one on record, so it is not delivered.
    if (changed == 0) return std::unexpected(gone());
  }

  runtime::OneshotSender<ApprovalResponse> sender;
  {
    std::lock_guard lock(shared_->mutex);
    // Looked up afresh, because the map was unlocked during the write and the earlier iterator may
    // no longer be valid.
    auto it = shared_->pending.find(approval_id);
    if (it == shared_->pending.end()) return std::unexpected(gone());
    // Moved out so that the send happens without the map mutex; erasing the entry makes a second
    // answer end in NotFound.
    sender = std::move(it->second.sender);
    shared_->pending.erase(it);
  }
  if (!sender.send(std::move(response))) return std::unexpected(AppError::cancelled());
  return {};
}

// Both callers hold the approval's resolution mutex, so no `respond` can commit an answer between
// the update and the read.
Result<std::string> Approvals::settle_cancelled(std::string_view approval_id) const {
  auto conn = events_.db().conn();
  const auto changed = TVL_TRY(conn->execute(
      "UPDATE approvals SET status='cancelled',resolved_at=?1 WHERE id=?2 AND status='pending'", util::now(),
      approval_id));
  if (changed != 0) return std::string("cancelled");
  // Another writer (the game-conflict resolution) committed an outcome
  // first: that one is on record, so that one is reported.
  auto recorded =
      TVL_TRY(conn->query_optional<std::string>("SELECT status FROM approvals WHERE id=?1", approval_id));
  // Falls back to "cancelled" when no row has this id.
  return recorded ? std::move(*recorded) : std::string("cancelled");
}

bool Approvals::is_waiting(std::string_view conversation_id, std::string_view approval_id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->pending.find(approval_id);
  return it != shared_->pending.end() && it->second.conversation_id == conversation_id;
}

}  // namespace tvl::agent::approval
