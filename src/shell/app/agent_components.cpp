#include "shell/app/agent_components.h"

#include "agent/agent_notifications/notifications.h"
#include "agent/approval/rejecter.h"
#include "agent/diagnostic_tools/diagnostic_tools.h"
#include "agent/game_library_tools/game_library_tools.h"
#include "agent/history/history.h"
#include "agent/identity_tools/identity_tools.h"
#include "agent/install_tools/install_tools.h"
#include "agent/received_download/filing.h"
#include "agent/source_tools/source_tools.h"
#include "agent/tools/builtin.h"
#include "agent/web_download_tool/web_download_tool.h"
#include "agent/web_tools/web_tools.h"
#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/component.h"
#include "files/transaction/component.h"
#include "games/skills/listing.h"
#include "ipc/commands/shell_services.h"
#include "mcp/brennix_download/brennix_download.h"
#include "mcp/config/migrations.h"
#include "mcp/agent_attachment/conversion.h"
#include "mcp/mcp_connections/configured_servers.h"
#include "mcp/mcp_server/local_server.h"
#include "mcp/runtime/component.h"
#include "mcp/runtime/launch_runtime.h"
#include "mcp/runtime/search_runtime.h"
#include "mods/download_dns/download_dns.h"
#include "mods/http_cache/http_cache.h"
#include "mods/web_search/search.h"
#include "platform/env/env.h"
#include "platform/events/events.h"
#include "platform/runtime/runtime.h"
#include "publishing/agent_catalog_tools/catalog_tools.h"
#include "publishing/agent_plugin_tools/plugin_tools.h"
#include "publishing/agent_publication_tool/publication_tool.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "store/app_locale/app_locale.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/storage_location/component.h"

namespace tvl::app {
namespace {

using agent::runtime::FamilyContext;

// The plugin workflow's reconciliation in the shapes the layers below take;
// each caller fails with its error and drops the report.
Result<void> reconcile_deployments(const transaction::FileEngine& engine) {
  TVL_TRY(plugin_workflow::reconcile_deployments(engine));
  return {};
}
Result<void> reconcile_after_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  TVL_TRY(plugin_workflow::reconcile_after_apply(engine, plan));
  return {};
}

// The managed emitter, or one that drops everything (tolvane-headless has
// no window).
events::Emitter managed_emitter(const managed_state::Registry& states) {
  auto emitter = states.get<events::Emitter>();
  return emitter ? *emitter : events::Emitter();
}

std::shared_ptr<const agent::events::Sink> agent_event_sink(startup::Context& context, const db::Db& db) {
  agent::agent_notifications::AppHandle app;
  app.runtime = &context.env.runtime();
  app.service = context.states.get<agent::agent_notifications::NotificationService>();
  app.locale = [env = &context.env, db]() -> std::optional<std::string> { return app_locale::effective(*env, db); };
  auto emitter = managed_emitter(context.states);
  auto push = [app = std::move(app), emitter](const agent::events::AgentEvent& event) {
    agent::agent_notifications::notify(app, event);
    // A conversation id that makes no valid event name is dropped by the
    // emitter; an event that does not serialize is dropped here.
    auto payload = json::to_text(event);
    if (payload) emitter.emit("agent://" + event.conversation_id, std::move(*payload));
  };
  return std::make_shared<const agent::events::Sink>(std::move(push));
}

}  // namespace

agent::runtime::ToolFamilies tool_families(const diagnostics::Component& diagnostics,
                                           const managed_state::Registry& states,
                                           const manager_catalog::CatalogOptions& catalog) {
  agent::runtime::ToolFamilies families;
  families.builtin = [](const FamilyContext& c) -> Result<void> {
    auto builtin = agent::tools::default_builtin_services();
    // read_skill brings the package deployments in line first, and an applied
    // plan is reconciled after the installs' and before the skills'.
    builtin.get_skill = [](const transaction::FileEngine& engine, std::string_view name) {
      return skills::get_skill(engine, name, &reconcile_deployments);
    };
    builtin.reconcile_plugins = &reconcile_after_apply;
    auto services = std::make_shared<const agent::tools::BuiltinServices>(std::move(builtin));
    for (auto name : agent::tools::builtin_names())
      TVL_TRY(c.registry.register_tool(std::make_shared<agent::tools::Builtin>(std::string(name), services)));
    return {};
  };
  families.identity = [](const FamilyContext& c) {
    return agent::identity_tools::register_tools(c.registry, c.bundle);
  };
  // A rollback is followed by the plugin workflow's deployment
  // reconciliation, between the installs' and the skills'.
  families.install = [](const FamilyContext& c) {
    agent::install_tools::InstallServices services;
    services.reconcile_deployments = &reconcile_deployments;
    return agent::install_tools::register_tools(c.registry, services);
  };
  families.received_download = [](const FamilyContext& c) {
    return agent::received_download::register_tools(c.registry, &mcp::config::playwright_receipt_dir);
  };
  agent::diagnostic_tools::DiagnosticSessions sessions{states.get<diagnostics::paging::LogPageSessions>(),
                                                       states.get<diagnostics::paging::DiagnosisPageSessions>(),
                                                       diagnostics.services()};
  families.diagnostic = [sessions = std::move(sessions)](const FamilyContext& c) {
    return agent::diagnostic_tools::register_tools(c.registry, sessions);
  };
  // launch_game opens Steam addresses through the application handle's
  // opener, as the desktop's launches do; a process without a handle leaves
  // it empty and such a launch reports that it cannot open the address.
  // set_game_adapter binds only against a registry reconciled with the
  // package deployments.
  families.game_library = [app = states.get<commands::AppHandle>()](const FamilyContext& c) {
    agent::game_library_tools::LibraryServices services;
    services.reconcile_deployments = &reconcile_deployments;
    if (app) services.opener = [app](std::string_view url) { return app->open(url); };
    return agent::game_library_tools::register_tools(c.registry, services);
  };
  // The mod sites' one HTTP state (response cache, per-origin limits), as
  // start-up made it; the source set itself is rebuilt per call.
  families.source = [http = states.get<sources::http::cache::HttpState>()](const FamilyContext& c) {
    agent::source_tools::Services services;
    services.client.state = http ? http : std::make_shared<sources::http::cache::HttpState>(c.files.env());
    services.network = sources::http::download_dns::Network::system(c.files.env().runtime());
    return agent::source_tools::register_tools(c.registry, c.settings, c.resolutions, services);
  };
  families.web = [](const FamilyContext& c) {
    return agent::web_tools::register_tools(c.registry, c.bundle, c.files.env());
  };
  families.web_download = [](const FamilyContext& c) {
    return agent::web_download_tool::register_tools(c.registry,
                                                    sources::http::download_dns::Network::system(c.files.env().runtime()));
  };
  families.plugin = [](const FamilyContext& c) { return agent::plugin_tools::register_tools(c.registry); };
  families.catalog = [catalog](const FamilyContext& c) {
    return agent::catalog_tools::register_tools(c.registry, catalog);
  };
  // publish_plugin publishes to the maker site a test driver registered,
  // else to the build's; the records it prepares name that site.
  auto site = states.get<plugin_publish::MakerSite>();
  families.publication = [site = site ? *site : plugin_publish::MakerSite::configured()](const FamilyContext& c) {
    return agent::publication_tool::register_tools(c.registry, c.settings, agent::publication_tool::automatic_flow(site));
  };
  return families;
}

