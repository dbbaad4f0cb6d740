#pragma once
// tvl::plugin_publish recovery: what the remaining code still does to a
// legacy record. At start-up every "pending" record becomes "unknown"; on
// request a record is settled from what the maker site reports, through the
// transition function of step results and an optimistic, transactional
// settlement. Nothing here talks to the network.
//
// Locks: `recover_pending_publications` and `finish_reconciliation` hold the
// database mutex from "BEGIN IMMEDIATE" to the commit or rollback; the
// settlement releases it before it recycles consumed agent drafts (which
// take the workflow lock and the write lock first). Blocking.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "publishing/plugin_publish/records.h"
#include "store/db/db.h"

namespace tvl::plugin_publish {

// Turns every "pending" record that loads into "unknown" (new `updatedAt`,
// one event row each) in one transaction and returns them as stored. A
// pending record that fails verification is left unchanged and logged as a
// warning with its id and error, so one damaged legacy row cannot keep the
// application from starting; a database failure rolls everything back and
// is returned.
Result<std::vector<PublicationRecord>> recover_pending_publications(const db::Db& db, const MakerSite& site);

// Applies the result of `step` (with the remote ids it reported) to the
// record in memory; whether it changed. Invalid "Remote IDs must be positive
// integers"; Denied "Publication requires consent for this exact preview
// digest"; Conflict "Remote result is for a different step", "Remote file
// identity changed", "Remote work identity changed", "Remote result cannot
// transition this publication"; Invalid "Remote result IDs do not match the
// publication step".
Result<bool> apply_finish(PublicationRecord& record, PublicationStep step, std::optional<std::int64_t> file_id,
                          std::optional<std::int64_t> work_id);

// The step a reconcilable record's open position looks for: "unknown" in
// "completeUploadPending" and "intended" in "awaitingScan" look for
// "completeUpload", "unknown" in "publishWorkPending" for "publishWork";
// only with a file id. None otherwise.
std::optional<PublicationStep> reconcilable_step(const PublicationRecord& record);

// Settles `expected` (the record exactly as the caller read it) with the
// reconciled result, when the stored record still equals it (else Conflict
// "发布记录已变更，请刷新后重新核对"); Conflict "Publication cannot be
// reconciled at this phase" for a record in no reconcilable position. A
// completed record proven from a committed draft then recycles the consumed
// agent drafts of that draft (its outcome does not matter here).
Result<PublicationRecord> finish_reconciliation(const transaction::FileEngine& engine,
                                                const PublicationRecord& expected,
                                                std::optional<std::int64_t> work_id, const MakerSite& site);

}  // namespace tvl::plugin_publish
