#pragma once
// tvl::plugin_workflow::desktop catalog deployment: a previewed catalog
// release becomes an installed package. Its two texts go into a fresh
// scratch folder "staging/plugin-catalog/release-<16 letters or digits>"
// (created exclusively, always removed at the end), a plan copies them into
// the install folder, the plan is stored already approved with its
// deployment record and catalog origin and applied at once; the commit hook
// registers the package.
//
// The catalog client sits above this module and hands in what the workflow
// deploys of its preview (`CatalogRelease`), so the dependency points one
// way: the catalog calls the workflow, never the reverse.
//
// Locks: `install_catalog_release` and `register_catalog_game` take the
// workflow lock, then the write lock, for their whole run; the `_locked`
// operations run under the caller's. Blocking.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "games/games/registration.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/records.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow::desktop {

// What a catalog release deploys: its catalog plugin id, slug and version
// and the exact texts with their hashes.
struct CatalogRelease {
  std::string plugin_id;
  std::string slug;
  std::string version;
  Content content;
};

// Installs a release whose slug is not registered; Conflict
// "<slug> 已安装 <version>，不会覆盖现有版本；如需安装其他版本，请先移除适配包"
// for an installed one, "安装位置已有未登记文件，不会覆盖" for an occupied
// install folder.
Result<void> install_catalog_release(const transaction::FileEngine& engine, CatalogRelease release);

// Registers a game folder with a catalog adapter: installs the release
// first when it is not installed (the commit registers the game), or
// registers the game at once on the identical, enabled, validated package.
Result<games::Game> register_catalog_game(const transaction::FileEngine& engine, CatalogRelease release,
                                          games::CatalogGameRegistration registration);

Result<void> install_new_release_locked(const transaction::FileEngine& engine, const transaction::WriteGuard& write,
                                        const CatalogRelease& release,
                                        const std::optional<games::CatalogGameRegistration>& registration);

// The deployment itself: "catalog_plugin_install" without a previous
// package, "catalog_plugin_update" with one.
Result<void> deploy_catalog_locked(const transaction::FileEngine& engine, const transaction::WriteGuard& write,
                                   const CatalogRelease& release, const std::filesystem::path& install_dir,
                                   const std::optional<games::CatalogGameRegistration>& registration,
                                   const std::optional<PreviousPackage>& previous);

struct CatalogDeploymentRow {
  std::string plugin_id;
  PackageHashes hashes;
  std::string slug;
  std::string record_json;
  std::filesystem::path install_dir;
};
// Stores the plan with its origin and deployment rows and approves it, in
// one database transaction.
Result<void> persist_authorized(const db::Db& db, const transaction::FilePlan& plan, transaction::PlanKind kind,
                                const CatalogDeploymentRow& row);

}  // namespace tvl::plugin_workflow::desktop
