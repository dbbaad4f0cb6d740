#pragma once
// tvl::sources::http — the request frame of every mod-site API call, and the
// small checks the providers apply around their requests.
//
// `json` answers from the response cache when it can, otherwise waits for
// the origin's permits, sends the request, turns 429/503 into a cool-down
// and other failures into fixed zh-CN messages, reads at most 16 MiB and
// parses it as JSON, then caches it. A remote site's own error text never
// reaches the caller.
//
// Requests never follow redirects (a 3xx is a failed status), identify
// themselves as "Tolvane/1.0.1" and carry keys only as sensitive header
// values, which the HTTP layer keeps out of every error text.
//
// Threads: calls block their thread for the network (run them on the
// blocking pool) and may run at once from any thread; the shared
// `HttpState` bounds how many reach the network. A cancelled call ends with
// AppError::cancelled(), holds no permit and leaves no cache entry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/http_cache/http_cache.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"

namespace tvl::sources::http {

inline constexpr std::string_view kUserAgent = "Tolvane/1.0.1";
// The largest provider response body, declared or not.
inline constexpr std::uint64_t kBodyLimit = 16ull * 1024 * 1024;

// How provider requests are sent. The providers share one, and every client
// of the process shares the one `HttpState` that start-up made over its Env.
struct ApiClient {
  std::shared_ptr<cache::HttpState> state;
  std::optional<std::string> user_agent = std::string(kUserAgent);
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(15);
  std::optional<std::chrono::milliseconds> read_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::milliseconds> total_timeout;
  // Compressed answers are decoded; the size limit counts decoded bytes.
  bool decode_content = true;
  // TEST ONLY: connections pinned to a server on 127.0.0.1 and the roots it
  // is trusted by.
  std::vector<tvl::http::AddressPin> pins;
  std::filesystem::path test_ca_file;
};

// A header value that must never show up in debug output or logs.
struct SecretValue {
  std::string value;
};

// A request under construction, with the client that will send it. A bad
// URL or header value is recorded and reported by the frame
// (Invalid "来源请求格式无效"), so call chains stay straight.
class RequestBuilder {
 public:
  RequestBuilder(std::shared_ptr<const ApiClient> client, std::string method, std::string_view url);
  static RequestBuilder get(std::shared_ptr<const ApiClient> client, std::string_view url) {
    return RequestBuilder(std::move(client), "GET", url);
  }
  static RequestBuilder post(std::shared_ptr<const ApiClient> client, std::string_view url) {
    return RequestBuilder(std::move(client), "POST", url);
  }

  // Appends one form-encoded query pair.
  RequestBuilder& query(std::string_view key, std::string_view value);
  RequestBuilder& header(std::string_view name, std::string_view value);
  RequestBuilder& header(std::string_view name, const SecretValue& value);
  RequestBuilder& body(std::string content_type, std::string body);

  // The client and the finished request, or the recorded error.
  Result<std::pair<std::shared_ptr<const ApiClient>, tvl::http::Request>> build() &&;

 private:
  friend Result<json::Value> json(RequestBuilder builder, const runtime::CancellationToken& token);
  RequestBuilder(std::shared_ptr<const ApiClient> client, tvl::http::Request request);
  void record(bool ok);
  std::shared_ptr<const ApiClient> client_;
  tvl::http::Request request_;
  std::optional<std::string> query_;
  bool failed_ = false;
};

// The frame over the state the builder's client shares.
Result<json::Value> json(RequestBuilder builder, const runtime::CancellationToken& token);
// The frame over an explicit state.
Result<json::Value> json_with_state(cache::HttpState& state, RequestBuilder builder,
                                    const runtime::CancellationToken& token);

// One JSON document; Other "来源响应格式无效" otherwise.
Result<json::Value> decode(std::string_view body);
// The error of a non-2xx status: 401/403 Denied, 404 NotFound, 429 and the
// rest Other.
AppError status_error(int status);
// None for no key or an all-blank one; the key byte for byte as a sensitive
// value; Invalid "来源密钥格式无效" for control characters other than TAB.
Result<std::optional<SecretValue>> secret_header(std::optional<std::string_view> key);
// A positive decimal integer that fits 64 bits, unchanged (leading zeros
// stay); else Invalid "需要来源的正整数 ID".
Result<std::string> positive_id(std::string_view text);
// 1 to 128 bytes of letters, digits, "-", "." and "_", neither "." nor "..":
// safe as one path segment without escaping; else Invalid "来源标识符无效".
Result<std::string> segment(std::string_view text);
// The client of the dependency-graph walk: connect within 15 s, reads within
// 30 s, no limit on the whole request.
Result<std::shared_ptr<const ApiClient>> graph_api_client(std::shared_ptr<cache::HttpState> state);

}  // namespace tvl::sources::http
