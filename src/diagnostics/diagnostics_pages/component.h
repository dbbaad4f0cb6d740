#pragma once
// The diagnostics component of start-up: it owns the process's registries of
// paged log reads (LOG_PAGES) and paged diagnoses (DIAGNOSIS_PAGES) and
// publishes them as managed state for the commands and tools that serve
// those pages. They share the worker slots of every paged session. It also
// holds what a diagnosis is run with (`services`): the analyzers whose
// modules registered their hooks (`analyzer_hooks`) while the start-up table
// was built, taken in at `publish`; and the stored install status, which
// stands for the installs subsystem's derived one until that subsystem
// registers its own.

#include <memory>

#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "diagnostics/diagnostics_pages/pages.h"
#include "platform/startup/component.h"

namespace tvl::diagnostics {

class Component final : public startup::Component {
 public:
  Component();

  std::string_view name() const override { return "diagnostics"; }
  // Registers the registries, and a copy of `services`, under their types.
  Result<void> publish(startup::Context& context) override;

  // Where the analyzer modules register their hooks, before start-up runs.
  AnalyzerHooks& analyzer_hooks() { return hooks_; }
  // The installs' derived-status expression (see DiagnosisServices), set
  // before start-up runs.
  void set_install_status_sql(std::string sql) { services_.install_status_sql = std::move(sql); }

  paging::LogPageSessions& log_pages() const { return *log_pages_; }
  paging::DiagnosisPageSessions& diagnosis_pages() const { return *diagnosis_pages_; }
  // Complete once `publish` has run.
  const paging::DiagnosisServices& services() const { return services_; }

 private:
  std::shared_ptr<paging::LogPageSessions> log_pages_;
  std::shared_ptr<paging::DiagnosisPageSessions> diagnosis_pages_;
  AnalyzerHooks hooks_;
  paging::DiagnosisServices services_;
};

}  // namespace tvl::diagnostics
