// The runtime archive's start-up component.

#include "mcp/runtime/component.h"

#include "base/managed_state/managed_state.h"
#include "platform/env/env.h"

namespace tvl::mcp::runtime {

Result<void> Component::publish(startup::Context& context) {
  // Stored before it is registered: runtime() and the managed states then share one McpRuntime,
  // and with it one Bundle and its prepared root.
  runtime_ = std::make_shared<McpRuntime>(McpRuntime::bundled(context.env.resource_dir() / std::string(kArchivePath),
                                                              control_root_ / std::string(kExtractionRoot)));
  context.states.manage(runtime_);
  return {};
}

}  // namespace tvl::mcp::runtime
