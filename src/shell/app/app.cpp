/*
 * Gathers the process's configuration, then builds the component table and runs its phases to hand
 * back a running core. configure_from_process yields the environment and options that startup
 * takes; resource_directory stands apart and only looks at the file system.
 */
#include "shell/app/app.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/env/env.h"
#include "platform/logging/logging.h"
#include "shell/app/components.h"
#include "store/storage/storage.h"
#include "store/storage_location/component.h"

namespace tvl::app {
namespace {
constexpr const char* kTarget = "tvl::app";
}  // namespace

std::filesystem::path resource_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "resources";
    // Both lookups report failure through ec instead of throwing, so an unreadable link or a
    // missing directory falls through to the packaged path. An executable /opt/t/bin/app gives
    // /opt/t/bin/resources.
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
  return "/usr/lib/tolvane";
}

Result<ProcessConfiguration> configure_from_process(const env::Env& env) {
  ProcessConfiguration out;
  out.env.control_root = TVL_TRY(storage::user_data_directory(storage::kAppIdentifier, env.user_dirs()));
  // getenv returns null only for an unset variable, so one set to an empty string still overrides.
  if (const char* c = std::getenv("TVL_ANALYTICS_COLLECTOR")) out.options.analytics_collector = std::string(c);
  if (const char* k = std::getenv("TVL_ANALYTICS_APP_KEY")) out.options.analytics_app_key = std::string(k);
  return out;
}

Result<std::unique_ptr<Core>> startup(const env::Env& env, const Environment& environment,
                                      managed_state::Registry& states, const Options& options) {
  auto core = std::make_unique<Core>();
  CoreComponents components = build_components(*core, environment, options);
  startup::Context context{env, states};
  TVL_TRY(core->run(context));
  TVL_INFO(kTarget, {{"data_root", components.data.paths().root().string()}}, "start-up complete");
  return core;
}

}  // namespace tvl::app
