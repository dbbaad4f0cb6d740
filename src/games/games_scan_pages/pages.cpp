// The process-wide worker slots and the identity of a database handle.

#include "games/games_scan_pages/sessions.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "store/db/db.h"

namespace tvl::games::pages {

runtime::Semaphore WORKER_SLOTS(WORKER_SLOT_COUNT);

OwnerId owner_identity(const db::Db& db) {
  // Every copy of one handle shares its connection, so the connection's
  // address names the handle however often it was copied on the way here.
  auto conn = db.conn();
  return static_cast<const void*>(&*conn);
}

}  // namespace tvl::games::pages
