#pragma once
// The diagnostics component of start-up: it owns the process's registries of
// paged log reads (LOG_PAGES) and, once they exist, paged diagnoses, and
// publishes them as managed state for the commands and tools that serve
// those pages. They share the worker slots of every paged session.

#include <memory>

#include "diagnostics/diagnostics_pages/pages.h"
#include "platform/startup/component.h"

namespace tvl::diagnostics {

class Component final : public startup::Component {
 public:
  Component();

  std::string_view name() const override { return "diagnostics"; }
  // Registers the registries under their types.
  Result<void> publish(startup::Context& context) override;

  paging::LogPageSessions& log_pages() const { return *log_pages_; }

 private:
  std::shared_ptr<paging::LogPageSessions> log_pages_;
};

}  // namespace tvl::diagnostics
