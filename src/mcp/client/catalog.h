#pragma once
// tvl::mcp::client catalog — one listed remote tool (`McpTool`), the
// accumulator that bounds a listing by the MCP memory budget
// (`ToolCatalog`), and the agent-visible name of a remote tool
// (`namespaced_tool_name`).
//
// Thread safety: a catalog belongs to the one listing that fills it.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mcp/client/memory.h"

namespace tvl::mcp::client {

struct McpTool {
  std::string name;         // namespaced
  std::string remote_name;  // what tools/call sends
  std::string description;  // redacted; empty when the server gave none
  json::Value input_schema;  // an object
};
// {"name","remote_name","description","input_schema"}, in that order.
void json_write(json::Writer& w, const McpTool& tool);

// "mcp__" + the readable first 10 bytes of the server id + "__" + those of
// the tool name + "_" + 32 hex digits of SHA-256(server id, NUL, tool name).
std::string namespaced_tool_name(std::string_view server_id, std::string_view tool_name);

class ToolCatalog {
 public:
  explicit ToolCatalog(MemorySource memory = {});
  ToolCatalog(const ToolCatalog&) = delete;
  ToolCatalog& operator=(const ToolCatalog&) = delete;
  ~ToolCatalog();

  // Invalid "MCP 工具目录超过当前内存预算。" + the memory text.
  Result<void> charge(std::uint64_t bytes);
  // 1 to 4096 bytes and not seen before, else Invalid "MCP 分页游标无效或循环".
  Result<void> record_cursor(const std::string& cursor);
  Result<void> push(McpTool tool);
  bool has_name(const std::string& name) const { return names_.contains(name); }
  void refresh_limit() { limit_ = memory_budget(memory_); }
  std::uint64_t charged() const { return charged_; }
  // The listed tools; the catalog's charges are returned.
  std::vector<McpTool> take();

 private:
  std::vector<McpTool> listed_;
  std::set<std::string> names_;
  std::set<std::string> cursors_;
  MemorySource memory_;
  std::uint64_t limit_;
  std::uint64_t charged_ = 0;
};

}  // namespace tvl::mcp::client
