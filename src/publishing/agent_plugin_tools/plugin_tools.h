#pragma once
// tvl::agent::plugin_tools (this module extends the agent's namespace from
// the publishing layer, where the plugin workflow it drives lives): the six
// adapter-package tools of the chat agent, `list_plugin_packages`,
// `read_plugin_package`, `write_plugin_draft`, `list_plugin_drafts`,
// `validate_plugin` and `install_plugin`. One type, `PluginTool`, told apart
// by its name.
//
// The tools are thin: drafts, validation, deployment and the registry are
// the plugin workflow's. The two changing tools store a reviewed plan in
// prepare and apply exactly it in execute, after whatever approval the
// conversation asks for; the registry and the skills are then reconciled.
// Package texts are other people's words: previews and results holding them
// carry "trust": "untrusted_instructions".
//
// Each prepare and execute is one closure on the blocking pool of the
// context engine's runtime; the tools keep no state and take no lock of
// their own.

#include <string>
#include <string_view>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"

namespace tvl::agent::plugin_tools {

class PluginTool final : public tools::AgentTool {
 public:
  explicit PluginTool(std::string_view name) : name_(name) {}

  tools::ToolDefinition definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  std::string_view name_;
};

// The string under `key`, else Invalid "缺少字符串参数: <key>". An empty
// string passes; the plugin workflow judges it.
Result<std::string> text(const json::Value& arguments, std::string_view key);

// Registers the six tools as one batch, in the order above.
Result<void> register_tools(const tools::ToolRegistry& registry);

}  // namespace tvl::agent::plugin_tools
