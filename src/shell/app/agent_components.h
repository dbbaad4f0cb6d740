#pragma once
// The agent's places in start-up:
// - `McpConnectionsComponent` (after the MCP presets and the runtime
//   archive): builds the registry of MCP client connections in the publish
//   phase; the services component publishes it as `AppServices::connections`.
// - `AgentRuntimeComponent` (before the services): in the publish phase the
//   settings over the credential store, the agent event sink, the runtime
//   with its start-up recovery and tool families (its error fails
//   start-up), the plugin-MCP change handler in the file engine, and the
//   managed state `AgentRuntime` and `game_actions::ApprovalRejecter`. The
//   web search's browser runtime is managed state too
//   (`sources::web_search::BrowserRuntime`), the one instance the agent's
//   tools and the desktop's identity search share; one registered before
//   start-up (a test driver's stand-in) is used instead of a new one.
// - `McpRestoreComponent` (before analytics): in the start phase, on the
//   blocking pool, restores the local MCP server the user left started
//   (`mcp_server::restore_at_startup`), pushes "mcp://restore-progress",
//   then reconnects the MCP servers whose start the user let be
//   remembered, pushing the same event after each. The runtime's shutdown
//   abandons the reconnections still in progress and ends their children;
//   the remembered starts stay for the next launch.
//
// The event sink pushes each agent event as "agent://" + its conversation id
// through the managed `events::Emitter`, after handing it to the desktop
// notifications, which show through the managed
// `agent_notifications::NotificationService` (the shell registers both
// before start-up; without them nothing is pushed or shown).

#include <memory>

#include "agent/runtime/runtime.h"
#include "mcp/mcp_connections/connections.h"
#include "platform/startup/component.h"
#include "publishing/manager_catalog/client.h"

namespace tvl::transaction {
class Component;
}
namespace tvl::storage_location {
class Component;
}
namespace tvl::diagnostics {
class Component;
}
namespace tvl::mcp::runtime {
class Component;
}

namespace tvl::app {

class McpConnectionsComponent final : public startup::Component {
 public:
  McpConnectionsComponent(transaction::Component& engine, mcp::runtime::Component& runtime)
      : engine_(engine), runtime_(runtime) {}
  std::string_view name() const override { return "mcp_connections"; }
  Result<void> publish(startup::Context& context) override;
  // Null before the publish phase.
  const std::shared_ptr<mcp::mcp_connections::McpConnections>& connections() const { return connections_; }

 private:
  transaction::Component& engine_;
  mcp::runtime::Component& runtime_;
  std::shared_ptr<mcp::mcp_connections::McpConnections> connections_;
};

class AgentRuntimeComponent final : public startup::Component {
 public:
  // `data` holds the credential store the settings read secrets from.
  AgentRuntimeComponent(storage_location::Component& data, transaction::Component& engine,
                        mcp::runtime::Component& runtime, McpConnectionsComponent& connections,
                        diagnostics::Component& diagnostics, manager_catalog::CatalogOptions catalog)
      : data_(data),
        engine_(engine),
        runtime_(runtime),
        connections_(connections),
        diagnostics_(diagnostics),
        catalog_(std::move(catalog)) {}
  std::string_view name() const override { return "agent_runtime"; }
  Result<void> publish(startup::Context& context) override;
  // Null before the publish phase.
  const std::shared_ptr<agent::runtime::AgentRuntime>& agent() const { return agent_; }

 private:
  storage_location::Component& data_;
  transaction::Component& engine_;
  mcp::runtime::Component& runtime_;
  McpConnectionsComponent& connections_;
  diagnostics::Component& diagnostics_;
  manager_catalog::CatalogOptions catalog_;
  std::shared_ptr<agent::runtime::AgentRuntime> agent_;
};

class McpRestoreComponent final : public startup::Component {
 public:
  McpRestoreComponent(McpConnectionsComponent& connections, AgentRuntimeComponent& agent)
      : connections_(connections), agent_(agent) {}
  std::string_view name() const override { return "mcp_restore"; }
  void start(startup::Context& context) override;

 private:
  McpConnectionsComponent& connections_;
  AgentRuntimeComponent& agent_;
};

// The families this build has, over the start-up's services: built-in
// tools, mod-source, web search and web download tools (over the managed
// HttpState of the mod sites), game identity, received downloads,
// diagnostics, the installs and the game library, the plugin workflow's
// reconciliation handed to read_skill, the applied plans of the built-in
// tools, rollbacks and adapter bindings, the managed application handle's
// opener for the game library's launches, the adapter-package tools and the
// cloud catalog tools (one client over `catalog`). The publication slot
// stays empty until the publication flow exists (see publication_tool.h).
agent::runtime::ToolFamilies tool_families(const diagnostics::Component& diagnostics,
                                           const managed_state::Registry& states,
                                           const manager_catalog::CatalogOptions& catalog);

}  // namespace tvl::app
