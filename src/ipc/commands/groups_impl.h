#pragma once
// Shared by the command group files: each group's registration function,
// called by the command table in its order, and what several groups read of
// the managed state.
#include <memory>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/commands.h"
#include "mods/install/managed_installs.h"

namespace tvl::commands {

class Analytics;

void register_file_commands(Dispatcher& d);
void register_trash_purge_command(Dispatcher& d);
void register_download_commands(Dispatcher& d);
void register_mcp_server_commands(Dispatcher& d);
void register_mcp_commands(Dispatcher& d);
void register_source_commands(Dispatcher& d);
void register_diagnostics_commands(Dispatcher& d);
void register_conversation_permission_commands(Dispatcher& d);
void register_settings_commands(Dispatcher& d);
void register_mod_organization_locale_commands(Dispatcher& d);
void register_conversation_commands(Dispatcher& d);
void register_turn_commands(Dispatcher& d);
void register_attachment_commands(Dispatcher& d);
void register_rollback_command(Dispatcher& d);
void register_install_review_commands(Dispatcher& d);
void register_install_commands(Dispatcher& d);
void register_mod_tag_commands(Dispatcher& d);
void register_game_action_commands(Dispatcher& d);
void register_game_binding_commands(Dispatcher& d);
void register_game_registration_commands(Dispatcher& d);
void register_game_record_commands(Dispatcher& d);
void register_snapshot_commands(Dispatcher& d);
void register_trash_commands(Dispatcher& d);
void register_plan_commands(Dispatcher& d);
void register_skill_commands(Dispatcher& d);
void register_plugin_publication_commands(Dispatcher& d);
void register_manager_publication_commands(Dispatcher& d);
void register_catalog_commands(Dispatcher& d);
void register_plugin_draft_commands(Dispatcher& d);
void register_game_adapter_commands(Dispatcher& d);
void register_library_commands(Dispatcher& d);
void register_app_commands(Dispatcher& d);

// The file engine handle AppServices holds (local authority off). Start-up
// sets it before it registers the services; a core without one answers
// Unsupported instead of reaching for it.
inline Result<transaction::FileEngine> file_engine(const AppServices& services) {
  // fault: the core registers its services before it serves the page
  if (!services.file_engine) return std::unexpected(AppError::unsupported("文件引擎未启动"));
  return *services.file_engine;
}

// The registry of MCP client connections; Other "MCP 连接注册表不可用" without
// one (mcp_server_commands.cpp).
Result<std::shared_ptr<mcp::mcp_connections::McpConnections>> connections_of(const AppServices& services);

// The install records as the managed list reads them, inspected by the
// install inspection; one for the process (install_commands.cpp).
const install::ManagedInstalls& managed_installs();
// The dependency check's operations; Unsupported "依赖核对未启动" before
// start-up made them (install_commands.cpp).
Result<std::shared_ptr<install_dependencies::DesktopDependencyOperations>> dependency_operations_of(
    const AppServices& services);
// The usage analytics start-up registered, or null (plan_commands.cpp).
std::shared_ptr<Analytics> analytics_of(const Call& c);

}  // namespace tvl::commands
