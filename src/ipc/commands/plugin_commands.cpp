// The plugin pages' commands: adapter drafts, their deployment as installed
// packages, the installed packages themselves and the adapter a game is
// bound to.
//
// Writing a draft and installing one only plan: each answers a preview
// whose reviewed plan the page hands to apply_plan once the user approved
// it. Deleting a draft and removing a package plan and apply in one call;
// both moves are reversible (the trash; the backup with its rollback). A
// draft written here is the user's, never recycled automatically.
//
// Every body is one closure of the workflow on the blocking pool with its
// own engine clone; the workflow takes its locks itself. None emits an
// event or reports analytics: the MCP change handler on the engine speaks
// for a package whose servers changed, and apply_plan reports an install.
#include <memory>
#include <string>
#include <vector>

#include "ipc/commands/groups_impl.h"
#include "publishing/plugin_workflow/deletion.h"
#include "publishing/plugin_workflow/desktop/removal.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/enabling.h"
#include "publishing/plugin_workflow/install.h"

namespace tvl::commands {

void register_plugin_draft_commands(Dispatcher& d) {
  d.add_async("install_plugin", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto draft_id = TVL_ARG(c, c.text("draftId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<plugin_workflow::DeploymentPreview> {
             return plugin_workflow::plan_install_plugin(TVL_TRY(file_engine(*s)), draft_id);
           }));
  });
  d.add_async("validate_plugin", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto draft_id = TVL_ARG(c, c.text("draftId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<plugin_workflow::DraftValidation> {
             return plugin_workflow::validate_draft(TVL_TRY(file_engine(*s)), draft_id);
           }));
  });
  d.add_async("delete_plugin_draft", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto draft_id = TVL_ARG(c, c.text("draftId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return plugin_workflow::delete_confirmed_draft(TVL_TRY(file_engine(*s)), draft_id);
           }));
  });
  d.add_async("list_plugin_drafts", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    answer(c, blocking(c, state, [](std::shared_ptr<AppServices> s) -> Result<std::vector<plugin_workflow::DraftInfo>> {
             return plugin_workflow::list_drafts(TVL_TRY(file_engine(*s)));
           }));
  });
  d.add_async("write_plugin_draft", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto slug = TVL_ARG(c, c.text("slug"));
    auto adapter_json = TVL_ARG(c, c.text("adapterJson"));
    auto skill_markdown = TVL_ARG(c, c.text("skillMarkdown"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<plugin_workflow::DraftPreview> {
             return plugin_workflow::plan_write_draft(TVL_TRY(file_engine(*s)), slug, std::move(adapter_json),
                                                      std::move(skill_markdown));
           }));
  });
  d.add_async("remove_installed_plugin", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto slug = TVL_ARG(c, c.text("slug"));
    answer(c, blocking(c, state,
                       [&](std::shared_ptr<AppServices> s) -> Result<plugin_workflow::desktop::PluginRemovalReceipt> {
                         return plugin_workflow::desktop::remove_installed_plugin(TVL_TRY(file_engine(*s)), slug);
                       }));
  });
  d.add_async("set_plugin_enabled", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto slug = TVL_ARG(c, c.text("slug"));
    auto enabled = TVL_ARG(c, c.boolean("enabled"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<plugins::PluginInfo> {
             return plugin_workflow::set_enabled(TVL_TRY(file_engine(*s)), slug, enabled);
           }));
  });
}

// Both reconcile the registry with the committed deployments first, then
// read it.
void register_game_adapter_commands(Dispatcher& d) {
  d.add_async("get_game_adapter", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<plugins::GameAdapter> {
             return plugin_workflow::game_adapter(TVL_TRY(file_engine(*s)), game_id);
           }));
  });
  d.add_async("list_plugins", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    answer(c, blocking(c, state, [](std::shared_ptr<AppServices> s) -> Result<std::vector<plugins::PluginInfo>> {
             return plugin_workflow::reconciled_plugins(TVL_TRY(file_engine(*s)));
           }));
  });
}

}  // namespace tvl::commands
