#pragma once
// tvl::app — the start-up sequence and the managed state most commands take.
//
// `startup` runs once on the main thread after the window exists (the shell
// calls it) and before any IPC command is dispatched. It locates the
// resource and per-user directories, opens the storage-location control
// database and the credential store, settles the data folder (finishing a
// pending relocation), creates the layout, starts logging, opens and
// migrates "manager.db", runs the recovery and reconciliation steps, and
// registers the managed state. Every step either succeeds, fails the whole
// start-up (its error is returned and the process ends), or is logged and
// passed over; which one is fixed per step. Nothing is half started: on an
// error everything built so far is released, the log writer last, so the log
// keeps every line up to the failure.
//
// Subsystems that do not exist yet plug in through `Seams`, one named hook
// per step, called in the fixed order below; an empty hook is skipped.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/managed_state/managed_state.h"
#include "store/db/db.h"
#include "base/error/error.h"
#include "platform/logging/logging.h"
#include "store/settings/settings.h"
#include "store/storage/storage.h"
#include "files/transaction/engine.h"
#include "platform/env/env.h"

namespace tvl::app {

// The configured version, also the analytics appVersion and the version the
// updater compares against.
inline constexpr const char* kVersion = TVL_VERSION;

// The managed state that most commands receive. Members are released in
// reverse declaration order, so the log-writer guard goes last.
struct AppServices {
  std::optional<logging::WriterGuard> log_guard;  // none when a logger was already installed
  // The database handle and the layout, shared with the file engine.
  std::shared_ptr<db::Db> db;
  std::optional<storage::AppPaths> paths;
  // The machine's clock, disk space and runtime, which the file engine reads.
  std::unique_ptr<env::Env> env;
  // The one handle through which file-changing features apply reviewed plans.
  std::optional<transaction::FileEngine> file_engine;
  // The display text of a failed start-up recovery of file transactions.
  std::optional<std::string> recovery_error;
  // The ids of the file transactions rolled back at start-up.
  std::vector<std::string> recovered_transactions;
};

// The places start-up takes from the shell.
struct Environment {
  std::filesystem::path resource_dir;  // "seven-zip/7zz", "mcp-runtime/runtime.zip"
  std::filesystem::path control_root;  // the per-user application data directory
};

// Hooks of the subsystems that join start-up later, in calling order.
struct Seams {
  // AppServices::initialize_paths, after the database is open:
  std::function<Result<void>(AppServices&)> create_file_engine;              // what joins the file engine
  std::function<Result<void>(AppServices&)> recover_legacy_publications;     // legacy work upload
  std::function<Result<void>(AppServices&)> recover_catalog_publications;    // catalog publication
  std::function<Result<std::vector<std::string>>(AppServices&)> recover_interrupted;  // file engine recovery
  std::function<Result<void>(AppServices&)> retire_builtin_adapters;         // adapter packages
  std::function<Result<void>(AppServices&, bool clean_recovery)> reconcile_plugins;  // plugin workflow
  std::function<Result<void>(AppServices&)> reconcile_skills;                // skills store
  std::function<Result<void>(AppServices&)> reconcile_installs;              // installs
  std::function<Result<void>(AppServices&)> seed_mcp_presets;                // MCP configuration
  std::function<Result<void>(AppServices&)> create_connections;              // MCP connections, downloads, dependency operations
  // The start-up routine, after the services exist:
  std::function<Result<void>(AppServices&, managed_state::Registry&, const settings::Settings&)> create_agent_runtime;
  std::function<Result<void>(AppServices&, managed_state::Registry&)> create_local_mcp_server;
  std::function<void(AppServices&)> install_plugin_mcp_handler;
  // Only after a clean recovery: the catalog update task and the organizer.
  std::function<void(AppServices&, managed_state::Registry&, const settings::Settings&)> start_recovered_background;
  std::function<void(AppServices&)> start_mcp_restore;
};

// The hooks of the subsystems that exist so far; the others stay empty.
Seams built_in_seams();

// Settings of start-up that tests override: where analytics report, and the
// updater's context. Defaults are the built-in deployment values.
struct Options {
  std::optional<std::string> analytics_collector;  // base address
  std::optional<std::string> analytics_app_key;
  std::filesystem::path analytics_test_ca_file;     // TEST ONLY
  bool start_updater = true;
};

// What start-up takes from the process, for both of its drivers (the window
// and tolvane-headless), so that they configure the core alike: the
// resource directory, the per-user application data directory
// ($XDG_DATA_HOME, else $HOME/.local/share, joined with the identifier) and
// the deployment overrides TVL_ANALYTICS_COLLECTOR and TVL_ANALYTICS_APP_KEY
// (unset: the built-in values). Fails when no per-user directory can be
// determined.
struct ProcessConfiguration {
  Environment env;
  Options options;
};
Result<ProcessConfiguration> configure_from_process();

// Logging, the database and the recovery/reconciliation steps over a data
// folder whose layout exists. On an error everything built is released.
Result<std::shared_ptr<AppServices>> initialize_paths(const storage::AppPaths& paths, const Seams& seams);

// The whole start-up routine. Registers StorageLocation, AppServices (and,
// through their seams, the agent runtime, the local MCP server, the
// organizer) and, through the updater's setup, AppUpdates.
Result<void> startup(const Environment& env, managed_state::Registry& states, const Seams& seams = {},
                     const Options& options = {});

// The resource directory of this installation: "resources" beside the
// executable when present (a build tree), else the packaged location.
std::filesystem::path resource_directory();
// The directory recorded for the archive program; set once at start-up (the
// first value stays).
void record_resource_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> resource_dir();

}  // namespace tvl::app
