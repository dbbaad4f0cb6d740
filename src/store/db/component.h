#pragma once
// The database component of start-up: "manager.db" opened and migrated to the
// current schema. Subsystems with data migrations add their steps to
// `migration_hooks()` when the component table is built, before the open
// phase runs.

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/startup/component.h"
#include "store/db/db.h"

namespace tvl::db {

class Component final : public startup::Component {
 public:
  // `file` is asked for in the open phase, once the data folder is settled.
  explicit Component(std::function<std::filesystem::path()> file);
  ~Component() override;

  std::string_view name() const override { return "db"; }
  Result<void> open(startup::Context& context) override;
  void stop() override;

  // Filled while the table is built; read once, by the open phase.
  MigrationHooks& migration_hooks() { return hooks_; }
  // The open database (null before the open phase succeeded).
  const std::shared_ptr<Db>& db() const { return db_; }

 private:
  std::function<std::filesystem::path()> file_;
  MigrationHooks hooks_;
  std::shared_ptr<Db> db_;
};

}  // namespace tvl::db
