// The IPC command table, in registration order. Each subsystem adds its
// group here as its operations exist.
#include "ipc/commands/command_table.h"

#include "ipc/commands/groups_impl.h"

namespace tvl::commands {

void register_commands(Dispatcher& d) {
  register_file_commands(d);                      // read_file, read_dir
  register_mod_organization_locale_commands(d);   // set_mod_organization_locale
  register_app_commands(d);  // migrate_storage, check_app_update, get_app_update_status, set/get_app_locale
  register_attachment_commands(d);  // begin/cancel/convert_agent_attachment
  register_mcp_server_commands(d);  // mcp_server_start, mcp_server_stop, mcp_server_status
}

}  // namespace tvl::commands
