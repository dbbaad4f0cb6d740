#pragma once
// tvl::agent::approval — a tool call parked until the user consents, or an
// ask_user questionnaire until the user answers: the "approvals" row, the
// "approval-request" and "approval-resolved" events, and the in-memory
// waiter the turn blocks on.
//
// An answer is committed before it reaches the waiting turn: `respond`
// checks it, writes the row's status and resolved_at, then delivers. A
// failed write delivers nothing and leaves the approval answerable. The
// write accepts a row that already holds the same status (the game-conflict
// resolution rejects the row itself before it calls `respond`). "cancelled"
// is written only where no answer committed (cancellation, expiry, a
// vanished waiter), so each approval ends with one status; an answer that
// committed before the turn noticed its cancellation is the outcome.
//
// `Approvals` is cloned freely; clones share the map and the event log.
//
// Threads and locks. `request` blocks its caller (a turn task or a desktop
// tool call) until the outcome; `respond` runs on any thread. Each waiting
// approval has a resolution mutex that orders an answer's write and
// delivery against the waiter giving up; it is taken before the map mutex
// and before the database mutex. The map mutex is held for one lookup,
// insert or removal (and an answer's check), never with the database mutex
// and never across the wait.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events/events.h"
#include "agent/questions/questions.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channel.h"

namespace tvl::agent::approval {

// The user's reply: {"approved": bool, "answer": any}, other keys ignored,
// a repeated key refused; also [approved] or [approved, answer].
struct ApprovalResponse {
  bool approved = false;
  json::Value answer;  // null when missing
  bool operator==(const ApprovalResponse&) const = default;
};
Result<void> json_read(json::Node in, ApprovalResponse& out);

// One waiting approval.
struct Pending {
  std::string conversation_id;
  // Set for ask_user only.
  std::optional<questions::AnswerShape> shape;
  runtime::OneshotSender<ApprovalResponse> sender;
  // Held while an answer is written and delivered, and while the waiter
  // gives up; shared with the waiting request.
  std::shared_ptr<std::mutex> resolution;
};

struct ApprovalOptions {
  // How long a request waits for an answer.
  std::chrono::milliseconds limit = std::chrono::seconds(1800);
};

class Approvals {
 public:
  explicit Approvals(events::Events events, ApprovalOptions options = {});

  // Stores a pending row, emits "approval-request" and waits for the first
  // of: the token (examined first), an answer, the time limit. Returns the
  // answer when approved, and when an ask_user questionnaire is declined
  // (answer null); Denied "用户拒绝了此操作" for another declined tool,
  // Cancelled, Denied "审批已过期". Json and Db errors of the insert leave
  // nothing behind; a failed "approval-request" leaves the row pending; a
  // failed status write is returned without "approval-resolved".
  Result<ApprovalResponse> request(std::string_view conversation_id, std::string_view turn_id,
                                   std::optional<std::string_view> message_id, std::string_view tool_call_id,
                                   std::string_view tool_name, const json::Value& preview,
                                   const runtime::CancellationToken& cancel) const;

  // Answers a waiting approval. NotFound "审批不存在、已处理或已过期"; Denied
  // "审批不属于此会话"; the answer check's error for ask_user (answer replaced
  // by the normalised one when approved, by null when declined); the Db
  // error of the status write; Cancelled when the waiter is gone. After any
  // error but Cancelled and NotFound the approval stays answerable.
  Result<void> respond(std::string_view conversation_id, std::string_view approval_id,
                       ApprovalResponse response) const;

  // Whether an approval of that conversation waits right now.
  bool is_waiting(std::string_view conversation_id, std::string_view approval_id) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, Pending, std::less<>> pending;
  };

  // Marks a still-pending row "cancelled"; the status the row holds after
  // it (an outcome another writer committed first stays).
  Result<std::string> settle_cancelled(std::string_view approval_id) const;

  events::Events events_;
  ApprovalOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tvl::agent::approval
