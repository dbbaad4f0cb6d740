// The skills page's commands: list and read skills, switch one, and prepare
// the reviewed install or removal of a standalone skill. Each runs one store
// operation on the blocking pool; the store first brings the adapter
// packages' deployments up to date, so a package changed on disk shows its
// skill as it is now. The plans change nothing until apply_plan carries them
// out, which reconciles the skill deployments afterwards.
#include <string>
#include <string_view>

#include "games/skills/enabling.h"
#include "games/skills/listing.h"
#include "games/skills/plans.h"
#include "games/skills/system.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "platform/runtime/sync.h"
#include "publishing/plugin_workflow/reconcile.h"

namespace tvl::commands {
namespace {

using transaction::FileEngine;

// The plugin workflow's reconciliation, its report dropped: the store only
// needs the registries current.
Result<void> reconcile_packages(const FileEngine& engine) {
  TVL_TRY(plugin_workflow::reconcile_deployments(engine));
  return {};
}
const skills::PluginReconcile kPlugins = reconcile_packages;

}  // namespace

void register_skill_commands(Dispatcher& d) {
  d.add_async("set_skill_enabled", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto name = TVL_ARG(c, c.text("name"));
    auto enabled = TVL_ARG(c, c.boolean("enabled"));
    auto engine = file_engine(*services);
    if (!engine) return c.reject_error(engine.error());
    answer(c, blocking(c, std::move(*engine), [&](const FileEngine& e) {
             auto switched = skills::set_enabled(e, name, enabled, kPlugins);
             // The background organizer reads its skill when it wakes; a
             // refused switch changed nothing it would see.
             if (switched && name == skills::kModOrganizerSkill) e.organizer_signal()->notify_one();
             return switched;
           }));
  });
  d.add_async("plan_uninstall_skill", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto name = TVL_ARG(c, c.text("name"));
    auto engine = file_engine(*services);
    if (!engine) return c.reject_error(engine.error());
    answer(c, blocking(c, std::move(*engine),
                       [&](const FileEngine& e) { return skills::plan_uninstall_skill(e, name); }));
  });
  d.add_async("plan_install_skill", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto name = TVL_ARG(c, c.text("name"));
    auto markdown = TVL_ARG(c, c.text("markdown"));
    auto engine = file_engine(*services);
    if (!engine) return c.reject_error(engine.error());
    answer(c, blocking(c, std::move(*engine),
                       [&](const FileEngine& e) { return skills::plan_install_skill(e, name, markdown); }));
  });
  d.add_async("get_skill", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto name = TVL_ARG(c, c.text("name"));
    auto engine = file_engine(*services);
    if (!engine) return c.reject_error(engine.error());
    answer(c, blocking(c, std::move(*engine),
                       [&](const FileEngine& e) { return skills::get_skill(e, name, kPlugins); }));
  });
  d.add_async("list_skills", [](Call& c) {
    auto services = TVL_ARG(c, c.state<AppServices>("state"));
    auto engine = file_engine(*services);
    if (!engine) return c.reject_error(engine.error());
    answer(c, blocking(c, std::move(*engine), [](const FileEngine& e) { return skills::list_skills(e, kPlugins); }));
  });
}

}  // namespace tvl::commands
