#pragma once
// The legacy publications' place in start-up. `Component` stands on the line
// before the file engine's: its recover phase therefore runs before the
// engine's and after every open phase (the database is open and migrated).
// It runs `recover_pending_publications` against the configured maker
// site; a database error fails start-up, a damaged record only logs a
// warning (recovery.h). The recovery of the current publications (a module
// above this one) joins this phase right after it through `then`; its error
// stops start-up too.

#include <functional>
#include <string_view>
#include <utility>

#include "platform/startup/component.h"

namespace tvl::db {
class Component;
}

namespace tvl::plugin_publish {

class Component final : public startup::Component {
 public:
  using Recovery = std::function<Result<void>(db::Component&)>;
  explicit Component(db::Component& db, Recovery then = {}) : db_(db), then_(std::move(then)) {}

  std::string_view name() const override { return "plugin_publish"; }
  Result<void> recover(startup::Context& context) override;

 private:
  db::Component& db_;
  Recovery then_;
};

}  // namespace tvl::plugin_publish
