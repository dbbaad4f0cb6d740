// Download commands: the catalog of finished, verified downloads (each
// with its game and library entry), the
// download of one resolved file into the mod library with its progress
// events, and the cancel of a running download by the task id the page gave
// it. The running downloads are the process's one registry on AppServices.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/runtime.h"
#include "ipc/commands/groups_impl.h"
#include "mods/mod_library/listing.h"
#include "mods/download_tasks/tasks.h"
#include "mods/resolutions/resolutions.h"
#include "platform/events/events.h"

namespace tvl::commands {
namespace {

Result<std::shared_ptr<download_tasks::DownloadTasks>> tasks_of(const AppServices& services) {
  // fault: the core registers its services before it serves the page
  if (!services.download_tasks) return std::unexpected(AppError::unsupported("下载任务未启动"));
  return services.download_tasks;
}

}  // namespace

void register_download_commands(Dispatcher& d) {
  d.add_async("list_downloads", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    // A stored record that no longer reads is logged and left out by the
    // catalog, so one bad row does not hide every download.
    answer(c, blocking(c, state, [](std::shared_ptr<AppServices> s) -> Result<std::vector<mod_library::FinishedDownload>> {
             return mod_library::list_finished_downloads(TVL_TRY(file_engine(*s)));
           }));
  });
  d.add_sync("cancel_download", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto task_id = TVL_ARG(c, c.text("taskId"));
    auto tasks = tasks_of(*state);
    if (!tasks) return c.reject_error(tasks.error());
    answer(c, (*tasks)->cancel(task_id));
  });
  d.add_async("download_mod", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto agent = TVL_ARG(c, c.state<agent::runtime::AgentRuntime>("agent"));
    // The application's event emitter; one the process never registered
    // drops the progress events, which never fail a download.
    auto registered = c.state<events::Emitter>("app");
    const events::Emitter emitter = registered ? **registered : events::Emitter();
    download_tasks::DownloadModArgs args;
    args.task_id = TVL_ARG(c, c.text("taskId"));
    args.resolution_id = TVL_ARG(c, c.optional_text("resolutionId"));
    args.artifact_id = TVL_ARG(c, c.optional_text("artifactId"));
    args.classification = TVL_ARG(c, c.optional_typed<download_tasks::ClassificationInput>("classification"));
    // The whole download blocks this task's thread, as the run expects;
    // its file work goes to the blocking pool inside the run.
    auto receipt = [&]() -> Result<download_tasks::LibraryDownloadReceipt> {
      const auto tasks = TVL_TRY(tasks_of(*state));
      const auto engine = TVL_TRY(file_engine(*state));
      // Only resolutions the page itself published can be redeemed here.
      const download_tasks::TakeResolution take = [resolutions = agent->resolutions](std::string_view id) {
        return resolutions->take(sources::resolutions::ResolutionScope::desktop(), id);
      };
      // Quitting cancels the transfer as the page's cancel does.
      return download_tasks::download_mod(*tasks, engine, take, emitter, args, c.quit_token());
    }();
    answer(c, std::move(receipt));
  });
}

}  // namespace tvl::commands
