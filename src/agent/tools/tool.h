#pragma once
// tvl::agent::tools — one agent tool: what it tells the model
// (`ToolDefinition`), how one call is prepared into a reviewable
// `PreparedTool` and executed, and the per-call `ToolContext`.
//
// The cycle of a call: `prepare` reads and checks everything and changes
// nothing; the caller combines the prepared effect class with the
// permission mode (agent/workspace/permission.h) and asks the user when it
// must; `execute` then receives the same arguments and the prepared tool and
// acts only on what was approved.
//
// Threads: there are no coroutines; `prepare` and `execute` block the
// calling thread, which should be a worker of the runtime (waits there are
// marked, so the runtime keeps its workers runnable). Tools run their file,
// database and archive work as one job on the blocking pool of the context
// engine's runtime and wait for it. Tools are immutable shared values and
// serve concurrent calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/effect.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "mods/resolutions/resolutions.h"
#include "platform/runtime/cancellation.h"

namespace tvl::agent::tools {

// What a tool tells the model. `effect` is the class the tool declares for
// itself; the class that counts for a call is the one in its PreparedTool.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;  // a JSON Schema object
  Effect effect = Effect::ReadOnly;

  // The chat-completions function tool, keys in byte order:
  // {"function": {"description", "name", "parameters"}, "type": "function"}.
  // `effect` is not part of it.
  json::Value as_json() const;
};

// The outcome of preparing one call.
struct PreparedTool {
  // The reviewed, stored plan that execution applies (file-changing tools).
  std::optional<transaction::FilePlan> plan;
  // Shown in the approval request and stored with it: the plan's JSON, a
  // tool-specific preview, or a copy of the arguments.
  json::Value preview;
  Effect effect = Effect::ReadOnly;
  // Set by a tool whose call must wait for the user's own answer whatever
  // the permission mode (a publication under the user's account). The
  // in-app runtime honours it; tools that set it are not exported.
  bool always_asks = false;
};

// Receives a progress value of a running call; the caller turns it into a
// "tool-progress" event.
using ProgressFn = std::function<void(const json::Value&)>;

// One call's context. Copies share the engine's state, the token and the
// callback.
struct ToolContext {
  // The caller: the desktop, an agent conversation or a local MCP session.
  // It also scopes resolution ids and paging sessions.
  sources::resolutions::ResolutionScope scope;
  // The caller's engine, with whatever external-path authority it carries.
  transaction::FileEngine engine;
  runtime::CancellationToken cancel;
  // Empty when the caller takes no progress.
  ProgressFn progress;

  // The owner of paged sessions: "desktop-tool", "agent:" + conversation id
  // or "mcp:" + session id.
  std::string read_page_scope() const;
  bool is_agent() const { return scope.kind == sources::resolutions::ResolutionScope::Kind::Conversation; }
  // Hands `value` to the progress callback, when there is one.
  void report_progress(const json::Value& value) const;
};

// The interface of one tool; operations in the order of their slots.
class AgentTool {
 public:
  virtual ~AgentTool() = default;

  // The definition the in-app agent sees.
  virtual ToolDefinition definition() const = 0;
  // A kind the host renders specially; none for almost every tool.
  virtual std::optional<std::string> host_tool_kind() const { return std::nullopt; }
  // The definition outside agents see through the local MCP server.
  virtual ToolDefinition inbound_definition() const { return definition(); }
  // A replacement for the arguments' text in the conversation history.
  virtual std::optional<std::string> history_arguments(std::string_view /*arguments*/) const {
    return std::nullopt;
  }
  // Validates the arguments and builds the preview; changes nothing.
  virtual Result<PreparedTool> prepare(const ToolContext& context, const json::Value& arguments) const = 0;
  // Runs the approved call; a tool that prepared a plan applies exactly it.
  virtual Result<json::Value> execute(const ToolContext& context, json::Value arguments,
                                      PreparedTool prepared) const = 0;
};

using SharedTool = std::shared_ptr<const AgentTool>;

}  // namespace tvl::agent::tools
