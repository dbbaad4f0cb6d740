// The legacy reconciliation command's work.
#include "publishing/plugin_publish_remote/reconcile.h"

#include "platform/runtime/cancellation.h"
#include "publishing/plugin_publish/recovery.h"
#include "publishing/plugin_publish_remote/wire.h"

namespace tvl::plugin_publish_remote {

namespace {

// The names stand in the order of the enumerators, Verified then Unconfirmed, so a change to one
// list needs the same change in the other.
constexpr std::string_view kOutcomes[] = {"verified", "unconfirmed"};

// A failed tool call: Cancelled when the token was, else the uncertain error.
AppError call_error(const AppError& e, const runtime::CancellationToken& token) {
  // The token is asked first because a cancelled call also comes back as a failed one; without
  // this order a quit would be reported as an uncertain remote outcome.
  return token.is_cancelled() ? AppError::cancelled() : remote_error(e);
}

}  // namespace

std::span<const std::string_view> json_variants(ReconciliationOutcome) { return kOutcomes; }

Result<ReconciliationOutcome> reconcile_plugin_publication(const transaction::FileEngine& engine,
                                                           const settings::Settings& settings, std::string_view id,
                                                           const plugin_publish::MakerSite& site,
                                                           const runtime::CancellationToken& token) {
  const auto record = TVL_TRY(plugin_publish::get_publication(engine.db(), id, site));
  const auto step = plugin_publish::reconcilable_step(record);
  if (!step) return ReconciliationOutcome::Unconfirmed;
  auto mcp = TVL_TRY(PublicationMcp::connect(settings, token, kLegacyResponseLimit, site));
  auto uploads = TVL_TRY(upload_client());
  const Transport transport(std::move(mcp), std::move(uploads));
  const auto& package = record.preview.package;

  json::Value status_args = json::Value::object();
  // The dereference counts on a reconcilable record already holding a file id.
  status_args.add("file_id", *record.file_id);
  auto status = call<UploadStatus>(transport, "get_upload_status", std::move(status_args), token);
  if (!status) return std::unexpected(call_error(status.error(), token));
  TVL_TRY(identity(*status, package, record.file_id));
  // An upload that is unfinished or not yet cleared proves nothing and ends here, while a blocked
  // one leaves as an error through the inner TVL_TRY.
  if (!TVL_TRY(distributable(*status, package))) return ReconciliationOutcome::Unconfirmed;

  // Stays empty for a step other than PublishWork: there the ready, cleared archive is the whole
  // proof and no work is looked up.
  std::optional<std::int64_t> work_id;
  if (*step == plugin_publish::PublicationStep::PublishWork) {
    json::Value works_args = json::Value::object();
    works_args.add("keyword", package.title);
    // Tied to the bound in matching_work, which refuses a list of 20 or more because a full page
    // may leave further works out. Change both together.
    works_args.add("limit", 20);
    works_args.add("scope", "mine");
    works_args.add("status", "published");
    auto works = call<OwnWorks>(transport, "list_works", std::move(works_args), token);
    if (!works) return std::unexpected(call_error(works.error(), token));
    work_id = OwnWorks::matching_work(std::move(*works), *record.file_id, package);
    if (!work_id) return ReconciliationOutcome::Unconfirmed;
  }
  // Last point at which a quit stops the run; the settlement below is not given the token.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  TVL_TRY(plugin_publish::finish_reconciliation(engine, record, work_id, site));
  return ReconciliationOutcome::Verified;
}

}  // namespace tvl::plugin_publish_remote
