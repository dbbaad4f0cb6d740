#pragma once
// The adapter-package component of start-up: in the reconcile phase, old
// built-in adapter packages leave the plugins folder, under the file-change
// lock.

#include "games/plugins/plugins.h"
#include "platform/startup/component.h"

namespace tvl::db {
class Component;
}
namespace tvl::storage_location {
class Component;
}

namespace tvl::plugins {

class Component final : public startup::Component {
 public:
  Component(db::Component& db, storage_location::Component& data, WriteLock write_lock);

  std::string_view name() const override { return "plugins"; }
  Result<void> reconcile(startup::Context& context) override;

 private:
  db::Component& db_;
  storage_location::Component& data_;
  WriteLock write_lock_;
};

}  // namespace tvl::plugins
