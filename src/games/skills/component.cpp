/*
 * Runs the deployment reconciliation at start-up through the transaction engine; a failed run is
 * returned as an error, while issues in its report are only logged.
 */
#include "games/skills/component.h"

#include "files/transaction/component.h"
#include "games/skills/reconcile.h"
#include "platform/logging/logging.h"

namespace tvl::skills {

Result<void> Component::reconcile(startup::Context&) {
  const auto report = TVL_TRY(reconcile_deployments(engine_.engine()));
  for (const auto& issue : report.issues)
    TVL_WARN("tvl::skills", {{"name", issue.name}, {"code", issue.code}, {"message", issue.message}},
             "skill reconciliation");
  return {};
}

}  // namespace tvl::skills
