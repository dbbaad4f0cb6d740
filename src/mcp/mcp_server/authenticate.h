#pragma once
// tvl::mcp::mcp_server — the gate in front of the local MCP endpoint: every
// request must carry this run's bearer token, have no query, and bring a
// body of at most 512 KiB within 10 s that is JSON without the token in it,
// before the MCP service sees it. The gate keeps no state between requests;
// it reads only the run's secret and closing signal.
//
// Threads: a coroutine on the connection's executor, which must run one
// handler at a time (one thread or a strand); any number of connections run
// at once over one `Gate`. Request headers are never written anywhere by this layer:
// the Authorization value reaches the service only inside the request.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
// This Boost's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "mcp/mcp_server/server_secret.h"
#include "mcp/protocol_server/protocol_server.h"
#include "platform/runtime/cancellation.h"

namespace tvl::mcp::mcp_server {

using protocol_server::Request;
using protocol_server::Response;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
// The layer behind the gate; its response is returned unchanged. None when
// it wrote its answer to the stream itself (an event stream).
// The second argument is the body's JSON, parsed by the gate (none for an
// empty body).
using Service = std::function<boost::asio::awaitable<std::optional<Response>>(Request, std::optional<json::Value>)>;

// What the gate reads of the run's shared state.
struct Gate {
  std::shared_ptr<const ServerSecret> secret;
  // Fires once when the server begins to close.
  tvl::runtime::CancellationToken closing;
};

struct BodyLimits {
  std::size_t max_bytes = 512 * 1024;  // exactly this many are accepted
  std::chrono::milliseconds deadline{10'000};
};

// Judges one request whose head `parser` has read from `stream` (`buffer`
// holds what followed the head). The caller reads the head with the body
// limit at its maximum (`std::numeric_limits<std::uint64_t>::max()`; this
// Beast takes `boost::none` for a limit of zero), so that a large declared
// length is refused here, after the credentials. In order: closing 503;
// credentials refused 401 with "WWW-Authenticate: Bearer"; a query 400; a
// body over the limit or unreadable 413, not complete in time 408; a
// non-empty body that is not JSON or whose compact form holds the token
// 400. These answers have an empty body; those sent before the whole body
// was read ask for the connection to close, as the unread rest would be
// taken for the next request. Otherwise the buffered request goes to `next`
// and its answer is returned.
boost::asio::awaitable<std::optional<Response>> authenticate(const Gate& gate, boost::beast::tcp_stream& stream,
                                              boost::beast::flat_buffer& buffer, RequestParser& parser,
                                              const Service& next, BodyLimits limits = {});

}  // namespace tvl::mcp::mcp_server
