#include "publishing/manager_publication/reconciliation.h"

#include <optional>
#include <set>
#include <utility>

#include "publishing/manager_publication/account.h"
#include "publishing/manager_publication/confirmation.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication_auto/credentials.h"

namespace tvl::manager_publication {

Result<ReconciliationOutcome> reconcile_publication(const transaction::FileEngine& engine,
                                                    const settings::Settings& settings, std::string_view id,
                                                    const plugin_publish::MakerSite& site) {
  // 1 and 2.
  const runtime::CancellationToken token;
  const auto record = TVL_TRY(get_publication(engine.db(), id, site));
  // 3.
  if (record.state == PublicationState::Completed) return ReconciliationOutcome::Verified;
  if (record.state != PublicationState::Unknown) return ReconciliationOutcome::Unconfirmed;
  // 4.
  if (record.preview.snapshot) {
    const auto transport =
        TVL_TRY(automatic::connect_bound(record.preview.snapshot->credential_binding, settings, token, site));
    const auto confirmed = TVL_TRY(automatic::confirm_with(engine, settings, transport, record, token, site));
    return confirmed ? ReconciliationOutcome::Verified : ReconciliationOutcome::Unconfirmed;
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
    return target ? plugin.id == *target : plugin.slug == p.slug;
  };
  // 1. The scan.
  std::set<std::int64_t> seen;
  std::optional<PublishedPlugin> candidate;
  std::uint32_t candidate_offset = 0;
  bool complete = false;
  for (std::uint32_t page = 0; page < kReconcilePages && !complete; ++page) {
    const std::uint32_t offset = page * kReconcilePageSize;
    const auto plugins = TVL_TRY(own_page(remote, token, kReconcilePageSize, offset));
    for (const auto& plugin : plugins) {
      if (!seen.insert(plugin.id).second) return unconfirmed;
      if (!is_target(plugin)) continue;
      if (candidate || !matches_receipt(plugin, p) || !same_tags(plugin.tags, p.tags)) return unconfirmed;
      candidate = plugin;
      candidate_offset = offset;
    }
    complete = plugins.size() < kReconcilePageSize;
  }
  // 2. Past five full pages the account may hold another plugin of the
  // target, so what was found proves nothing.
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
  if (!reread || reread->release_id != candidate->release_id || !matches_preview(*reread, p)) return unconfirmed;
  // 5 and 6.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  TVL_TRY(transition(engine, record, "completed", *reread, site));
  return ReconciliationOutcome::Verified;
}

}  // namespace tvl::manager_publication
