/*
 * Forwards the skills migration step to the database handle and returns its result unchanged.
 */
#include "games/skills/tables.h"

namespace tvl::skills {

Result<void> migrate(const db::Db& db) { return db.create_skills_tables(); }

}  // namespace tvl::skills
