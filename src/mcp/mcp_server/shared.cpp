/*
 * Closes and admits calls through one flag under one mutex, and gives the session tools their
 * default behaviour by forwarding to the free functions of desktop_session.h.
 */
#include "mcp/mcp_server/shared.h"

#include "mcp/mcp_server/desktop_session.h"

#include <utility>

namespace tvl::mcp::mcp_server {

Shared::Shared(std::shared_ptr<const ServerSecret> secret, Desktop desktop)
    : secret_(std::move(secret)), desktop_(std::move(desktop)) {}

Result<ToolOutcome> SessionTools::session(const DesktopSession& session, const json::Value& arguments) const {
  return session_tool(session, arguments);
}

Result<ToolOutcome> SessionTools::events(const DesktopSession& session, const json::Value& arguments) const {
  return events_tool(session, arguments);
}

Result<ToolOutcome> SessionTools::execute_native(const DesktopSession& session, std::string_view name,
                                                 const json::Value& arguments,
                                                 const tvl::runtime::CancellationToken& cancel) const {
  return native_call(session, name, arguments, cancel);
}

void Shared::close() {
  {
    // The lock covers only the flag. A call admitted earlier is already tracked by the time it is
    // released, and a later one is refused, so cancelling and closing the tracker can follow
    // outside it.
    std::lock_guard lock(open_mu_);
    open_ = false;
  }
  closing_.cancel();
  calls_.close();
}

std::optional<tvl::runtime::TrackedTask> Shared::admit_call() {
  std::lock_guard lock(open_mu_);
  if (!open_) return std::nullopt;
  return calls_.track();
}

}  // namespace tvl::mcp::mcp_server
