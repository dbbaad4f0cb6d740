#pragma once
// Shared by the command group files: each group's registration function,
// called by the command table in its order, and what several groups read of
// the managed state.
#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/commands.h"

namespace tvl::commands {

void register_file_commands(Dispatcher& d);
void register_trash_purge_command(Dispatcher& d);
void register_mcp_server_commands(Dispatcher& d);
void register_conversation_permission_commands(Dispatcher& d);
void register_settings_commands(Dispatcher& d);
void register_mod_organization_locale_commands(Dispatcher& d);
void register_conversation_commands(Dispatcher& d);
void register_turn_commands(Dispatcher& d);
void register_attachment_commands(Dispatcher& d);
void register_rollback_command(Dispatcher& d);
void register_game_registration_commands(Dispatcher& d);
void register_game_record_commands(Dispatcher& d);
void register_snapshot_commands(Dispatcher& d);
void register_trash_commands(Dispatcher& d);
void register_plan_commands(Dispatcher& d);
void register_app_commands(Dispatcher& d);

// The file engine handle AppServices holds (local authority off). Start-up
// sets it before it registers the services; a core without one answers
// Unsupported instead of reaching for it.
inline Result<transaction::FileEngine> file_engine(const AppServices& services) {
  if (!services.file_engine) return std::unexpected(AppError::unsupported("文件引擎未启动"));
  return *services.file_engine;
}

}  // namespace tvl::commands
