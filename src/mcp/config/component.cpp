// The MCP configuration's start-up components.

#include "mcp/config/component.h"

#include "mcp/config/servers.h"
#include "store/db/component.h"

namespace tvl::mcp::config {

void MigrationComponent::install(db::Component& db) {
  install_server_config_validator();
  // The steps run during the database's open phase, after this component's.
  install_migration_hooks(db.migration_hooks(), [this] {
    if (!bases_) bases_ = legacy_bases(*env_);
    return *bases_;
  });
}

Result<void> MigrationComponent::open(startup::Context& context) {
  env_ = &context.env;
  return {};
}

Result<void> PresetsComponent::reconcile(startup::Context& context) {
  return McpServers(*db_.db(), context.env).seed_presets();
}

}  // namespace tvl::mcp::config
