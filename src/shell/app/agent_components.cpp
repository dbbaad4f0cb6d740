#include "shell/app/agent_components.h"

#include "agent/agent_notifications/notifications.h"
#include "agent/approval/rejecter.h"
#include "agent/diagnostic_tools/diagnostic_tools.h"
#include "agent/game_library_tools/game_library_tools.h"
#include "agent/history/history.h"
#include "agent/identity_tools/identity_tools.h"
#include "agent/received_download/filing.h"
#include "agent/tools/builtin.h"
#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/component.h"
#include "files/transaction/component.h"
#include "mcp/brennix_download/brennix_download.h"
#include "mcp/config/migrations.h"
#include "mcp/mcp_connections/configured_servers.h"
#include "mcp/mcp_server/local_server.h"
#include "mcp/runtime/component.h"
#include "mcp/runtime/launch_runtime.h"
#include "mcp/runtime/search_runtime.h"
#include "platform/env/env.h"
#include "platform/events/events.h"
#include "platform/runtime/runtime.h"
#include "store/app_locale/app_locale.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/storage_location/component.h"

namespace tvl::app {
namespace {

using agent::runtime::FamilyContext;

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
  return std::make_shared<const agent::events::Sink>([app = std::move(app), emitter](const agent::events::AgentEvent& event) {
    agent::agent_notifications::notify(app, event);
    // A conversation id that makes no valid event name is dropped by the
    // emitter; an event that does not serialize is dropped here.
    auto payload = json::to_text(event);
    if (payload) emitter.emit("agent://" + event.conversation_id, std::move(*payload));
  });
}

}  // namespace

agent::runtime::ToolFamilies tool_families(const diagnostics::Component& diagnostics,
                                           const managed_state::Registry& states) {
  agent::runtime::ToolFamilies families;
  families.builtin = [](const FamilyContext& c) -> Result<void> {
    auto services = std::make_shared<const agent::tools::BuiltinServices>(agent::tools::default_builtin_services());
    for (auto name : agent::tools::builtin_names())
      TVL_TRY(c.registry.register_tool(std::make_shared<agent::tools::Builtin>(std::string(name), services)));
    return {};
  };
  families.identity = [](const FamilyContext& c) {
    return agent::identity_tools::register_tools(c.registry, c.bundle);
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
  // Seam: launch_game's URL opener (Steam launches) is the shell's to fill;
  // without it such a launch reports that it cannot open the address.
  families.game_library = [](const FamilyContext& c) {
    return agent::game_library_tools::register_tools(c.registry);
  };
  // Not in this build yet, so left empty: source, web and web download
  // tools, install tools, plugin, catalog and publication tools.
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
  auto sink = agent_event_sink(context, engine.db());
  std::shared_ptr<const sources::web_search::BrowserRuntime> bundle =
      std::make_shared<mcp::runtime::SearchRuntime>(*runtime_.runtime(), context.env.runtime());
  auto runtime = TVL_TRY(agent::runtime::AgentRuntime::with_runtime(
      engine, std::move(settings), std::move(bundle), std::move(sink), tool_families(diagnostics_, context.states)));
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
  return {};
}

void McpRestoreComponent::start(startup::Context& context) {
  auto connections = connections_.connections();
  auto agent = agent_.agent();
  if (!connections || !agent) return;
  // The local MCP server first, then the remembered connections. Failures
  // are logged; the task is not awaited.
  (void)context.env.runtime().spawn_blocking([connections, settings = agent->settings, tools = agent->tools,
                                              server = context.states.get<mcp::mcp_server::LocalMcpServer>(),
                                              emitter = managed_emitter(context.states)] {
    auto progress = [&emitter] { emitter.emit("mcp://restore-progress"); };
    if (server) {
      mcp::mcp_server::restore_at_startup(*server, *connections, progress);
      return;
    }
    connections->restore_requested(settings, tools, progress);
  });
}

}  // namespace tvl::app
