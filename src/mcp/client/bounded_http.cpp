// Admission of streamable-HTTP exchanges by the MCP memory budget.

#include "mcp/client/bounded_http.h"

namespace tvl::mcp::client {

// Puts the POSTs and event streams of a connection through the memory budget before the wrapped
// HttpOps runs them. post and open_stream send a copy of the exchange that carries the granted
// event size, and pass a failure to observe_failure, which records an over-size event as a frame
// overflow. A refused grant returns http_memory_limit() and sends nothing; startup_failure_hint
// reads its flags.
protocol::Failure http_memory_limit() {
  protocol::Failure f{protocol::Failure::Kind::Transport, std::string(kHttpMemoryLimit)};
  f.http = true;
  f.memory_limit = true;
  return f;
}

// The overflow is recognised by its exact text, so `granted` must be the size sent in the
// exchange, not the one first asked for.
void BoundedHttp::observe_failure(const protocol::Failure& failure, std::uint64_t granted) const {
  if (failure.text == protocol::sse_overflow_text(granted)) frame_.overflow(granted);
}

protocol::Outcome<protocol::HttpAnswer> BoundedHttp::post(const protocol::HttpExchange& exchange,
                                                          const protocol::EventSink& on_event,
                                                          const runtime::CancellationToken& token) {
  McpMemory admission(memory_);
  if (!admission.charge(kPostAdmission)) return std::unexpected(http_memory_limit());
  // Counted apart from the 32 MiB, under the same limit, so that the event grant stays when `held`
  // is released.
  McpMemory events = McpMemory::with_limit(admission.limit());
  auto granted = events.frame_bytes(exchange.max_event_size);
  if (!granted) return std::unexpected(http_memory_limit());
  protocol::HttpExchange bounded = exchange;
  bounded.max_event_size = *granted;
  // The admission covers the exchange until its answer's form is known; a
  // streamed answer then keeps only its event grant.
  std::optional<McpMemory> held(std::move(admission));
  auto sink = [&](protocol::SseEvent ev) {
    // The first event proves a streamed answer; without one the 32 MiB stay reserved until post
    // returns.
    held.reset();
    return on_event(std::move(ev));
  };
  auto answer = inner_->post(bounded, sink, token);
  if (!answer) observe_failure(answer.error(), *granted);
  return answer;
}

protocol::Outcome<protocol::HttpAnswer> BoundedHttp::open_stream(const protocol::HttpExchange& exchange,
                                                                 const protocol::EventSink& on_event,
                                                                 const runtime::CancellationToken& token) {
  McpMemory events(memory_);
  auto granted = events.frame_bytes(exchange.max_event_size);
  if (!granted) return std::unexpected(http_memory_limit());
  protocol::HttpExchange bounded = exchange;
  bounded.max_event_size = *granted;
  auto answer = inner_->open_stream(bounded, on_event, token);
  if (!answer) observe_failure(answer.error(), *granted);
  return answer;
}

protocol::Outcome<void> BoundedHttp::delete_session(const protocol::HttpExchange& exchange,
                                                    const runtime::CancellationToken& token) {
  // Nothing is charged, so a session can be ended even with the budget used up.
  return inner_->delete_session(exchange, token);
}

}  // namespace tvl::mcp::client
