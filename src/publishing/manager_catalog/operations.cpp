/*
 * Turns catalog releases into display data, drafts, installations and updates of local packages.
 * Importing and installing both start from preview, and its hashes link them to what was shown:
 * prepare_import records them with the draft, install compares them with those its caller passes
 * in. The start-up update lists the installed candidates, reads the listing once, and hands each
 * newer release to update_candidate, one package after another. Overloads that take CatalogOptions
 * make a client for a single call.
 */
#include "publishing/manager_catalog/operations.h"

#include <utility>

#include "games/plugins/plugins.h"
#include "platform/logging/logging.h"
#include "publishing/manager_publication_auto/version_order.h"
#include "publishing/plugin_workflow/catalog_updates/release_update.h"
#include "publishing/plugin_workflow/desktop/catalog_deploy.h"
#include "publishing/plugin_workflow/drafts.h"

namespace tvl::manager_catalog {
namespace {

constexpr std::string_view kLog = "tvl::manager_catalog";

}  // namespace

void json_write(json::Writer& w, const CatalogImport& v) {
  w.begin_object().field("preview", v.preview).field("draftId", v.draftId).field("plan", v.plan).end_object();
}

Result<CatalogSearch> search(const CatalogOptions& options, std::string_view query,
                             const runtime::CancellationToken& stop) {
  CatalogClient client(options, stop);
  return client.search(query);
}

Result<std::optional<ReleaseDisplay>> release_display(const CatalogOptions& options, std::string_view release_id,
                                                      const runtime::CancellationToken& stop) {
  CatalogClient client(options, stop);
  auto files = TVL_TRY(client.release_files(release_id));
  auto adapter = TVL_TRY(plugins::read_manifest(files.adapterJson));
  TVL_TRY(adapter.validate());
  // Parsed only as a check, with the result dropped: a release whose skill text does not parse
  // against the manifest's slug yields an error instead of a display. The manifest is validated
  // first because its slug is used here.
  TVL_TRY(plugins::parse_skill(files.skillMarkdown, adapter.slug));
  return ReleaseDisplay::from_release(adapter.cover_url, files.skillMarkdown);
}

Result<CatalogImport> prepare_import(const CatalogClient& client, const transaction::FileEngine& engine,
                                     std::string_view plugin_id, std::string_view release_id) {
  auto seen = TVL_TRY(preview(client, engine, plugin_id, release_id));
  auto draft = TVL_TRY(plugin_workflow::plan_write_draft(engine, seen.plugin.slug, seen.adapterJson, seen.skillMarkdown));
  // Needs the id that planning the draft produced, so it comes after plan_write_draft and before
  // that id is moved into the result. The hashes are those of the very texts the draft was planned
  // from.
  TVL_TRY(plugin_workflow::catalog_updates::record_catalog_draft_origin(engine, draft.draft.id, seen.plugin.id,
                                                                        seen.hashes));
  return CatalogImport{std::move(seen), std::move(draft.draft.id), std::move(draft.plan)};
}

Result<CatalogImport> prepare_import(const CatalogOptions& options, const transaction::FileEngine& engine,
                                     std::string_view plugin_id, std::string_view release_id) {
  CatalogClient client(options);
  return prepare_import(client, engine, plugin_id, release_id);
}

Result<void> install(const CatalogClient& client, const transaction::FileEngine& engine, std::string_view plugin_id,
                     std::string_view release_id, const plugin_workflow::PackageHashes& previewed,
                     const std::function<void()>& on_installed) {
  auto now = TVL_TRY(preview(client, engine, plugin_id, release_id));
  // The release is previewed afresh, so files that changed since the user looked at them end in a
  // conflict before anything is installed. The install below uses the content just compared and
  // does not fetch it again.
  if (now.hashes != previewed) {
    return std::unexpected(
        AppError::conflict("云插件文件与预览不一致，请重新预览后安装").keyed("catalog.files_changed", {}));
  }
  TVL_TRY(plugin_workflow::desktop::install_catalog_release(engine, now.release()));
  // An empty std::function throws when called, hence the test. The callback runs only after a
  // successful install.
  if (on_installed) on_installed();
  return {};
}

Result<void> update_candidate(const CatalogClient& client, const transaction::FileEngine& engine,
                              const plugin_workflow::catalog_updates::CatalogUpdateCandidate& candidate,
                              const CatalogPlugin& entry, std::string_view game_name) {
  auto seen = TVL_TRY(preview_release(client, entry, game_name));
  // preview_release is given no engine to look up what is installed, so the version comes from the
  // candidate, before release() builds the value to apply.
  seen.installedVersion = candidate.version;
  // A client stopped by the exit applies nothing it has not begun.
  if (client.stopped()) return std::unexpected(AppError::cancelled());
  return plugin_workflow::catalog_updates::update_catalog_release(engine, candidate, seen.release());
}

Result<void> update_installed_at_startup(const CatalogClient& client, const transaction::FileEngine& engine,
                                         const std::function<void(const std::string&)>& on_updated) {
  const auto candidates = TVL_TRY(plugin_workflow::catalog_updates::catalog_update_candidates(engine.db()));
  // Without candidates the run ends here and sends no request to the catalog.
  if (candidates.empty()) return {};
  // Must outlive the loop: update_release returns a view and a pointer into this snapshot, not
  // copies.
  const auto snapshot = TVL_TRY(client.snapshot());
  for (const auto& candidate : candidates) {
    const auto found = snapshot.update_release(candidate.slug, candidate.plugin_id);
    if (!found) continue;
    // version_cmp yields a bare number with no way to report a bad version, so an installed
    // version that cannot be ordered is skipped before the comparison.
    if (auto valid = plugins::validate_version(candidate.version); !valid) {
      TVL_WARN(kLog, {{"slug", candidate.slug}, {"error", valid.error().display()}}, "跳过无法比较版本的已安装云插件");
      continue;
    }
    const auto& [game_name, entry] = *found;
    // Equal versions are skipped too: with 1.2.0 installed, a listed 1.2.0 or 1.1.9 changes
    // nothing, while 1.3.0 goes on.
    if (manager_publication::automatic::version_cmp(entry->version, candidate.version) <= 0) continue;
    const std::string slug = candidate.slug;
    // A release the user rolled back (or an older one) stays rolled back;
    // only a later one updates again.
    const auto declined = plugin_workflow::catalog_updates::rolled_back_version(engine.db(), slug);
    // Two layers: a false `declined` means the lookup failed, an empty `*declined` means no
    // version is recorded. A failed lookup skips the package, since going on could bring back a
    // release the user had rolled back.
    if (!declined) {
      TVL_WARN(kLog, {{"slug", slug}, {"release_id", entry->releaseId}, {"error", declined.error().display()}},
               "启动时更新云插件失败");
      continue;
    }
    // With 1.3.0 installed and 1.4.0 recorded as rolled back, a listed 1.4.0 passes the check
    // above but stops here; 1.5.0 is applied.
    if (*declined && manager_publication::automatic::version_cmp(entry->version, **declined) <= 0) continue;
    auto updated = update_candidate(client, engine, candidate, *entry, game_name);
    // Stopped: the packages not yet updated wait for the next start.
    if (!updated && updated.error().kind() == error::Kind::Cancelled && client.stopped()) return updated;
    if (updated) {
      if (on_updated) on_updated(slug);
    } else {
      TVL_WARN(kLog, {{"slug", slug}, {"release_id", entry->releaseId}, {"error", updated.error().display()}},
               "启动时更新云插件失败");
    }
  }
  // Success means the run got through the list, not that each package was updated; failures of
  // single packages are only logged.
  return {};
}

Result<void> update_installed_at_startup(const CatalogOptions& options, const transaction::FileEngine& engine,
                                         const std::function<void(const std::string&)>& on_updated,
                                         const runtime::CancellationToken& stop) {
  // The token goes into the client alone: the run notices the exit through cancelled transfers and
  // client.stopped().
  CatalogClient client(options, stop);
  return update_installed_at_startup(client, engine, on_updated);
}

}  // namespace tvl::manager_catalog
