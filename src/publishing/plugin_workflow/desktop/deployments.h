#pragma once
// tvl::plugin_workflow::desktop deployments: the two facts about a
// deployment that the desktop plugin operations and the generic apply share:
// whether a folder is a catalog release's scratch copy, and whether a
// deployment was retired by a completed removal.
//
// Locks: `is_catalog_scratch` is pure; `ensure_deployment_not_retired` holds
// the database mutex for one statement.

#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"

namespace tvl::plugin_workflow::desktop {

// True exactly for data/staging/plugin-catalog/"release-" followed by 16
// ASCII letters or digits. Decided by the name alone, so a scratch folder
// already removed is still recognised.
bool is_catalog_scratch(const transaction::FileEngine& engine, const std::filesystem::path& directory);

// Conflict "所选部署属于已移除的版本；请重新安装或重新预览草稿" when the
// transaction has a deployment row that no longer counts as active; a
// transaction without a deployment row passes.
Result<void> ensure_deployment_not_retired(const transaction::FileEngine& engine, std::string_view transaction_id);

}  // namespace tvl::plugin_workflow::desktop
