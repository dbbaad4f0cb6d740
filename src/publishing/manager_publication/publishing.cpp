#include "publishing/manager_publication/publishing.h"

#include <utility>

#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "publishing/manager_publication/approval.h"
#include "publishing/manager_publication/confirmation.h"
#include "publishing/manager_publication/creation.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/plugin_publish/source.h"

namespace tvl::manager_publication {

namespace {

std::string_view publish_tool(const PublicationPreview& preview) {
  return preview.target.release() ? remote::kPublishRelease : remote::kPublishPlugin;
}

// Exactly the texts of the approved preview, never the source files.
json::Value publish_arguments(const PublicationPreview& preview) {
  json::Value tags = json::Value::array();
  for (const auto& tag : preview.tags) tags.push_back(json::Value(tag));
  json::Value args = json::Value::object();
  args.add("adapter", json::Value(preview.files[0].text));
  if (const auto plugin = preview.target.release()) args.add("plugin_id", json::Value(*plugin));
  args.add("skill", json::Value(preview.files[1].text));
  args.add("tags", std::move(tags));
  return args;
}

// The catalog said no: nothing was published, and nothing will be on its
// own.
bool refused(const AppError& error) {
  switch (error.kind()) {
    case error::Kind::NotFound:
    case error::Kind::Invalid:
    case error::Kind::Denied:
    case error::Kind::Conflict:
      return true;
    default:
      return false;
  }
}

// The confirmation under its time limit: the limit cancels a token of its
// own, which the remote calls race against, so a call under way when it
// passes ends at once. What the confirmation recorded before stays recorded.
std::optional<PublicationRecord> confirm_within(const transaction::FileEngine& engine,
                                                const settings::Settings& settings, const Remote& remote,
                                                const PublicationRecord& record,
                                                const runtime::CancellationToken& token,
                                                const plugin_publish::MakerSite& site, const SendLimits& limits) {
  const runtime::CancellationToken limited = token.child();
  auto timer = engine.env().runtime().run_after(limits.confirmation, [limited] { limited.cancel(); });
  auto confirmed = automatic::confirm_with(engine, settings, remote, record, limited, site);
  timer.cancel();
  if (!confirmed || !*confirmed) return std::nullopt;
  return std::move(**confirmed);
}

}  // namespace

Result<PublicationRecord> send(const transaction::FileEngine& engine, const settings::Settings& settings,
                               const Remote& remote, const PublicationRecord& record, std::string_view binding,
                               const std::optional<PublishedPlugin>& owned, const runtime::CancellationToken& token,
                               const plugin_publish::MakerSite& site) {
  // 11 and 12.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  const auto& p = record.preview;
  const auto tool = publish_tool(p);
  auto arguments = publish_arguments(p);
  // 13. Refused here, nothing was claimed and nothing goes out.
  const auto pending =
      TVL_TRY(claim_checked(engine, record, owned, ClaimCredentials{std::string(binding), settings, token}, site));
  // 14 and 15. From here on the record may have reached the catalog.
  UnknownOnDrop guard(engine.db(), pending.id);
  auto answer = remote.call(tool, arguments, token);
  // 16. A receipt that does not describe the approved preview is no
  // success. A failure that certainly sent nothing is recorded as the
  // refusal it is, so that the user prepares again instead of waiting on a
  // reconciliation that could never find it.
  std::optional<PublishedPlugin> receipt;
  std::optional<AppError> refusal;
  if (answer) {
    auto read = json::from_value<Receipt>(*answer);
    if (read && matches_receipt(read->plugin, p)) receipt = std::move(read->plugin);
  } else if (answer.error().unsent || refused(answer.error().error)) {
    refusal = std::move(answer.error().error);
  }
  const std::string_view state = receipt ? "completed" : refusal ? "error" : "unknown";
  auto outcome = transition(engine, pending, state, receipt, site);
  // 17. A failed transition leaves the guard armed: the record goes from
  // pending to unknown when it drops.
  if (!outcome) return outcome;
  guard.disarm();
  if (refusal) return std::unexpected(std::move(*refusal));
  return outcome;
}

namespace automatic {

Result<PublicationRecord> publish_with(const transaction::FileEngine& engine, const settings::Settings& settings,
                                       const Remote& remote, const PublicationRecord& record,
                                       const runtime::CancellationToken& token,
                                       const plugin_publish::MakerSite& site, const SendLimits& limits) {
  const auto& p = record.preview;
  const auto binding = TVL_TRY(CredentialBinding::for_preview(p));
  // 8. The key is not needed here, only its proof.
  { auto key = TVL_TRY(CredentialBinding::check(binding, settings)); }
  // 9 and 10.
  const auto owned = TVL_TRY(owned_slug(remote, p.slug, token));
  const bool target_holds =
      p.target.release()
          ? owned && owned->id == *p.target.release() && p.remote_version == owned->version &&
                p.snapshot->remote_release_id == owned->release_id
          : !owned;
  if (!target_holds)
    return std::unexpected(
        AppError::conflict("Brennix插件归属或最新版本已更改，请重新预览").keyed("publication.target_changed", {}));
  auto sent = TVL_TRY(send(engine, settings, remote, record, binding, owned, token, site));
  // 18. Looked up once; the outcome stays unknown whatever the lookup meets.
  if (sent.state != PublicationState::Unknown || token.is_cancelled()) return sent;
  if (auto confirmed = confirm_within(engine, settings, remote, sent, token, site, limits)) return std::move(*confirmed);
  return sent;
}

}  // namespace automatic

Result<PublicationRecord> publish_approved(std::string_view id, std::string_view digest,
                                           const transaction::FileEngine& engine, const settings::Settings& settings,
                                           const runtime::CancellationToken& token,
                                           const plugin_publish::MakerSite& site, const SendLimits& limits) {
  // 1 to 3.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto record = TVL_TRY(approved(engine.db(), id, digest, site));
  if (record.state == PublicationState::Completed) return record;
  // 4 and 5.
  TVL_TRY(refuse_pixel_cover(record.preview));
  const auto binding = TVL_TRY(automatic::CredentialBinding::for_preview(record.preview));
  // 6. The write lock goes with the check, before any network wait.
  TVL_TRY(with_current_source(engine, record.preview,
                              [](plugin_publish::PublicationSource, std::string, plugin_publish::FilePair) -> Result<void> {
                                return {};
                              }));
  // 7.
  const auto transport = TVL_TRY(automatic::connect_bound(binding, settings, token, site));
  return automatic::publish_with(engine, settings, transport, record, token, site, limits);
}

}  // namespace tvl::manager_publication
