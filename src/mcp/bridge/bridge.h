#pragma once
// tvl::mcp::bridge — a connected server's tools as agent tools. Every
// remote tool is untrusted: its description opens with a marker naming the
// server, its preparation always declares the External class whatever the
// server claims, and its execution runs exactly the arguments and the tool
// that the approval showed. Results come back as the MCP tools/call result
// with the connection's secrets masked (inside McpClient::call_tool).
//
// Thread safety: tools are immutable and serve concurrent calls; calls of
// one connection are ordered by its operation lock.

#include <functional>
#include <memory>
#include <vector>

#include "agent/tools/tool.h"
#include "mcp/client/client.h"

namespace tvl::mcp::bridge {

class McpAgentTool final : public agent::tools::AgentTool {
 public:
  McpAgentTool(client::McpClient client, client::McpTool tool) : client_(std::move(client)), tool_(std::move(tool)) {}

  agent::tools::ToolDefinition definition() const override;
  Result<agent::tools::PreparedTool> prepare(const agent::tools::ToolContext& context,
                                             const json::Value& arguments) const override;
  Result<json::Value> execute(const agent::tools::ToolContext& context, json::Value arguments,
                              agent::tools::PreparedTool prepared) const override;

  const client::McpTool& tool() const { return tool_; }

 private:
  client::McpClient client_;
  client::McpTool tool_;
};

// Builds the maker site's attachment download tool for its listed
// "get_work_file_download" (the maker-site download module registers it).
using MakerDownloadFactory =
    std::function<agent::tools::SharedTool(const client::McpClient& client, const client::McpTool& tool)>;

// The listed tools as agent tools, in listing order. On the maker site's
// MCP endpoint the two publication tools are dropped and
// "get_work_file_download" becomes the download tool (dropped too when no
// factory is given).
std::vector<agent::tools::SharedTool> agent_tools(const client::McpClient& client, std::vector<client::McpTool> tools,
                                                  const MakerDownloadFactory& maker_download = {});

}  // namespace tvl::mcp::bridge
