#pragma once
// tvl::mcp::mcp_server::Shared — the state one run of the local MCP server
// shares between its gate, its sessions and their tool calls: the run's
// secret, the closing signal, the tracker of call tasks (its count is the
// run's active calls), and the limits of 32 sessions and 8 calls at once.
// A new one is made at every start and never outlives that run.
//
// Thread safety: every member is safe from any thread. Locks: the open-flag
// mutex is the server's innermost lock (only the tracker's own mutex and a
// cancellation token's come after it) and is never held across a wait.
//
// Seam: the agent runtime that sessions and calls use (settings, database,
// tool registry, events, history) joins this record with the agent runtime
// itself; until then the request handling reaches none of it through here.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "mcp/mcp_server/authenticate.h"
#include "mcp/mcp_server/server_secret.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task_tracker.h"

namespace tvl::mcp::mcp_server {

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::size_t kMaxDesktopCalls = 8;

class Shared {
 public:
  explicit Shared(std::shared_ptr<const ServerSecret> secret);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Stops admitting calls, fires the closing signal, closes the call
  // tracker (a waiter on an empty tracker wakes at once). Idempotent.
  void close();

  // A mark in the call tracker for a new call, or none once closed. The
  // flag is read and the mark taken under one lock, so the tracker sees
  // every call admitted before `close` and none after it.
  std::optional<runtime::TrackedTask> admit_call();

  const std::shared_ptr<const ServerSecret>& secret() const { return secret_; }
  const runtime::CancellationToken& closing() const { return closing_; }
  const runtime::TaskTracker& calls() const { return calls_; }
  runtime::Semaphore& sessions() { return sessions_; }
  runtime::Semaphore& desktop_calls() { return desktop_calls_; }
  // What the gate in front of the endpoint reads.
  Gate gate() const { return Gate{secret_, closing_}; }

 private:
  std::mutex open_mu_;
  bool open_ = true;
  std::shared_ptr<const ServerSecret> secret_;
  runtime::CancellationToken closing_;
  runtime::TaskTracker calls_;
  runtime::Semaphore sessions_{kMaxSessions};
  runtime::Semaphore desktop_calls_{kMaxDesktopCalls};
};

}  // namespace tvl::mcp::mcp_server
