#pragma once
// tvl::mcp::mcp_server — the bearer token of one run of the local MCP server:
// issued at start (32 secure random bytes as 64 lower-case hex digits,
// stored in the credential store under "mcp.local_server.token"), checked
// against every request's Authorization header, and removed from every text
// and JSON value the server sends or records.
//
// A `ServerSecret` is immutable; share it by `shared_ptr` across threads
// without a lock. The token itself never goes into a log line, a result or an
// error text: callers pass such texts through `text` and values through
// `value`.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mcp/redaction/redaction.h"
#include "store/settings/settings.h"

namespace tvl::mcp::mcp_server {

// The secret key of the stored token.
inline constexpr std::string_view kTokenKey = "mcp.local_server.token";
// The largest compact JSON text `ServerSecret::value` passes on.
inline constexpr std::size_t kMaxResultBytes = 1024 * 1024;
using redaction::kRedacted;

class ServerSecret {
 public:
  // Keeps `token` and the SHA-256 of "Bearer " + token, the only form
  // credentials are compared in. Cannot fail.
  explicit ServerSecret(std::string token);
  ServerSecret(const ServerSecret&) = delete;
  ServerSecret& operator=(const ServerSecret&) = delete;
  ~ServerSecret();

  // True only for exactly one Authorization header whose value is
  // "Bearer " + the token, byte for byte. Costs one SHA-256 and a 32-byte
  // comparison without early exit for a value of the right length; any
  // other length is refused before hashing.
  bool authorize(const boost::beast::http::fields& headers) const;
  // `input` with each non-overlapping occurrence of the token, left to
  // right, replaced by "[REDACTED]".
  std::string text(std::string_view input) const;
  // `input` with the token removed from keys and strings alike. Json when it
  // does not serialise; Invalid "MCP result exceeds 1 MiB; inspect state
  // before retry" when its compact text exceeds 1,048,576 bytes.
  Result<json::Value> value(const json::Value& input) const;

  // For the server's own code, which skips or refuses content holding it.
  std::string_view token() const { return token_; }

 private:
  std::string token_;
  std::optional<std::array<std::uint8_t, 32>> header_digest_;
};

// Fills the span from a secure random source.
using RandomFill = std::function<Result<void>(std::span<std::uint8_t>)>;
// The operating system's source.
Result<void> os_random(std::span<std::uint8_t> out);

// Makes this run's token and stores it with `write_secret`, replacing the
// previous run's. A random failure is Other "Cannot generate MCP
// authentication token"; a store failure is Other "Cannot persist encrypted
// MCP token" (the store's error is dropped: it may quote the value).
Result<std::shared_ptr<const ServerSecret>> issue_secret(const settings::Settings& settings,
                                                         const RandomFill& random = os_random);

}  // namespace tvl::mcp::mcp_server
