#pragma once
// Shared by the command group files: each group's registration function,
// called by the command table in its order.
#include "ipc/commands/commands.h"

namespace tvl::commands {

void register_file_commands(Dispatcher& d);
void register_mcp_server_commands(Dispatcher& d);
void register_conversation_permission_commands(Dispatcher& d);
void register_settings_commands(Dispatcher& d);
void register_mod_organization_locale_commands(Dispatcher& d);
void register_conversation_commands(Dispatcher& d);
void register_turn_commands(Dispatcher& d);
void register_attachment_commands(Dispatcher& d);
void register_app_commands(Dispatcher& d);

}  // namespace tvl::commands
