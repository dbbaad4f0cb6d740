// The component table, and the components of the shell itself.
#include "shell/app/components.h"

#include "agent/history/component.h"
#include "diagnostics/diagnostics_bethesda/bethesda.h"
#include "diagnostics/diagnostics_bg3/bg3.h"
#include "diagnostics/diagnostics_fabric/fabric.h"
#include "diagnostics/diagnostics_fabric_disk/fabric_disk.h"
#include "diagnostics/diagnostics_pages/component.h"
#include "files/transaction/component.h"
#include "files/transaction/records.h"
#include "files/transaction/write_lock.h"
#include "files/transaction_archive/transaction_archive.h"
#include "files/trash/trash.h"
#include "games/plugins/component.h"
#include "games/skills/component.h"
#include "games/skills/tables.h"
#include "ipc/commands/app_services.h"
#include "mcp/agent_attachment/conversions.h"
#include "shell/app/agent_components.h"
#include "mcp/config/component.h"
#include "mcp/runtime/component.h"
#include "shell/app/mcp_server_component.h"
#include "mods/install/records.h"
#include "mods/imports/imports.h"
#include "mods/install/staging.h"
#include "mods/mod_library/catalog_ingest.h"
#include "mods/download_tasks/tasks.h"
#include "mods/install_dependencies/operations.h"
#include "mods/install_inspection/apply_checks.h"
#include "mods/install_library/apply_check.h"
#include "mods/install_replacement/ownership.h"
#include "mods/mod_management/install_status.h"
#include "platform/env/env.h"
#include "platform/logging/component.h"
#include "platform/logging/logging.h"
#include "platform/runtime/runtime.h"
#include "publishing/manager_catalog/component.h"
#include "publishing/manager_publication/records.h"
#include "publishing/plugin_publish/component.h"
#include "publishing/plugin_workflow/component.h"
#include "shell/analytics/component.h"
#include "shell/app_update/component.h"
#include "shell/app/organizer_component.h"
#include "store/db/component.h"
#include "store/storage_location/component.h"

namespace tvl::app {
namespace {

// Publishes the services most commands take, once everything they hold
// exists.
class ServicesComponent final : public startup::Component {
 public:
  ServicesComponent(db::Component& db, storage_location::Component& data, transaction::Component& engine,
                    McpConnectionsComponent& connections,
                    std::optional<sources::http::download_dns::Network> download_network)
      : db_(db),
        data_(data),
        engine_(engine),
        connections_(connections),
        download_network_(std::move(download_network)) {}
  std::string_view name() const override { return "app_services"; }
  Result<void> publish(startup::Context& context) override {
    auto services = std::make_shared<commands::AppServices>();
    services->env = &context.env;
    services->db = db_.db();
    services->paths = data_.paths();
    services->file_engine = engine_.engine();
    services->recovery_error = engine_.recovery_error();
    services->recovered_transactions = engine_.recovered_transactions();
    services->partly_recovered_transactions = engine_.partly_recovered_transactions();
    services->connections = connections_.connections();
    services->dependency_operations = std::make_shared<install_dependencies::DesktopDependencyOperations>();
    services->download_tasks = std::make_shared<download_tasks::DownloadTasks>(
        download_network_ ? *download_network_ : sources::http::download_dns::Network::system(context.env.runtime()));
    context.states.manage(std::move(services));
    // Created empty; the window hook and the attachment commands find it.
    context.states.manage(std::make_shared<agent_attachment::AttachmentConversions>(context.env));
    return {};
  }

 private:
  db::Component& db_;
  storage_location::Component& data_;
  transaction::Component& engine_;
  McpConnectionsComponent& connections_;
  std::optional<sources::http::download_dns::Network> download_network_;
};

// Writes the derived install statuses back once the engine has rolled back
// what an earlier run left unfinished, then removes the install staging
// directories no unfinished plan reads from and the import scratch no plan
// can apply any more; its error fails start-up.
class InstallReconcileComponent final : public startup::Component {
 public:
  explicit InstallReconcileComponent(transaction::Component& engine) : engine_(engine) {}
  std::string_view name() const override { return "install_reconcile"; }
  Result<void> reconcile(startup::Context&) override {
    TVL_TRY(install::reconcile(engine_.engine().db()));
    TVL_TRY(install::sweep_staging(engine_.engine()));
    return imports::sweep_scratch(engine_.engine());
  }

