// The IPC command table, in registration order: the order of the documented
// command list, one line per group at the place of its names. Each
// subsystem inserts its group's line as its operations exist.
#include "ipc/commands/command_table.h"

#include "ipc/commands/groups_impl.h"

namespace tvl::commands {

void register_commands(Dispatcher& d) {
  register_file_commands(d);                      // read_file, read_dir
  register_trash_purge_command(d);                // purge_trash
  register_mcp_server_commands(d);                // mcp_server_stop, mcp_server_start, mcp_server_status
  register_conversation_permission_commands(d);   // set_conversation_permission
  register_settings_commands(d);                  // set_secret … get_settings
  register_mod_organization_locale_commands(d);   // set/get_mod_organization_locale
  register_conversation_commands(d);              // delete_conversation … create_conversation
  register_turn_commands(d);                      // replay_agent_events … start_turn
  register_attachment_commands(d);                // cancel_, convert_, begin_agent_attachment
  register_rollback_command(d);                   // rollback_transaction
  register_game_registration_commands(d);         // list_user_roots … identify_game
  register_game_record_commands(d);               // update_game, get_game, list_games
  register_snapshot_commands(d);                  // restore_snapshot, list_snapshots, snapshot_create
  register_trash_commands(d);                     // restore_trash, list_trash, trash_paths
  register_plan_commands(d);                      // apply_plan, get_file_plan, plan_file_ops
  register_app_commands(d);                       // set_onboarding_completed … get_bootstrap_state
}

}  // namespace tvl::commands
