#pragma once
// tvl::mcp::redaction — the credential filter of one MCP connection: built
// once from every secret value injected into the connection, it masks each
// occurrence of a secret with "[REDACTED]" in whatever the server sends back
// and withholds a JSON result outright when a secret still shows after
// redaction. A secret is matched in every spelling a server could echo it
// in: as it is, JSON-escaped, percent-encoded (either hex case), and in
// standard and URL-safe base64, padded or not. One compiled alternation of
// all these literals, longest first, scans a text once.
//
// Thread safety: immutable after construction; any number of threads may
// use one filter at once. No locks.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::mcp::redaction {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class ConnectionSecrets {
 public:
  // A filter that masks nothing.
  ConnectionSecrets();
  // The filter of these secret values (empty ones are skipped), or Other
  // "Cannot initialize MCP credential filter".
  static Result<ConnectionSecrets> create(const std::vector<std::string>& secrets);

  // Every match replaced by "[REDACTED]", scanning from the start; where
  // several secrets match at one place the longest is replaced.
  std::string redact_text(std::string_view text) const;
  bool contains(std::string_view text) const;
  // Redacts strings, keys and the texts of scalars in place.
  void visit(json::Value& value) const;
  // The visited value, or Other "MCP result withheld by credential filter"
  // when a secret still matches its compact JSON text.
  Result<json::Value> redact_value(json::Value value) const;

  bool has_pattern() const { return matcher_ != nullptr; }

  struct Matcher;

 private:
  std::shared_ptr<const Matcher> matcher_;
};

}  // namespace tvl::mcp::redaction
