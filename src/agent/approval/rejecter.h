#pragma once
// tvl::agent::approval rejecter — the game-conflict resolution's way to
// wake a turn waiting on an approval it rejected: `respond` with a
// rejection. The resolution has already set the row "rejected", which the
// rejection's own write accepts.

#include <string_view>
#include <utility>

#include "agent/approval/approval.h"
#include "base/error/error.h"
#include "games/game_actions/conflicts.h"

namespace tvl::agent::approval {

class ConflictRejecter final : public game_actions::ApprovalRejecter {
 public:
  explicit ConflictRejecter(Approvals approvals) : approvals_(std::move(approvals)) {}
  bool is_waiting(std::string_view conversation_id, std::string_view approval_id) const override;
  Result<void> reject(std::string_view conversation_id, std::string_view approval_id) const override;

 private:
  Approvals approvals_;
};

}  // namespace tvl::agent::approval