 private:
  transaction::Component& engine_;
};

// Settles what a purge of the trash that was stopped midway left, before
// the page lists the trash; a failure is logged and leaves the rest of
// start-up alone (the next purge settles the same way).
class TrashSettleComponent final : public startup::Component {
 public:
  explicit TrashSettleComponent(transaction::Component& engine) : engine_(engine) {}
  std::string_view name() const override { return "trash_settle"; }
  Result<void> reconcile(startup::Context&) override {
    if (auto settled = trash::settle_interrupted_purges(engine_.engine()); !settled)
      TVL_WARN("tvl::trash", {{"error", settled.error().display()}}, "interrupted purge not settled");
    return {};
  }

 private:
  transaction::Component& engine_;
};

// Files the downloads whose filing into the mod library a stop
// interrupted, once per start after a clean recovery, as a background task
// (it hashes the archives). The quit stops it within a chunk of the hash:
// the exit's close cancels its token (the runtime's shutdown would too);
// what it had not filed stays due for the next start.
class DownloadFilingComponent final : public startup::Component {
 public:
  explicit DownloadFilingComponent(transaction::Component& engine) : engine_(engine) {}
  std::string_view name() const override { return "download_filing"; }
  void start(startup::Context& context) override {
    if (!engine_.clean_recovery()) return;
    auto& rt = context.env.runtime();
    stop_ = rt.shutdown_token().child();
    (void)rt.spawn_blocking([engine = engine_.engine(), stop = stop_] {
      auto filed = mod_library::file_interrupted_downloads(engine, stop);
      if (!filed) {
        TVL_WARN("tvl::mod_library", {{"error", filed.error().display()}}, "interrupted downloads not filed");
        return;
      }
      for (const auto& id : *filed) TVL_INFO("tvl::mod_library", {{"artifactId", id}}, "interrupted download filed");
    });
  }
  void close() override { stop_.cancel(); }

