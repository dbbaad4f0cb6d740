#include "mcp/mcp_server/authenticate.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "base/json/json.h"

namespace tvl::mcp::mcp_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

Response answer(const Request& head, http::status status, bool body_read) {
  Response res(status, head.version());
  res.keep_alive(body_read && head.keep_alive());
  res.prepare_payload();
  return res;
}

// The body's JSON, or none when it is not JSON or holds the token.
std::optional<json::Value> clean_json(std::string_view body, std::string_view token) {
  // The compact form undoes escapes, so a token spelt with \u sequences is
  // found too.
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  // Room for the whole text at once: grown step by step, a large body's
  // text would be copied again at every step.
  std::string compact;
  compact.reserve(body.size() + 16);
  json::Writer writer(compact);
  writer.value(*value);
  if (!writer.finish() || compact.find(token) != std::string::npos) return std::nullopt;
  return std::move(*value);
}

}  // namespace

asio::awaitable<std::optional<Response>> authenticate(const Gate& gate, beast::tcp_stream& stream,
                                                      beast::flat_buffer& buffer, RequestParser& parser,
                                                      const Service& next, BodyLimits limits) {
  const auto& head = parser.get();
  if (gate.closing.is_cancelled()) co_return answer(head, http::status::service_unavailable, false);
  if (!gate.secret || !gate.secret->authorize(head)) {
    auto res = answer(head, http::status::unauthorized, false);
    res.set(http::field::www_authenticate, "Bearer");
    co_return std::move(res);
  }
  if (std::string_view(head.target().data(), head.target().size()).find('?') != std::string_view::npos)
    co_return answer(head, http::status::bad_request, false);

  if (auto declared = parser.content_length(); declared && *declared > limits.max_bytes)
    co_return answer(head, http::status::payload_too_large, false);
  // A chunked body is counted as it arrives.
  parser.body_limit(limits.max_bytes);
  if (!parser.is_done()) {
    // The stream's own timeout would close the socket and take the 408 with
    // it; the timer cancels the read instead. `armed` outlives the frame, as
    // the timer's handler may run after the read has finished.
    auto armed = std::make_shared<bool>(true);
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(stream.get_executor(), limits.deadline);
    timer.async_wait([armed, expired, &stream](const beast::error_code& wait_ec) {
      if (wait_ec || !*armed) return;
      *expired = true;
      beast::error_code ignored;
      stream.socket().cancel(ignored);
    });
    // Beast reads no more than the buffer's free room at a time (512 bytes
    // at least), and a buffer that kept only the head would take a large
    // body in hundreds of small reads.
    buffer.reserve(std::min<std::size_t>(limits.max_bytes, 64 * 1024));
    beast::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    *armed = false;
    timer.cancel();
    if (*expired) co_return answer(head, http::status::request_timeout, false);
    if (ec) co_return answer(head, http::status::payload_too_large, false);
  }
  const auto& body = parser.get().body();
  std::optional<json::Value> parsed;
  if (!body.empty()) {
    parsed = clean_json(body, gate.secret->token());
    if (!parsed) co_return answer(head, http::status::bad_request, true);
  }
  co_return co_await next(parser.release(), std::move(parsed));
}

}  // namespace tvl::mcp::mcp_server
