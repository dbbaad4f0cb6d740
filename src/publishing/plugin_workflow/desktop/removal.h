#pragma once
// tvl::plugin_workflow::desktop removal: the user removes an installed
// package. It is never deleted: one "plugin_remove" transaction moves the
// whole install folder into "backups/removed-plugins/package_<32 hex>", and
// rolling it back from the desktop transaction history brings the package
// and its registration back. The plan is stored already approved, with the
// record of what it removes, and applied at once; the registry rows go in
// the database transaction that commits the move (the hooks).
//
// Locks: the workflow lock, then the write lock, for the whole removal; the
// database mutex per read and for the transaction that stores the plan.
// Blocking.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow::desktop {

struct PluginRemovalReceipt {
  std::string transaction_id;  // "transactionId"
};
void json_write(json::Writer& w, const PluginRemovalReceipt& v);

// Refuses a package still bound to a game (the `ensure_unbound` conflict),
// not registered (NotFound "适配包: <slug>"), without registry state (Invalid
// "适配包登记不存在"), not validated (Conflict
// "适配包未通过完整性校验，请先恢复原有包文件再移除"), different on disk from its
// registration (Conflict "适配包文件与登记不一致，不会移动未知文件") or whose
// backup place exists (Conflict "适配包备份位置已存在"); nothing moves then.
Result<PluginRemovalReceipt> remove_installed_plugin(const transaction::FileEngine& engine, std::string_view slug);

// The removal's rows in one transaction: the plan stored as "plugin_remove",
// its `plugin_removals` row (the slug's newest deployment as
// `last_deployment_id`), and its approval.
struct RemovalRow {
  std::string slug;
  std::string package_json;
  std::optional<std::string> package_updated_at;
};
Result<void> persist_authorized(const db::Db& db, const transaction::FilePlan& plan, const RemovalRow& row);

}  // namespace tvl::plugin_workflow::desktop
