// The identity comparison of committing steps.

#include "games/game_actions/review.h"

namespace tvl::game_actions::review {

AppError changed() { return AppError::conflict("游戏或操作目标在审批期间已变化，请重新确认"); }

Result<void> require_same(const safe_fs::FileIdentity& expected, const safe_fs::FileIdentity& current) {
  if (expected == current) return {};
  return std::unexpected(changed());
}

}  // namespace tvl::game_actions::review
