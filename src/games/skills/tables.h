#pragma once
// The skills store's own tables: `skills_deployments` (one row per
// standalone-skill file transaction) and `system_skill_preferences`. The
// registry table `skills` belongs to the main schema.

#include "base/error/error.h"
#include "store/db/db.h"

namespace tvl::skills {

// Creates both tables and the name index, each "IF NOT EXISTS", as one batch
// under the database lock; running it again changes nothing. This is the
// `skills` step of the database migration hooks.
Result<void> migrate(const db::Db& db);

}  // namespace tvl::skills
