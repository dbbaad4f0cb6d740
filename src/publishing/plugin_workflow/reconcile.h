#pragma once
// tvl::plugin_workflow reconciliation: brings the plugin, skill and plugin
// MCP server registries in line with what the recorded deployments prove
// about the packages on disk. For every slug with an active deployment the
// installed files are hashed and a committed deployment (or the recorded
// previous package of an unfinished or undone one) with exactly those
// hashes is looked for; a proven package is registered, anything else
// switches the registration off and becomes an issue. It never changes a
// file, never deletes a row of another owner, never switches off what the
// user enabled while the package stays proven, and writes nothing for a
// package whose rows already describe it.
//
// Problems of one slug are issues and never stop the run; database errors,
// a failed disable and a registration error that is not a conflict end it
// (what earlier slugs committed stays).
//
// Locks: `reconcile_deployments` takes the workflow lock, then the write
// lock; `reconcile_locked` expects its caller to hold both; the database
// mutex is held for single statements and short transactions; the plugin MCP
// change handler is called with the database released. Blocking.

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "publishing/plugin_workflow/drafts.h"

namespace tvl::plugin_workflow {

struct ReconcileReport {
  std::vector<std::string> registered;  // in slug order
  std::vector<std::string> disabled;    // in slug order
  std::vector<WorkflowIssue> issues;    // in the order they arose
};
void json_write(json::Writer& w, const ReconcileReport& v);

Result<ReconcileReport> reconcile_deployments(const transaction::FileEngine& engine);
Result<ReconcileReport> reconcile_locked(const transaction::FileEngine& engine);

// After a plan was applied: the reconciliation, whose report is returned.
// Seam: when the plan consumed a draft (`applied_draft_id`), the agent-draft
// clean-up (`draft_cleanup::cleanup_consumed_agent_drafts`) is to recycle it;
// that clean-up is not in this build, so the draft stays until it is.
Result<ReconcileReport> reconcile_after_apply(const transaction::FileEngine& engine,
                                              const transaction::FilePlan& plan);

// The draft id of a plan whose first entry copies out of
// "staging/plugin-drafts/<draft id>/…"; none for any other plan.
std::optional<std::string> applied_draft_id(const transaction::FileEngine& engine, const transaction::FilePlan& plan);

}  // namespace tvl::plugin_workflow
