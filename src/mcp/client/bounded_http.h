#pragma once
// tvl::mcp::client bounded HTTP — the HTTP operations of a streamable-HTTP
// MCP connection, admitted one by one by the MCP memory budget: a POST
// reserves 32 MiB while it runs plus twice the event size granted to its
// answer, an event stream twice its granted event size while it is read,
// and an over-size event closes the whole connection with the frame-limit
// error. Session deletion is never refused.
//
// Thread safety: shared by the transport's threads; no lock of its own.

#include <memory>
#include <string_view>

#include "mcp/client/memory.h"
#include "mcp/protocol/protocol.h"

namespace tvl::mcp::client {

// The text of the transport failure a refused admission gives.
inline constexpr std::string_view kHttpMemoryLimit =
    "MCP HTTP response allocation was not admitted by the local memory budget";
inline constexpr std::uint64_t kPostAdmission = 33'554'432;

class BoundedHttp final : public protocol::HttpOps {
 public:
  BoundedHttp(std::shared_ptr<protocol::HttpOps> inner, FrameLimit frame, MemorySource memory = {})
      : inner_(std::move(inner)), frame_(std::move(frame)), memory_(std::move(memory)) {}

  protocol::Outcome<protocol::HttpAnswer> post(const protocol::HttpExchange& exchange,
                                               const protocol::EventSink& on_event,
                                               const tvl::runtime::CancellationToken& token) override;
  protocol::Outcome<protocol::HttpAnswer> open_stream(const protocol::HttpExchange& exchange,
                                                      const protocol::EventSink& on_event,
                                                      const tvl::runtime::CancellationToken& token) override;
  protocol::Outcome<void> delete_session(const protocol::HttpExchange& exchange,
                                         const tvl::runtime::CancellationToken& token) override;

  // Records an over-size event of a stream granted `granted` bytes.
  void observe_failure(const protocol::Failure& failure, std::uint64_t granted) const;

 private:
  std::shared_ptr<protocol::HttpOps> inner_;
  FrameLimit frame_;
  MemorySource memory_;
};

protocol::Failure http_memory_limit();

}  // namespace tvl::mcp::client
