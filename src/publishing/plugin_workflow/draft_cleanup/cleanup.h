#pragma once
// tvl::plugin_workflow::draft_cleanup — drafts the agent wrote are recycled
// into the trash once they are used up: deployed and registered, or
// published, with nothing that uses them still in progress. Drafts written
// from the user interface are never marked and never recycled on their own.
//
// The clean-up runs at start-up (all agent drafts, only after a clean
// recovery of interrupted transactions), after every applied plan that
// consumed a draft (that draft), and when a publication of a draft
// completes. It never fails its caller: problems are logged as warnings.
//
// Locks: the clean-up takes the workflow lock, then the write lock, for its
// whole run; the database mutex per statement. `cleanup_candidates` and
// `is_consumed` run on the caller's locked connection. Blocking.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow::draft_cleanup {

// Marks a draft as the agent's; a second mark is a Db error.
Result<void> mark_agent_draft(const db::Db& db, std::string_view draft_id);

// Committed agent drafts (the one given, or all) with no deletion that is
// committed, in progress, or rolled back without an error (a user's undo).
Result<std::vector<std::string>> cleanup_candidates(db::Connection& conn, const std::optional<std::string>& draft_id);

// One statement: a consumer (a deployment from the draft's folder whose
// package is registered, or a publication of the draft) completed and none
// is still in progress.
Result<bool> is_consumed(db::Connection& conn, std::string_view slug, std::string_view adapter_path,
                         std::string_view draft_id, std::string_view write_transaction_id);

// The two statements as they run: the candidates (?1 the draft id or null)
// and the consumption rule (?1 slug, ?2 adapter path, ?3 draft id, ?4 write
// transaction id), for tools that run them outside the application.
std::string_view candidates_sql();
std::string_view consumed_sql();

// Recycles the consumed candidates; logs "无法检查 Agent 草稿清理状态" when
// the candidates cannot be read and "未能自动回收 Agent 草稿" for a draft that
// could not be checked or moved.
void cleanup_consumed_agent_drafts(const transaction::FileEngine& engine, const std::optional<std::string>& draft_id);

}  // namespace tvl::plugin_workflow::draft_cleanup
