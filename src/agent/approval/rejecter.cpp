/*
 * Both calls go straight to the approvals object held here; a rejection is an ordinary response
 * with `approved` false and a default-constructed answer.
 */
#include "agent/approval/rejecter.h"

namespace tvl::agent::approval {

bool ConflictRejecter::is_waiting(std::string_view conversation_id, std::string_view approval_id) const {
  return approvals_.is_waiting(conversation_id, approval_id);
}

Result<void> ConflictRejecter::reject(std::string_view conversation_id, std::string_view approval_id) const {
  return approvals_.respond(conversation_id, approval_id, ApprovalResponse{.approved = false, .answer = json::Value()});
}

}  // namespace tvl::agent::approval
