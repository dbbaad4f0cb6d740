/*
 * Builds the local MCP server from the agent runtime's handles and closes it at exit. publish
 * fills one Desktop, moves it into the server and shares the server with the managed state, so
 * close still has its own handle to it.
 */
#include "shell/app/mcp_server_component.h"

#include "base/managed_state/managed_state.h"
#include "mods/download_tasks/agent_args.h"
#include "platform/env/env.h"
#include "shell/app/agent_components.h"

namespace tvl::app {

Result<void> LocalMcpServerComponent::publish(startup::Context& context) {
  const auto& agent = agent_.agent();
  // fault: the agent's component publishes its runtime before this one starts
  if (!agent) return std::unexpected(AppError::other("local MCP server needs the agent runtime"));
  mcp::mcp_server::Desktop desktop;
  desktop.tools = agent->tools;
  desktop.settings = std::make_shared<const settings::Settings>(agent->settings);
  desktop.events = agent->events;
  desktop.files = agent->files;
  desktop.approvals = agent->approvals;
  desktop.agent = agent;
  desktop.download_records = download_tasks::resolution_records();
  desktop.runtime = &context.env.runtime();
  desktop.env = &context.env;
  server_ = std::make_shared<mcp::mcp_server::LocalMcpServer>(std::move(desktop));
  context.states.manage(server_);
  return {};
}

void LocalMcpServerComponent::close() {
  // The pointer is still null when start-up ended before publish got this far.
  if (server_) server_->close();
}

}  // namespace tvl::app
