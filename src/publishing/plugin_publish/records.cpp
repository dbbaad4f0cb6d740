// Legacy publication records: enumerations, the allowed combinations, the
// verified load and the write pair.
#include "publishing/plugin_publish/records.h"

#include <tuple>

#include "platform/logging/logging.h"

namespace tvl::plugin_publish {

namespace {

// Loads, checks, lists and saves publication records. Enumerations are stored as text and
// converted through the name tables here, which are indexed by enumeration value. load is the
// common way in: it rebuilds the preview, compares digests, decodes the columns and finishes with
// verify_record_state. get_publication and list_publications wrap it while holding one connection.
// save updates the row and then calls event to append the history entry, both on the caller's
// connection.
constexpr std::string_view kLog = "tvl::plugin_publish";

// These tables must keep the order of their enumerations, because enum_text uses the numeric value
// as the index. The texts are also what the database rows hold, so changing one makes existing
// rows undecodable.
constexpr std::string_view kStates[] = {"intended", "pending", "unknown", "completed", "error"};
// For example, AwaitingScan has value 8 and names[8] is "awaitingScan". A phase inserted in the
// enumeration but not here would shift the names after it.
constexpr std::string_view kPhases[] = {"prepared",          "createUploadPending",  "uploadCreated",
                                        "startUploadPending", "uploadStarted",        "partPutPending",
                                        "partUploaded",       "completeUploadPending", "awaitingScan",
                                        "uploadReady",        "publishWorkPending",   "completed"};
constexpr std::string_view kSteps[] = {"createUpload", "startUpload", "putPart", "completeUpload", "publishWork"};

// Indexed by PublicationStep, as is kDone below: PutPart is 2, giving PartPutPending here and
// PartUploaded there. A new step needs an entry at the same position in both.
constexpr PublicationPhase kPending[] = {PublicationPhase::CreateUploadPending, PublicationPhase::StartUploadPending,
                                         PublicationPhase::PartPutPending, PublicationPhase::CompleteUploadPending,
                                         PublicationPhase::PublishWorkPending};
// CompleteUpload maps to UploadReady. AwaitingScan is in neither table, so apply_finish has to
// treat it as a separate starting point.
constexpr PublicationPhase kDone[] = {PublicationPhase::UploadCreated, PublicationPhase::UploadStarted,
                                      PublicationPhase::PartUploaded, PublicationPhase::UploadReady,
                                      PublicationPhase::Completed};

using Row = std::tuple<std::string, std::optional<std::string>, std::string, std::string, std::optional<std::string>,
                       std::optional<std::int64_t>, std::optional<std::int64_t>, std::string, std::string, std::string>;

// An absent id fails just as zero or a negative one does.
bool positive(const std::optional<std::int64_t>& id) { return id && *id > 0; }

}  // namespace

std::span<const std::string_view> json_variants(PublicationState) { return kStates; }
std::span<const std::string_view> json_variants(PublicationPhase) { return kPhases; }
std::span<const std::string_view> json_variants(PublicationStep) { return kSteps; }

PublicationPhase pending_phase(PublicationStep step) { return kPending[static_cast<std::size_t>(step)]; }
PublicationPhase done_phase(PublicationStep step) { return kDone[static_cast<std::size_t>(step)]; }

void json_write(json::Writer& w, const PublicationRecord& v) {
  w.begin_object()
      .field("id", v.id)
      .field("preview", v.preview)
      .field("approvedDigest", v.approved_digest)
      .field("state", v.state)
      .field("phase", v.phase)
      .field("lastStep", v.last_step)
      .field("fileId", v.file_id)
      .field("workId", v.work_id)
      .field("createdAt", v.created_at)
      .field("updatedAt", v.updated_at)
      .end_object();
}

// Maps the phase to the one combination of state, last step, ids and approval it permits. For
// example, PartPutPending with state Unknown, last step PutPart, file id 42, no work id and an
// approval passes; the same record with state Intended fails.
Result<void> verify_record_state(const PublicationRecord& r) {
  using P = PublicationPhase;
  using S = PublicationState;
  const bool approved = r.approved_digest.has_value();
  const bool no_file = !r.file_id.has_value();
  const bool no_work = !r.work_id.has_value();
  // Error belongs here because a failed step keeps its pending phase; the state alone tells
  // waiting, unknown and failed apart.
  const bool in_flight = r.state == S::Pending || r.state == S::Unknown || r.state == S::Error;
  const auto step_is = [&](PublicationStep s) { return r.last_step == s; };
  // Starts false, so a phase value outside the cases is refused.
  bool ok = false;
  switch (r.phase) {
    case P::Prepared:
      // Approval is not tested in this phase, so a prepared record is valid with or without it.
      // The other phases require it.
      ok = r.state == S::Intended && !r.last_step && no_file && no_work;
      break;
    case P::CreateUploadPending:
      // No file id is allowed yet, since the id only arrives with the result of this step.
      ok = in_flight && step_is(PublicationStep::CreateUpload) && no_file && no_work && approved;
      break;
    case P::UploadCreated:
      ok = r.state == S::Intended && step_is(PublicationStep::CreateUpload) && positive(r.file_id) && no_work && approved;
      break;
    case P::StartUploadPending:
    case P::PartPutPending:
    case P::CompleteUploadPending:
    case P::PublishWorkPending: {
      // These four phases differ only in the step they wait for; each needs the file id from the
      // upload's creation and must not have a work id yet.
      const auto step = r.phase == P::StartUploadPending ? PublicationStep::StartUpload
                        : r.phase == P::PartPutPending   ? PublicationStep::PutPart
                        : r.phase == P::CompleteUploadPending ? PublicationStep::CompleteUpload
                                                              : PublicationStep::PublishWork;
      ok = in_flight && step_is(step) && positive(r.file_id) && no_work && approved;
      break;
    }
    case P::UploadStarted:
    case P::PartUploaded:
    case P::AwaitingScan:
    case P::UploadReady: {
      // AwaitingScan and UploadReady both fall to CompleteUpload: the scan wait belongs to that
      // step and has no step of its own.
      const auto step = r.phase == P::UploadStarted  ? PublicationStep::StartUpload
                        : r.phase == P::PartUploaded ? PublicationStep::PutPart
                                                     : PublicationStep::CompleteUpload;
      ok = r.state == S::Intended && step_is(step) && positive(r.file_id) && no_work && approved;
      break;
    }
    case P::Completed:
      // The only phase that allows a work id, and it demands a positive one beside the file id.
      ok = r.state == S::Completed && step_is(PublicationStep::PublishWork) && positive(r.file_id) &&
           positive(r.work_id) && approved;
      break;
  }
  // fault: a record is saved only after these checks
  if (!ok) return std::unexpected(conflict("Stored publication state, phase, consent or remote IDs are inconsistent"));
  return {};
}

// The checks run from the outside in: id form, row, preview, digests, then the state rule. Nothing
// is written, so a failure leaves the row as it was.
Result<PublicationRecord> load(db::Connection& conn, std::string_view id, const MakerSite& site) {
  TVL_TRY(validate_id(id, "publish"));
  auto row = TVL_TRY(conn.query_optional<Row>(
      "SELECT preview_json,approved_digest,state,phase,last_step,file_id,work_id,created_at,updated_at,digest "
      "FROM plugin_publications WHERE id=?1",
      id));
  if (!row)
    return std::unexpected(
        AppError::not_found("Publication record").keyed("publication.record_not_found", {{"id", std::string(id)}}));
  auto& [preview_json, approved, state, phase, last_step, file_id, work_id, created_at, updated_at, digest] = *row;
  auto preview = TVL_TRY(json::from_text<PublicationPreview>(preview_json));
  {
    // The stored preview supplies the inputs for its own rebuild, while the site comes from the
    // caller. A record made for another destination can therefore fail here even though its row
    // has not changed.
    auto rebuilt = TVL_TRY(build_preview(preview.source, preview.package.slug, preview.package.files,
                                         preview.package.metadata(), site));
    if (!(rebuilt.preview == preview)) {
      return std::unexpected(conflict("Stored publication preview, destination, archive or digest was altered")
                                 .keyed("publication.preview_altered", {}));
    }
  }
  // The digest column must always agree. The approved digest may be null, meaning no approval yet,
  // but once present it has to name this very preview.
  if (digest != preview.digest || (approved && *approved != preview.digest)) {
    // fault: the digests are saved together with the preview
    return std::unexpected(conflict("Stored publication digest differs"));
  }
  PublicationRecord record;
  // Decoding goes by exact text, so an unknown name is an error and never falls back to the
  // record's default value.
  record.state = TVL_TRY(decode<PublicationState>(state));
  record.phase = TVL_TRY(decode<PublicationPhase>(phase));
  if (last_step) record.last_step = TVL_TRY(decode<PublicationStep>(*last_step));
  record.id = std::string(id);
  record.preview = std::move(preview);
  record.approved_digest = std::move(approved);
  record.file_id = file_id;
  record.work_id = work_id;
  record.created_at = std::move(created_at);
  record.updated_at = std::move(updated_at);
  // Runs last because it needs the decoded enumerations, the ids and the approval together.
  TVL_TRY(verify_record_state(record));
  return record;
}

Result<PublicationRecord> get_publication(const db::Db& db, std::string_view id, const MakerSite& site) {
  // Held in a named variable so that the connection stays locked through the whole load.
  auto conn = db.conn();
  return load(*conn, id, site);
}

Result<std::vector<PublicationRecord>> list_publications(const db::Db& db, const std::optional<std::string>& before,
                                                         const MakerSite& site) {
  auto conn = db.conn();
  // Pages by rowid, using the id of the last record seen. With no cursor, the first condition
  // admits all rows. An unknown cursor id makes the subquery null, so the comparison admits none
  // and the page is empty.
  const auto ids = TVL_TRY(conn->query_all<std::string>(
      "SELECT id FROM plugin_publications\n"
      "        WHERE ?1 IS NULL OR rowid < (SELECT rowid FROM plugin_publications WHERE id=?1)\n"
      "        ORDER BY rowid DESC LIMIT 100",
      before));
  // Skipped records are not replaced: if 3 of 100 ids fail to load, the page has 97 entries. A
  // short page is therefore no sign that the history has ended.
  return loaded_page<PublicationRecord>(
      ids, [&](const std::string& id) { return load(*conn, id, site); },
      [](const std::string& id, const AppError& error) {
        TVL_WARN(kLog, {{"id", id}, {"error", error.display()}}, "legacy publication record left out");
      });
}

// Two statements are run, so the caller should have a transaction open; otherwise a failed event
// insert would leave the row changed without its history entry. The preview and digest columns are
// not touched.
Result<void> save(db::Connection& conn, const PublicationRecord& r) {
  const auto state = TVL_TRY(enum_text(r.state));
  const auto phase = TVL_TRY(enum_text(r.phase));
  std::optional<std::string> step;
  // An absent last step stays absent and is bound as null.
  if (r.last_step) step = TVL_TRY(enum_text(*r.last_step));
  TVL_TRY(conn.execute(
      "UPDATE plugin_publications SET approved_digest=?2,state=?3,phase=?4,last_step=?5,file_id=?6,work_id=?7,"
      "updated_at=?8 WHERE id=?1",
      r.id, r.approved_digest, state, phase, step, r.file_id, r.work_id, r.updated_at));
  return event(conn, r);
}

Result<void> event(db::Connection& conn, const PublicationRecord& r) {
  const auto state = TVL_TRY(enum_text(r.state));
  const auto phase = TVL_TRY(enum_text(r.phase));
  std::optional<std::string> step;
  if (r.last_step) step = TVL_TRY(enum_text(*r.last_step));
  TVL_TRY(conn.execute(
      "INSERT INTO plugin_publication_events(publication_id,state,phase,last_step,file_id,work_id,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      r.id, state, phase, step, r.file_id, r.work_id, r.updated_at));
  // The event's created_at is the record's updated_at, so a caller sets that time before saving
  // and the row and its event carry the same one.
  return {};
}

}  // namespace tvl::plugin_publish
