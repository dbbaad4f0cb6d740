// Trash commands: plan moving paths into the trash and back out of it, list
// what it holds, and purge items for good on the confirmation word. Each is
// one trash operation on the blocking pool over the stored engine handle;
// the plans they answer are carried out by apply_plan. The planners check
// ownership against the installs now, so that a file of an install is
// refused before any plan is stored, not only when it is applied.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/transaction/records.h"
#include "files/trash/trash.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "mods/install_inspection/apply_checks.h"
#include "mods/install_replacement/ownership.h"

namespace tvl::commands {
namespace {

// The same checks the engine's trash participant runs at apply.
trash::OwnershipChecks ownership() {
  trash::OwnershipChecks checks;
  checks.verify_unowned_paths = &install::replacement::verify_unowned_paths;
  checks.validate_trash_restore_ownership = &install::replacement::validate_trash_restore_ownership;
  return checks;
}

}  // namespace

void register_trash_purge_command(Dispatcher& d) {
  d.add_async("purge_trash", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto ids = TVL_ARG(c, c.text_list("ids"));
    auto confirmation = TVL_ARG(c, c.text("confirmation"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::uint64_t> {
             const auto engine = TVL_TRY(file_engine(*s));
             return trash::purge_trash(engine, engine.paths(), ids, confirmation);
           }));
  });
}

void register_trash_commands(Dispatcher& d) {
  d.add_async("restore_trash", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto ids = TVL_ARG(c, c.text_list("ids"));
    auto overwrite = TVL_ARG(c, c.boolean("overwrite"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<transaction::FilePlan> {
             return trash::plan_restore(TVL_TRY(file_engine(*s)), ids,
                                        overwrite ? trash::Overwrite::Replace : trash::Overwrite::Refuse, ownership());
           }));
  });
  d.add_async("list_trash", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto include_restored = TVL_ARG(c, c.boolean("includeRestored"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<trash::TrashItem>> {
             return trash::list_trash(TVL_TRY(file_engine(*s)),
                                      include_restored ? trash::Restored::Include : trash::Restored::Exclude);
           }));
  });
  d.add_async("trash_paths", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto request = TVL_ARG(c, c.typed<trash::TrashRequest>("request"));
    // The answer is the plan as stored, not written out a second time.
    answer(
        c,
        blocking(c, state,
                 [&](std::shared_ptr<AppServices> s) -> Result<std::string> {
                   std::string stored;
                   TVL_TRY(trash::plan_trash(TVL_TRY(file_engine(*s)), request, ownership(), &stored));
                   return stored;
                 }),
        [](std::string& stored) { return std::move(stored); });
  });
}

}  // namespace tvl::commands
