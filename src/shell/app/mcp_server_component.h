#pragma once
// `LocalMcpServerComponent` (after the agent runtime, before the services):
// in the publish phase makes the stopped `mcp_server::LocalMcpServer` over a
// copy of the agent runtime's handles and keeps it as managed state. The
// managed state outlives the runtime's shutdown, which joins the server's
// serving thread, so the exit closes the server in the close phase.

#include <memory>

#include "mcp/mcp_server/local_server.h"
#include "platform/startup/component.h"

namespace tvl::app {

class AgentRuntimeComponent;

class LocalMcpServerComponent final : public startup::Component {
 public:
  explicit LocalMcpServerComponent(AgentRuntimeComponent& agent) : agent_(agent) {}
  std::string_view name() const override { return "mcp_server"; }
  Result<void> publish(startup::Context& context) override;
  void close() override;
  // Null before the publish phase.
  const std::shared_ptr<mcp::mcp_server::LocalMcpServer>& server() const { return server_; }

 private:
  AgentRuntimeComponent& agent_;
  std::shared_ptr<mcp::mcp_server::LocalMcpServer> server_;
};

}  // namespace tvl::app
