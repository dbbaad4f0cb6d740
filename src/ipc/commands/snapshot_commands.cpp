// Snapshot commands: plan a copy of a registered game's folder, list the
// game's committed snapshots and plan the folder's return to one of them.
// Each is one snapshot operation on the blocking pool over the stored engine
// handle; the plans they answer are carried out by apply_plan.
#include <memory>
#include <string>
#include <vector>

#include "files/snapshot/snapshot.h"
#include "files/transaction/records.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"

namespace tvl::commands {

void register_snapshot_commands(Dispatcher& d) {
  d.add_async("restore_snapshot", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto snapshot_id = TVL_ARG(c, c.text("snapshotId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<transaction::FilePlan> {
             return snapshot::plan_restore(TVL_TRY(file_engine(*s)), game_id, snapshot_id);
           }));
  });
  d.add_async("list_snapshots", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<snapshot::Snapshot>> {
             auto listed = TVL_TRY(snapshot::list_snapshots(TVL_TRY(file_engine(*s)), game_id));
             for (auto& one : listed) one = std::move(one).into_user_paths();
             return listed;
           }));
  });
  d.add_async("snapshot_create", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto label = TVL_ARG(c, c.text("label"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<snapshot::PlannedSnapshot> {
             auto planned = TVL_TRY(snapshot::plan_create(TVL_TRY(file_engine(*s)), game_id, label));
             planned.snapshot = std::move(planned.snapshot).into_user_paths();
             return planned;
           }));
  });
}

}  // namespace tvl::commands
