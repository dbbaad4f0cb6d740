#pragma once
// The component table of start-up: every subsystem that takes part in
// start-up, in the order its steps run. `build_components` adds them to a
// sequence and returns references to the ones later components (and tests)
// need; `startup` then runs the phases over the table.

#include "shell/app/app.h"

namespace tvl::storage_location {
class Component;
}
namespace tvl::logging {
class Component;
}
namespace tvl::db {
class Component;
}
namespace tvl::transaction {
class Component;
}

namespace tvl::app {

struct CoreComponents {
  storage_location::Component& data;
  logging::Component& logging;
  db::Component& db;
  transaction::Component& file_engine;
};

CoreComponents build_components(startup::Sequence& table, const Environment& environment, const Options& options);

}  // namespace tvl::app
