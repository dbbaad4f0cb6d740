#pragma once
// tvl::plugin_workflow::desktop hooks: the desktop plugin transactions
// ("plugin_remove", "catalog_plugin_install", "catalog_plugin_update")
// change the plugin, skill and plugin MCP server rows inside the very
// database transaction that stores their final status, so a committed
// removal is never left registered and a committed install never left
// unregistered; and a rollback that would bring back something stale is
// refused before any file moves. The engine calls these through the
// workflow's participant; which kinds they are is the engine's
// `transaction::is_desktop_plugin_kind`.
//
// The hooks of "catalog_plugin_update" are the catalog updates' own
// (`catalog_updates::finalize`, `catalog_updates::validate_rollback`).
//
// Locks: `finalize_desktop_transaction` and `verify_parked_package` run on
// the engine's open transaction and take no lock; `validate_plugin_rollback`
// runs under the engine's write lock and takes the database mutex itself.
// Neither takes the workflow lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "publishing/plugin_workflow/records.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow::desktop {

// Inside the save of a final status: registers or unregisters the package of
// a removal or catalog install as its kind, status and `removed` flag say,
// and sets `removed`. The slug whose rows may have changed; none for other
// kinds.
Result<std::optional<std::string>> finalize_desktop_transaction(const transaction::FileEngine& engine,
                                                                db::Connection& conn,
                                                                const transaction::Finishing& txn);

// The committed removal moved one package folder, unchanged, directly into
// "backups/removed-plugins".
Result<void> verify_parked_package(const transaction::FileEngine& engine, db::Connection& conn,
                                   std::string_view transaction_id, const std::filesystem::path& install_dir,
                                   const DeploymentRecord& record);

// Before a committed transaction is rolled back: a retired deployment, a
// removal that a later install or removal superseded (Conflict
// "已存在更新的适配包安装或移除操作，不能直接恢复旧包"), a taken MCP id, a game
// still bound to a catalog install refuse it.
Result<void> validate_plugin_rollback(const transaction::FileEngine& engine, const std::string& transaction_id,
                                      transaction::PlanKind kind);

}  // namespace tvl::plugin_workflow::desktop
