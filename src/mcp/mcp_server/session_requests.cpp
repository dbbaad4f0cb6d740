// What one session answers: server information, the tool list, tools/call
// with its limits and call task, and the wrapping of every outcome.

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "mcp/mcp_server/desktop_session.h"

namespace tvl::mcp::mcp_server {

namespace {

// The allow-list behind both `tools` and `dispatch`, so a tool left out is neither listed nor
// callable. The array size must equal the number of names: spare elements would be empty views,
// and `exported` would then accept an empty name.
constexpr std::array<std::string_view, 33> kExported = {
    "apply_file_ops",     "ask_user",        "check_modrinth_dependencies",
    "diagnose_game",      "download_mod",    "extract_preview",
    "inspect_install",    "install_mod",     "launch_game",
    "list_games",         "list_installs",   "list_mod_versions",
    "plan_file_ops",      "plan_install",    "preview_fomod",
    "read_dir",           "read_file",       "read_logs",
    "read_skill",         "register_game",   "remove_game",
    "resolve_mod",        "resolve_modrinth_dependency_graph",
    "restore_trash",      "rollback_transaction",
    "scan_games",         "search_mods",     "set_game_adapter",
    "snapshot_create",    "trash_paths",     "uninstall_mod",
    "update_game",        "verify_install_files",
};

// Its own result is the one tool that may take longer than any call limit.
constexpr std::string_view kUnlimitedTool = "resolve_modrinth_dependency_graph";
constexpr std::string_view kWithheld = "Desktop MCP result withheld";
// Sent after the tool has already run, so its effects may stand although the answer was dropped.
constexpr std::string_view kExceeded = "Desktop MCP response exceeded limit; inspect persisted result before retry";

// `additionalProperties` false tells the client what `only` enforces when the two session tools
// run: an unknown argument is an error.
json::Value object_schema(std::vector<json::Member> properties) {
  json::Value schema = json::Value::object();
  schema.add("type", "object");
  schema.add("properties", json::Value::object(std::move(properties)));
  schema.add("additionalProperties", false);
  return schema;
}

// Without a maximum the key is left out, so the schema states no upper bound.
json::Value integer(std::int64_t minimum, std::optional<std::int64_t> maximum) {
  json::Value v = json::Value::object();
  v.add("type", "integer");
  v.add("minimum", minimum);
  if (maximum) v.add("maximum", *maximum);
  return v;
}

// `content_text` is the text item that goes into `content`; `structured` carries the same outcome
// as JSON and is absent when the answer is only a notice.
json::Value tool_result(json::Value content_text, std::optional<json::Value> structured, bool is_error) {
  json::Value item = json::Value::object();
  item.add("type", "text");
  item.add("text", std::move(content_text));
  json::Value result = json::Value::object();
  result.add("content", json::Value::array({std::move(item)}));
  if (structured) result.add("structuredContent", std::move(*structured));
  result.add("isError", is_error);
  return result;
}

}  // namespace

bool exported(std::string_view name) {
  // Names with this prefix are refused before the list is consulted, so adding one to `kExported`
  // would not export it.
  if (name.starts_with("mcp__")) return false;
  return std::find(kExported.begin(), kExported.end(), name) != kExported.end();
}

json::Value DesktopSession::get_info() const {
  json::Value capabilities = json::Value::object();
  capabilities.add("tools", json::Value::object());
  json::Value server = json::Value::object();
  server.add("name", std::string(kServerName));
  server.add("version", std::string(kServerVersion));
  json::Value info = json::Value::object();
  info.add("capabilities", std::move(capabilities));
  info.add("serverInfo", std::move(server));
  info.add("instructions", std::string(kInstructions));
  return info;
}

// The two session tools are described here by hand, since they are not in `kExported` and the
// registry filter below would drop them. Registry definitions follow, and one that is malformed,
// too large or holds the token is left out without failing the whole listing.
std::vector<ListedTool> DesktopSession::tools() const {
  std::vector<ListedTool> out;
  {
    std::vector<json::Member> title;
    json::Value text = json::Value::object();
    text.add("type", "string");
    title.push_back({"title", std::move(text)});
    out.push_back({std::string(kSessionTool), "Create or read this connection's persistent conversation",
                   object_schema(std::move(title))});
  }
  {
    std::vector<json::Member> props;
    props.push_back({"after", integer(0, std::nullopt)});
    // The same range `events_tool` checks; change both together.
    props.push_back({"limit", integer(1, 200)});
    out.push_back({std::string(kEventsTool), "Read this connection's desktop Agent events; cannot approve requests",
                   object_schema(std::move(props))});
  }
  // Rendered under the registry's read lock; filtered after it.
  auto rendered = shared().desktop().tools.definitions_for([](std::string_view n) { return exported(n); }, true);
  const auto token = shared().secret()->token();
  for (const auto& definition : rendered) {
    const json::Value* f = definition.find("function");
    if (!f || !f->is_object()) continue;
    const json::Value* name = f->find("name");
    if (!name || !name->is_string() || !exported(name->as_string())) continue;
    auto text = json::to_text(*f);
    // A definition that holds the token is skipped whole instead of redacted. The empty check
    // matters because searching for an empty string always succeeds and would drop every tool.
    if (!text || (!token.empty() && text->find(token) != std::string::npos)) continue;
    const json::Value* parameters = f->find("parameters");
    if (!parameters || !parameters->is_object()) continue;
    if (text->size() > kMaxListedToolBytes) continue;
    const json::Value* description = f->find("description");
    // A missing or non-string description is listed as an empty one.
    out.push_back({name->as_string(), description && description->is_string() ? description->as_string() : "",
                   *parameters});
  }
  return out;
}

Result<ToolOutcome> DesktopSession::execute_native(std::string_view name, const json::Value& arguments,
                                                   const tvl::runtime::CancellationToken& cancel) const {
  return shared().desktop().session_tools->execute_native(*this, name, arguments, cancel);
}

// Runs one tool call in stages: refuse on shutdown, check the arguments, answer the session tools
// directly, then take the limits and run the native tool on the runtime. The checks come before
// the limits, so a refused call never occupies a slot. The caller blocks until the task ends.
Result<ToolOutcome> DesktopSession::dispatch(std::string_view name, const json::Value& arguments,
                                             const tvl::runtime::CancellationToken& request) const {
  Shared& state = shared();
  if (state.closing().is_cancelled()) return std::unexpected(AppError::cancelled());
  // One serialisation serves both checks below, and the token search therefore covers keys and
  // nested strings as well as top-level values.
  auto text = TVL_TRY(json::to_text(arguments));
  if (text.size() > kMaxArgumentBytes)
    return std::unexpected(
        AppError::invalid("Invalid or oversized MCP arguments").keyed("mcp.arguments_too_large", {}));
  if (text.find(state.secret()->token()) != std::string::npos)
    return std::unexpected(
        AppError::denied("Authentication material cannot be a tool argument").keyed("mcp.arguments_hold_token", {}));
  // An error from this check ends the call here, before any slot is taken or task spawned.
  if (name == "download_mod")
    TVL_TRY(sources::resolutions::inbound_download_request(arguments, state.desktop().download_records));
  const auto& tools = *state.desktop().session_tools;
  // These two return before the slot is taken, so a client can read events while its own native
  // call is still running.
  if (name == kEventsTool) return tools.events(*this, arguments);
  if (name == kSessionTool) return tools.session(*this, arguments);
  if (!exported(name))
    return std::unexpected(AppError::denied("Tool is not exported by the desktop MCP server")
                               .keyed("mcp.tool_not_exported", {{"tool", std::string(name)}}));

  // The limits go from narrow to wide: this session's slot, the permit shared by the desktop's
  // calls, then the server's admission mark. A second call in a busy session is thus refused
  // without touching the shared permits.
  auto slot = call_slot().try_acquire();
  if (!slot)
    return std::unexpected(
        AppError::conflict("This MCP session already has a running tool").keyed("mcp.session_tool_running", {}));
  auto permit = state.desktop_calls().try_acquire();
  if (!permit)
    return std::unexpected(AppError::conflict("Desktop MCP call limit reached").keyed("mcp.desktop_call_limit", {}));
  auto mark = state.admit_call();
  if (!mark) return std::unexpected(AppError::cancelled());
  tvl::runtime::Runtime* rt = state.desktop().runtime;
  // fault: the desktop is assembled with its runtime before the server starts
  if (!rt) return std::unexpected(AppError::other("Desktop MCP execution task failed"));

  // What the running call must hold until it ends. Members are destroyed in reverse order, which
  // would drop `mark` first, so the task releases them by hand in the order it needs.
  struct Held {
    tvl::runtime::SemaphorePermit slot;
    tvl::runtime::SemaphorePermit permit;
    std::optional<DesktopSession> session;
    tvl::runtime::TrackedTask mark;
  };
  // Shared ownership lets copies of the closure refer to one set of permits; the cloned session
  // keeps the task independent of the object `dispatch` was called on.
  auto held = std::make_shared<Held>(Held{std::move(*slot), std::move(*permit), clone(), std::move(*mark)});
  // `name` is copied into a string because the parameter is only a view of the caller's text.
  auto task = rt->spawn([held, rt, name = std::string(name), arguments, request]() {
    const DesktopSession& session = *held->session;
    // One token for the tool, cancelled by whichever comes first: the request, the server closing
    // or the time limit. Using `request` itself would leave the other two with nothing to cancel.
    tvl::runtime::CancellationToken call;
    auto on_request = request.on_cancel([call] { call.cancel(); });
    auto on_closing = session.shared().closing().on_cancel([call] { call.cancel(); });
    tvl::runtime::TimerHandle timer;
    if (name != kUnlimitedTool) timer = rt->run_after(session.shared().desktop().call_limit, [call] { call.cancel(); });
    std::optional<Result<ToolOutcome>> outcome(session.execute_native(name, arguments, call));
    // The timer and both registrations are dropped once the tool has returned, since there is
    // nothing left for them to cancel.
    timer.cancel();
    on_request.reset();
    on_closing.reset();
    // Released before the outcome is handed over, so that the session's
    // next call, sent as soon as this answer arrives, finds them free; the
    // tracker's mark goes last.
    held->slot.release();
    held->permit.release();
    held->session.reset();
    held->mark.reset();
    return outcome;
  });
  auto got = task.get();
  // Two layers are checked: whether the task delivered anything, and whether that holds an
  // outcome. An error reported by the tool sits one layer deeper and is returned unchanged.
  if (!got || !*got)
    return std::unexpected(AppError::other("Desktop MCP execution task failed").keyed("mcp.desktop_task_failed", {}));
  return std::move(**got);
}

// Turns an outcome into a reply. A failed tool is still a successful reply with `isError` true, so
// the client can read why; an RPC error is used only when the value cannot be redacted or
// serialised.
protocol_server::Reply wrap_result(const ServerSecret& secret, const Result<ToolOutcome>& outcome) {
  json::Value value;
  bool is_error = true;
  if (outcome) {
    value = outcome->value;
    is_error = outcome->is_error;
  } else {
    value = json::Value::object();
    // The error text is redacted before it enters the object, and the object is redacted again
    // below with everything else.
    value.add("error", secret.text(outcome.error().display()));
  }
  auto redacted = secret.value(value);
  if (!redacted) return std::unexpected(protocol_server::RpcError{protocol_server::kInternalError, std::string(kWithheld)});
  auto text = json::to_text(*redacted);
  if (!text) return std::unexpected(protocol_server::RpcError{protocol_server::kInternalError, std::string(kWithheld)});
  // `text` had to be made from `redacted` before this line, which moves both away.
  json::Value result = tool_result(std::move(*text), std::move(*redacted), is_error);
  auto whole = json::to_text(result);
  // The value appears twice, as text and as structured content, so passing the first limit is not
  // enough: a 600 KiB value is accepted by `value` but makes a reply of over 1200 KiB, which is
  // replaced by the short notice.
  if (!whole || whole->size() > kMaxResultBytes) return tool_result(std::string(kExceeded), std::nullopt, true);
  return result;
}

namespace {

// Connects the protocol server to one session: it maps method names to session calls and shapes
// their replies, while limits and redaction stay in `dispatch` and `wrap_result`.
class Handler final : public protocol_server::SessionHandler {
 public:
  explicit Handler(DesktopSession session) : session_(std::move(session)) {}

