#pragma once
// tvl::manager_catalog operations: what the catalog page, the agent and
// start-up do with the catalog. Each creates its own client from the
// options and drops it at the end; nothing outlives the call.
//
// The install is bound to what the user previewed: it builds its own
// preview and refuses a package whose hashes differ from the ones the user
// saw, before anything is written. Updates of installed packages come only
// from the start-up update, which runs only when the catalog is strictly
// newer and the package is unchanged locally.
//
// Blocking (network, files, database): run them on the blocking pool. The
// locks are taken inside the plugin workflow.
//
// Seams for the command layer, which serves these later: the IPC commands
// `preview_manager_plugin` (`preview`), `list_manager_plugin_games`
// (`search`), `get_manager_plugin_display` (`release_display`),
// `prepare_manager_plugin_import` (`prepare_import`) and
// `install_manager_plugin` (`install`, with the argument `hashes`, the
// preview's object, and `on_installed` filled with the managed analytics'
// track("plugin_installed")); the catalog path of `register_game`
// (`preview`, then `plugin_workflow::desktop::register_catalog_game`); and
// the agent's catalog tools, which keep one `CatalogClient` for all their
// calls.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_catalog/client.h"
#include "publishing/manager_catalog/preview.h"
#include "publishing/plugin_workflow/catalog_updates/updates.h"
#include "publishing/plugin_workflow/content.h"

namespace tvl::manager_catalog {

// A release imported as an adapter draft, its write plan still to review.
struct CatalogImport {
  CatalogPreview preview;
  std::string draftId;
  transaction::FilePlan plan;
};
void json_write(json::Writer& w, const CatalogImport& v);

// The options forms make a client over `stop` (the application's quit
// signal), which ends their requests in flight.
Result<CatalogSearch> search(const CatalogOptions& options, std::string_view query,
                             const runtime::CancellationToken& stop = {});

// The display of a release whose files form a valid manifest and skill
// pair; nothing when neither a display block nor a cover is known.
Result<std::optional<ReleaseDisplay>> release_display(const CatalogOptions& options, std::string_view release_id,
                                                      const runtime::CancellationToken& stop = {});

Result<CatalogImport> prepare_import(const CatalogClient& client, const transaction::FileEngine& engine,
                                     std::string_view plugin_id, std::string_view release_id);
Result<CatalogImport> prepare_import(const CatalogOptions& options, const transaction::FileEngine& engine,
                                     std::string_view plugin_id, std::string_view release_id);

// Installs a release that is not installed yet. `previewed` are the hashes
// of the preview the user saw: Conflict "云插件文件与预览不一致，请重新预览后安装"
// when the files fetched now differ. `on_installed` runs once, only after a
// successful install (the caller records its analytics event there).
Result<void> install(const CatalogClient& client, const transaction::FileEngine& engine, std::string_view plugin_id,
                     std::string_view release_id, const plugin_workflow::PackageHashes& previewed,
                     const std::function<void()>& on_installed);

// Previews the candidate's catalog entry and runs the catalog update.
Result<void> update_candidate(const CatalogClient& client, const transaction::FileEngine& engine,
                              const plugin_workflow::catalog_updates::CatalogUpdateCandidate& candidate,
                              const CatalogPlugin& entry, std::string_view game_name);

// The start-up run: updates every installed catalog package the catalog has
// a strictly newer release of, calling `on_updated` with each updated slug;
// a release no newer than one of its updates the user rolled back is left
// alone.
// Per-package problems are logged (target "tvl::manager_catalog") and the
// run goes on; the error is that of reading the candidates or the listing.
// Without candidates no request is made. A client stopped meanwhile ends
// the run with Cancelled: its requests are abandoned and no update that has
// not begun is applied.
Result<void> update_installed_at_startup(const CatalogClient& client, const transaction::FileEngine& engine,
                                         const std::function<void(const std::string&)>& on_updated);
// With a client made over `options` and `stop` (the process's exit).
Result<void> update_installed_at_startup(const CatalogOptions& options, const transaction::FileEngine& engine,
                                         const std::function<void(const std::string&)>& on_updated,
                                         const runtime::CancellationToken& stop = {});

}  // namespace tvl::manager_catalog
