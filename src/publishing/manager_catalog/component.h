#pragma once
// The catalog's place in start-up: once per start, and only when the file
// engine's recovery of interrupted transactions was clean, a background
// task updates installed catalog packages the catalog has a strictly newer
// release of. Each updated package is pushed as "plugin://catalog-updated"
// with its slug as a JSON string. Start-up does not wait for the task; a
// run that cannot check the catalog leaves one warning "could not check for
// catalog adapter updates" (target "tvl::manager_catalog") and nothing else.
// The exit stops it: its request in flight is abandoned and an update that
// has not begun is not applied.
// Its publish phase registers the options as managed state, so that the
// catalog commands reach the same catalog as the update.

#include <string_view>

#include "platform/startup/component.h"
#include "publishing/manager_catalog/client.h"

namespace tvl::transaction {
class Component;
}

namespace tvl::manager_catalog {

class Component final : public startup::Component {
 public:
  Component(transaction::Component& engine, CatalogOptions options);
  std::string_view name() const override { return "manager_catalog"; }
  Result<void> publish(startup::Context& context) override;
  void start(startup::Context& context) override;

 private:
  transaction::Component& engine_;
  CatalogOptions options_;
};

}  // namespace tvl::manager_catalog
