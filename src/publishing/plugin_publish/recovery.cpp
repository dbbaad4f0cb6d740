// Start-up recovery, the transition of step results and the settlement.
#include "publishing/plugin_publish/recovery.h"

#include "platform/logging/logging.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/draft_cleanup/cleanup.h"

namespace tvl::plugin_publish {

namespace {

// Moves publication records on after an interruption or a remote result. Start-up recovery turns
// pending records into unknown ones; reconciliation later settles an unknown or scan-waiting
// record through reconcilable_step and apply_finish. Both write through in_immediate, which
// commits on success and rolls back on error. A record is loaded again inside the transaction
// before it is changed, so the decision rests on the current row.
constexpr std::string_view kRecoveryLog = "tvl::plugin_publish";

// "ROLLBACK" only while a transaction is open; its own failure is ignored.
void roll_back(db::Connection& conn) {
  // SQLite can end a transaction by itself on some errors, and a ROLLBACK with none open is an
  // error, hence the test.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

// Runs the body in a transaction and returns its result. T is named by the caller because it
// cannot be deduced from the body.
template <typename T, typename F>
Result<T> in_immediate(db::Connection& conn, F&& body) {
  // IMMEDIATE takes SQLite's write lock at the start, so no other writer can change a row between
  // the body's read and its update.
  TVL_TRY(conn.exec("BEGIN IMMEDIATE"));
  auto result = std::forward<F>(body)();
  if (result) {
    auto committed = conn.exec("COMMIT");
    if (committed) return result;
    // A failed COMMIT can leave the transaction open. It is closed here so that the connection can
    // begin another, and the commit's error replaces the body's result.
    roll_back(conn);
    return std::unexpected(std::move(committed).error());
  }
  roll_back(conn);
  return result;
}

}  // namespace

// One transaction covers the whole batch: a database error on the third record also undoes the
// first two. A record that fails verification is only skipped and remains pending.
Result<std::vector<PublicationRecord>> recover_pending_publications(const db::Db& db, const MakerSite& site) {
  auto conn = db.conn();
  return in_immediate<std::vector<PublicationRecord>>(*conn, [&]() -> Result<std::vector<PublicationRecord>> {
    const auto ids = TVL_TRY(conn->query_all<std::string>("SELECT id FROM plugin_publications WHERE state='pending'"));
    std::vector<PublicationRecord> changed;
    for (const auto& id : ids) {
      auto record = load(*conn, id, site);
      if (!record) {
        if (record.error().is(error::Kind::Db)) return std::unexpected(std::move(record).error());
        TVL_WARN(kRecoveryLog, {{"id", id}, {"error", record.error().display()}},
                 "pending legacy publication record fails verification; left unchanged");
        continue;
      }
      // Phase and last step are kept, since they tell which step was under way. Pending at
      // CompleteUploadPending becomes Unknown at the same phase, which reconcilable_step accepts
      // when there is a file id.
      record->state = PublicationState::Unknown;
      record->updated_at = util::now();
      TVL_TRY(save(*conn, *record));
      changed.push_back(std::move(*record));
    }
    return changed;
  });
}

// Applies a step's result to the record in memory; saving is left to the caller. Every check comes
// before the first assignment, so an error leaves the record unchanged. True means it changed,
// false that the result had already been applied.
Result<bool> apply_finish(PublicationRecord& record, PublicationStep step, std::optional<std::int64_t> file_id,
                          std::optional<std::int64_t> work_id) {
  if ((file_id && *file_id <= 0) || (work_id && *work_id <= 0)) {
    return std::unexpected(
        AppError::invalid("Remote IDs must be positive integers").keyed("publication.remote_ids_invalid", {}));
  }
  if (!record.approved_digest || *record.approved_digest != record.preview.digest) {
    return std::unexpected(AppError::denied("Publication requires consent for this exact preview digest")
                               .keyed("publication.consent_required", {}));
  }
  // An empty last step differs from every step, so a record that has not begun is refused here.
  if (record.last_step != step)
    return std::unexpected(
        conflict("Remote result is for a different step").keyed("publication.remote_other_step", {}));
  if (file_id && record.file_id && *file_id != *record.file_id) {
    return std::unexpected(conflict("Remote file identity changed").keyed("publication.remote_file_changed", {}));
  }
  if (work_id && record.work_id && *work_id != *record.work_id) {
    return std::unexpected(conflict("Remote work identity changed").keyed("publication.remote_work_changed", {}));
  }
  const bool publish = step == PublicationStep::PublishWork;
  // A work id must come with PublishWork and with no other step. CreateUpload must bring a file
  // id; later steps need one already in the record. PutPart with no ids fits a record holding file
  // id 42, but PublishWork without a work id does not.
  const bool ids_fit = (work_id.has_value() == publish) && (step != PublicationStep::CreateUpload || file_id) &&
                       (step == PublicationStep::CreateUpload || record.file_id);
  if (!ids_fit)
    return std::unexpected(AppError::invalid("Remote result IDs do not match the publication step")
                               .keyed("publication.remote_ids_mismatch", {}));
  using S = PublicationState;
  const auto done = done_phase(step);
  // A repeated result is accepted without change. This stands before the transition test, which
  // would refuse a phase that is already done.
  if (record.phase == done && (record.state == S::Intended || record.state == S::Completed)) return false;
  // CompleteUpload can finish from two places: its pending phase, or the scan wait, where the
  // state is Intended and not Pending.
  const bool from_scan = step == PublicationStep::CompleteUpload && record.phase == PublicationPhase::AwaitingScan &&
                         record.state == S::Intended;
  const bool from_pending =
      record.phase == pending_phase(step) && (record.state == S::Pending || record.state == S::Unknown);
  if (!from_scan && !from_pending) {
    return std::unexpected(
        conflict("Remote result cannot transition this publication").keyed("publication.remote_cannot_advance", {}));
  }
  if (file_id) record.file_id = file_id;
  if (work_id) record.work_id = work_id;
  record.phase = done;
  // The id check above ties a work id to PublishWork, so its presence marks the end. Other steps
  // return to Intended, ready for the next one.
  record.state = work_id ? S::Completed : S::Intended;
  return true;
}

// Only the completion of the upload and the publishing of the work can be settled afterwards, and
// both need a file id. Other phases, and records in state Error, give no step.
std::optional<PublicationStep> reconcilable_step(const PublicationRecord& r) {
  if (!r.file_id) return std::nullopt;
  using P = PublicationPhase;
  using S = PublicationState;
  if (r.state == S::Unknown && r.phase == P::CompleteUploadPending) return PublicationStep::CompleteUpload;
  if (r.state == S::Intended && r.phase == P::AwaitingScan) return PublicationStep::CompleteUpload;
  if (r.state == S::Unknown && r.phase == P::PublishWorkPending) return PublicationStep::PublishWork;
  return std::nullopt;
}

Result<PublicationRecord> finish_reconciliation(const transaction::FileEngine& engine,
                                                const PublicationRecord& expected,
                                                std::optional<std::int64_t> work_id, const MakerSite& site) {
  const auto step = reconcilable_step(expected);
  if (!step)
    return std::unexpected(
        conflict("Publication cannot be reconciled at this phase").keyed("publication.not_reconcilable", {}));
  bool changed = false;
  // The outer lambda limits the connection's lifetime, so it is released before the draft cleanup
  // below runs.
  auto record = [&]() -> Result<PublicationRecord> {
    auto conn = engine.db().conn();
    return in_immediate<PublicationRecord>(*conn, [&]() -> Result<PublicationRecord> {
      auto loaded = TVL_TRY(load(*conn, expected.id, site));
      // The whole record is compared, including updated_at, so any save since the caller read it
      // that altered a field stops the settlement. It also makes the step chosen from expected
      // valid for the loaded record.
      if (!(loaded == expected))
        return std::unexpected(conflict("发布记录已变更，请刷新后重新核对").keyed("publication.record_changed", {}));
      // The record's own file id is passed back, so only the work id is new. It must be present
      // for PublishWork and absent for CompleteUpload.
      changed = TVL_TRY(apply_finish(loaded, *step, loaded.file_id, work_id));
      if (changed) {
        loaded.updated_at = util::now();
        TVL_TRY(save(*conn, loaded));
      }
      return loaded;
    });
  }();
  if (!record) return record;
  // Cleanup waits until the commit has succeeded and applies only when this call completed the
  // publication. A record settled to UploadReady keeps its draft, which is not yet consumed.
  if (changed && record->state == PublicationState::Completed) {
    if (const auto* draft = record->preview.source.draft()) {
      plugin_workflow::draft_cleanup::cleanup_consumed_agent_drafts(engine, draft->draft_id);
    }
  }
  return record;
}

}  // namespace tvl::plugin_publish
