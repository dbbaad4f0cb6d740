#pragma once
// tvl::mcp::mcp_server::DesktopSession — one MCP session of the local
// server, made by the session factory for every initialize without a
// session id. A session is four shared handles; `clone` copies them, so the
// transport and each call task of the session hold copies of one session.
// The session's permit of the run's 32 goes back when the last copy is
// dropped, so a call still running keeps its session counted.
//
// Thread safety: copies may be used from any thread; the conversation slot
// has its own mutex, and the call slot is a semaphore.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "mcp/mcp_server/shared.h"
#include "platform/runtime/sync.h"

namespace tvl::mcp::mcp_server {

// The session's conversation, chosen at its first use. Hold `mu` across the
// look and the creation so that one session makes one conversation.
struct ConversationSlot {
  std::mutex mu;
  std::optional<std::string> id;
};

class DesktopSession {
 public:
  DesktopSession clone() const { return *this; }

  Shared& shared() const { return *shared_; }
  const std::shared_ptr<Shared>& shared_handle() const { return shared_; }
  ConversationSlot& conversation() const { return *conversation_; }
  // One permit: at most one native call of this session at a time.
  runtime::Semaphore& call_slot() const { return *call_slot_; }

 private:
  friend Result<DesktopSession> open_session(const std::shared_ptr<Shared>& shared);
  DesktopSession() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ConversationSlot> conversation_;
  std::shared_ptr<runtime::Semaphore> call_slot_;
  std::shared_ptr<const runtime::SemaphorePermit> session_permit_;
};

// The session factory: takes one of the run's session permits without
// waiting. None free: Io "MCP session limit reached", and no session opens.
Result<DesktopSession> open_session(const std::shared_ptr<Shared>& shared);

}  // namespace tvl::mcp::mcp_server
