#pragma once
// The MCP configuration's parts of start-up:
// - `MigrationComponent`, placed before the database: installs the full
//   server validation into the adapter-package layer and the MCP data
//   migrations into the database's versioned steps; the machine's bases of
//   the browser's old output directory are read when a migration first asks.
// - `PresetsComponent`, after the install reconciliation: seeds the preset
//   servers in the reconcile phase; a failure fails start-up.

#include <optional>

#include "mcp/config/migrations.h"
#include "platform/startup/component.h"

namespace tvl::db {
class Component;
}

namespace tvl::mcp::config {

class MigrationComponent final : public startup::Component {
 public:
  // Installs the validator and the hooks into `db` (which must come after
  // this component in the table).
  void install(db::Component& db);
  std::string_view name() const override { return "mcp_migrations"; }
  Result<void> open(startup::Context& context) override;

 private:
  // Read only when a data migration asks: they run once per database, not
  // at every start.
  const env::Env* env_ = nullptr;
  std::optional<LegacyBases> bases_;
};

class PresetsComponent final : public startup::Component {
 public:
  explicit PresetsComponent(db::Component& db) : db_(db) {}
  std::string_view name() const override { return "mcp_presets"; }
  Result<void> reconcile(startup::Context& context) override;

 private:
  db::Component& db_;
};

}  // namespace tvl::mcp::config
