// Listed remote tools, their names and the bounded catalog of one listing.

#include <limits>

#include "mcp/client/catalog.h"
#include "platform/util/util.h"

namespace tvl::mcp::client {

// Names the remote tools of one listing and collects them while charging their estimated size to
// the counter behind reserved_mcp_memory(). record_cursor and push charge before they store, so a
// refused charge leaves the catalog as it was. take() or the destructor gives the charges back.
void json_write(json::Writer& w, const McpTool& t) {
  w.begin_object()
      .field("name", t.name)
      .field("remote_name", t.remote_name)
      .field("description", t.description)
      .field("input_schema", t.input_schema)
      .end_object();
}

namespace {
std::string readable(std::string_view text) {
  // Cuts by bytes, so a multi-byte character turns into several underscores; "my-server.local"
  // gives "my_server_".
  std::string out(text.substr(0, 10));
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return out;
}
}  // namespace

std::string namespaced_tool_name(std::string_view server_id, std::string_view tool_name) {
  std::string bytes(server_id);
  // The NUL keeps the pairs ("ab", "c") and ("a", "bc") from hashing alike.
  bytes.push_back('\0');
  bytes.append(tool_name);
  std::string hash = util::sha256_bytes(bytes).substr(0, 32);
  return "mcp__" + readable(server_id) + "__" + readable(tool_name) + "_" + hash;
}

ToolCatalog::ToolCatalog(MemorySource memory) : memory_(std::move(memory)), limit_(memory_budget(memory_)) {}

ToolCatalog::~ToolCatalog() {
  if (charged_) reserved_mcp_memory().fetch_sub(charged_);
}

Result<void> ToolCatalog::charge(std::uint64_t n) {
  auto& counter = reserved_mcp_memory();
  std::uint64_t used = counter.load();
  for (;;) {
    // The first test keeps used + n from wrapping past the limit check.
    if (used > std::numeric_limits<std::uint64_t>::max() - n || used + n > limit_)
      return std::unexpected(AppError::invalid("MCP 工具目录超过当前内存预算。" + memory_error().detail())
                                  .keyed("mcp.tool_catalog_over_budget", {}));
    // A failed exchange reloads `used`, so the limit is checked again against the other listing's
    // charge.
    if (counter.compare_exchange_weak(used, used + n)) break;
  }
  charged_ += n;
  return {};
}

Result<void> ToolCatalog::record_cursor(const std::string& cursor) {
  if (cursor.empty() || cursor.size() > 4096 || cursors_.contains(cursor))
    return std::unexpected(AppError::invalid("MCP 分页游标无效或循环"));
  TVL_TRY(charge(cursor.size() + 96));
  cursors_.insert(cursor);
  return {};
}

Result<void> ToolCatalog::push(McpTool tool) {
  std::uint64_t n = tool.name.capacity() + tool.remote_name.capacity() + tool.description.capacity() +
                    tool.remote_name.size() + json_heap_bytes(tool.input_schema) + 304;
  TVL_TRY(charge(n));
  // Must precede the move below, which empties `tool`.
  names_.insert(tool.remote_name);
  listed_.push_back(std::move(tool));
  return {};
}

std::vector<McpTool> ToolCatalog::take() {
  auto out = std::move(listed_);
  listed_.clear();
  names_.clear();
  cursors_.clear();
  if (charged_) reserved_mcp_memory().fetch_sub(charged_);
  // Zeroed so that the destructor does not subtract the same charges again.
  charged_ = 0;
  return out;
}

}  // namespace tvl::mcp::client
