#pragma once
// The skills lock: held for the whole of every operation that reconciles,
// lists, switches or plans skills, so that none of them sees another's half
// finished work. Taken before the file engine's write lock (which is taken
// before the database mutex); not re-entrant. Any thread but the window
// thread, since taking it blocks.

#include <mutex>

namespace tvl::skills {

using SkillsGuard = std::unique_lock<std::mutex>;

// Blocks until the process-wide skills lock is free and returns its guard.
SkillsGuard skills_lock();

}  // namespace tvl::skills
