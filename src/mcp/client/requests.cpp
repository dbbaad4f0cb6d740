// Requests on a live connection: the operation lock, staleness, the race of
// one request, tool calls, the tool listing and the disconnect.

#include <csignal>
#include <limits>

#include <fmt/format.h>

#include "base/json/json.h"
#include "mcp/client/client.h"
#include "mcp/client/client_impl.h"

namespace tvl::mcp::client {

namespace {

using detail::sat_add;
using detail::sat_mul;

// Stands in for whatever the peer sent when its answer is malformed or contains a secret. The text
// is fixed, so no remote wording reaches an error message.
AppError suppressed() {
  return AppError::other("MCP request failed (remote details suppressed)").keyed("mcp.request_failed", {});
}

// The length counts bytes, not characters: 256 bytes pass and 257 are refused.
bool bad_name(std::string_view name) { return name.empty() || name.size() > 256 || detail::has_control(name); }

}  // namespace

AppError connection_closed() { return AppError::other("MCP 连接已关闭；远端工具可能已经产生外部影响"); }

// Only an HTTP transport failure that carries a limit gets a message of its own, and the body
// limit wins when both are set. Any other failure loses its details in suppressed().
AppError service_failure(const protocol::Failure& f) {
  if (f.kind == protocol::Failure::Kind::Transport && f.http) {
    if (f.body_limit)
      return AppError::invalid(fmt::format("MCP HTTP 响应超过 SDK 传输上限（{} 字节），请缩小单次响应。", *f.body_limit))
          .keyed("mcp.http_response_too_large", {{"bytes", std::to_string(*f.body_limit)}});
    if (f.memory_limit) return memory_error();
  }
  return suppressed();
}

// Sorts a failed conversion by error kind. An Invalid error keeps its detail and gains the hint;
// any other kind except Cancelled gets a general message without the original detail.
AppError attachment_call_error(const AppError& e) {
  constexpr std::string_view kHint = "MarkItDown 不支持转换结果分页。请按页或章节拆分源文档，或另存为 UTF-8 文本。";
  // The detail is the limit's own refusal, told before the hint.
  if (e.kind() == error::Kind::Invalid)
    return AppError::invalid(e.detail() + std::string(kHint))
        .keyed("mcp.markitdown_result_too_large", {{"detail", e.detail()}});
  // Cancellation passes through unchanged, so a caller can still tell it from a failed conversion.
  if (e.kind() == error::Kind::Cancelled) return e;
  return AppError::other(fmt::format("MarkItDown MCP 调用失败。{}也可在「设置 → 工具」中重新启动 MarkItDown 后重试。", kHint))
      .keyed("mcp.markitdown_call_failed", {});
}

// A connection counts as closed from any of three signs: the shared token, a service that no
// longer runs, or the service's own stop token.
bool McpClient::is_closed() const {
  return shared_->closed.is_cancelled() || !shared_->service->running() || shared_->service->stopped().is_cancelled();
}

// Blocks until the connection closes or the caller's token fires. The result is read from the
// connection's token, so it is true when both fired and false when only the caller gave up.
bool McpClient::disconnected(const runtime::CancellationToken& token) const {
  runtime::CancellationToken any;
  auto r1 = shared_->closed.on_cancel([any] { any.cancel(); });
  auto r2 = token.on_cancel([any] { any.cancel(); });
  any.wait_for(std::chrono::milliseconds::max());
  return shared_->closed.is_cancelled();
}

// Waits for the operation lock while three events can break the wait: a frame overflow, the
// caller's cancellation and the closing of the connection. All three feed one token because
// acquire takes just one.
Result<OperationGuard> McpClient::lock_operation(const runtime::CancellationToken& token) const {
  auto& s = *shared_;
  runtime::CancellationToken any;
  auto r1 = s.frame_limit.overflowed_token().on_cancel([any] { any.cancel(); });
  auto r2 = token.on_cancel([any] { any.cancel(); });
  auto r3 = s.closed.on_cancel([any] { any.cancel(); });
  auto permit = s.operation_lock.acquire(any);
  // These checks run even when the permit was granted, since an event may arrive at the same
  // moment; returning an error then drops the permit. Their order decides which cause is reported:
  // an overflow hides a cancellation, and a cancellation hides a close.
  if (s.frame_limit.overflowed()) return std::unexpected(s.frame_limit.error());
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (s.closed.is_cancelled()) return std::unexpected(AppError::conflict("MCP 连接已关闭；请重新确认并连接"));
  if (!permit) return std::unexpected(AppError::cancelled());
  return std::move(*permit);
}

// Compares the configuration this client was opened with to the stored one before a tool call. A
// failed lookup, a changed connection setting or a disabled server stops the live connection, so
// the old session can't be used any further.
Result<void> McpClient::ensure_current() const {
  auto stored = servers_->get(config_.id);
  if (!stored) {
    shared_->stop();
    return std::unexpected(stored.error());
  }
  if (!stored->same_connection_config(config_) || !stored->enabled) {
    shared_->stop();
    return std::unexpected(AppError::denied("MCP configuration changed or was disabled; reconnect with confirmation")
                               .keyed("mcp.changed_or_disabled", {{"name", config_.name}}));
  }
  // Tested last, so a changed or disabled server is reported as such even if its session has
  // already ended.
  if (is_closed())
    return std::unexpected(
        AppError::conflict("MCP session closed; reconnect with confirmation")
            .keyed("mcp.connection_closed_reconnect", {}));
  return {};
}

// Uses the same order of causes as lock_operation. The closed case differs: here a request has
// already been sent, so the error warns of possible external effects.
Result<void> McpClient::check_request_active(const runtime::CancellationToken& token) const {
  if (shared_->frame_limit.overflowed()) return std::unexpected(shared_->frame_limit.error());
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (shared_->closed.is_cancelled()) return std::unexpected(connection_closed());
  return {};
}

// Sends one request and waits for the first of an answer, a token or the deadline. It neither
// takes the operation lock nor stops the connection; both are up to the caller. Callers must test
// the kind first and then the value, because Completed can also hold an error.
RequestOutcome McpClient::request(const runtime::CancellationToken& token,
                                  std::optional<std::chrono::milliseconds> timeout, std::string_view method,
                                  json::Value params) const {
  auto& s = *shared_;
  auto pending = s.service->request(method, std::move(params));
  // The order must match the kinds array below, which is indexed by the position of the token that
  // fired: position 1 is the caller's token and gives Cancelled.
  const runtime::CancellationToken* tokens[] = {&s.frame_limit.overflowed_token(), &token, &s.closed};
  auto woken = pending.wait(tokens, timeout ? runtime::Deadline(*timeout) : runtime::Deadline::never());
  using W = protocol::PendingRequest::Woken::Kind;
  if (woken.kind == W::Token) {
    static constexpr RequestOutcome::Kind kinds[] = {RequestOutcome::Kind::FrameExceeded,
                                                     RequestOutcome::Kind::Cancelled, RequestOutcome::Kind::Closed};
    return {kinds[woken.token]};
  }
  // A timeout is returned as Completed with an error inside, so it takes the callers' path for
  // failed answers and not outcome_error.
  if (woken.kind == W::TimedOut)
    return {RequestOutcome::Kind::Completed,
            std::unexpected(AppError::other("MCP request timed out; external effects may already have occurred")
                                .keyed("mcp.request_timed_out", {}))};
  auto answer = pending.take();
  if (!answer) return {RequestOutcome::Kind::Completed, std::unexpected(s.frame_limit.prefer_overflow(service_failure(answer.error())))};
  return {RequestOutcome::Kind::Completed, std::move(*answer)};
}

// Meant for kinds other than Completed. The default branch serves Closed, and would also report a
// Completed outcome as a closed connection.
AppError McpClient::outcome_error(RequestOutcome::Kind kind) const {
  switch (kind) {
    case RequestOutcome::Kind::FrameExceeded: return shared_->frame_limit.error();
    case RequestOutcome::Kind::Cancelled: return AppError::cancelled();
    default: return connection_closed();
  }
}

// Measures the JSON size of a message against the frame limit and returns it for memory
// accounting. The label names the measured part in the error.
Result<std::uint64_t> McpClient::message_bytes(const json::Value& message, std::string_view label) const {
  const std::uint64_t limit = shared_->frame_limit.limit();
  auto n = json_bytes(message, limit);
  if (!n) return std::unexpected(single_frame_error(label, limit));
  return *n;
}

// Runs one tool call under the operation lock, which is held until the redacted result is
// returned. Refused arguments or a failed memory charge before the request leave the connection
// open; after it, every failure goes through fail.
Result<json::Value> McpClient::call_tool(std::string_view remote_name, const json::Value& arguments,
                                         const runtime::CancellationToken& token) const {
  auto guard = TVL_TRY(lock_operation(token));
  TVL_TRY(ensure_current());
  if (!arguments.is_object()) return std::unexpected(AppError::invalid("MCP 工具参数必须是 JSON 对象"));
  McpMemory memory(shared_->memory);
  TVL_TRY(memory.charge(json_heap_bytes(arguments)));
  // The serialized size is charged twice below, so it may fill only half of what is left. With a
  // limit of 100 and 40 charged, room is 30, and charging 60 just fits. The comparison keeps the
  // unsigned subtraction from wrapping when nothing is left.
  std::uint64_t room = memory.limit() > memory.charged() ? (memory.limit() - memory.charged()) / 2 : 0;
  auto size = json_bytes(arguments, room);
  if (!size) return std::unexpected(memory_error());
  TVL_TRY(memory.charge(sat_mul(*size, 2)));

  json::Value params = json::Value::object();
  params.add("name", std::string(remote_name));
  params.add("arguments", arguments);
  // No timeout is set: the wait ends with an answer, an overflow, a cancellation or a close.
  auto outcome = request(token, std::nullopt, "tools/call", std::move(params));
  // From here on the outcome is uncertain: every failure ends the connection.
  auto fail = [&](AppError e) -> Result<json::Value> {
    shared_->stop();
    return std::unexpected(std::move(e));
  };
  if (outcome.kind != RequestOutcome::Kind::Completed) return fail(outcome_error(outcome.kind));
  if (!outcome.value) return fail(outcome.value.error());
  json::Value result = std::move(*outcome.value);
  if (!result.is_object()) return fail(suppressed());
  // A result without "content" is accepted; only one that is present and not an array is refused.
  if (const json::Value* content = result.find("content"); content && !content->is_array()) return fail(suppressed());
  // The budget is computed afresh because the wait for the answer may have been long.
  memory.set_limit(memory_budget(shared_->memory));
  auto bytes = message_bytes(result, "工具结果");
  if (!bytes) return fail(bytes.error());
  // Redaction needs more working memory, so the charge depends on whether secrets exist: a result
  // of 1000 bytes is charged 22000 with them and 2000 without.
  if (auto c = memory.charge(sat_mul(*bytes, shared_->has_secrets ? 22 : 2)); !c) return fail(c.error());
  const std::uint64_t heap = json_heap_bytes(result);
  if (auto c = memory.charge(sat_mul(heap, shared_->has_secrets ? 2 : 1)); !c) return fail(c.error());
  auto redacted = shared_->secrets.redact_value(std::move(result));
  if (!redacted) return fail(redacted.error());
  // Replacement text can be longer than the secret it covers, so the size is held to the frame
  // limit a second time.
  if (auto b = message_bytes(*redacted, "脱敏后的工具结果"); !b) return fail(b.error());
  const std::uint64_t grown = json_heap_bytes(*redacted);
  // Only growth is charged: from 1000 to 1300 adds 300, while a smaller value gives nothing back.
  if (grown > heap)
    if (auto c = memory.charge(grown - heap); !c) return fail(c.error());
  // A cancellation during redaction still discards the result and ends the connection.
  if (auto active = check_request_active(token); !active) return fail(active.error());
  return std::move(*redacted);
}

// Follows the listing page by page and returns the catalog only after the last page. Any error
// drops what was gathered, so callers don't get a partial list.
Result<std::vector<McpTool>> McpClient::discover_tools(const runtime::CancellationToken& token) const {
  ToolCatalog catalog(shared_->memory);
  std::optional<std::string> cursor;
  for (;;) {
    json::Value params = json::Value::object();
    if (cursor) params.add("cursor", *cursor);
    // The 30 seconds apply to each page, not to the whole listing.
    auto outcome = request(token, std::chrono::seconds(30), "tools/list", std::move(params));
    if (outcome.kind != RequestOutcome::Kind::Completed) return std::unexpected(outcome_error(outcome.kind));
    if (!outcome.value) return std::unexpected(shared_->frame_limit.prefer_overflow(outcome.value.error()));
    json::Value page = std::move(*outcome.value);
    const json::Value* tools = page.is_object() ? page.find("tools") : nullptr;
    if (!tools || !tools->is_array()) return std::unexpected(suppressed());
    std::optional<std::string> next;
    // A missing or null cursor marks the last page; any other value that isn't a string is
    // refused.
    if (const json::Value* nc = page.find("nextCursor"); nc && !nc->is_null()) {
      if (!nc->is_string()) return std::unexpected(suppressed());
      next = nc->as_string();
    }
    // Created anew for each page, so its charge ends with the page, while the catalog lives
    // through the whole loop.
    McpMemory page_memory(shared_->memory);
    auto page_bytes = TVL_TRY(message_bytes(page, "工具列表单页"));
    TVL_TRY(page_memory.charge(sat_mul(page_bytes, 3)));
    catalog.refresh_limit();
    // An empty page that promises another would let the loop run without gaining tools. An empty
    // last page is fine.
    if (tools->items().empty() && next) return std::unexpected(AppError::invalid("MCP 工具分页未取得进展"));
    for (const json::Value& tool : tools->items()) {
      TVL_TRY(check_request_active(token));
      const json::Value* name = tool.is_object() ? tool.find("name") : nullptr;
      // The catalog spans all pages, so a name repeated on a later page is refused too.
      if (!name || !name->is_string() || bad_name(name->as_string()) || catalog.has_name(name->as_string()))
        return std::unexpected(AppError::invalid("MCP 工具名称无效或重复"));
      const json::Value* schema = tool.find("inputSchema");
      if (!schema || !schema->is_object()) return std::unexpected(suppressed());
      std::string description;
      if (const json::Value* d = tool.find("description"); d && d->is_string()) description = d->as_string();
      McpMemory tool_memory(shared_->memory);
      if (shared_->has_secrets) {
        auto schema_bytes = TVL_TRY(message_bytes(*schema, "工具参数定义"));
        // With a schema of 1000 bytes, a description of 200 and a schema heap of 3000, the charge
        // is 1200 * 12 + 3000 * 2 = 20400.
        std::uint64_t n = sat_add(sat_mul(sat_add(schema_bytes, description.size()), 12),
                                  sat_mul(json_heap_bytes(*schema), 2));
        TVL_TRY(tool_memory.charge(n));
      }
      const auto& secrets = shared_->secrets;
      // A name can't be redacted like a description, because call_tool must send it back exactly
      // as the server knows it.
      if (secrets.contains(name->as_string())) return std::unexpected(suppressed());
      // Redaction rebuilds objects in key order: only a change of members
      // or values means the schema held a secret. The schema is kept as the
      // server gave it.
      auto redacted_schema = secrets.redact_value(*schema);
      if (!redacted_schema || !json::equal_unordered(*redacted_schema, *schema)) return std::unexpected(suppressed());
      McpTool entry{namespaced_tool_name(config_.id, name->as_string()), name->as_string(),
                    secrets.redact_text(description), *schema};
      auto entry_value = TVL_TRY(json::to_value(entry));
      TVL_TRY(message_bytes(entry_value, "工具定义"));
      TVL_TRY(catalog.push(std::move(entry)));
    }
    TVL_TRY(check_request_active(token));
    if (!next) return catalog.take();
    TVL_TRY(catalog.record_cursor(*next));
    cursor = std::move(next);
  }
}

// Stops the connection, then reaps the child process if there is one. A later call finds no child
// and reports success for that step.
Result<void> McpClient::disconnect_and_wait() const {
  shared_->stop();
  std::optional<process::Child> child;
  {
    // The child is taken out under the lock and reaped after it is released, so a slow exit
    // doesn't block others that need the mutex.
    std::lock_guard lock(shared_->child_mu);
    child = std::move(shared_->child);
    // Moving from an optional leaves it engaged; without the reset a second call would try to reap
    // an emptied child.
    shared_->child.reset();
  }
  Result<void> reaped = child ? reap_child(*child) : Result<void>();
  // The service's threads end and an HTTP session is deleted now, not when
  // the last handle goes.
  shared_->service->shutdown();
  // Returned only after the shutdown, so a failed reap doesn't skip it.
  return reaped;
}

}  // namespace tvl::mcp::client
