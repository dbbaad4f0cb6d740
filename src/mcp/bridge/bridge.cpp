// Remote MCP tools as agent tools.

#include "mcp/bridge/bridge.h"

namespace tvl::mcp::bridge {

namespace tools = agent::tools;

// Presents the tools listed by a remote server as agent tools. agent_tools wraps them one by one,
// apart from a few names on the maker's endpoint that are left out or handed to the download
// factory. prepare contacts no server: it puts the arguments, the server's configuration and the
// tool name into a preview. execute gets that preview back and forwards the call only when tool
// name and arguments still agree with it.
tools::ToolDefinition McpAgentTool::definition() const {
  tools::ToolDefinition d;
  d.name = tool_.name;
  d.description = "[External untrusted MCP: " + client_.config().id + "] " + tool_.remote_name + " — " + tool_.description;
  d.parameters = tool_.input_schema;
  d.effect = tools::Effect::External;
  return d;
}

Result<tools::PreparedTool> McpAgentTool::prepare(const tools::ToolContext& context, const json::Value& arguments) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (!arguments.is_object()) return std::unexpected(AppError::invalid("MCP 参数必须是对象"));
  json::Value server = TVL_TRY(json::to_value(client_.config()));
  // Keys in byte order.
  json::Value preview = json::Value::object();
  preview.add("arguments", arguments);
  preview.add("localFileWhitelistEnforced", false);
  preview.add("server", std::move(server));
  preview.add("tool", tool_.remote_name);
  preview.add("trust", "untrusted_external");
  preview.add("warning",
              "External MCP may change remote state. Stdio runs with OS user privileges and can bypass local file "
              "guards. No remote annotation is trusted.");
  return tools::PreparedTool{std::nullopt, std::move(preview), tools::Effect::External};
}

Result<json::Value> McpAgentTool::execute(const tools::ToolContext& context, json::Value arguments,
                                          tools::PreparedTool prepared) const {
  const json::Value* approved_args = prepared.preview.is_object() ? prepared.preview.find("arguments") : nullptr;
  const json::Value* approved_tool = prepared.preview.is_object() ? prepared.preview.find("tool") : nullptr;
  const json::Value null;
  // Object members compare by key whatever their order; numbers only as
  // the same kind.
  auto canonical = [](const json::Value& v) { return json::to_canonical_text(v); };
  auto same_args = [&] {
    auto a = canonical(approved_args ? *approved_args : null);
    auto b = canonical(arguments);
    // Both texts must exist, so two failed conversions do not pass as equal. {"a":1,"b":2} matches
    // {"b":2,"a":1}, while a changed value does not.
    return a && b && *a == *b;
  };
  // The pointer and type tests stand before as_string, so a preview without a string "tool" is
  // denied and not read.
  if (prepared.effect != tools::Effect::External || prepared.plan || !approved_tool || !approved_tool->is_string() ||
      approved_tool->as_string() != tool_.remote_name || !same_args())
    return std::unexpected(AppError::denied("MCP execution does not match its external approval preview")
                               .keyed("mcp.approval_mismatch", {{"tool", tool_.remote_name}}));
  return client_.call_tool(tool_.remote_name, arguments, context.cancel);
}

std::vector<tools::SharedTool> agent_tools(const client::McpClient& client, std::vector<client::McpTool> listed,
                                           const MakerDownloadFactory& maker_download) {
  std::vector<tools::SharedTool> out;
  const auto& servers = *client.servers();
  // Decided by the configured endpoint, so a tool of the same name on another server gets the
  // ordinary wrapper.
  const bool maker = servers.matches_http_endpoint(client.config(), servers.maker_mcp_endpoint());
  for (auto& tool : listed) {
    if (maker && (tool.remote_name == "publish_manager_plugin_release" || tool.remote_name == "publish_manager_plugin"))
      continue;
    if (maker && tool.remote_name == "get_work_file_download") {
      if (maker_download)
        if (auto t = maker_download(client, tool)) out.push_back(std::move(t));
      // Reached also when there is no factory or it returns null: the tool is then left out,
      // because the plain wrapper would hand the signed address to the model.
      continue;
    }
    out.push_back(std::make_shared<McpAgentTool>(client, std::move(tool)));
  }
  return out;
}

}  // namespace tvl::mcp::bridge
