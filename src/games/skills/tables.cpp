#include "games/skills/tables.h"

namespace tvl::skills {

Result<void> migrate(const db::Db& db) {
  auto conn = db.conn();
  return conn->exec(R"(
CREATE TABLE IF NOT EXISTS skills_deployments(
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  name TEXT NOT NULL,
  record_json TEXT NOT NULL,
  install_path TEXT NOT NULL,
  desired_enabled INTEGER NOT NULL DEFAULT 1 CHECK(desired_enabled IN (0,1)),
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_skills_deployments_name ON skills_deployments(name);
CREATE TABLE IF NOT EXISTS system_skill_preferences(
  name TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL CHECK(enabled IN (0,1))
);
)");
}

}  // namespace tvl::skills
