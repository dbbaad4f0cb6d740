#include "publishing/manager_catalog/component.h"

#include <memory>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "files/transaction/component.h"
#include "platform/env/env.h"
#include "platform/events/events.h"
#include "platform/logging/logging.h"
#include "platform/runtime/runtime.h"
#include "publishing/manager_catalog/operations.h"

namespace tvl::manager_catalog {

Component::Component(transaction::Component& engine, CatalogOptions options)
    : engine_(engine), options_(std::move(options)) {}

Result<void> Component::publish(startup::Context& context) {
  context.states.manage(std::make_shared<CatalogOptions>(options_));
  return {};
}

void Component::start(startup::Context& context) {
  // After a failed recovery no update runs until the next start.
  if (!engine_.clean_recovery()) return;
  // The exit's shutdown stops the run: a request in flight is abandoned and
  // an update that has not begun is not applied.
  auto& rt = context.env.runtime();
  (void)rt.spawn_blocking(
      [engine = engine_.engine(), options = options_, emitter = context.states.get<events::Emitter>(),
       stop = rt.shutdown_token()] {
        auto updated = [&emitter](const std::string& slug) {
          if (!emitter) return;
          auto payload = json::to_text(slug);
          if (payload) emitter->emit("plugin://catalog-updated", std::move(*payload));
        };
        auto run = update_installed_at_startup(options, engine, updated, stop);
        if (!run) {
          TVL_WARN("tvl::manager_catalog", {{"error", run.error().display()}},
                   "could not check for catalog adapter updates");
        }
      });
}

}  // namespace tvl::manager_catalog
