#pragma once
// The runtime archive's part of start-up: in the publish phase the handle
// over "mcp-runtime/runtime.zip" of the resource directory and
// "private/mcp-runtime" of the per-user application data directory becomes
// managed state (`McpRuntime`). Nothing is opened or unpacked here; the
// first user of the runtime prepares it.

#include <filesystem>
#include <memory>

#include "mcp/runtime/runtime.h"
#include "platform/startup/component.h"

namespace tvl::mcp::runtime {

class Component final : public startup::Component {
 public:
  explicit Component(std::filesystem::path control_root) : control_root_(std::move(control_root)) {}
  std::string_view name() const override { return "mcp_runtime"; }
  Result<void> publish(startup::Context& context) override;

  // The published handle (null before the publish phase).
  const std::shared_ptr<McpRuntime>& runtime() const { return runtime_; }

 private:
  std::filesystem::path control_root_;
  std::shared_ptr<McpRuntime> runtime_;
};

}  // namespace tvl::mcp::runtime
