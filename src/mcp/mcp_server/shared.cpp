#include "mcp/mcp_server/shared.h"

#include <utility>

namespace tvl::mcp::mcp_server {

Shared::Shared(std::shared_ptr<const ServerSecret> secret) : secret_(std::move(secret)) {}

void Shared::close() {
  {
    std::lock_guard lock(open_mu_);
    open_ = false;
  }
  closing_.cancel();
  calls_.close();
}

std::optional<runtime::TrackedTask> Shared::admit_call() {
  std::lock_guard lock(open_mu_);
  if (!open_) return std::nullopt;
  return calls_.track();
}

}  // namespace tvl::mcp::mcp_server
