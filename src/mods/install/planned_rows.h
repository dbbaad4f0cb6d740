#pragma once
// tvl::install planned rows: what the install and uninstall planners store
// beside a new plan. Every call runs on a connection the caller has locked,
// inside the caller's database transaction, so that the plan and its rows
// commit together or not at all.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"

namespace tvl::db {
class Connection;
}

namespace tvl::install {

// Stores `plan` as a "planned" transaction of `kind` that belongs to the
// game `game_id` (Json or Db errors).
Result<void> persist_plan(db::Connection& conn, const transaction::FilePlan& plan, transaction::PlanKind kind,
                          std::string_view game_id);

// A new install as a planner records it: status "planned", installed and
// updated at `created_at`, its manifest and metadata as JSON texts.
struct PlannedInstall {
  std::string id;
  std::string game_id;
  std::string name;
  std::optional<std::string> version;
  std::string source;
  std::string install_root;
  std::string files_json;
  std::string metadata_json;
  std::string created_at;
};

// Writes the install row and its "install" link to the plan `transaction_id`.
Result<void> insert_planned_install(db::Connection& conn, const PlannedInstall& install,
                                    std::string_view transaction_id);

}  // namespace tvl::install
