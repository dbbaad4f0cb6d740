#pragma once
// tvl::mcp::mcp_connections — the one registry of the application's MCP
// connections: per configured server id a start in progress or a live
// connection with the names of the agent tools it registered. Every way of
// opening or closing a connection goes through it: starts (by the user,
// the start-up restoration, the attachment converter, the local server),
// disconnects, removals and the invalidation after a plugin change.
//
// Locks, outermost first: the process-wide transaction write lock (only for
// starts of servers an adapter package declares, and plugin invalidation's
// caller), then the slots mutex, then the tool registry's lock and the
// database mutex inside the services called. The slots mutex is never held
// across a wait on the network, a child process or a timer.
//
// Threads: no coroutines. `start`, `restore`, `revoke` and
// `restore_requested` block until they finish (run them on the blocking
// pool or a worker); `list` and `invalidate_plugin` are short. Safe from
// any thread; copies share the slots.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/tools/registry.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "mcp/bridge/bridge.h"
#include "mcp/client/client.h"
#include "platform/runtime/cancellation.h"
#include "store/settings/settings.h"

namespace tvl::mcp::mcp_connections {

// One live connection as callers and the interface see it.
struct ConnectionInfo {
  std::string server_id;
  std::vector<std::string> tools;
  bool operator==(const ConnectionInfo&) const = default;
};
// {"serverId", "tools"}.
void json_write(json::Writer& w, const ConnectionInfo& info);

// Why a connection starts.
struct StartOrigin {
  enum class Kind : std::uint8_t { UserConfirmed = 0, Restore = 1, Attachment = 2, Local = 3 };
  Kind kind = Kind::UserConfirmed;
  bool accepts_unsandboxed_stdio = false;  // UserConfirmed
  // The start's parent: the attachment's caller, or what ends a user's
  // start or a restore (the process's exit); a start that is cancelled
  // abandons its connection (its child is ended and reaped) and remembers
  // no consent.
  runtime::CancellationToken caller;

  static StartOrigin user_confirmed(bool accepts, runtime::CancellationToken quit = {}) {
    return {Kind::UserConfirmed, accepts, std::move(quit)};
  }
  static StartOrigin restore(runtime::CancellationToken stop = {}) { return {Kind::Restore, false, std::move(stop)}; }
  static StartOrigin attachment(runtime::CancellationToken caller) { return {Kind::Attachment, false, std::move(caller)}; }
  static StartOrigin local() { return {Kind::Local, false, {}}; }
};

struct Starting {
  bool remembered = false;
  client::ServerConfig config;
  runtime::CancellationToken cancel;
  runtime::CancellationToken done;
};
struct Connected {
  client::McpClient client;
  std::vector<std::string> tools;
};
using Slot = std::variant<Starting, Connected>;

// The configuration a slot stands for.
const client::ServerConfig& slot_config(const Slot& slot);
// Consumes a slot already taken out of the map: a connected one has its
// tools unregistered and its session stopped, and hands its client back
// (for the caller to wait on); a starting one has its start cancelled.
std::optional<client::McpClient> revoke_slot(Slot slot, const agent::tools::ToolRegistry& registry);

// What a successful table change means for the server's live connection:
// Retire for a change of what would run, Keep when the connection
// configuration stayed the same (an edit of the description alone).
enum class TableChange : std::uint8_t { Retire = 0, Keep = 1 };
// The server table change that explains why a connection goes.
using TableAction = std::function<Result<TableChange>()>;
// A change that always retires the connection when it succeeds.
using RetiringAction = std::function<Result<void>()>;

struct RegistryOptions {
  client::ConnectOptions connect;             // runtime, memory and environment seams
  bridge::MakerDownloadFactory maker_download;  // filled by the maker-site download module
};

class McpConnections {
 public:
  // with_runtime: an empty table over the server table.
  McpConnections(std::shared_ptr<const client::ServerTable> servers, RegistryOptions options = {});