 private:
  transaction::Component& engine_;
  runtime::CancellationToken stop_;
};

trash::OwnershipChecks trash_ownership() {
  trash::OwnershipChecks checks;
  checks.verify_unowned_paths = &install::replacement::verify_unowned_paths;
  checks.validate_trash_restore_ownership = &install::replacement::validate_trash_restore_ownership;
  return checks;
}

// The catalog's origin and, in tests, its trusted roots: one value for the
// start-up update and the agent's catalog tools.
manager_catalog::CatalogOptions catalog_options(const Options& options) {
  return {options.catalog_origin.value_or(std::string(manager_catalog::default_catalog_origin())),
          options.catalog_test_ca_file};
}

analytics::Config analytics_config(const Options& options) {
  analytics::Config config;
  if (options.analytics_collector) config.collector = *options.analytics_collector;
  if (options.analytics_app_key) config.app_key = *options.analytics_app_key;
  config.test_ca_file = options.analytics_test_ca_file;
  return config;
}

storage_location::RelocationHooks relocation_hooks() {
  storage_location::RelocationHooks relocation;
  // The move holds the process-wide file-change lock.
  relocation.lock_file_changes = &transaction::shared_write_lock;
  relocation.relocate_playwright_storage = &mcp::config::relocate_playwright_storage;
  // Snapshot manifests are read strictly as their record while they move.
  relocation.read_snapshot_manifest = [](std::string_view text) -> Result<json::Value> {
    auto record = TVL_TRY(transaction::from_json<transaction::Snapshot>(text));
    return json::to_value(record);
  };
  return relocation;
}

}  // namespace

// The table. Each line is one subsystem; phases run over the lines in this
// order, and stopping runs bottom-up, so the log writer (near the top) goes
// last of what it can report on.
//
// The engine's participants are registered in table order too, and the
// engine calls them in that order. Before an apply their checks run as:
// library install, install replacement, trash (moves into it, then out of
// it), deployment source; each subsystem still to come registers its
// participant in its place of that order. Analytics reacts once a
// transaction is finished.
CoreComponents build_components(startup::Sequence& table, const Environment& environment, const Options& options) {
  auto& data = table.add(std::make_unique<storage_location::Component>(environment.control_root, relocation_hooks()));
  auto& logging = table.add(std::make_unique<logging::Component>([&data] { return data.paths().logs(); }, kVersion));
  // The MCP migrations join the database's versioned steps (and the full
  // server validation the adapter layer) before the database opens.
  auto& mcp_migrations = table.add(std::make_unique<mcp::config::MigrationComponent>());
  auto& db = table.add(std::make_unique<db::Component>([&data] { return data.paths().database(); }));
  mcp_migrations.install(db);
  // The conversation store's data migrations join the same steps.
  table.add(std::make_unique<history::Component>(db));
  db.migration_hooks().skills = skills::migrate;
  // Legacy publications, then the catalog publications, turn from "pending"
  // to "unknown" in the recover phase, which on this line runs before the
  // engine's.
  table.add(std::make_unique<plugin_publish::Component>(db, [](db::Component& db) -> Result<void> {
    TVL_TRY(manager_publication::recover_pending_publications(*db.db()));
    return {};
  }));
  // The engine is built with the archive operations.
  auto& engine = table.add(
      std::make_unique<transaction::Component>(db, data, std::make_shared<transaction::archive_ops::Operations>()));
  engine.add_participant(install::replacement::make_participant());
  engine.add_participant(install::library::make_participant());
  engine.add_participant(trash::make_participant(trash_ownership()));
  // Removes an install's staging directory once its transaction is finished.
  engine.add_participant(install::make_staging_participant());
  table.add(std::make_unique<plugins::Component>(db, data, &transaction::shared_write_lock));
  // Package deployments are reconciled once the old built-in adapters are
  // retired; the workflow's participant takes the deployment-source place.
  table.add(std::make_unique<plugin_workflow::Component>(engine));
  // Skill deployments are reconciled after the plugins' (whose names a
  // standalone skill may not take) and before the installs'.
  table.add(std::make_unique<skills::Component>(engine));
  table.add(std::make_unique<InstallReconcileComponent>(engine));
  table.add(std::make_unique<TrashSettleComponent>(engine));
  table.add(std::make_unique<mcp::config::PresetsComponent>(db));
  auto& mcp_runtime = table.add(std::make_unique<mcp::runtime::Component>(environment.control_root));
  auto& connections = table.add(std::make_unique<McpConnectionsComponent>(engine, mcp_runtime));
  // The game analyzers join every diagnosis through the hooks they register.
  auto& diagnostics = table.add(std::make_unique<diagnostics::Component>());
  diagnostics.set_install_status_sql("(" + mod_management::derived_status_sql() + ")");
  diagnostics::bethesda::register_analyzer(diagnostics.analyzer_hooks());
  diagnostics::bg3::register_analyzer(diagnostics.analyzer_hooks());
  diagnostics::fabric::register_analyzer(diagnostics.analyzer_hooks());
  diagnostics::fabric_disk::register_analyzer(diagnostics.analyzer_hooks());
  // The agent runtime settles what a crash left running and registers the
  // tool families; its failure fails start-up.
  auto& agent = table.add(
      std::make_unique<AgentRuntimeComponent>(data, engine, mcp_runtime, connections, diagnostics, catalog_options(options)));
  // The local MCP server, stopped, over a copy of the agent runtime.
  table.add(std::make_unique<LocalMcpServerComponent>(agent));
  table.add(std::make_unique<ServicesComponent>(db, data, engine, connections, options.download_network));
  // Install finalization joins the engine here; the organizer starts only
  // after a clean recovery, before analytics.
  table.add(make_organizer_component(db, engine, startup_secrets(data)));
  table.add(std::make_unique<DownloadFilingComponent>(engine));
  table.add(std::make_unique<McpRestoreComponent>(connections, agent));
  table.add(std::make_unique<manager_catalog::Component>(engine, catalog_options(options)));
  table.add(std::make_unique<analytics::Component>(engine, kVersion, analytics_config(options)));
  if (options.start_updater) table.add(std::make_unique<app_update::Component>(&transaction::shared_write_lock));
  return {data, logging, db, engine};
}

}  // namespace tvl::app
