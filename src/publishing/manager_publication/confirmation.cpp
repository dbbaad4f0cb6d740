#include "publishing/manager_publication/confirmation.h"

#include <set>

#include "games/plugins/plugins.h"
#include "publishing/manager_publication/account.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/manager_publication_auto/errors.h"
#include "publishing/manager_publication_auto/version_order.h"

namespace tvl::manager_publication::automatic {

Result<std::optional<PublishedPlugin>> owned_slug(const Remote& remote, std::string_view slug,
                                                  const runtime::CancellationToken& token, std::uint32_t max_pages) {
  std::uint32_t offset = 0;
  std::set<std::int64_t> seen;
  std::optional<PublishedPlugin> match;
  for (std::uint32_t page_number = 1;; ++page_number) {
    if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
    // own_page refuses an overfull page, an invalid plugin and an id twice.
    const auto page = TVL_TRY(own_page(remote, token, kOwnPageSize, offset));
    for (const auto& plugin : page) {
      if (!seen.insert(plugin.id).second) return std::unexpected(unavailable());
      if (plugin.slug != slug) continue;
      if (match)
        return std::unexpected(AppError::conflict("Brennix账号下有多个相同 slug 的插件，请核对后重新预览")
                                   .keyed("publication.slug_ambiguous", {}));
      match = plugin;
    }
    if (page.size() < kOwnPageSize) {
      if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
      return match;
    }
    // A list that goes on past the pages read cannot show the slug's one
    // plugin for certain.
    if (page_number >= max_pages || offset >= 4'294'967'196u) return std::unexpected(unavailable());
    offset += kOwnPageSize;
  }
}

Result<std::optional<std::string>> higher_confirmed_version(const db::Db& db, const PublishedPlugin& plugin) {
  std::vector<std::string> versions;
  {
    auto conn = db.conn();
    versions = TVL_TRY(conn->query_all<std::string>(
        "SELECT DISTINCT version FROM manager_publications\n"
        "         WHERE slug=?1 AND state='completed' AND json_extract(remote_json,'$.id')=?2 ORDER BY version",
        plugin.slug, plugin.id));
  }
  std::optional<std::string> best;
  for (auto& v : versions) {
    TVL_TRY(plugins::validate_version(v));
    if (version_cmp(v, best ? std::string_view(*best) : std::string_view(plugin.version)) > 0) best = std::move(v);
  }
  return best;
}

Result<std::optional<PublicationRecord>> confirm_with(const transaction::FileEngine& engine,
                                                      const settings::Settings& settings, const Remote& remote,
                                                      const PublicationRecord& record,
                                                      const runtime::CancellationToken& token,
                                                      const plugin_publish::MakerSite& site) {
  auto found = TVL_TRY(confirm_or_absent(engine, settings, remote, record, token, site));
  return std::move(found.record);
}

Result<Confirmation> confirm_or_absent(const transaction::FileEngine& engine, const settings::Settings& settings,
                                       const Remote& remote, const PublicationRecord& record,
                                       const runtime::CancellationToken& token,
                                       const plugin_publish::MakerSite& site) {
  using None = Confirmation;
  const auto& p = record.preview;
  // 1 and 2.
  if (record.state != PublicationState::Unknown) return None{};
  const auto binding = TVL_TRY(CredentialBinding::for_preview(p));
  // 3. The key has not changed since the preview; it is not needed here.
  { auto key = TVL_TRY(CredentialBinding::check(binding, settings)); }
  // 4 and 5.
  const auto first = TVL_TRY(owned_slug(remote, p.slug, token));
  // The whole account was read: a first publication without its plugin
  // there never arrived.
  if (!first) return Confirmation{std::nullopt, !p.target.release()};
  if (!matches_preview(*first, p)) return None{};
  // 6 and 7. What the catalog stores is exactly what was approved.
  const auto texts = TVL_TRY(own_texts(remote, first->id, token));
  if (texts.adapter != p.files[0].text || texts.skill != p.files[1].text || !same_tags(texts.tags, p.tags)) {
    return None{};
  }
  // 8. Nothing moved in between.
  const auto second = TVL_TRY(owned_slug(remote, p.slug, token));
  if (!second || second->id != first->id || second->release_id != first->release_id || !matches_preview(*second, p)) {
    return None{};
  }
  // 9 to 11.
  { auto key = TVL_TRY(CredentialBinding::check(binding, settings)); }
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto done = TVL_TRY(transition(engine, record, "completed", *second, site));
  return Confirmation{std::move(done), false};
}

}  // namespace tvl::manager_publication::automatic
