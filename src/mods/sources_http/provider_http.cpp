// The provider request frame and its small checks.
#include "mods/sources_http/provider_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/regex/regex.h"
#include "base/url/url.h"
#include "platform/env/env.h"

namespace tvl::sources::http {
namespace {

using Instant = env::SteadyClock::time_point;

// Used both when the declared length is over the limit and when the bytes received pass it, so the
// two refusals read the same.
constexpr std::string_view kTooLarge = "来源响应超过大小限制";

using ::tvl::http::declared_length;
using ::tvl::http::is_field_value;
using ::tvl::http::is_token;

}  // namespace

// ---- Builder ----

RequestBuilder::RequestBuilder(std::shared_ptr<const ApiClient> client, std::string method, std::string_view url)
    : client_(std::move(client)) {
  request_.method = std::move(method);
  auto parsed = url::Url::parse(url);
  // A null client is recorded here, which is what lets build() dereference client_ once failed_
  // has been tested.
  record(parsed.has_value() && client_ != nullptr && is_token(request_.method));
  // An unparsable URL leaves request_.url empty; build() refuses the request before that matters.
  if (parsed) request_.url = parsed->href();
}

// Failure is sticky: a later valid call cannot clear an earlier bad one.
void RequestBuilder::record(bool ok) { failed_ = failed_ || !ok; }

RequestBuilder& RequestBuilder::query(std::string_view key, std::string_view value) {
  std::pair<std::string, std::string> pair[] = {{std::string(key), std::string(value)}};
  // The pairs are encoded one at a time and joined with "&", so call order and repeated keys are
  // kept: query("a", "b c") then query("a", "d") gives "a=b+c&a=d".
  auto encoded = url::form_encode(pair);
  query_ = query_ ? *query_ + "&" + encoded : encoded;
  return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
  // A bad header is still added to the request, but build() then fails, so it is never sent.
  record(is_token(name) && is_field_value(value));
  request_.header(std::string(name), std::string(value));
  return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, const SecretValue& value) {
  record(is_token(name) && is_field_value(value.value));
  // The third argument marks the value as sensitive; the checks are the same as for a plain
  // header.
  request_.header(std::string(name), value.value, true);
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string content_type, std::string body) {
  // Going through header() puts the content type under the same value check.
  header("Content-Type", content_type);
  request_.body = std::move(body);
  return *this;
}

// Requests sent through json() pass here twice. The second builder starts with query_ unset, so
// the pairs merged into the URL the first time are not appended again, and the client's settings
// are just written over with the same values.
Result<std::pair<std::shared_ptr<const ApiClient>, tvl::http::Request>> RequestBuilder::build() && {
  if (failed_) return fail(AppError::invalid("来源请求格式无效").keyed("source.request_invalid", {}));
  if (query_) {
    auto parsed = url::Url::parse(request_.url);
    if (!parsed) return fail(AppError::invalid("来源请求格式无效").keyed("source.request_invalid", {}));
    auto existing = parsed->query();
    // Pairs already in the URL stay in front: "x=1" in the URL and "y=2" from query() give
    // "x=1&y=2". An empty existing query adds no stray "&".
    parsed->set_query(existing && !existing->empty() ? std::string(*existing) + "&" + *query_ : *query_);
    request_.url = parsed->href();
  }
  const ApiClient& c = *client_;
  request_.user_agent = c.user_agent;
  request_.connect_timeout = c.connect_timeout;
  request_.idle_timeout = c.read_timeout;
  request_.total_timeout = c.total_timeout;
  request_.decode_content = c.decode_content;
  request_.pins = c.pins;
  request_.test_ca_file = c.test_ca_file;
  request_.use_environment_proxy = false;
  return std::pair{client_, std::move(request_)};
}

// ---- The frame ----

Result<json::Value> json(RequestBuilder builder, const runtime::CancellationToken& token) {
  auto [client, request] = TVL_TRY(std::move(builder).build());
  if (!client->state) return fail(AppError::invalid("来源请求格式无效").keyed("source.request_invalid", {}));
  // The state is taken before the client moves into the builder.
  std::shared_ptr<cache::HttpState> state = client->state;
  return json_with_state(*state, RequestBuilder(std::move(client), std::move(request)), token);
}

// A builder around a finished request, for the frame's own hand-over.
RequestBuilder::RequestBuilder(std::shared_ptr<const ApiClient> client, tvl::http::Request request)
    : client_(std::move(client)), request_(std::move(request)) {}

// Looks in the cache, waits for a permit of the URL's origin, looks again, then streams the answer
// through the two callbacks. The body is parsed before it is cached, so malformed JSON is never
// stored. Without a key both lookups and the insert are skipped, and the request always goes out.
Result<json::Value> json_with_state(cache::HttpState& state, RequestBuilder builder,
                                    const runtime::CancellationToken& token) {
  auto [client, request] = TVL_TRY(std::move(builder).build());
  const auto key = cache::request_key(request);
  if (key)
    if (auto body = state.get(*key)) return decode(**body);

  auto origin = TVL_TRY(state.origin(request.url));
  auto permit = TVL_TRY(state.acquire(origin, token));
  // An identical request that went first may have filled the cache.
  if (key)
    if (auto body = state.get(*key)) return decode(**body);

  const env::Env& env = state.env();
  bool head_seen = false;
  int status = 0;
  std::optional<std::chrono::nanoseconds> ttl;
  Instant received{};
  std::string body;
  tvl::http::HeadCallback on_head = [&](const tvl::http::ResponseHead& head) -> Result<tvl::http::Flow> {
    head_seen = true;
    status = head.status;
    // Only 429 and 503 slow the origin down and only 2xx reports success to it; a 404, for
    // example, does neither.
    if (status == 429 || status == 503) origin->backoff(head.headers);
    else if (status >= 200 && status <= 299) origin->success();
    if (status < 200 || status > 299) return tvl::http::Flow::Stop;  // the body is not read
    if (key) {
      ttl = cache::response_ttl(head.headers, state.limits().max_ttl, env.wall_now());
      // The lifetime counts from the arrival of the head, not from the end of the body.
      received = env.steady_now();
    }
    if (auto n = declared_length(head.headers)) {
      if (*n > kBodyLimit) return fail(AppError::other(std::string(kTooLarge)).keyed("source.response_too_large", {}));
      // When decoding is on, the declared length counts compressed bytes and says nothing about
      // the final size, so nothing is reserved.
      if (!request.decode_content) tvl::http::reserve_body(body, *n);
    }
    return tvl::http::Flow::Continue;
  };
  tvl::http::ChunkCallback on_chunk = [&](std::string_view piece) -> Result<tvl::http::Flow> {
    // Needed even after the length check, since a length may be absent or describe compressed
    // data. A body of exactly 16 MiB passes; one byte more fails.
    if (body.size() + piece.size() > kBodyLimit)
      return fail(AppError::other(std::string(kTooLarge)).keyed("source.response_too_large", {}));
    body.append(piece);
    return tvl::http::Flow::Continue;
  };
  tvl::http::Client transport;
  auto sent = transport.stream(request, on_head, on_chunk, token);
  if (!sent) {
    const AppError& e = sent.error();
    // Our own refusals and a cancellation pass as they are; the transport's
    // failures become fixed texts.
    if (!e.is(error::Kind::Net)) return fail(e);
    // A head that arrived means the answer broke off midway; without one the request itself
    // failed.
    return fail(AppError::other(head_seen ? "来源响应中断" : "来源网络请求失败")
        .keyed(head_seen ? "source.response_cut" : "source.request_failed", {}));
  }
  // A stopped body is not a transport error, so non-2xx answers come through here and get their
  // fixed text.
  if (status < 200 || status > 299) return fail(status_error(status));
  auto value = TVL_TRY(decode(body));
  if (key && ttl) {
    // Time spent reading the body is taken off the lifetime: 60 s with a 5 s download leaves 55 s.
    // A download longer than the lifetime gives zero instead of a negative value.
    const auto elapsed = env.steady_now() - received;
    const auto left = *ttl > elapsed ? std::chrono::duration_cast<std::chrono::nanoseconds>(*ttl - elapsed)
                                     : std::chrono::nanoseconds(0);
    state.insert(*key, std::move(body), left);
  }
  // Released after the insert, so an identical request waiting for the permit finds the body at
  // its second lookup.
  permit.release();
  return value;
}

// ---- Checks ----

Result<json::Value> decode(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(AppError::other("来源响应格式无效").keyed("source.response_malformed", {}));
  return std::move(*value);
}

// The number is the only part of the answer that enters the text, so a 500 reads "来源返回 HTTP 500".
AppError status_error(int status) {
  if (status == 401 || status == 403) return AppError::denied("来源拒绝访问；请检查密钥及下载权限").keyed("source.access_denied", {});
  if (status == 404) return AppError::not_found("来源未找到项目或文件").keyed("source.not_found", {});
  if (status == 429) return AppError::other("来源请求过多，请稍后重试").keyed("source.rate_limited", {});
  return AppError::other(fmt::format("来源返回 HTTP {}", status))
      .keyed("source.http_status", {{"status", std::to_string(status)}});
}

Result<std::optional<SecretValue>> secret_header(std::optional<std::string_view> key) {
  if (!key) return std::optional<SecretValue>();
  // Unicode white space; a key that is not UTF-8 is not blank and goes on to
  // the byte check.
  static const regex::PcreRegex kBlank = TVL_MUST(regex::PcreRegex::compile(R"(^\s*$)"));
  auto blank = kBlank.search(*key);
  // A failed match, as for text that is not UTF-8, falls through to the byte loop instead of
  // counting as blank.
  if (blank && *blank) return std::optional<SecretValue>();
  for (unsigned char c : *key)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fail(AppError::invalid("来源密钥格式无效").keyed("source.key_invalid", {}));
  return std::optional<SecretValue>(SecretValue{std::string(*key)});
}

// The text comes back as given, so "007" stays "007". "0" fails the v > 0 test, and
// 18446744073709551616 (2^64) fails because from_chars reports it out of range.
Result<std::string> positive_id(std::string_view text) {
  std::uint64_t v = 0;
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && v > 0) return std::string(text);
  }
  return fail(AppError::invalid("需要来源的正整数 ID").keyed("source.id_not_number", {}));
}

Result<std::string> segment(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 128 && text != "." && text != ".." &&
                  std::all_of(text.begin(), text.end(), [](char c) {
                    // Spelled-out ASCII ranges keep the locale out of it and refuse every byte of
                    // a multi-byte character.
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
                  });
  if (!ok) return fail(AppError::invalid("来源标识符无效").keyed("source.id_invalid", {}));
  return std::string(text);
}

// A missing state is refused here once, rather than by json() on each request made with the
// client.
Result<std::shared_ptr<const ApiClient>> graph_api_client(std::shared_ptr<cache::HttpState> state) {
  // fault: every process builds the dependency graph with its HTTP state
  if (!state) return fail(AppError::other("无法创建依赖图来源客户端"));
  auto client = std::make_shared<ApiClient>();
  client->state = std::move(state);
  client->connect_timeout = std::chrono::seconds(15);
  client->read_timeout = std::chrono::seconds(30);
  client->total_timeout.reset();
  return std::shared_ptr<const ApiClient>(std::move(client));
}

}  // namespace tvl::sources::http
