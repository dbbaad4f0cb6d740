/*
 * Opens a session by taking its permit first and building the shared handles only once it is held,
 * so a refusal creates nothing.
 */
#include "mcp/mcp_server/desktop_session.h"

#include <system_error>
#include <utility>

namespace tvl::mcp::mcp_server {

Result<DesktopSession> open_session(const std::shared_ptr<Shared>& shared) {
  auto permit = shared->sessions().try_acquire();
  if (!permit)
    return std::unexpected(
        AppError::io(std::make_error_code(std::errc::resource_unavailable_try_again), "MCP session limit reached"));
  DesktopSession session;
  session.shared_ = shared;
  session.conversation_ = std::make_shared<ConversationSlot>();
  session.call_slot_ = std::make_shared<tvl::runtime::Semaphore>(1);
  // Declared last in the class, so each copy drops it before its handle on the shared state.
  session.session_permit_ = std::make_shared<const tvl::runtime::SemaphorePermit>(std::move(*permit));
  return session;
}

}  // namespace tvl::mcp::mcp_server
