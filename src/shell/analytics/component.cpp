/*
 * Ties analytics to start-up: construction hooks a stateless participant into the file engine,
 * publish gives commands a thin forwarder, and start fills the process-wide queue that both report
 * through, so events arriving earlier are dropped.
 */
#include "shell/analytics/component.h"

#include "files/transaction/component.h"
#include "files/transaction/participant.h"
#include "ipc/commands/shell_services.h"
#include "platform/env/env.h"

namespace tvl::analytics {
namespace {

// Committed plans that installed a mod report it as a usage event.
class UsageEvents final : public transaction::Participant {
 public:
  void after_finish(const transaction::FileEngine&, const transaction::Finishing&,
                    const transaction::FinishReport& report) const override {
    // At most one event per report; the call never waits, so it cannot hold up the finished
    // transaction.
    if (report.mod_installed) track(event::kModInstalled);
  }
};

// What commands report through: the process's analytics queue.
class CommandAnalytics final : public commands::Analytics {
 public:
  // The qualifier matters: a bare track(event) would find this member again and recurse without
  // end.
  void track(std::string_view event) const override { analytics::track(event); }
  bool enabled() const override { return analytics::enabled(); }
};

}  // namespace

Component::Component(transaction::Component& engine, std::string version, Config config)
    : version_(std::move(version)), config_(std::move(config)) {
  // The participant keeps no reference to this component, so the engine may outlive it.
  engine.add_participant(std::make_shared<UsageEvents>());
}

Result<void> Component::publish(startup::Context& context) {
  context.states.manage<commands::Analytics>(std::make_shared<CommandAnalytics>());
  return {};
}

void Component::start(startup::Context& context) { analytics::start(context.env.runtime(), version_, config_); }

}  // namespace tvl::analytics