Result<void> McpConnectionsComponent::publish(startup::Context& context) {
  const auto& engine = engine_.engine();
  mcp::mcp_connections::RegistryOptions options;
  options.connect.runtime = mcp::runtime::launch_runtime(*runtime_.runtime(), context.env.runtime());
  mcp::brennix_download::Services maker;
  maker.env = &context.env;
  maker.network = sources::http::download_dns::Network::system(context.env.runtime());
  maker.workspace = [](const db::Db& db, std::string_view conversation) {
    return history::History(db).conversation_workspace(conversation);
  };
  options.maker_download = mcp::brennix_download::factory(std::move(maker));
  connections_ = std::make_shared<mcp::mcp_connections::McpConnections>(
      mcp::mcp_connections::configured_servers(engine.db(), context.env), std::move(options));
  return {};
}

Result<void> AgentRuntimeComponent::publish(startup::Context& context) {
  const auto& engine = engine_.engine();
  settings::Settings settings(engine.db(), data_.secrets(), context.env);
  // Made once for the process: the source tools and the source commands
  // share the sites' cache, rate limits and cool-downs.
  if (!context.states.get<sources::http::cache::HttpState>())
    context.states.manage(std::make_shared<sources::http::cache::HttpState>(context.env));
  auto sink = agent_event_sink(context, engine.db());
  // One browser runtime for the agent's web search and the desktop's
  // identity search; a test driver may have registered a stand-in first.
  auto browser = context.states.get<sources::web_search::BrowserRuntime>();
  if (!browser) {
    browser = std::make_shared<mcp::runtime::SearchRuntime>(*runtime_.runtime(), context.env.runtime());
    context.states.manage(browser);
  }
  std::shared_ptr<const sources::web_search::BrowserRuntime> bundle = browser;
  auto runtime = TVL_TRY(agent::runtime::AgentRuntime::with_runtime(
      engine, std::move(settings), std::move(bundle), std::move(sink), tool_families(diagnostics_, context.states, catalog_),
      &reconcile_deployments));
  agent_ = std::make_shared<agent::runtime::AgentRuntime>(std::move(runtime));

  // An adapter package's servers changed: their connections close and their
  // tools leave the registry, so the next use reads the new configuration.
  engine.set_plugin_mcp_change_handler([connections = connections_.connections(), tools = agent_->tools,
                                        emitter = managed_emitter(context.states)](const std::string& slug) {
    connections->invalidate_plugin(tools, slug);
    emitter.emit("mcp://restore-progress");
  });
  context.states.manage(agent_);
  context.states.manage(std::shared_ptr<game_actions::ApprovalRejecter>(
      std::make_shared<agent::approval::ConflictRejecter>(agent_->approvals)));
  // The attachment upload converts through the connection registry; the
  // converter's tools join the agent's registry like any connection's.
  if (auto connections = connections_.connections())
    context.states.manage(std::make_shared<agent_attachment::ConverterServices>(
        agent_attachment::ConverterServices{*connections, agent_->settings, agent_->tools}));
  return {};
}

void McpRestoreComponent::start(startup::Context& context) {
  auto connections = connections_.connections();
  auto agent = agent_.agent();
  if (!connections || !agent) return;
  // The local MCP server first, then the remembered connections. Failures
  // are logged; the task is not awaited. The exit's shutdown abandons the
  // connections still being opened (ending their children), so quitting
  // never waits for a slow server.
  auto& rt = context.env.runtime();
  (void)rt.spawn_blocking([connections, settings = agent->settings, tools = agent->tools,
                           server = context.states.get<mcp::mcp_server::LocalMcpServer>(),
                           emitter = managed_emitter(context.states), stop = rt.shutdown_token()] {
    auto progress = [&emitter] { emitter.emit("mcp://restore-progress"); };
    if (server) {
      mcp::mcp_server::restore_at_startup(*server, *connections, progress, stop);
      return;
    }
    connections->restore_requested(settings, tools, progress, stop);
  });
}

}  // namespace tvl::app
