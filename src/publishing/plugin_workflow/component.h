#pragma once
// The plugin workflow's place in start-up and in the file engine.
//
// `Component` (after the plugins' component, whose reconcile phase retires
// the old built-in adapters, and before the skills'): its constructor adds
// the workflow's engine participant, whose apply check is
// `validate_deployment_source`; start-up adds it after the trash's, in the
// "deployment source" place of the checks' order. Its reconcile phase runs
// `reconcile_deployments`: an error fails start-up, and each issue of the
// report is logged as a warning "plugin reconciliation" with its code and
// message. That phase comes before every publish phase, so it finds no
// plugin MCP change handler and calls none.

#include <memory>

#include "files/transaction/participant.h"
#include "platform/startup/component.h"

namespace tvl::transaction {
class Component;
}

namespace tvl::plugin_workflow {

// The engine participant of the workflow.
std::shared_ptr<const transaction::Participant> make_participant();

class Component final : public startup::Component {
 public:
  explicit Component(transaction::Component& engine);

  std::string_view name() const override { return "plugin_workflow"; }
  Result<void> reconcile(startup::Context& context) override;

 private:
  transaction::Component& engine_;
};

}  // namespace tvl::plugin_workflow
