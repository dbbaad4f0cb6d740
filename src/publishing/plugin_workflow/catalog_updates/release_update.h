#pragma once
// tvl::plugin_workflow::catalog_updates release updates: an installed
// catalog package is replaced by a newer catalog release only while it is
// unchanged locally (files, version and registration as its last committed
// deployment left them) and the release is the same catalog plugin with a
// strictly greater version. The update is the catalog deployment with the
// replaced package as its previous one, so it stays reversible. Also the
// record of which catalog plugin and package an imported draft came from.
//
// Locks: `update_catalog_release` takes the workflow lock, then the write
// lock, for its whole run; `record_catalog_draft_origin` holds the database
// mutex for its one insert. Blocking.

#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "publishing/plugin_workflow/catalog_updates/updates.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/desktop/catalog_deploy.h"

namespace tvl::plugin_workflow::catalog_updates {

// Conflict "适配包或来源已改变，跳过本次自动更新" when the release is another
// plugin, not newer, or the candidate changed since it was read; Invalid
// "适配包登记不存在"; Conflict "本地适配包与原部署不一致，跳过本次自动更新" when
// the package was changed locally. A refusal writes nothing.
Result<void> update_catalog_release(const transaction::FileEngine& engine, const CatalogUpdateCandidate& candidate,
                                    desktop::CatalogRelease release);

// One `catalog_plugin_origins` row keyed by the draft's write transaction;
// a second for the same draft fails on the key (Db).
Result<void> record_catalog_draft_origin(const transaction::FileEngine& engine, std::string_view draft_id,
                                         std::string_view plugin_id, const PackageHashes& hashes);

}  // namespace tvl::plugin_workflow::catalog_updates
