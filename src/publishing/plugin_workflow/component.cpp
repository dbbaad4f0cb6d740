#include "publishing/plugin_workflow/component.h"

#include "files/transaction/component.h"
#include "platform/logging/logging.h"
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
  return {};
}

}  // namespace tvl::plugin_workflow
