// The IPC command table, in registration order. Each subsystem adds its
// group here as its operations exist.
#include "ipc/commands/command_table.h"

#include "ipc/commands/groups_impl.h"

namespace tvl::commands {

void register_commands(Dispatcher& d) {
  register_file_commands(d);                      // read_file, read_dir
  register_settings_commands(d);  // set_secret … get_settings
  register_mod_organization_locale_commands(d);  // set/get_mod_organization_locale
  register_attachment_commands(d);  // begin/cancel/convert_agent_attachment
  register_mcp_server_commands(d);  // mcp_server_start, mcp_server_stop, mcp_server_status
  register_app_commands(d);  // set_onboarding_completed … get_bootstrap_state
}

}  // namespace tvl::commands
