/*
 * Hands out ownership of one mutex shared by the whole process.
 */
#include "games/skills/lock.h"

namespace tvl::skills {

SkillsGuard skills_lock() {
  static std::mutex mutex;
  return SkillsGuard(mutex);
}

}  // namespace tvl::skills
