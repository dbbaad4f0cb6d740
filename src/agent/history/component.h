#pragma once
// The conversation store's part of start-up: its two data migrations join
// the database's versioned steps when the component table is built, before
// the database opens (the category backfill at user_version 19 or lower,
// then the workspace migration at 20 or lower). Without them an older
// database stops before those steps.

#include <string_view>

#include "platform/startup/component.h"
#include "store/db/component.h"

namespace tvl::history {

class Component final : public startup::Component {
 public:
  // Installs the hooks into `db`, which opens after this is built.
  explicit Component(db::Component& db);
  std::string_view name() const override { return "history"; }
};

// The store's slots of the migration hooks.
void install_migration_hooks(db::MigrationHooks& hooks);

}  // namespace tvl::history
