// Start-up recovery: each transaction a crash interrupted is undone as far
// as the disk allows, before anything else may change files.

#include <string>
#include <vector>

#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"

namespace tvl::transaction {

Result<std::vector<std::string>> FileEngine::recover_interrupted() const {
  const std::vector<std::string> ids = TVL_TRY(interrupted_ids());
  std::vector<std::string> done;
  const FileEngine engine = with_local_agent_authority(true);
  for (const auto& id : ids) {
    auto guard = write_lock();
    TVL_TRY(engine.rollback_checked(id, Authority::Desktop, UndoMode::Salvage));
    done.push_back(id);
  }
  return done;
}

}  // namespace tvl::transaction
