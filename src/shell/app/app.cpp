#include "shell/app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "shell/analytics/analytics.h"
#include "files/archive_extract/archive_extract.h"
#include "shell/app_update/app_update.h"
#include "store/encrypted_store/encrypted_store.h"
#include "games/plugins/plugins.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/seven_zip/seven_zip.h"
#include "store/storage_location/storage_location.h"
#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "files/transaction/write_lock.h"
#include "files/transaction_archive/transaction_archive.h"
#include "files/trash/trash.h"

namespace tvl::app {
namespace {

constexpr const char* kTarget = "tvl::app";

std::mutex g_resource_mu;
std::optional<std::filesystem::path> g_resource_dir;

// Committed plans that installed a mod report it as a usage event.
class UsageEvents final : public transaction::Participant {
 public:
  void after_finish(const transaction::FileEngine&, const transaction::Finishing&,
                    const transaction::FinishReport& report) const override {
    if (report.mod_installed) analytics::track(analytics::event::kModInstalled);
  }
};

template <typename F, typename... A>
Result<void> run_seam(const F& hook, A&&... args) {
  if (!hook) return {};
  return hook(std::forward<A>(args)...);
}

}  // namespace

void record_resource_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(g_resource_mu);
  if (!g_resource_dir) g_resource_dir = dir;
  // Archive work finds the bundled 7-Zip through its own set-once copy.
  seven_zip::RESOURCE_DIR.set(dir);
}

std::optional<std::filesystem::path> resource_dir() {
  std::lock_guard lock(g_resource_mu);
  return g_resource_dir;
}

std::filesystem::path resource_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "resources";
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
  return "/usr/lib/tolvane";
}

Result<ProcessConfiguration> configure_from_process() {
  ProcessConfiguration out;
  out.env.resource_dir = resource_directory();
  out.env.control_root = TVL_TRY(storage::user_data_directory(storage::kAppIdentifier));
  if (const char* c = std::getenv("TVL_ANALYTICS_COLLECTOR")) out.options.analytics_collector = std::string(c);
  if (const char* k = std::getenv("TVL_ANALYTICS_APP_KEY")) out.options.analytics_app_key = std::string(k);
  return out;
}

Seams built_in_seams() {
  Seams seams;
  // Old built-in adapter packages leave the plugins folder under the write lock.
  seams.retire_builtin_adapters = [](AppServices& s) -> Result<void> {
    return plugins::retire_builtin_adapters(*s.db, *s.paths, &transaction::shared_write_lock);
  };
  // Interrupted file transactions are rolled back, newest first; then the
  // work folders a crash left to no unfinished transaction are swept (a
  // failure there costs only disk space).
  seams.recover_interrupted = [](AppServices& s) -> Result<std::vector<std::string>> {
    auto recovered = s.file_engine->recover_interrupted();
    if (auto swept = s.file_engine->sweep_work_dirs(); !swept)
      TVL_WARN(kTarget, {{"error", swept.error().display()}}, "work folder sweep failed");
    return recovered;
  };
  return seams;
}

Result<std::shared_ptr<AppServices>> initialize_paths(const storage::AppPaths& paths, const Seams& seams) {
  // Everything is built into one object; returning early drops it, and its
  // members go in reverse order, so the log writer flushes last.
  auto services = std::make_shared<AppServices>();
  services->paths = paths;

  // 1. Logging into "logs": a failure to open the directory or the day's
  //    file ends start-up; an already installed logger is left as it is.
  services->log_guard = TVL_TRY(logging::init(paths.logs()));
  runtime::set_failure_reporter([](const AppError& e) {
    TVL_ERROR(kTarget, {{"error", e.display()}}, "background task failed");
  });
  TVL_INFO(kTarget, {{"version", kVersion}}, "starting");

  // 2. The database, migrated to the current schema.
  auto db = db::Db::open(paths.database());
  if (!db) {
    TVL_ERROR(kTarget, {{"error", db.error().display()}}, "database open failed");
    return std::unexpected(db.error());
  }
  services->db = std::make_shared<db::Db>(std::move(*db));

  // 3. The file engine over the machine's environment, with the archive
  //    operations and its participants. They are registered in the order
  //    the engine calls them, which for the checks before an apply is:
  //    library install, install replacement, trash (moves into it, then out
  //    of it), deployment source. Each subsystem's participant takes its
  //    place in that order as the subsystem joins; the usage events react
  //    last, once a transaction is finished.
  services->env = env::make_system_env(resource_dir().value_or(resource_directory()), runtime::Runtime::global());
  services->file_engine.emplace(*services->db, paths, *services->env,
                                std::make_shared<transaction::archive_ops::Operations>());
  services->file_engine->add_participant(trash::make_participant());
  services->file_engine->add_participant(std::make_shared<UsageEvents>());
  TVL_TRY(run_seam(seams.create_file_engine, *services));

  // 4-5. The publication recoveries.
  TVL_TRY(run_seam(seams.recover_legacy_publications, *services));
  TVL_TRY(run_seam(seams.recover_catalog_publications, *services));

  // 6. Interrupted file transactions: a failure is logged and recorded, and
  //    start-up goes on without the work that needs a consistent state.
  if (seams.recover_interrupted) {
    auto recovered = seams.recover_interrupted(*services);
    if (recovered) {
      services->recovered_transactions = std::move(*recovered);
    } else {
      std::string text = recovered.error().display();
      TVL_ERROR(kTarget, {{"error", text}}, "transaction recovery requires attention");
      services->recovery_error = std::move(text);
    }
  }

  // 7-12. Adapters, plugin and skill deployments, installs, MCP presets and
  //       the connection registry.
  TVL_TRY(run_seam(seams.retire_builtin_adapters, *services));
  TVL_TRY(run_seam(seams.reconcile_plugins, *services, !services->recovery_error.has_value()));
  TVL_TRY(run_seam(seams.reconcile_skills, *services));
  TVL_TRY(run_seam(seams.reconcile_installs, *services));
  TVL_TRY(run_seam(seams.seed_mcp_presets, *services));
  TVL_TRY(run_seam(seams.create_connections, *services));
  return services;
}

