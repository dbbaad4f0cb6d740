// The maker-site MCP connection and the legacy result reading.
#include "publishing/plugin_publish_remote/connection.h"

#include <chrono>
#include <vector>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"

namespace tvl::plugin_publish_remote {

namespace protocol = mcp::protocol;
using namespace std::chrono_literals;

namespace {

// Opens one authenticated MCP session to the maker site, sends single tool calls over it and
// extracts the JSON payload from a result. Connecting reads the stored key, starts the client
// service and completes the handshake; later calls reuse that service and the response limit fixed
// at that time. The handshake and the calls wait through the same helper, which turns timeouts and
// remote errors into one fixed error. Results are searched for the key both when they arrive and
// when their payload is read.
constexpr auto kCallTimeout = 30s;

// Waits for a pending answer, the caller's token first.
Result<json::Value> await(protocol::PendingRequest& pending, const runtime::CancellationToken& token) {
  const runtime::CancellationToken* tokens[] = {&token};
  const auto woken = pending.wait(tokens, runtime::Deadline(kCallTimeout));
  // The token is tested again after the wait, so cancellation wins even when the answer came at
  // the same moment. A timeout falls through to the uncertain error.
  if (token.is_cancelled() || woken.kind == protocol::PendingRequest::Woken::Kind::Token) {
    return std::unexpected(AppError::cancelled());
  }
  if (woken.kind != protocol::PendingRequest::Woken::Kind::Answered) return std::unexpected(failed());
  auto answer = pending.take();
  if (!answer) return std::unexpected(failed());
  return std::move(*answer);
}

// Gives the text whose length is held against the size limits. Argument text in `call_tool` does
// not go through here, because there the serialisation error is passed on unchanged.
Result<std::string> compact(const json::Value& v) {
  auto text = json::to_text(v);
  if (!text) return std::unexpected(failed());
  return text;
}

}  // namespace

// Refusals before sending and lost answers give this same error, so a caller must not conclude
// from it that the site did nothing.
AppError failed() {
  return AppError::other("Brennix请求失败或结果不确定，请核对发布记录后继续；不会自动重发")
      .keyed("publication.remote_uncertain", {});
}

AppError remote_error(const AppError& error) { return error.is(error::Kind::Cancelled) ? error : failed(); }

bool echoes(const json::Value& value, std::string_view needle) {
  // An empty needle is found in every string, so without this line any result containing text
  // would count as an echo.
  if (needle.empty()) return false;
  switch (value.type()) {
    case json::Type::String:
      return value.as_string().find(needle) != std::string::npos;
    case json::Type::Array:
      for (const auto& item : value.items()) {
        if (echoes(item, needle)) return true;
      }
      return false;
    case json::Type::Object:
      for (const auto& m : value.members()) {
        // Keys are searched as well as values, and a partial match is enough: "abc" is found in
        // "xabcx".
        if (m.key.find(needle) != std::string::npos || echoes(m.value, needle)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool acceptable_key(std::string_view key) {
  // The limit counts bytes, not characters: 8,192 pass and 8,193 do not. Validity is settled
  // first, so the loop below can step by whole decoded characters.
  if (key.empty() || key.size() > 8192 || !utf8::is_valid(key)) return false;
  for (std::size_t i = 0; i < key.size();) {
    const auto d = utf8::decode(key, i);
    // The key goes into an HTTP header, where a carriage return or line feed would end the line.
    if (utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return true;
}

PublicationMcp::PublicationMcp(PublicationMcp&&) noexcept = default;
PublicationMcp& PublicationMcp::operator=(PublicationMcp&&) noexcept = default;
PublicationMcp::~PublicationMcp() {
  // Moving from a `shared_ptr` leaves it null, so returning a connection by move does not stop its
  // session; the object that ends up holding the service does.
  if (service_) service_->shutdown();
}

Result<PublicationMcp> PublicationMcp::connect(const settings::Settings& settings, const runtime::CancellationToken& token,
                                               std::uint64_t response_limit, const plugin_publish::MakerSite& site) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto stored = settings.read_secret(kApiKeySecret);
  if (!stored)
    return std::unexpected(AppError::other("无法读取 Brennix凭据").keyed("publication.credentials_unreadable", {}));
  if (!*stored || !acceptable_key((*stored)->view())) {
    return std::unexpected(
        AppError::denied("请先在设置中配置 Brennix API Key").keyed("publication.api_key_missing", {}));
  }
  PublicationMcp connection;
  // Moved into the connection before the header is built, so the header and the later echo checks
  // use the same key.
  connection.key_ = std::move(**stored);
  connection.limit_ = response_limit;
  connection.site_ = site;

  std::vector<protocol::HttpHeaderValue> headers;
  headers.push_back(protocol::bearer_authorization(connection.key_.view()));
  protocol::HttpOpsOptions ops_options;
  ops_options.connect_timeout = 10s;
  ops_options.total_timeout = kCallTimeout;
  ops_options.head_timeout = 2s;
  auto ops = protocol::curl_http_ops(std::move(headers), ops_options);
  protocol::HttpTransportOptions transport_options;
  transport_options.max_event_size = response_limit;
  transport_options.reopen_streams = false;
  // A session the site ended stays ended: the publication step it carried
  // is uncertain and must not be repeated on a new one.
  transport_options.reopen_lost_session = false;
  auto transport = protocol::http_transport(std::move(ops), site.endpoint, transport_options);
  // The session's own stop signal, not tied to the opener's token.
  connection.service_ = protocol::ClientService::start(std::move(transport), runtime::CancellationToken());
  auto pending = connection.service_->begin_initialize(protocol::ClientInfo{});
  auto result = await(pending, token);
  // Returning early here destroys the local connection, and its destructor shuts the started
  // service down.
  if (!result) return std::unexpected(std::move(result).error());
  if (!connection.service_->complete_initialize(*result)) return std::unexpected(failed());
  return connection;
}

Result<json::Value> PublicationMcp::call_tool(std::string_view name, const json::Value& arguments,
                                              const runtime::CancellationToken& token,
                                              std::optional<std::uint64_t> argument_limit) const {
  // Measured before anything is sent, so an oversized argument never reaches the site. Without a
  // limit this step is skipped.
  if (argument_limit) {
    auto text = json::to_text(arguments);
    if (!text) return std::unexpected(std::move(text).error());
    if (text->size() > *argument_limit) return std::unexpected(failed());
  }
  if (!arguments.is_object()) return std::unexpected(failed());
  // Last point at which cancelling surely means that no request was made; a cancellation during
  // the wait below leaves it open whether the site acted.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  json::Value params = json::Value::object();
  params.add("name", json::Value(name));
  params.add("arguments", arguments);
  auto pending = service_->request("tools/call", std::move(params));
  auto result = TVL_TRY(await(pending, token));
  // A plain tool result; an input request or a deferred task is not one.
  if (!result.is_object() || result.find("task") || !result.find("content")) return std::unexpected(failed());
  if (echoes(result, key_.view())) return std::unexpected(failed());
  const auto text = TVL_TRY(compact(result));
  // A result of exactly the limit passes. One with `isError` set also passes here; `parse_result`
  // is what refuses it.
  if (text.size() > limit_) return std::unexpected(failed());
  return result;
}

Result<json::Value> parse_result(const json::Value& result, std::string_view api_key) {
  const auto text = TVL_TRY(compact(result));
  // Applies the fixed 1 MiB limit whatever limit the connection was opened with.
  if (text.size() > kParseLimit || echoes(result, api_key)) return std::unexpected(failed());
  if (const auto* flag = result.find("isError"); flag && flag->is_bool() && flag->as_bool()) {
    return std::unexpected(failed());
  }
  json::Value payload;
  // Structured content wins without a look at the text items. Otherwise the content must be a
  // single text item, since two would leave open which one is the payload.
  if (const auto* structured = result.find("structuredContent")) {
    payload = *structured;
  } else {
    const auto* content = result.find("content");
    if (!content || !content->is_array() || content->items().size() != 1) return std::unexpected(failed());
    const auto& item = content->items()[0];
    const auto* type = item.find("type");
    const auto* body = item.find("text");
    if (!type || !type->is_string() || type->as_string() != "text" || !body || !body->is_string()) {
      return std::unexpected(failed());
    }
    auto parsed = json::parse(body->as_string());
    if (!parsed) return std::unexpected(failed());
    payload = std::move(*parsed);
  }
  if (echoes(payload, api_key)) return std::unexpected(failed());
  return payload;
}

}  // namespace tvl::plugin_publish_remote
