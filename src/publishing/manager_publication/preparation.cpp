#include "publishing/manager_publication/preparation.h"

#include <memory>
#include <utility>

#include "base/json/json.h"
#include "publishing/manager_publication/approval.h"
#include "publishing/manager_publication/confirmation.h"
#include "publishing/manager_publication/creation.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/manager_publication_auto/snapshot.h"
#include "publishing/manager_publication_auto/version_order.h"
#include "publishing/manager_publication_remote/remote.h"
#include "publishing/plugin_publish/provenance.h"
#include "publishing/publication_copy/copy.h"

namespace tvl::manager_publication::automatic {

Result<SourceSnapshot> SourceSnapshot::read(plugin_publish::PublicationSource source, std::string slug,
                                            plugin_publish::FilePair files) {
  auto package = TVL_TRY(plugins::parse_package(slug, files[0].text, files[1].text));
  return SourceSnapshot{std::move(source), std::move(files), std::move(package)};
}

namespace {

Result<SourceSnapshot> read_source(const std::optional<std::string>& draft_id, const std::optional<std::string>& slug,
                                   const transaction::FileEngine& engine) {
  if (draft_id && !slug) return plugin_publish::with_draft_source(engine, *draft_id, &SourceSnapshot::read);
  if (slug && !draft_id) return plugin_publish::with_installed_source(engine, *slug, &SourceSnapshot::read);
  return std::unexpected(
      AppError::invalid("请选择一个已提交草稿或已安装的插件").keyed("publication.choose_source", {}));
}

}  // namespace

Result<PublicationRecord> prepare_automatic(const std::optional<std::string>& draft_id,
                                            const std::optional<std::string>& slug,
                                            const transaction::FileEngine& engine,
                                            const settings::Settings& settings,
                                            const runtime::CancellationToken& token,
                                            const PreparationContext& context) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  SourceSnapshot snapshot = TVL_TRY(read_source(draft_id, slug, engine));
  const plugins::GameAdapter& manifest = snapshot.package.adapter;

  auto configured = TVL_TRY(configured_key(settings));
  if (!configured)
    return std::unexpected(
        AppError::denied("请先在设置中配置 Brennix API Key").keyed("publication.api_key_missing", {}));
  const auto key = std::make_shared<const settings::SecretText>(std::move(*configured));
  const std::string binding = TVL_TRY(CredentialBinding::from_key(settings, key->view()));
  // Open until the preparation returns, whichever way.
  const remote::Transport connection = TVL_TRY(connect_with_key(settings, key, token, context.site));

  const auto owned = TVL_TRY(owned_slug(connection, manifest.slug, token));
  std::optional<std::string> floor;
  if (owned) floor = TVL_TRY(higher_confirmed_version(engine.db(), *owned));
  std::optional<std::string_view> base;
  if (floor) base = *floor;
  else if (owned) base = owned->version;
  std::string version = TVL_TRY(published_version(manifest.version, base));

  auto listing = TVL_TRY(
      publication_copy::generate_with_deadline(context.runtime, snapshot.package, settings, token, context.listing));
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto files = TVL_TRY(publication_copy::render_files(snapshot.package, snapshot.files, listing, version));

  PublicationPreview preview;
  preview.source = snapshot.source;
  if (owned) preview.target.plugin_id = owned->id;
  preview.slug = manifest.slug;
  preview.version = std::move(version);
  preview.tags = listing.tags;
  preview.files = std::move(files);
  preview.destination = context.site.endpoint;
  preview.listing = std::move(listing);
  preview.original_version = manifest.version;
  if (owned) preview.remote_version = owned->version;
  Snapshot& bound = preview.snapshot.emplace();
  bound.source_sha256 = {snapshot.files[0].sha256, snapshot.files[1].sha256};
  bound.credential_binding = binding;
  if (owned) bound.remote_release_id = owned->release_id;
  bound.historical_version_floor = std::move(floor);
  preview.digest = TVL_TRY(preview.checked_digest(context.site));

  const json::Value written = TVL_TRY(json::to_value(preview));
  {
    // The key of this moment, wiped when the search is done.
    const settings::SecretText now = TVL_TRY(CredentialBinding::check(binding, settings));
    if (contains_key(written, now.view()))
      return std::unexpected(
          AppError::denied("插件发布预览包含 Brennix凭据").keyed("publication.preview_holds_key", {}));
  }

  return with_current_source(
      engine, preview,
      [&](plugin_publish::PublicationSource, std::string, plugin_publish::FilePair) -> Result<PublicationRecord> {
        if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
        return create(engine.db(), preview, context.site);
      });
}

}  // namespace tvl::manager_publication::automatic
