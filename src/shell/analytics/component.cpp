#include "shell/analytics/component.h"

#include "files/transaction/component.h"
#include "files/transaction/participant.h"
#include "platform/env/env.h"

namespace tvl::analytics {
namespace {

// Committed plans that installed a mod report it as a usage event.
class UsageEvents final : public transaction::Participant {
 public:
  void after_finish(const transaction::FileEngine&, const transaction::Finishing&,
                    const transaction::FinishReport& report) const override {
    if (report.mod_installed) track(event::kModInstalled);
  }
};

}  // namespace

Component::Component(transaction::Component& engine, std::string version, Config config)
    : version_(std::move(version)), config_(std::move(config)) {
  engine.add_participant(std::make_shared<UsageEvents>());
}

void Component::start(startup::Context& context) { analytics::start(context.env.runtime(), version_, config_); }

}  // namespace tvl::analytics
