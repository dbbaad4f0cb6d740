#pragma once
// tvl::plugin_publish_remote connection: the maker site's MCP endpoint as
// its own MCP client session (not a connection of the MCP registry),
// authenticated with the user's API key, with bounded calls and the one
// fixed error for every failed or uncertain remote step.
//
// The key ("mcp.brennix_http.api_key") is held in wiped memory, sent only in
// the Authorization header (marked sensitive) and searched for in every
// answer: an answer that carries it back is refused. Nothing is retried, no
// redirect is followed, no event stream is opened again and no new session
// is made after the server ends one. Remote error texts are never passed on.
//
// Limits: connect 10 s, each HTTP request 30 s, the head of the answer to a
// message POST 2 s (its body then runs under the request's limit), the
// handshake and each call 30 s, the response limit given to `connect` on
// each body, event and compact tool result.
//
// Threads: blocking calls; the blocking pool. Locks: none held here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mcp/protocol/protocol.h"
#include "platform/runtime/cancellation.h"
#include "publishing/plugin_publish/preview.h"
#include "store/settings/settings.h"

namespace tvl::plugin_publish_remote {

inline constexpr std::string_view kApiKeySecret = "mcp.brennix_http.api_key";
inline constexpr std::uint64_t kLegacyResponseLimit = 1'048'576;
inline constexpr std::uint64_t kParseLimit = 1'048'576;

// Other "Brennix请求失败或结果不确定，请核对发布记录后继续；不会自动重发".
AppError failed();
// Cancelled stays; every other error becomes `failed()`.
AppError remote_error(const AppError& error);
// Whether a non-empty `needle` occurs in any string value or object key.
bool echoes(const json::Value& value, std::string_view needle);
// The usable stored key: 1 to 8,192 bytes, no character below U+0020 and
// none in U+007F..U+009F.
bool acceptable_key(std::string_view key);

class PublicationMcp {
 public:
  // Cancelled first; the key read (Other "无法读取 Brennix凭据"; Denied
  // "请先在设置中配置 Brennix API Key" for none or an unusable one); then the
  // handshake against `site`'s endpoint, raced against `token`.
  static Result<PublicationMcp> connect(const settings::Settings& settings, const runtime::CancellationToken& token,
                                        std::uint64_t response_limit, const plugin_publish::MakerSite& site);
  PublicationMcp(PublicationMcp&&) noexcept;
  PublicationMcp& operator=(PublicationMcp&&) noexcept;
  ~PublicationMcp();

  // One tool call: arguments within `argument_limit` (compact JSON) and an
  // object; the result an object, no echo of the key, within the response
  // limit. Every failure but cancellation and an unwritable argument (Json)
  // is `failed()`.
  Result<json::Value> call_tool(std::string_view name, const json::Value& arguments,
                                const runtime::CancellationToken& token,
                                std::optional<std::uint64_t> argument_limit) const;

  std::string_view api_key() const { return key_.view(); }
  const plugin_publish::MakerSite& site() const { return site_; }

 private:
  PublicationMcp() = default;
  std::shared_ptr<mcp::protocol::ClientService> service_;
  settings::SecretText key_;
  std::uint64_t limit_ = 0;
  plugin_publish::MakerSite site_;
};

// The legacy reading of a tool result (at most 1 MiB compact, no echo,
// `isError` true fails, `structuredContent` first, else exactly one text item
// holding JSON); every failure is `failed()`.
Result<json::Value> parse_result(const json::Value& result, std::string_view api_key);

}  // namespace tvl::plugin_publish_remote
