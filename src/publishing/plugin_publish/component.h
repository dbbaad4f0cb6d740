#pragma once
// The legacy publications' place in start-up. `Component` stands on the line
// before the file engine's: its recover phase therefore runs before the
// engine's and after every open phase (the database is open and migrated).
// It runs `recover_pending_publications` against the configured maker
// site; a database error fails start-up, a damaged record only logs a
// warning (recovery.h). The recovery of the current publications joins
// this phase after it.

#include <string_view>

#include "platform/startup/component.h"

namespace tvl::db {
class Component;
}

namespace tvl::plugin_publish {

class Component final : public startup::Component {
 public:
  explicit Component(db::Component& db) : db_(db) {}

  std::string_view name() const override { return "plugin_publish"; }
  Result<void> recover(startup::Context& context) override;

 private:
  db::Component& db_;
};

}  // namespace tvl::plugin_publish
