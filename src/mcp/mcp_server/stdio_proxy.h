#pragma once
// tvl::mcp::mcp_server — the "--mcp-stdio" proxy: a bridge from an outside
// MCP client on standard input and output (newline-delimited JSON-RPC, the
// server role toward it) to this machine's running local server over
// streamable HTTP. The endpoint must be numeric loopback http with an
// explicit port and the path "/mcp" and nothing else; the token 64 hex
// digits. Lines of at most 512 KiB (newline included) are read; a longer
// one is discarded through its newline, a carriage return before the
// newline removed, empty and non-JSON lines skipped, and JSON that is no
// client message answered with -32600 "Invalid request". Every message is
// forwarded as it is: at most 8 forwards whose POST has not ended (counted
// per message, not per id; a ninth message ends the proxy), at most 4
// request POSTs at once with the rest queued in the transport, and
// notifications and responses beside them so that a cancellation is never
// stuck behind the requests. The server's messages are written back in
// arrival order. Standard input ending is success; a failed forward, a lost
// session or a failed write ends the proxy with its error. Nothing is
// logged.
//
// Threads: `run_proxy_io` blocks the calling thread, which only reads the
// input and hands messages on (it never waits for the server); the
// transport's POSTs run on its persistent workers, and the output has one
// mutex.

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace tvl::mcp::mcp_server {

inline constexpr std::size_t kMaxProxyLine = 524'288;
inline constexpr std::size_t kMaxProxyInFlight = 8;

// Relays between the two descriptors until `in` ends.
Result<void> run_proxy_io(int in, int out, std::string_view endpoint, std::string_view token);
// run_proxy_io over standard input and output.
Result<void> run_stdio_proxy(std::string_view endpoint, std::string_view token);

}  // namespace tvl::mcp::mcp_server
