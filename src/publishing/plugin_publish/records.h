#pragma once
// tvl::plugin_publish records: the durable legacy work-upload publications
// (`plugin_publications`, with one `plugin_publication_events` row per saved
// change). No code creates one any more; they are read, turned from
// "pending" to "unknown" at start-up and reconciled on request.
//
// Nothing stored is trusted: every `load` rebuilds the preview from its
// stored source, slug, files and listing and requires it equal to the
// stored one, requires the digest columns to agree, and requires state,
// phase, last step, approval and remote ids to form an allowed row. A record
// that fails stays as it is and keeps failing.
//
// The IPC commands `get_plugin_publication` (argument `id`) and
// `list_plugin_publications` (argument `before`) are a later command
// group's: they run `get_publication` and `list_publications` on the
// blocking pool with the file engine's database and the configured maker
// site, and answer the record's JSON, or an array of them.
//
// Locks: `load`, `save` and `event` run on a connection the caller holds;
// `get_publication` and `list_publications` take the database mutex for the
// whole read. Blocking: the blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "publishing/plugin_publish/preview.h"
#include "store/db/db.h"

namespace tvl::plugin_publish {

enum class PublicationState : std::uint8_t { Intended, Pending, Unknown, Completed, Error };
enum class PublicationPhase : std::uint8_t {
  Prepared,
  CreateUploadPending,
  UploadCreated,
  StartUploadPending,
  UploadStarted,
  PartPutPending,
  PartUploaded,
  CompleteUploadPending,
  AwaitingScan,
  UploadReady,
  PublishWorkPending,
  Completed,
};
enum class PublicationStep : std::uint8_t { CreateUpload, StartUpload, PutPart, CompleteUpload, PublishWork };
std::span<const std::string_view> json_variants(PublicationState);
std::span<const std::string_view> json_variants(PublicationPhase);
std::span<const std::string_view> json_variants(PublicationStep);

// The pending and the done phase of a step.
PublicationPhase pending_phase(PublicationStep step);
PublicationPhase done_phase(PublicationStep step);

// The value's text (Invalid "Invalid publication enum" cannot happen for
// these enumerations but is the rule for a value out of range).
template <typename E>
Result<std::string> enum_text(E value) {
  const auto names = json_variants(value);
  const auto index = static_cast<std::size_t>(value);
  // fault: an enumeration's value is always one of its names
  if (index >= names.size()) return std::unexpected(AppError::invalid("Invalid publication enum"));
  return std::string(names[index]);
}
// The value a text names, exactly; any other text is the reader's Json
// error naming the expected values.
template <typename E>
Result<E> decode(std::string_view text) {
  return json::from_value<E>(json::Value(text));
}

struct PublicationRecord {
  std::string id;
  PublicationPreview preview;
  std::optional<std::string> approved_digest;  // "approvedDigest"
  PublicationState state = PublicationState::Intended;
  PublicationPhase phase = PublicationPhase::Prepared;
  std::optional<PublicationStep> last_step;  // "lastStep"
  std::optional<std::int64_t> file_id;       // "fileId"
  std::optional<std::int64_t> work_id;       // "workId"
  std::string created_at;                    // "createdAt"
  std::string updated_at;                    // "updatedAt"
  bool operator==(const PublicationRecord&) const = default;
};
void json_write(json::Writer& w, const PublicationRecord& v);

// Conflict "Stored publication state, phase, consent or remote IDs are
// inconsistent" unless the record fits a row of the allowed combinations.
Result<void> verify_record_state(const PublicationRecord& record);

// The verified record (Invalid "Publication/provenance ID is invalid" before
// any query; NotFound "Publication record"; Json; Conflict "Stored
// publication preview, destination, archive or digest was altered" or
// "Stored publication digest differs"; the builder's and the state rule's
// errors).
Result<PublicationRecord> load(db::Connection& conn, std::string_view id, const MakerSite& site);
Result<PublicationRecord> get_publication(const db::Db& db, std::string_view id, const MakerSite& site);

// At most 100 records older than `before` (all when none), newest first. A
// record that fails to load is left out of the page and logged as a warning
// with its id and error, so one damaged row does not hide the history;
// reading it alone still answers its error. A database error fails the page.
Result<std::vector<PublicationRecord>> list_publications(const db::Db& db, const std::optional<std::string>& before,
                                                         const MakerSite& site);

// The record's changeable columns, then its event row.
Result<void> save(db::Connection& conn, const PublicationRecord& record);
Result<void> event(db::Connection& conn, const PublicationRecord& record);

// A page of records by their ids, in order: a record that fails to load is
// handed to `left_out` with its error and skipped (one bad row never hides
// the others); a database error fails the whole page. Shared with the
// catalog publication records.
template <typename Record, typename Load, typename LeftOut>
Result<std::vector<Record>> loaded_page(const std::vector<std::string>& ids, Load&& load, LeftOut&& left_out) {
  std::vector<Record> records;
  records.reserve(ids.size());
  for (const auto& id : ids) {
    auto record = load(id);
    if (record) {
      records.push_back(std::move(*record));
    } else if (record.error().is(error::Kind::Db)) {
      return std::unexpected(std::move(record).error());
    } else {
      left_out(id, record.error());
    }
  }
  return records;
}

}  // namespace tvl::plugin_publish
