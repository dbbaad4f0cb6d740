// The IPC command table, in registration order: the order of the documented
// command list, one line per group at the place of its names. Each
// subsystem inserts its group's line as its operations exist.
#include "ipc/commands/command_table.h"

#include "ipc/commands/groups_impl.h"

namespace tvl::commands {

void register_commands(Dispatcher& d) {
  register_file_commands(d);                      // read_file, read_dir
  register_trash_purge_command(d);                // purge_trash
  register_download_commands(d);                  // list_downloads, cancel_download, download_mod
  register_mcp_server_commands(d);                // mcp_server_stop, mcp_server_start, mcp_server_status
  register_mcp_commands(d);                       // mcp_startup_requests … mcp_list
  register_diagnostics_commands(d);               // diagnose_game, read_logs
  register_source_commands(d);                    // cancel_modrinth_dependency_graph … search_mods
  register_conversation_permission_commands(d);   // set_conversation_permission
  register_settings_commands(d);                  // set_secret … get_settings
  register_mod_organization_locale_commands(d);   // set/get_mod_organization_locale
  register_conversation_commands(d);              // delete_conversation … create_conversation
  register_turn_commands(d);                      // replay_agent_events … start_turn
  register_attachment_commands(d);                // cancel_, convert_, begin_agent_attachment
  register_rollback_command(d);                   // rollback_transaction … rollback_states
  register_install_review_commands(d);            // plan_uninstall … inspect_install
  register_mod_tag_commands(d);                   // set_mod_tags … list_mod_tags
  register_install_commands(d);                   // list_installs, plan_install, plan_library_install
  register_game_registration_commands(d);         // list_user_roots … identify_game
  register_game_action_commands(d);               // launch_game, open_game_location, remove_game
  register_game_binding_commands(d);              // resolve_game_conflict … set_game_adapter
  register_game_record_commands(d);               // update_game, get_game, list_games
  register_snapshot_commands(d);                  // restore_snapshot, list_snapshots, snapshot_create
  register_trash_commands(d);                     // restore_trash, list_trash, trash_paths
  register_plan_commands(d);                      // apply_plan, get_file_plan, plan_file_ops
  register_skill_commands(d);                     // set_skill_enabled … list_skills
  register_plugin_publication_commands(d);        // reconcile_, get_, list_plugin_publication(s)
  register_manager_publication_commands(d);       // list_my_manager_plugins … list_manager_publications
  register_catalog_commands(d);                   // install_manager_plugin … list_manager_plugin_games
  register_plugin_draft_commands(d);              // install_plugin … set_plugin_enabled
  register_library_commands(d);                   // preview_fomod … discard_import
  register_game_adapter_commands(d);              // get_game_adapter, list_plugins
  register_app_commands(d);                       // set_onboarding_completed … get_bootstrap_state
}

}  // namespace tvl::commands
