#pragma once
// tvl::plugin_workflow::catalog_updates — what the catalog update and the
// file engine share about installed catalog packages: which packages are
// update candidates, the record of a "catalog_plugin_update" transaction,
// and that kind's two engine hooks (the check before its rollback and the
// registry update inside the save of its final status), which the desktop
// hooks hand over to.
//
// Locks: `catalog_update_candidates` holds the database mutex for its one
// query; `validate_rollback` holds it for the whole check; `candidates`,
// `update_record` and `finalize` run on the caller's connection. None takes
// the workflow lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/states.h"
#include "publishing/plugin_workflow/records.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow::catalog_updates {

// An installed package that may be updated from the catalog.
struct CatalogUpdateCandidate {
  std::string slug;
  std::string version;
  std::string transaction_id;            // the newest committed active deployment
  std::optional<std::string> plugin_id;  // its catalog origin, when recorded
  bool operator==(const CatalogUpdateCandidate&) const = default;
};

// External, validated packages whose newest committed active deployment has
// a catalog origin or is a catalog install; by slug.
Result<std::vector<CatalogUpdateCandidate>> catalog_update_candidates(const db::Db& db);
Result<std::vector<CatalogUpdateCandidate>> candidates(db::Connection& conn, const std::optional<std::string>& slug);

struct UpdateRecord {
  std::string slug;
  Content content;
  PreviousPackage previous;
};

// Invalid "云适配包更新记录无效" (another version, a game registration) or
// "云适配包更新缺少旧版部署记录" (no previous package with its deployment).
Result<UpdateRecord> update_record(db::Connection& conn, std::string_view transaction_id);

// Invalid "云适配包的本地登记已移除"; Conflict
// "适配包在更新后已改变，不能回滚此版本" when a later deployment exists or the
// package or its registration changed; the previous package's MCP ids must
// be free.
Result<void> validate_rollback(const transaction::FileEngine& engine, std::string_view transaction_id);

// Registers the package the status says must be on disk (the new one once
// committed, the previous one otherwise), keeping the current switches;
// Conflict "云适配包文件与事务快照不一致" when the disk holds another. None when
// a rolled-back update finds the previous package registered already (it
// never committed). A committed update rolled back is the user's choice
// against that release: its version is recorded for
// `rolled_back_version`.
Result<std::optional<std::string>> finalize(const transaction::FileEngine& engine, db::Connection& conn,
                                            std::string_view transaction_id, transaction::TransactionStatus status,
                                            std::string_view finished_at);

// The highest version of the catalog updates of `slug` that the user rolled
// back after they had committed, or none; versions that are not valid are
// passed over. Holds the database mutex for its one query.
Result<std::optional<std::string>> rolled_back_version(const db::Db& db, std::string_view slug);

}  // namespace tvl::plugin_workflow::catalog_updates
