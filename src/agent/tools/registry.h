#pragma once
// tvl::agent::tools registry: `ToolRegistry`, the one map from tool name to
// tool that the agent runtime, the MCP connections and the local MCP server
// share.
//
// Names are 1 to 128 bytes, each an ASCII letter, digit or "_". Iteration
// is in byte order of the names. Batches register all-or-nothing and a name
// is never registered twice; a caller that replaces tools unregisters them
// first.
//
// Locks: one reader-writer lock around the map, taken for one short
// critical section per call (shared for lookups and listings, exclusive for
// registering and unregistering); a tool's definition is built under the
// shared lock. The lock is taken after an MCP connection registry's slots
// mutex and before the database mutex. Safe from any thread; copies share
// the same map. A tool removed while a call still holds it finishes that
// call.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::agent::tools {

struct BuiltinServices;

class ToolRegistry {
 public:
  // An empty registry.
  ToolRegistry();

  // A new registry holding the twelve built-in workspace tools (builtin.h),
  // registered one by one: scan_games, read_dir, read_file,
  // extract_preview, preview_fomod, plan_file_ops, apply_file_ops,
  // trash_paths, restore_trash, snapshot_create, read_skill, ask_user. The
  // first registration error is returned.
  static Result<ToolRegistry> builtin();
  static Result<ToolRegistry> builtin(const BuiltinServices& services);

  // register_batch of one tool.
  Result<void> register_tool(SharedTool tool) const;
  // All or nothing: Invalid "工具名无效" for a bad name, Conflict
  // "工具名冲突: <name>" for a name twice in the batch (checked before the
  // lock) or already registered (the first such in byte order).
  Result<void> register_batch(std::vector<SharedTool> tools) const;
  // Removes the listed names that are registered; others are ignored.
  void unregister(std::span<const std::string> names) const;

  // NotFound "工具未注册: <name>".
  Result<SharedTool> get(std::string_view name) const;
  // ToolDefinition::as_json of every tool's definition, in name order.
  std::vector<json::Value> definitions() const;
  // The same for the names `accept` takes, with the inbound definitions
  // when `inbound` is set.
  std::vector<json::Value> definitions_for(const std::function<bool(std::string_view)>& accept,
                                           bool inbound) const;
  // The registered names, in byte order.
  std::vector<std::string> names() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// True for 1 to 128 bytes of ASCII letters, digits and "_".
bool valid_tool_name(std::string_view name);

}  // namespace tvl::agent::tools