  // Connected slots in ascending byte order of the ids.
  std::vector<ConnectionInfo> list() const;

  // A live connection to `expected` with its tools registered; see the
  // module comment for the origins. The registry keeps another handle.
  Result<std::pair<ConnectionInfo, client::McpClient>> start(const settings::Settings& settings,
                                                             const agent::tools::ToolRegistry& registry,
                                                             client::ServerConfig expected, StartOrigin origin) const;
  // start with UserConfirmed and `quit` as its parent (Cancelled once it is
  // cancelled); Denied "请使用本地工具的启动和停止控件" for "tvl_local",
  // whose connection only the local server makes.
  Result<ConnectionInfo> connect(const settings::Settings& settings, const agent::tools::ToolRegistry& registry,
                                 client::ServerConfig expected, bool accepts_unsandboxed_stdio,
                                 const runtime::CancellationToken& quit = {}) const;

  // Runs `action` under the slots lock, then takes the server's slot out,
  // revokes it and waits for its client. The slot stays when the action
  // answers Keep, and when a Denied action hits a plugin server that has a
  // slot.
  Result<void> revoke(std::string_view id, const TableAction& action, const agent::tools::ToolRegistry& registry) const;
  Result<void> revoke(std::string_view id, const RetiringAction& action,
                      const agent::tools::ToolRegistry& registry) const;
  // revoke with forget_start: the server is not restored at the next launch.
  Result<void> disconnect(const agent::tools::ToolRegistry& registry, std::string_view id) const;
  // revoke of "tvl_local" with its row removed (an absent row is fine).
  Result<void> disconnect_local(const agent::tools::ToolRegistry& registry) const;

  // Drops the slots of `slug`'s servers that are no longer valid.
  void invalidate_plugin(const agent::tools::ToolRegistry& registry, std::string_view slug) const;

  // One remembered server, started with the Restore origin.
  Result<ConnectionInfo> restore(const settings::Settings& settings, const agent::tools::ToolRegistry& registry,
                                 std::string_view id) const;
  // Every remembered server, in id order, at most 4 at a time; `progress`
  // after each one. Failures are logged, never returned. Cancelling `stop`
  // abandons the starts in progress (their children are ended) and tries no
  // further server; the remembered consents stay, so the next launch
  // restores them again.
  void restore_requested(const settings::Settings& settings, const agent::tools::ToolRegistry& registry,
                         const std::function<void()>& progress, const runtime::CancellationToken& stop = {}) const;

  // A client of the built-in document converter "markitdown"
  // (markitdown.cpp), started with its remembered consent and `token` as
  // the start's parent, or reused. A slot whose connection closed is
  // revoked and reaped first. Failures: NotFound (no row), Invalid (not the
  // built-in stdio row), Denied (no remembered consent), Cancelled, Other
  // (the start failed, its display text appended), Unsupported (no
  // "convert_to_markdown").
  Result<client::McpClient> markitdown_client(const settings::Settings& settings,
                                              const agent::tools::ToolRegistry& registry,
                                              const runtime::CancellationToken& token) const;

  // The live connection of `config`'s id when it is connected with the
  // same connection configuration; else Conflict.
  static Result<std::pair<ConnectionInfo, client::McpClient>> attached(const Slot* slot,
                                                                      const client::ServerConfig& config);

  const std::shared_ptr<const client::ServerTable>& servers() const { return servers_; }

  struct State;

 private:
  Result<std::pair<ConnectionInfo, client::McpClient>> finish_start(const settings::Settings& settings,
                                                                    const agent::tools::ToolRegistry& registry,
                                                                    const client::ServerConfig& expected,
                                                                    const client::ConnectionConsent& consent,
                                                                    const StartOrigin& origin,
                                                                    const runtime::CancellationToken& cancel) const;

  std::shared_ptr<State> state_;
  std::shared_ptr<const client::ServerTable> servers_;
  RegistryOptions options_;
};

}  // namespace tvl::mcp::mcp_connections
