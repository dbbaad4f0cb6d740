#include "publishing/manager_publication/approval.h"

#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "publishing/manager_publication/transaction_impl.h"
#include "publishing/manager_publication_auto/credentials.h"

namespace tvl::manager_publication {

Result<void> refuse_pixel_cover(const PublicationPreview& preview) {
  if (preview.listing && !preview.listing->cover_png.empty()) {
    return std::unexpected(AppError::conflict("这是旧版像素封面预览，请重新点击「发布插件」核对游戏封面")
                               .keyed("publication.old_cover_preview", {}));
  }
  return {};
}

Result<void> check_current(const PublicationPreview& preview, const plugin_publish::PublicationSource& source,
                           std::string_view slug, const plugin_publish::FilePair& files) {
  if (!(source == preview.source) || slug != preview.slug) return std::unexpected(stale());
  if (preview.snapshot) {
    if (files[0].sha256 != preview.snapshot->source_sha256[0] || files[1].sha256 != preview.snapshot->source_sha256[1]) {
      return std::unexpected(stale());
    }
  } else if (!(files == preview.files)) {
    return std::unexpected(stale());
  }
  if (preview.listing) {
    const auto manifest = TVL_TRY(json::from_text<plugins::GameAdapter>(files[0].text));
    TVL_TRY(preview.listing->require_game_tag(manifest.game_name ? *manifest.game_name : manifest.name));
  }
  return {};
}

Result<PublicationRecord> approve_publication(const transaction::FileEngine& engine, std::string_view id,
                                              std::string_view digest, const plugin_publish::MakerSite& site) {
  const auto first = TVL_TRY(manager_publication::get_publication(engine.db(), id, site));
  if (first.state != PublicationState::Intended || digest != first.preview.digest) return std::unexpected(stale());
  TVL_TRY(refuse_pixel_cover(first.preview));
  return with_current_source(
      engine, first.preview,
      [&](plugin_publish::PublicationSource, std::string, plugin_publish::FilePair) -> Result<PublicationRecord> {
        auto conn = engine.db().conn();
        return detail::in_immediate<PublicationRecord>(*conn, [&]() -> Result<PublicationRecord> {
          const auto current = TVL_TRY(load(*conn, first.id, site));
          if (!(current == first)) return std::unexpected(stale());
          if (!current.approved_digest) {
            TVL_TRY(conn->execute("UPDATE manager_publications SET approved_digest=?2,updated_at=?3 WHERE id=?1",
                                  first.id, std::string(digest), util::now()));
          }
          return load(*conn, first.id, site);
        });
      });
}

Result<PublicationRecord> claim_checked(const transaction::FileEngine& engine, const PublicationRecord& record,
                                        const std::optional<PublishedPlugin>& owned,
                                        const ClaimCredentials& credentials, const plugin_publish::MakerSite& site) {
  return with_current_source(
      engine, record.preview,
      [&](plugin_publish::PublicationSource, std::string, plugin_publish::FilePair) -> Result<PublicationRecord> {
        {
          // Only the proof matters here; the key goes at once.
          auto key = TVL_TRY(automatic::CredentialBinding::check(credentials.binding, credentials.settings));
        }
        if (credentials.token.is_cancelled()) return std::unexpected(AppError::cancelled());
        auto conn = engine.db().conn();
        return detail::in_immediate<PublicationRecord>(*conn, [&]() -> Result<PublicationRecord> {
          const auto current = TVL_TRY(load(*conn, record.id, site));
          if (!(current == record)) return std::unexpected(stale());
          TVL_TRY(check_duplicate(*conn, current, owned));
          TVL_TRY(conn->execute("UPDATE manager_publications SET state='pending',updated_at=?2 WHERE id=?1", record.id,
                                util::now()));
          return load(*conn, record.id, site);
        });
      });
}

}  // namespace tvl::manager_publication