Result<void> startup(const Environment& env, managed_state::Registry& states, const Seams& seams,
                     const Options& options) {
  // 1-2. Resource directory (set once) and the control root.
  record_resource_dir(env.resource_dir);
  // RAR archives are copied privately and decoded through the bundled 7-Zip.
  archive::set_rar_backend(archive::archive_extract::make_rar_backend());

  // 3. The storage-location control database.
  auto location = std::make_shared<storage_location::StorageLocation>(
      TVL_TRY(storage_location::StorageLocation::open(env.control_root)));

  // From here on only the canonical control root is used: a home reached
  // through a link (/home -> /var/home) would otherwise fail the credential
  // store's no-redirect rule and slip past the guard's control-root rule.
  const std::filesystem::path& control_root = location->control_root();

  // 4. The credential store; its key is made on the first run.
  std::shared_ptr<encrypted_store::EncryptedStore> secrets = TVL_TRY(encrypted_store::open(control_root));

  // 5. A pending relocation is finished here, before anything opens the
  //    data folder.
  //    The move holds the process-wide file-change lock.
  storage_location::RelocationHooks relocation;
  relocation.lock_file_changes = &transaction::shared_write_lock;
  // Snapshot manifests are read strictly as their record while they move.
  relocation.read_snapshot_manifest = [](std::string_view text) -> Result<json::Value> {
    auto record = TVL_TRY(transaction::from_json<transaction::Snapshot>(text));
    return json::to_value(record);
  };
  std::filesystem::path root = TVL_TRY(location->startup_root(relocation));

  // 6. The layout.
  storage::AppPaths paths = TVL_TRY(storage::AppPaths::create(root)).with_control_root(control_root);

  // 7. The MCP runtime archive is recorded by its subsystem (resource dir +
  //    "mcp-runtime/runtime.zip", control root + "private/mcp-runtime").

  // 8. Logging, the database, recovery and reconciliation.
  std::shared_ptr<AppServices> services = TVL_TRY(initialize_paths(paths, seams));

  // 9. The control database for the commands that move the data folder.
  states.manage(location);

  // 10-13. The agent runtime with the settings over the database and the
  //        credential store, the local MCP server, the plugin-MCP handler.
  settings::Settings settings(*services->db, secrets);
  TVL_TRY(run_seam(seams.create_agent_runtime, *services, states, settings));
  TVL_TRY(run_seam(seams.create_local_mcp_server, *services, states));
  if (seams.install_plugin_mcp_handler) seams.install_plugin_mcp_handler(*services);

  // 14. Only after a clean recovery: catalog updates and the organizer.
  if (!services->recovery_error && seams.start_recovered_background)
    seams.start_recovered_background(*services, states, settings);

  // 15. The services themselves.
  states.manage(services);

  // 16. Always: restore the MCP connections the user asked to keep.
  if (seams.start_mcp_restore) seams.start_mcp_restore(*services);

  // 17. Analytics, with one "app_started".
  analytics::Config config;
  if (options.analytics_collector) config.collector = *options.analytics_collector;
  if (options.analytics_app_key) config.app_key = *options.analytics_app_key;
  config.test_ca_file = options.analytics_test_ca_file;
  analytics::start(kVersion, std::move(config));

  // 18. The updater: registers AppUpdates and starts the first check.
  if (options.start_updater) {
    app_update::Context ctx;
    // The staged package installs at exit under the file-change lock.
    ctx.file_change_lock = &transaction::shared_write_lock;
    if (const char* appimage = std::getenv("APPIMAGE")) ctx.appimage = std::string(appimage);
    app_update::setup(states, std::move(ctx));
  }
  TVL_INFO(kTarget, {{"data_root", paths.root().string()}}, "start-up complete");
  return {};
}

}  // namespace tvl::app
