// The start-up recovery of legacy publications.
#include "publishing/plugin_publish/component.h"

#include "publishing/plugin_publish/recovery.h"
#include "store/db/component.h"

namespace tvl::plugin_publish {

Result<void> Component::recover(startup::Context&) {
  TVL_TRY(recover_pending_publications(*db_.db(), MakerSite::configured()));
  if (then_) TVL_TRY(then_(db_));
  return {};
}

}  // namespace tvl::plugin_publish
