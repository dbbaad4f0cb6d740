// The tool registry: validation outside the lock, the clash check and the
// inserts under one exclusive section, so a batch is wholly visible or not.

#include "agent/tools/registry.h"

#include <map>
#include <set>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

namespace tvl::agent::tools {

// Keeps the tools in one locked map behind a shared pointer, which lets const methods change it.
// Registration of a single tool goes through the batch path: names are checked and gathered in a
// local map first, then compared and merged under the exclusive lock. Lookups hand out a shared
// pointer, and listings call into the tools while the shared lock is held.
struct ToolRegistry::State {
  mutable std::shared_mutex mu;
  std::map<std::string, SharedTool, std::less<>> tools;
};

ToolRegistry::ToolRegistry() : state_(std::make_shared<State>()) {}

// Compares bytes against fixed ASCII ranges, so locale plays no part and any byte of a multi-byte
// UTF-8 character fails. "read_file" passes; "read-file" fails at the hyphen.
bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> ToolRegistry::register_tool(SharedTool tool) const {
  std::vector<SharedTool> batch;
  batch.push_back(std::move(tool));
  return register_batch(std::move(batch));
}

// Every pointer must be non-null, as its definition is read at once. An empty batch succeeds and
// changes nothing.
Result<void> ToolRegistry::register_batch(std::vector<SharedTool> tools) const {
  std::map<std::string, SharedTool, std::less<>> batch;
  for (auto& tool : tools) {
    // Copied out before the tool is moved into the batch below. The key is the name in
    // `definition()`; the inbound definition is not consulted.
    std::string name = tool->definition().name;
    if (!valid_tool_name(name)) return std::unexpected(AppError::invalid("工具名无效"));
    if (batch.contains(name))
      return std::unexpected(
          AppError::conflict(fmt::format("工具名冲突: {}", name)).keyed("agent.tool_name_taken", {{"name", name}}));
    batch.emplace(std::move(name), std::move(tool));
  }
  // Held across both the clash check and the merge; releasing it between them would let another
  // thread take a name already checked.
  std::unique_lock lock(state_->mu);
  for (const auto& [name, tool] : batch) {
    if (state_->tools.contains(name))
      return std::unexpected(
          AppError::conflict(fmt::format("工具名冲突: {}", name)).keyed("agent.tool_name_taken", {{"name", name}}));
  }
  // Moves the map nodes without copying. `merge` would leave clashing names behind in `batch`,
  // which the loop above has ruled out.
  state_->tools.merge(batch);
  return {};
}

// A name listed twice is skipped the second time. `removed` is declared before the lock so that,
// even on an exception, tools are destroyed after unlocking; a tool's destructor could otherwise
// run with the map locked.
void ToolRegistry::unregister(std::span<const std::string> names) const {
  std::vector<SharedTool> removed;  // released after the lock
  std::unique_lock lock(state_->mu);
  for (const auto& name : names) {
    auto it = state_->tools.find(name);
    if (it == state_->tools.end()) continue;
    removed.push_back(std::move(it->second));
    state_->tools.erase(it);
  }
  lock.unlock();
}

Result<SharedTool> ToolRegistry::get(std::string_view name) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->tools.find(name);
  if (it == state_->tools.end())
    return std::unexpected(AppError::not_found(fmt::format("工具未注册: {}", name)).keyed("agent.tool_unknown", {}));
  return it->second;
}

std::vector<json::Value> ToolRegistry::definitions() const {
  return definitions_for([](std::string_view) { return true; }, false);
}

// `accept` and the tools' definition methods run under the shared lock, so they must not call back
// into this registry: locking a std::shared_mutex again on the same thread is undefined behaviour.
std::vector<json::Value> ToolRegistry::definitions_for(const std::function<bool(std::string_view)>& accept,
                                                       bool inbound) const {
  std::vector<json::Value> out;
  std::shared_lock lock(state_->mu);
  for (const auto& [name, tool] : state_->tools) {
    if (!accept(name)) continue;
    out.push_back((inbound ? tool->inbound_definition() : tool->definition()).as_json());
  }
  return out;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  std::shared_lock lock(state_->mu);
  for (const auto& [name, tool] : state_->tools) out.push_back(name);
  return out;
}

}  // namespace tvl::agent::tools
