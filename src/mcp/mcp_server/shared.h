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
// What the sessions use of the desktop is the `Desktop` record, filled from
// the agent runtime by the server's owner.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/approval/approval.h"
#include "agent/events/events.h"
#include "agent/runtime/runtime.h"
#include "agent/tools/registry.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/resolutions/history.h"
#include "platform/runtime/runtime.h"
#include "store/settings/settings.h"

#include "mcp/mcp_server/authenticate.h"
#include "mcp/mcp_server/server_secret.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task_tracker.h"

namespace tvl::mcp::mcp_server {

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::size_t kMaxDesktopCalls = 8;

class DesktopSession;

// What a call of a session comes to before it is wrapped as a tool result:
// a value and whether it reports a failure.
struct ToolOutcome {
  json::Value value;
  bool is_error = false;
};

// The session tools (`tvl_session`, `tvl_events`) and the native execution
// of an exported desktop tool: the request handling reaches all three only
// through this interface, whose defaults are the real ones
// (desktop_session.h); tests put stand-ins in their place.
// Implementations are shared, immutable and called from any thread;
// `execute_native` blocks until the tool has ended and returns soon after
// `cancel` fires.
class SessionTools {
 public:
  virtual ~SessionTools() = default;
  virtual Result<ToolOutcome> session(const DesktopSession& session, const json::Value& arguments) const;
  virtual Result<ToolOutcome> events(const DesktopSession& session, const json::Value& arguments) const;
  virtual Result<ToolOutcome> execute_native(const DesktopSession& session, std::string_view name,
                                             const json::Value& arguments,
                                             const tvl::runtime::CancellationToken& cancel) const;
};

// What sessions and calls use of the desktop: a copy of the agent
// runtime's handles.
struct Desktop {
  agent::tools::ToolRegistry tools;
  std::shared_ptr<const settings::Settings> settings;
  // The agent event log the session's events are read from.
  std::optional<agent::events::Events> events;
  // The runtime's approvals: the desktop user answers a native call's
  // approval there.
  std::optional<agent::approval::Approvals> approvals;
  // The file engine the native calls' tools work through.
  std::optional<transaction::FileEngine> files;
  // The agent runtime whose owed final turn writes a session's turn joins
  // when its own final write fails, and which the session's next call
  // writes before it looks for a running turn. Without one, such a turn's
  // final write is tried once.
  std::shared_ptr<const agent::runtime::AgentRuntime> agent;
  // The inbound reader of `download_mod` arguments.
  sources::resolutions::DownloadTaskRecords download_records;
  // Runs the sessions' requests and the call tasks; outlives the server.
  tvl::runtime::Runtime* runtime = nullptr;
  // The clock of the MCP server table's rows; outlives the server.
  const env::Env* env = nullptr;
  std::shared_ptr<const SessionTools> session_tools = std::make_shared<const SessionTools>();
  // How long a native call may run before its token is cancelled.
  std::chrono::seconds call_limit{1800};
};

class Shared {
 public:
  explicit Shared(std::shared_ptr<const ServerSecret> secret, Desktop desktop = {});
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Stops admitting calls, fires the closing signal, closes the call
  // tracker (a waiter on an empty tracker wakes at once). Idempotent.
  void close();

  // A mark in the call tracker for a new call, or none once closed. The
  // flag is read and the mark taken under one lock, so the tracker sees
  // every call admitted before `close` and none after it.
  std::optional<tvl::runtime::TrackedTask> admit_call();

  const std::shared_ptr<const ServerSecret>& secret() const { return secret_; }
  const Desktop& desktop() const { return desktop_; }
  const tvl::runtime::CancellationToken& closing() const { return closing_; }
  const tvl::runtime::TaskTracker& calls() const { return calls_; }
  tvl::runtime::Semaphore& sessions() { return sessions_; }
  tvl::runtime::Semaphore& desktop_calls() { return desktop_calls_; }
  // What the gate in front of the endpoint reads.
  Gate gate() const { return Gate{secret_, closing_}; }

 private:
  std::mutex open_mu_;
  bool open_ = true;
  std::shared_ptr<const ServerSecret> secret_;
  tvl::runtime::CancellationToken closing_;
  tvl::runtime::TaskTracker calls_;
  tvl::runtime::Semaphore sessions_{kMaxSessions};
  tvl::runtime::Semaphore desktop_calls_{kMaxDesktopCalls};
  Desktop desktop_;
};

}  // namespace tvl::mcp::mcp_server
