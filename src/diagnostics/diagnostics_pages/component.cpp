#include "diagnostics/diagnostics_pages/component.h"

namespace tvl::diagnostics {

Component::Component()
    : log_pages_(std::make_shared<paging::LogPageSessions>()),
      diagnosis_pages_(std::make_shared<paging::DiagnosisPageSessions>()) {}

Result<void> Component::publish(startup::Context& context) {
  services_.analyzers = hooked_analyzers(hooks_, services_.install_status_sql);
  context.states.manage(log_pages_);
  context.states.manage(diagnosis_pages_);
  // The diagnosis command runs the same analyzers as the agent's tools.
  context.states.manage(std::make_shared<paging::DiagnosisServices>(services_));
  return {};
}

}  // namespace tvl::diagnostics
