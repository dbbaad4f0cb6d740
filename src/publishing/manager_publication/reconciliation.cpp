/*
 * Settles a record whose send ended "unknown" by reading the account's own plugins, and changes it
 * only through `transition`. `reconcile_publication` loads the record and picks the road: a
 * preview with a snapshot goes to `confirm_or_absent` over its bound key, any other to the page
 * search of `reconcile_with`. `mark_unpublished` is the user's later step after an "absent"
 * answer, and it gathers its own evidence instead of taking that answer over. Both roads check the
 * token last before they change the record, so a cancelled call leaves it "unknown".
 */
#include "publishing/manager_publication/reconciliation.h"

#include <optional>
#include <set>
#include <utility>

#include "publishing/manager_publication/account.h"
#include "publishing/manager_publication/confirmation.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication_auto/credentials.h"

namespace tvl::manager_publication {
namespace {

// The texts stand in the order of the enumerators (0 verified, 1 unconfirmed, 2 absent). Position
// is the only link between the two, so a new outcome needs its text at the same place.
constexpr std::string_view kOutcomes[] = {"verified", "unconfirmed", "absent"};

}  // namespace

std::span<const std::string_view> json_variants(ReconciliationOutcome) { return kOutcomes; }

Result<ReconciliationOutcome> reconcile_publication(const transaction::FileEngine& engine,
                                                    const settings::Settings& settings, std::string_view id,
                                                    const plugin_publish::MakerSite& site,
                                                    const runtime::CancellationToken& token) {
  // 1 and 2.
  const auto record = TVL_TRY(get_publication(engine.db(), id, site));
  // 3.
  if (record.state == PublicationState::Completed) return ReconciliationOutcome::Verified;
  if (record.state != PublicationState::Unknown) return ReconciliationOutcome::Unconfirmed;
  // 4.
  if (record.preview.snapshot) {
    const auto transport =
        TVL_TRY(automatic::connect_bound(record.preview.snapshot->credential_binding, settings, token, site));
    const auto found = TVL_TRY(automatic::confirm_or_absent(engine, settings, transport, record, token, site));
    if (found.record) return ReconciliationOutcome::Verified;
    return found.absent ? ReconciliationOutcome::Absent : ReconciliationOutcome::Unconfirmed;
  }
  // 5.
  const auto transport = TVL_TRY(remote::Transport::connect(settings, token, site));
  return reconcile_with(engine, transport, record, token, site);
}

Result<ReconciliationOutcome> reconcile_with(const transaction::FileEngine& engine, const Remote& remote,
                                             const PublicationRecord& record, const runtime::CancellationToken& token,
                                             const plugin_publish::MakerSite& site) {
  constexpr auto unconfirmed = ReconciliationOutcome::Unconfirmed;
  const auto& p = record.preview;
  const auto target = p.target.release();
  const auto is_target = [&](const PublishedPlugin& plugin) {
    // A release is sought by plugin id, so a plugin whose slug has changed is still found and then
    // fails `matches_receipt`.
    return target ? plugin.id == *target : plugin.slug == p.slug;
  };
  // 1. The scan.
  std::set<std::int64_t> seen;
  std::optional<PublishedPlugin> candidate;
  std::uint32_t candidate_offset = 0;
  bool complete = false;
  // Only a page that is not full proves the end of the list. With 200 plugins the third page comes
  // back empty and completes the scan; with exactly 500 all five pages are full and `complete`
  // stays false.
  for (std::uint32_t page = 0; page < kReconcilePages && !complete; ++page) {
    const std::uint32_t offset = page * kReconcilePageSize;
    const auto plugins = TVL_TRY(own_page(remote, token, kReconcilePageSize, offset));
    for (const auto& plugin : plugins) {
      // A repeated id means the list shifted between two page reads, so another plugin may have
      // slipped past unseen.
      if (!seen.insert(plugin.id).second) return unconfirmed;
      if (!is_target(plugin)) continue;
      // `matches_receipt` checks the tags only by number, so a plugin with one of two approved
      // tags would pass it; `same_tags` closes that gap. The scan goes on after a match, since a
      // second one makes the result ambiguous.
      if (candidate || !matches_receipt(plugin, p) || !same_tags(plugin.tags, p.tags)) return unconfirmed;
      candidate = plugin;
      candidate_offset = offset;
    }
    complete = plugins.size() < kReconcilePageSize;
  }
  // 2. Past five full pages the account may hold another plugin of the
  // target, so what was found proves nothing. A whole list without the slug
  // shows that a first publication never arrived.
  if (!candidate && complete && !target) return ReconciliationOutcome::Absent;
  // A release without a candidate ends here even after a whole list: its plugin existed before the
  // send, so its absence says nothing about the send.
  if (!candidate || !complete) return unconfirmed;
  // 3. What the catalog stores is exactly what was approved.
  const auto texts = TVL_TRY(own_texts(remote, candidate->id, token));
  if (texts.adapter != p.files[0].text || texts.skill != p.files[1].text || !same_tags(texts.tags, p.tags)) {
    return unconfirmed;
  }
  // 4. Nothing moved in between.
  const auto again = TVL_TRY(own_page(remote, token, kReconcilePageSize, candidate_offset));
  std::optional<PublishedPlugin> reread;
  for (const auto& plugin : again) {
    if (plugin.id == candidate->id) reread = plugin;
  }
  // The texts were read by plugin id, not by release, so an unchanged release id ties them to the
  // plugin described before and after.
  if (!reread || reread->release_id != candidate->release_id || !matches_preview(*reread, p)) return unconfirmed;
  // 5 and 6.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  TVL_TRY(transition(engine, record, "completed", *reread, site));
  return ReconciliationOutcome::Verified;
}

Result<PublicationRecord> mark_unpublished(const transaction::FileEngine& engine, const settings::Settings& settings,
                                           std::string_view id, const plugin_publish::MakerSite& site,
                                           const runtime::CancellationToken& token) {
  const auto record = TVL_TRY(get_publication(engine.db(), id, site));
  const auto& p = record.preview;
  if (record.state != PublicationState::Unknown || p.target.release()) {
    return std::unexpected(AppError::conflict("只有结果不确定的新插件发布可以标记为未发布")
                               .keyed("publication.only_uncertain_absent", {}));
  }
  // The proof is read here and now, over the key and within the pages the
  // record's reconciliation uses: the page's earlier answer may be stale,
  // and another account's list would prove nothing.
  const auto found = TVL_TRY([&]() -> Result<std::optional<PublishedPlugin>> {
    // An error from the lambda means the account could not be read and is passed on; only a
    // successful empty optional counts as proof of absence.
    if (p.snapshot) {
      const auto transport =
          TVL_TRY(automatic::connect_bound(p.snapshot->credential_binding, settings, token, site));
      return automatic::owned_slug(transport, p.slug, token);
    }
    const auto transport = TVL_TRY(remote::Transport::connect(settings, token, site));
    return automatic::owned_slug(transport, p.slug, token, kReconcilePages);
  }());
  // The slug alone blocks the mark, even when the plugin's version or tags differ from the
  // preview.
  if (found)
    return std::unexpected(
        AppError::conflict("Brennix账号中已有此插件，请先核对结果").keyed("publication.already_on_site", {}));
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  return transition(engine, record, "error", std::nullopt, site);
}

}  // namespace tvl::manager_publication
