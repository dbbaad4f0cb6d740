#pragma once
// tvl::mcp::config server configuration — the record of one configured MCP
// server, its strict JSON form, the one validation every record passes before
// it is stored or connected, and the consent digest a user's start
// confirmation is remembered by.
//
// The record's fields are those of `plugins::mcp::ServerConfig`, which the
// adapter-package layer below builds from declared servers; this type adds
// the operations that belong to the configuration layer, so a declared
// server converts to it without copying field by field.
//
// MCP servers are programs and services run with the user's keys, so the
// rules are strict: stdio servers get only secret references named "mcp.*"
// in `*_API_KEY` / `*_TOKEN` variables; HTTP servers only HTTPS (or loopback
// HTTP) endpoints without credentials, query or fragment; credential pages,
// where users paste keys, are absolute http(s) addresses without user info.
//
// Thread safety: plain values and pure functions; no locks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "games/plugins/plugins.h"

namespace tvl::mcp::config {

using McpTransport = plugins::mcp::McpTransport;
// The 32 raw bytes of a SHA-256.
using Digest = std::array<std::uint8_t, 32>;

struct ServerConfig : plugins::mcp::ServerConfig {
  ServerConfig() = default;
  // A declared server as the adapter layer built it.
  ServerConfig(plugins::mcp::ServerConfig fields) : plugins::mcp::ServerConfig(std::move(fields)) {}

  // A disabled, non-built-in stdio record without description, URL,
  // credential page, bindings, bearer reference or package.
  static ServerConfig stdio(std::string id, std::string name, std::string command, std::vector<std::string> args);
  // The same for a streamable-HTTP endpoint.
  static ServerConfig http(std::string id, std::string name, std::string url);

  // Nothing, or Invalid with the message of the first broken rule (id, name,
  // arguments, bindings, bearer reference, credential page, transport).
  Result<void> validate() const;
  // SHA-256 of the compact JSON of the record without `description` and
  // `credential_url`; Json when the record cannot be written (text that is
  // not UTF-8). Every other field, `enabled` included, changes it.
  Result<Digest> confirmation_digest() const;
  // A streamable-HTTP record whose parsed URL serialises to `endpoint`, or to
  // `endpoint` followed by one "/".
  bool matches_http_endpoint(std::string_view endpoint) const;
  // Equal in every field but `description`.
  bool same_connection_config(const ServerConfig& other) const;
  // The download-directory variable of an unchanged built-in mod-source
  // preset ("MODIO_DOWNLOAD_DIR", ...), else none.
  std::optional<std::string_view> source_download_dir_env() const;

  // All thirteen fields.
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Invalid "MCP secrets must reference a key named mcp.*" unless the reference
// is 4 to 128 bytes of [A-Za-z0-9._-] beginning "mcp.".
Result<void> validate_secret_ref(std::string_view reference);
// Invalid "MCP credential URL must be an absolute HTTP(S) URL without user
// info" unless the text is such a URL without blanks, controls or "\".
Result<void> validate_credential_url(std::string_view url);

// The JSON form read from IPC arguments: `id`, `name`, `transport` required;
// the optional texts may be null; `args`, `env_secret_refs`, `enabled` and
// `builtin` default when missing and must have their type when present;
// unknown and repeated keys are refused.
Result<void> json_read(json::Node in, ServerConfig& out);
// The written form: field order; `description`, `credential_url` and
// `plugin_slug` left out when absent, `command`, `url`, `bearer_secret_ref`
// written as null.
void json_write(json::Writer& w, const ServerConfig& config);

// Makes the adapter-package layer check declared servers with `validate`
// (instead of its smaller built-in rules). Start-up calls it once, before
// any package is read.
void install_server_config_validator();

}  // namespace tvl::mcp::config
