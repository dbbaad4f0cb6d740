// The window's command client (web/src/ipc/commands.ts) against the core's
// command table as the dispatcher registers it: every registered command
// has its client function, and every client function names a command that
// is registered or is still to come.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

// The client's functions for the command groups the core does not register
// yet. Each group's issue registers its commands and removes them here; the
// test fails both for a registered command still listed and for a listed
// one the client lacks, so the list only shrinks until it is empty.
const std::set<std::string> kNotYetRegistered = {
    "list_downloads", "cancel_download", "download_mod", "mcp_startup_requests", "mcp_connections",
    "mcp_disconnect", "mcp_connect", "mcp_remove", "mcp_update", "mcp_create", "mcp_credential_status",
    "mcp_list", "diagnose_game", "read_logs", "cancel_modrinth_dependency_graph",
    "resolve_modrinth_dependency_graph", "list_mod_versions", "resolve_mod", "search_mods", "plan_uninstall",
    "review_modrinth_dependency_graph", "check_modrinth_dependencies", "inspect_install", "set_mod_tags",
    "delete_mod_tag", "save_mod_tag", "list_mod_tags", "list_installs", "plan_install",
    "launch_game", "open_game_location", "remove_game",
    "resolve_game_conflict", "list_game_conflicts", "remove_game_adapter", "set_game_adapter",
    "set_skill_enabled", "plan_uninstall_skill", "plan_install_skill", "get_skill",
    "list_skills", "reconcile_plugin_publication", "get_plugin_publication", "list_plugin_publications",
    "list_my_manager_plugins", "reconcile_manager_publication", "publish_manager_publication",
    "prepare_auto_manager_publication", "get_manager_publication", "list_manager_publications",
    "install_manager_plugin", "prepare_manager_plugin_import", "get_manager_plugin_display",
    "preview_manager_plugin", "list_manager_plugin_games", "install_plugin", "validate_plugin",
    "delete_plugin_draft", "list_plugin_drafts", "write_plugin_draft", "remove_installed_plugin",
    "set_plugin_enabled", "preview_fomod", "bind_mod_library_entry", "remove_managed_mod", "list_mod_library",
    "register_imported_mod", "plan_import_archive", "get_game_adapter", "list_plugins",
};

struct ClientFunction {
  std::string name;     // the exported function
  std::string invokes;  // the command name its body sends
};

std::vector<ClientFunction> client_functions() {
  const std::string text = test::read_file(test::source_dir() / "web" / "src" / "ipc" / "commands.ts");
  // export function NAME(...): Promise<...> {\n  return invoke('NAME'...
  static const std::regex fn(R"(export function (\w+)\([\s\S]*?\{\s*return invoke(?:Bytes)?\('([^']*)')");
  std::vector<ClientFunction> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), fn); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1].str(), (*it)[2].str()});
  return out;
}

TEST(ClientTable, EveryRegisteredCommandHasItsClientFunction) {
  Dispatcher dispatcher(std::make_shared<StateRegistry>(), nullptr, nullptr);
  register_commands(dispatcher);
  const auto functions = client_functions();
  ASSERT_FALSE(functions.empty()) << "no client function found";

  std::set<std::string> client;
  for (const auto& f : functions) {
    EXPECT_EQ(f.name, f.invokes) << "a client function sends another command's name";
    EXPECT_TRUE(client.insert(f.name).second) << f.name << " is defined twice";
  }
  const auto registered_list = dispatcher.names();
  const std::set<std::string> registered(registered_list.begin(), registered_list.end());
  for (const auto& name : registered) EXPECT_TRUE(client.contains(name)) << name << " has no client function";
  for (const auto& name : client)
    EXPECT_TRUE(registered.contains(name) || kNotYetRegistered.contains(name))
        << name << " is neither registered nor listed as still to come";
  for (const auto& name : kNotYetRegistered) {
    EXPECT_FALSE(registered.contains(name)) << name << " is registered now: take it off kNotYetRegistered";
    EXPECT_TRUE(client.contains(name)) << name << " is listed but the client has no function for it";
  }
}

}  // namespace
}  // namespace tvl::commands
