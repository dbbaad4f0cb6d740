// The rows stored beside a new install or uninstall plan.

#include "mods/install/planned_rows.h"

#include "files/transaction/engine.h"
#include "store/db/db.h"

namespace tvl::install {

// The plan has to be stored first: the UPDATE finds its row by id and would quietly match nothing
// before that. If it fails, undoing the first step is left to the caller's transaction.
Result<void> persist_plan(db::Connection& conn, const transaction::FilePlan& plan, transaction::PlanKind kind,
                          std::string_view game_id) {
  TVL_TRY(transaction::FileEngine::persist_plan_kind(conn, plan, kind));
  TVL_TRY(conn.execute("UPDATE file_transactions SET game_id=?1 WHERE id=?2", game_id, plan.id));
  return {};
}

// `created_at` is bound once as ?9 and fills both time columns.
Result<void> insert_planned_install(db::Connection& conn, const PlannedInstall& install,
                                    std::string_view transaction_id) {
  TVL_TRY(conn.execute(
      "INSERT INTO installs (id,game_id,name,version,source,status,install_root,files_json,metadata_json,"
      "installed_at,updated_at) VALUES (?1,?2,?3,?4,?5,'planned',?6,?7,?8,?9,?9)",
      install.id, install.game_id, install.name, install.version, install.source, install.install_root,
      install.files_json, install.metadata_json, install.created_at));
  // Reconciliation derives a status only for installs with a link row; without this one the
  // install would stay "planned" after its transaction commits.
  TVL_TRY(conn.execute(
      "INSERT INTO install_transactions (install_id,transaction_id,action,created_at) VALUES (?1,?2,'install',?3)",
      install.id, transaction_id, install.created_at));
  return {};
}

}  // namespace tvl::install
