#include "publishing/plugin_workflow/component.h"

#include "files/transaction/component.h"
#include "platform/logging/logging.h"
#include "publishing/plugin_workflow/desktop/hooks.h"
#include "publishing/plugin_workflow/draft_cleanup/cleanup.h"
#include "publishing/plugin_workflow/install.h"
#include "publishing/plugin_workflow/reconcile.h"

namespace tvl::plugin_workflow {
namespace {

class WorkflowParticipant final : public transaction::Participant {
 public:
  Result<void> check_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                           transaction::PlanKind) const override {
    return validate_deployment_source(engine, plan);
  }
  Result<transaction::RollbackProof> check_rollback(const transaction::FileEngine& engine,
                                                    const std::string& transaction_id, transaction::PlanKind kind,
                                                    std::span<const transaction::JournalEntry>) const override {
    TVL_TRY(desktop::validate_plugin_rollback(engine, transaction_id, kind));
    return transaction::RollbackProof::Journal;
  }
  // Inside the save of a final status; the engine calls the plugin MCP
  // change handler with the reported slug once that save committed.
  Result<transaction::FinishReport> at_finish(const transaction::FileEngine& engine, db::Connection& conn,
                                              const transaction::Finishing& txn) const override {
    transaction::FinishReport report;
    if (auto slug = TVL_TRY(desktop::finalize_desktop_transaction(engine, conn, txn)))
      report.mcp_changed.push_back(std::move(*slug));
    return report;
  }
};

}  // namespace

std::shared_ptr<const transaction::Participant> make_participant() {
  return std::make_shared<const WorkflowParticipant>();
}

Component::Component(transaction::Component& engine) : engine_(engine) { engine_.add_participant(make_participant()); }

Result<void> Component::reconcile(startup::Context&) {
  const auto report = TVL_TRY(reconcile_deployments(engine_.engine()));
  for (const auto& issue : report.issues)
    TVL_WARN("tvl::plugin_workflow", {{"code", issue.code}, {"message", issue.message}}, "plugin reconciliation");
  // Consumed agent drafts are recycled only when the interrupted
  // transactions were all rolled back: a half-undone one may still need them.
  if (engine_.clean_recovery()) draft_cleanup::cleanup_consumed_agent_drafts(engine_.engine(), std::nullopt);
  return {};
}

}  // namespace tvl::plugin_workflow