  json::Value server_info() const override { return session_.get_info(); }

  protocol_server::Reply handle(std::string_view method, const json::Value& params,
                                const tvl::runtime::CancellationToken& cancel) override {
    using protocol_server::RpcError;
    if (method == "tools/list") {
      // The reply holds the complete list, so no cursor is ever handed out and any that arrives is
      // refused, even a null one.
      if (params.is_object() && params.find("cursor"))
        return std::unexpected(RpcError{protocol_server::kInvalidParams, "Pagination is not supported"});
      json::Value list = json::Value::array();
      for (auto& tool : session_.tools()) {
        json::Value entry = json::Value::object();
        entry.add("name", std::move(tool.name));
        entry.add("description", std::move(tool.description));
        entry.add("inputSchema", std::move(tool.input_schema));
        list.push_back(std::move(entry));
      }
      json::Value result = json::Value::object();
      result.add("tools", std::move(list));
      return result;
    }
    if (method == "tools/call") {
      const json::Value* name = params.is_object() ? params.find("name") : nullptr;
      const json::Value* arguments = params.is_object() ? params.find("arguments") : nullptr;
      // Missing or null arguments count as an empty object; an array, string or number is refused
      // before a tool is looked up.
      if (!name || !name->is_string() || (arguments && !arguments->is_object() && !arguments->is_null()))
        return std::unexpected(RpcError{protocol_server::kInvalidParams, "Invalid params"});
      json::Value args = arguments && arguments->is_object() ? *arguments : json::Value::object();
      return wrap_result(*session_.shared().secret(), session_.dispatch(name->as_string(), args, cancel));
    }
    // Any other method gets the protocol server's standard reply.
    return protocol_server::default_reply(method);
  }

  // A native call keeps the call slot until it has really ended, also
  // after its client stopped waiting.
  bool busy() const override { return session_.call_slot().available_permits() == 0; }

 private:
  DesktopSession session_;
};

}  // namespace

std::shared_ptr<protocol_server::SessionHandler> session_handler(DesktopSession session) {
  return std::make_shared<Handler>(std::move(session));
}

}  // namespace tvl::mcp::mcp_server
