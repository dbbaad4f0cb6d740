#pragma once
// tvl::app — the start-up sequence.
//
// `startup` runs once on the main thread after the window exists (the shell
// calls it) and before any IPC command is dispatched. It builds the
// component table (components.h) and runs its phases: the data folder
// (control database, credential store, a pending relocation, the layout),
// logging, "manager.db", the file engine and the recovery of interrupted
// transactions, the reconciliation steps, the managed state, and the
// background work. Every step either succeeds, fails the whole start-up (its
// error is returned and the process ends), or is logged and passed over;
// which one is fixed per step. Nothing is half started: on an error every
// component built so far is stopped in reverse order, the log writer last, so
// the log keeps every line up to the failure.
//
// The running core is the returned `Core`; the shell keeps it until the
// process ends. At exit its `close` ends what the components serve before
// the runtime shuts down, and destroying it stops the components in
// reverse order.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/managed_state/managed_state.h"
#include "mods/download_dns/download_dns.h"
#include "platform/startup/component.h"

namespace tvl::env {
class Env;
}

namespace tvl::app {

// The configured version, also the analytics appVersion and the version the
// updater compares against.
inline constexpr const char* kVersion = TVL_VERSION;

// What start-up takes from the shell besides the environment.
struct Environment {
  std::filesystem::path control_root;  // the per-user application data directory
};

// Settings of start-up that tests override: where analytics report, and the
// updater's context. Defaults are the built-in deployment values.
struct Options {
  std::optional<std::string> analytics_collector;  // base address
  std::optional<std::string> analytics_app_key;
  std::filesystem::path analytics_test_ca_file;     // TEST ONLY
  std::optional<std::string> catalog_origin;        // the plugin catalog's base address
  std::filesystem::path catalog_test_ca_file;       // TEST ONLY
  bool start_updater = true;
  // TEST ONLY: the network the page's downloads resolve and pin hosts with
  // (none: download_dns::Network::system).
  std::optional<sources::http::download_dns::Network> download_network;
};

// What start-up takes from the process, for both of its drivers (the window
// and tolvane-headless), so that they configure the core alike: the
// per-user application data directory (the environment's data directory
// joined with the identifier) and the deployment overrides
// TVL_ANALYTICS_COLLECTOR and TVL_ANALYTICS_APP_KEY (unset: the built-in
// values). Fails when no per-user directory can be determined.
struct ProcessConfiguration {
  Environment env;
  Options options;
};
Result<ProcessConfiguration> configure_from_process(const env::Env& env);

// The running core: its components in table order.
using Core = startup::Sequence;

// The whole start-up routine. Registers StorageLocation, AppServices
// (ipc/commands/app_services.h), the commands' analytics and, through the
// updater's setup, AppUpdates and the commands' updater.
Result<std::unique_ptr<Core>> startup(const env::Env& env, const Environment& environment,
                                      managed_state::Registry& states, const Options& options = {});

// The resource directory of this installation: "resources" beside the
// executable when present (a build tree), else the packaged location.
std::filesystem::path resource_directory();

}  // namespace tvl::app
