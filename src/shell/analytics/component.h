#pragma once
// The analytics component of start-up: one "app_started" when background
// work starts, the usage events of finished file transactions through the
// engine participant it registers while the table is built, and the
// commands' way to report (commands::Analytics), published as managed state.

#include <string>

#include "platform/startup/component.h"
#include "shell/analytics/analytics.h"

namespace tvl::transaction {
class Component;
}

namespace tvl::analytics {

class Component final : public startup::Component {
 public:
  Component(transaction::Component& engine, std::string version, Config config);

  std::string_view name() const override { return "analytics"; }
  Result<void> publish(startup::Context& context) override;
  void start(startup::Context& context) override;

 private:
  std::string version_;
  Config config_;
};

}  // namespace tvl::analytics
