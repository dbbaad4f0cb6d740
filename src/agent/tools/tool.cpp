// Definitions in their chat-completions form, and the context's page scope.

#include "agent/tools/tool.h"

#include <utility>

namespace tvl::agent::tools {

// Builds the JSON that offers a tool to the model, and gives each call its paging owner and
// optional progress path. Members are added in byte order by hand, because nothing here sorts
// them.
json::Value ToolDefinition::as_json() const {
  auto function = json::Value::object();
  function.add("description", description);
  function.add("name", name);
  function.add("parameters", parameters);
  auto out = json::Value::object();
  out.add("function", std::move(function));
  out.add("type", "function");
  return out;
}

std::string ToolContext::read_page_scope() const {
  using Kind = sources::resolutions::ResolutionScope::Kind;
  // The prefix keeps equal ids of different callers apart: id 7 gives agent:7 or mcp:7.
  switch (scope.kind) {
    case Kind::Conversation:
      return "agent:" + scope.id;
    case Kind::McpSession:
      return "mcp:" + scope.id;
    case Kind::Desktop:
      break;
  }
  return "desktop-tool";
}

void ToolContext::report_progress(const json::Value& value) const {
  if (progress) progress(value);
}

}  // namespace tvl::agent::tools
