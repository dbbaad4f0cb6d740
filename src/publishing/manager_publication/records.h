#pragma once
// tvl::manager_publication records — one durable row of
// `manager_publications` per catalog publication: the exact preview with
// its digest, the approved digest, the state and, once the catalog
// confirmed it, its receipt. The state says whether anything may have left
// the machine; nothing here sends a publication again.
//
// Nothing stored is trusted: every `load` recomputes the preview's digest
// and checks the columns, the approval and the receipt against it. A row
// that fails is `stale()` (errors of the digest itself pass through), stays
// as it is and keeps failing; listings leave it out with a warning.
//
// The state machine: intended (created, maybe approved) → pending (claimed
// for sending) → completed (receipt stored) | error (refused) | unknown
// (outcome not known: an uncertain failure, the sending task ended, or a
// restart while pending); unknown → completed by a confirmation. Completed
// and error are final.
//
// Locks: `load` runs on a connection the caller holds (inside its
// transaction if it has one); `get_publication` and `list_publications` take
// the database mutex for the read; `transition` holds it from "BEGIN
// IMMEDIATE" to the commit and releases it before recycling consumed agent
// drafts (which takes the workflow and file locks first). Blocking: the
// blocking pool or the flow's own task.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication_auto/errors.h"
#include "store/db/db.h"

namespace tvl::manager_publication {

enum class PublicationState : std::uint8_t { Intended, Pending, Unknown, Completed, Error };
// "intended", "pending", "unknown", "completed", "error".
std::span<const std::string_view> json_variants(PublicationState);
std::string_view to_text(PublicationState state);
// One of the five texts, or an object whose one member is named after the
// state with the value null; anything else is a Json error.
Result<PublicationState> state_from(json::Node in);

// The record id: "manager_publish_" and 32 lower-case hexadecimal digits.
inline constexpr std::string_view kIdPrefix = "manager_publish";
// Invalid "管理器插件发布记录 ID 无效" unless `id` has that form.
Result<void> validate_id(std::string_view id);

// Written with all seven members in this order, `approvedDigest` and
// `remote` as null when absent, the state as its text. Read with the first,
// second, fourth, sixth and seventh required, the other two optional or
// null, nothing else allowed; also as the seven values in an array.
struct PublicationRecord {
  std::string id;
  PublicationPreview preview;
  std::optional<std::string> approved_digest;  // "approvedDigest"
  PublicationState state = PublicationState::Intended;
  std::optional<PublishedPlugin> remote;
  std::string created_at;  // "createdAt"
  std::string updated_at;  // "updatedAt"
  bool operator==(const PublicationRecord&) const = default;
};
Result<void> json_read(json::Node in, PublicationRecord& out);
void json_write(json::Writer& w, const PublicationRecord& v);

// Receipts stored above this many bytes are never read out of the database.
inline constexpr std::int64_t kMaxStoredReceiptBytes = 524'288;

// The verified record: the id's form (before any query); NotFound
// "管理器插件发布记录"; a stored preview, state or receipt that does not read,
// a digest that differs, columns that disagree with the preview, an approval
// outside the states that allow it or unlike the digest, a receipt present
// other than in "completed" or not matching the preview: `stale()`.
Result<PublicationRecord> load(db::Connection& conn, std::string_view id, const plugin_publish::MakerSite& site);
Result<PublicationRecord> get_publication(const db::Db& db, std::string_view id, const plugin_publish::MakerSite& site);
// At most 50 records older than `before` (all when none), newest first. A
// record that fails to load is left out and logged as a warning with its id
// and error; a database error fails the page. A `before` that names no row
// gives an empty page.
Result<std::vector<PublicationRecord>> list_publications(const db::Db& db, const std::optional<std::string>& before,
                                                         const plugin_publish::MakerSite& site);

// Moves `expected` (the record exactly as the caller last read it, else
// `stale()` and nothing written) to `state`, storing `receipt` (or no
// receipt), in one immediate transaction whose reload re-checks every rule
// for the new state. A completed record made from a committed draft then
// recycles the consumed agent drafts of that draft; that outcome does not
// matter here.
Result<PublicationRecord> transition(const transaction::FileEngine& engine, const PublicationRecord& expected,
                                     std::string_view state, const std::optional<PublishedPlugin>& receipt,
                                     const plugin_publish::MakerSite& site);

// The pending guard of a send: while armed, its destruction turns the
// record from "pending" to "unknown" (a record no longer pending is left
// alone; errors are ignored). The sending flow arms it right after the claim
// and disarms it once `transition` recorded the outcome.
class UnknownOnDrop {
 public:
  UnknownOnDrop(db::Db db, std::string id) : db_(std::move(db)), id_(std::move(id)) {}
  UnknownOnDrop(const UnknownOnDrop&) = delete;
  UnknownOnDrop& operator=(const UnknownOnDrop&) = delete;
  ~UnknownOnDrop();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  db::Db db_;
  std::string id_;
  bool armed_ = true;
};

// At start-up: every "pending" record becomes "unknown" with a new change
// time; the number changed. A database error stops the start-up.
Result<std::int64_t> recover_pending_publications(const db::Db& db);

}  // namespace tvl::manager_publication
