/*
 * Recycles plugin drafts made by an agent once something has been deployed or published from them.
 * A draft enters through mark_agent_draft; cleanup_consumed_agent_drafts later selects the marked
 * drafts whose write is committed, asks is_consumed about each, and hands the finished ones to the
 * draft deletion. Selection and the consumed test are separate queries, and both run under the
 * same workflow and write locks as the recycling, so the answer is acted on before those locks are
 * released.
 */
#include "publishing/plugin_workflow/draft_cleanup/cleanup.h"

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "platform/logging/logging.h"
#include "publishing/plugin_workflow/deletion.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/paths.h"

namespace tvl::plugin_workflow::draft_cleanup {
namespace {

constexpr std::string_view kLog = "tvl::plugin_workflow::draft_cleanup";

// Publication previews are read as JSON only when they are JSON, so that one
// malformed row does not fail the check of every draft.
constexpr std::string_view kConsumedSql = R"SQL(
WITH consumers(state) AS (
  SELECT CASE WHEN f.status = 'committed' AND EXISTS (
           SELECT 1 FROM plugins p
           WHERE p.slug = d.slug AND p.validated = 1 AND p.source = 'external' AND p.install_path = d.install_path)
         THEN 'completed' ELSE f.status END
  FROM plugin_deployments d JOIN file_transactions f ON f.id = d.transaction_id
  WHERE d.slug = ?1
    AND json_extract(CASE WHEN json_valid(f.plan_json) THEN f.plan_json END, '$.entries[0].operation.src') = ?2
  UNION ALL
  SELECT m.state FROM (SELECT state, slug, CASE WHEN json_valid(preview_json) THEN preview_json END AS preview
                       FROM manager_publications) m
  WHERE m.slug = ?1 AND json_extract(m.preview, '$.source.draftId') = ?3
    AND json_extract(m.preview, '$.source.writeTransactionId') = ?4
  UNION ALL
  SELECT p.state FROM (SELECT state, CASE WHEN json_valid(preview_json) THEN preview_json END AS preview
                       FROM plugin_publications) p
  WHERE json_extract(p.preview, '$.source.draftId') = ?3
    AND json_extract(p.preview, '$.source.writeTransactionId') = ?4)
SELECT EXISTS (SELECT 1 FROM consumers WHERE state = 'completed')
   AND NOT EXISTS (SELECT 1 FROM consumers WHERE state IN ('planned', 'approved', 'applying', 'rolling_back',
                                                            'recovery_failed', 'intended', 'pending', 'unknown'))
)SQL";

// A draft drops out once a deletion of it is committed or in progress, or was rolled back without
// an error, so a draft brought back that way is not recycled again. A deletion that failed, or
// whose rollback carries an error, does not exclude it and the next run tries again.
constexpr std::string_view kCandidatesSql = R"SQL(
SELECT a.draft_id
FROM agent_plugin_drafts a
JOIN plugin_drafts d ON d.id = a.draft_id
JOIN file_transactions w ON w.id = d.write_transaction_id AND w.status = 'committed'
WHERE (?1 IS NULL OR a.draft_id = ?1)
  AND NOT EXISTS (
    SELECT 1 FROM plugin_draft_deletions x JOIN file_transactions t ON t.id = x.transaction_id
    WHERE x.draft_id = a.draft_id
      AND (t.status IN ('committed', 'applying', 'rolling_back', 'recovery_failed')
           OR (t.status = 'rolled_back' AND t.error IS NULL)))
)SQL";

Result<void> recycle_if_consumed(const transaction::FileEngine& engine, const std::string& id,
                                 const transaction::WriteGuard& write) {
  const auto draft = TVL_TRY(get_draft(engine, id));
  bool consumed = false;
  {
    auto conn = engine.db().conn();
    // The adapter path is compared as text with the source of the first plan entry, so it must be
    // in the display form. The write transaction id ties publications to this exact write of the
    // draft.
    consumed = TVL_TRY(is_consumed(*conn, draft.slug, paths::display_path(draft.path / "adapter.json"), draft.id,
                                   draft.write_transaction_id));
  }
  if (!consumed) return {};
  return recycle_draft_locked(engine, draft.id, write, true);
}

}  // namespace

std::string_view candidates_sql() { return kCandidatesSql; }
std::string_view consumed_sql() { return kConsumedSql; }

Result<void> mark_agent_draft(const db::Db& db, std::string_view draft_id) {
  auto conn = db.conn();
  TVL_TRY(conn->execute("INSERT INTO agent_plugin_drafts(draft_id) VALUES(?1)", draft_id));
  return {};
}

// An absent id is bound as null, which switches the id filter off and returns the candidates among
// all marked drafts.
Result<std::vector<std::string>> cleanup_candidates(db::Connection& conn, const std::optional<std::string>& draft_id) {
  return conn.query_all<std::string>(kCandidatesSql, draft_id);
}

// True needs at least one completed consumer and none still open. One completed deployment with a
// pending publication gives false, as does a draft nobody has used; a completed one beside a
// failed one gives true.
Result<bool> is_consumed(db::Connection& conn, std::string_view slug, std::string_view adapter_path,
                         std::string_view draft_id, std::string_view write_transaction_id) {
  return conn.query_row<bool>(kConsumedSql, slug, adapter_path, draft_id, write_transaction_id);
}

void cleanup_consumed_agent_drafts(const transaction::FileEngine& engine, const std::optional<std::string>& draft_id) {
  // Workflow lock first, then write lock, the same order as the package removal; the reverse order
  // here could deadlock with it.
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  // The lambda ends the connection's life before the loop, where each draft is loaded through the
  // engine and takes a connection of its own.
  Result<std::vector<std::string>> candidates = [&] {
    auto conn = engine.db().conn();
    return cleanup_candidates(*conn, draft_id);
  }();
  if (!candidates) {
    TVL_WARN(kLog, {{"error", candidates.error().display()}}, "无法检查 Agent 草稿清理状态");
    return;
  }
  for (const auto& id : *candidates) {
    // An error is logged and the loop goes on, so one draft that cannot be recycled does not hold
    // back the rest, and the caller is not told.
    auto done = recycle_if_consumed(engine, id, write);
    if (!done) TVL_WARN(kLog, {{"draft_id", id}, {"error", done.error().display()}}, "未能自动回收 Agent 草稿");
  }
}

}  // namespace tvl::plugin_workflow::draft_cleanup
