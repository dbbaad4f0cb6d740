/*
 * Drives the HTTP layer of the mod sources against a local server, with a clock that moves only
 * when a test advances it. A RequestBuilder carries an ApiClient, whose HttpState holds the cache
 * and, for each origin, the permits, start spacing, cooldown and failure count. json() runs the
 * request under those rules, then limits the body and decodes it. Tests see which rule applied by
 * counting the requests that reach the server and by watching the origin's permits, so a thread is
 * known to be waiting before the clock is moved or the call is cancelled.
 */
#include "mods/sources_http/provider_http.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http_server.h"
#include "result_matchers.h"
#include "test_support.h"
#include "test_env.h"

namespace tvl::sources::http {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::IsErrorKind;


class Frame : public testing::Test {
 protected:
  Frame() {
    // From here on, waits that depend on this clock end only through env.advance() or
    // cancellation, which makes the time limits below exact to the millisecond.
    env.freeze();
    limits.spacing = 0ms;  // start spacing has tests of its own
    state = std::make_shared<cache::HttpState>(env, limits);
    // Filled in through a non-const pointer first, because client gives read access only.
    auto c = std::make_shared<ApiClient>();
    c->state = state;
    client = c;
  }
  RequestBuilder get(std::string_view path) { return RequestBuilder::get(client, server.url(path)); }
  Result<json::Value> call(std::string_view path) { return json(get(path), token); }

  test::TestEnv env;
  cache::HttpLimits limits;
  std::shared_ptr<cache::HttpState> state;
  std::shared_ptr<const ApiClient> client;
  runtime::CancellationToken token;
  HttpServer server;
};

TEST_F(Frame, CachedAnswerWithinItsAgeSendsNothing) {
  server.route("/search", HttpServer::text(200, R"({"hits":[1]})", {{"Cache-Control", "max-age=60"}}));
  TVL_ASSIGN_OR_FAIL(auto first, call("/search"));
  TVL_ASSIGN_OR_FAIL(auto second, call("/search"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(server.request_count(), 1u);
  // max-age 60 is kept 15 s at most.
  env.advance(15s - 1ms);
  TVL_ASSERT_OK(call("/search"));
  EXPECT_EQ(server.request_count(), 1u);
  // Brings the age to exactly 15 s, and the entry is already stale: the limit itself no longer
  // counts as fresh.
  env.advance(1ms);
  TVL_ASSERT_OK(call("/search"));
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Tolvane/1.0.1");
}

TEST_F(Frame, IdenticalRequestsTogetherReachTheSiteOnce) {
  // With the real start spacing, the second waits its 200 ms and then finds
  // the first one's answer in the cache.
  auto spaced = std::make_shared<cache::HttpState>(env);
  // Replaces the fixture's client, whose state was built with a spacing of zero.
  auto c = std::make_shared<ApiClient>();
  c->state = spaced;
  client = c;
  std::atomic<bool> open{false};
  // Holds the first reply back until the second call is under way. The check of stopping() lets
  // the handler end when the server shuts down before open is set.
  server.route("/slow", [&open](HttpExchange& ex) {
    while (!open.load() && !ex.stopping()) ex.pause(1ms);
    ex.reply(200, "[1,2]");
  });
  std::optional<Result<json::Value>> a, b;
  std::thread ta([&] { a = call("/slow"); });
  // Makes sure the first call is the one at the server before the second one starts.
  ASSERT_TRUE(server.wait_for_requests(1));
  TVL_ASSIGN_OR_FAIL(auto origin, spaced->origin(server.url("/")));
  std::thread tb([&] { b = call("/slow"); });
  // No permit is left of the two, so the second call has taken its own and is held back only by
  // the start spacing.
  ASSERT_TRUE(test::wait_until([&] { return origin->permits_available() == 0; }));
  open = true;
  // The first call must finish before the clock moves. Its answer is then in the cache when the
  // second call wakes; the other way round, the second call could go to the server too.
  ta.join();
  env.advance(200ms);
  tb.join();
  TVL_ASSERT_OK(*a);
  TVL_ASSERT_OK(*b);
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Frame, NeverMoreThanTwoInFlightPerOrigin) {
  std::mutex mu;
  int in_flight = 0, most = 0;
  std::atomic<int> release{0};
  server.fallback([&](HttpExchange& ex) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++in_flight);
    }
    while (release.load() == 0 && !ex.stopping()) ex.pause(1ms);
    {
      std::lock_guard lock(mu);
      --in_flight;
    }
    // The three calls use different paths and forbid storing, so the cache cannot answer for the
    // server and hide a request.
    ex.reply(200, "{}", {{"Cache-Control", "no-store"}});
  });
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    calls.emplace_back([&, i] {
      if (call(fmt::format("/p{}", i))) ++ok;
    });
  ASSERT_TRUE(server.wait_for_requests(2));
  TVL_ASSIGN_OR_FAIL(auto origin, state->origin(server.url("/")));
  // The third call is known to be queued for a permit, so the count of two below is a real bound
  // and not just a moment before the third arrives.
  ASSERT_TRUE(test::wait_until([&] { return origin->permits_waiting() == 1; }));
  EXPECT_EQ(server.request_count(), 2u);
  // A request is counted when it arrives, before its handler runs: both
  // handlers must be inside before either is let go.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mu);
    return in_flight == 2;
  }));
  release = 1;
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(most, 2);
}

TEST_F(Frame, TooManyRequestsStartsTheCooldownOfRetryAfter) {
  std::atomic<int> hits{0};
  server.route("/busy", [&hits](HttpExchange& ex) {
    if (hits++ == 0) ex.reply(429, "slow down", {{"Retry-After", "5"}});
    else ex.reply(200, "true");
  });
  EXPECT_THAT(call("/busy"), IsError(Kind::Other, "来源请求过多，请稍后重试"));
  TVL_ASSIGN_OR_FAIL(auto origin, state->origin(server.url("/")));
  EXPECT_EQ(origin->cooldown().kind, cache::Cooldown::Kind::Until);
  // Exact because the clock has stood still since the reply: the cooldown ends precisely
  // Retry-After seconds later.
  EXPECT_EQ(origin->cooldown().until - env.steady_now(), 5s);
  EXPECT_EQ(origin->failures(), 1u);

  std::atomic<bool> done{false};
  std::optional<Result<json::Value>> next;
  std::thread t([&] {
    next = call("/busy");
    done = true;
  });
  // One of two permits is taken, so the second call is inside and waiting out the cooldown; it
  // keeps its permit while it waits.
  ASSERT_TRUE(test::wait_until([&] { return origin->permits_available() == 1; }));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(server.request_count(), 1u);
  env.advance(5s);
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  t.join();
  TVL_ASSERT_OK(*next);
  // A success clears the count that the 429 had raised to 1.
  EXPECT_EQ(origin->failures(), 0u);
}

TEST_F(Frame, RetryAfterBeyondTheWaitFailsTheNextAtOnce) {
  server.route("/gone", HttpServer::text(503, "", {{"Retry-After", "120"}}));
  EXPECT_THAT(call("/gone"), IsError(Kind::Other, "来源返回 HTTP 503"));
  // The clock is not advanced here, so a call that tried to wait out the 120 seconds would hang.
  // It fails at once instead and the server sees no second request, whereas the 5 seconds of the
  // test above are waited for.
  EXPECT_THAT(call("/gone"), IsError(Kind::Other, "来源请求处于限流冷却或并发队列已超时，请稍后重试"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Frame, StatusErrors) {
  struct Case {
    int status;
    Kind kind;
    const char* message;
  };
  // These statuses neither count as failures nor start a cooldown, as the checks after the loop
  // show, unlike the 429 above. The 302 is reported as an error and its Location is not followed.
  const Case cases[] = {
      {401, Kind::Denied, "来源拒绝访问；请检查密钥及下载权限"},
      {403, Kind::Denied, "来源拒绝访问；请检查密钥及下载权限"},
      {404, Kind::NotFound, "来源未找到项目或文件"},
      {500, Kind::Other, "来源返回 HTTP 500"},
      {302, Kind::Other, "来源返回 HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = fmt::format("/s{}", c.status);
    server.route(path, HttpServer::text(c.status, "remote text must not leak", {{"Location", "https://x.example/"}}));
    EXPECT_THAT(call(path), IsError(c.kind, c.message));
  }
  TVL_ASSIGN_OR_FAIL(auto origin, state->origin(server.url("/")));
  EXPECT_EQ(origin->failures(), 0u);
  EXPECT_EQ(origin->cooldown().kind, cache::Cooldown::Kind::None);
}

TEST_F(Frame, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  server.route("/huge", [](HttpExchange& ex) {
    // Announces one byte too many and then sends nothing for up to 5 seconds. The call has to end
    // within 4, so it cannot have waited for the body.
    ex.head(200, {}, test::Framing::ContentLength, kBodyLimit + 1);
    // The client must give up on the head alone: the body comes late, if ever.
    if (ex.pause(5s)) ex.write("[");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(call("/huge"), IsError(Kind::Other, "来源响应超过大小限制"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(Frame, BodyLimit) {
  // Exactly the limit: one JSON string of 16 MiB, sent chunked without a length.
  std::string exact = "\"" + std::string(kBodyLimit - 2, 'a') + "\"";
  server.route("/exact", HttpServer::pieces(200, {exact.substr(0, 1 << 20), exact.substr(1 << 20)}, 0ms));
  TVL_ASSIGN_OR_FAIL(auto v, call("/exact"));
  EXPECT_EQ(v.as_string().size(), kBodyLimit - 2);
  // The extra blank is valid JSON whitespace, so only the size can be the reason for refusal. No
  // length is declared, so the limit has to be applied while the body is read.
  server.route("/over", HttpServer::pieces(200, {exact, " "}, 0ms));
  EXPECT_THAT(call("/over"), IsError(Kind::Other, "来源响应超过大小限制"));
}

TEST_F(Frame, NotJsonIsRefusedAndNotCached) {
  server.route("/html", HttpServer::text(200, "<html>", {{"Cache-Control", "max-age=60"}}));
  EXPECT_THAT(call("/html"), IsError(Kind::Other, "来源响应格式无效"));
  // Reaches the server again in spite of max-age=60: a body that does not decode is not stored.
  EXPECT_THAT(call("/html"), IsError(Kind::Other, "来源响应格式无效"));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Frame, TransportFailures) {
  server.route("/cut", [](HttpExchange& ex) {
    // Promises 100 bytes, sends 3 and closes, which is reported as an interrupted response. The
    // /drop route closes before any head is sent, which is reported as a failed request.
    ex.head(200, {}, test::Framing::ContentLength, 100);
    ex.write("[1,");
    ex.close();
  });
  EXPECT_THAT(call("/cut"), IsError(Kind::Other, "来源响应中断"));
  server.route("/drop", [](HttpExchange& ex) { ex.close(); });
  EXPECT_THAT(call("/drop"), IsError(Kind::Other, "来源网络请求失败"));
}

TEST_F(Frame, BadBuilderIsRefusedBeforeAnything) {
  EXPECT_THAT(json(RequestBuilder::get(client, "::not a url"), token), IsError(Kind::Invalid, "来源请求格式无效"));
  // A CR LF inside the value would otherwise start a header line of its own. The builder calls
  // return no error themselves; bad input shows up when the request is run.
  EXPECT_THAT(json(get("/x").header("X-Key", "a\r\nInjected: 1"), token), IsError(Kind::Invalid, "来源请求格式无效"));
  EXPECT_THAT(json(get("/x").header("Bad Name", "v"), token), IsError(Kind::Invalid, "来源请求格式无效"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Frame, QueryAndSecretHeaders) {
  server.route("/q", HttpServer::text(200, "{}"));
  auto key = TVL_MUST(secret_header(" k e y "));
  ASSERT_TRUE(key.has_value());
  TVL_ASSERT_OK(json(get("/q").query("query", "iron & steel").query("limit", "5").header("x-api-key", *key), token));
  auto seen = server.requests().at(0);
  // Parameters keep the order in which they were added, and values are form-encoded: a blank
  // becomes + and & becomes %26, so it cannot split the value.
  EXPECT_EQ(seen.query, "query=iron+%26+steel&limit=5");
  // HTTP drops the blanks around a field value on the wire; the request
  // carries the key as stored, marked sensitive.
  EXPECT_EQ(seen.header("x-api-key"), "k e y");
  auto builder = get("/q");
  builder.header("x-api-key", *key);
  // Building consumes the builder, hence the move. The second part of the result is the request,
  // and its header list holds only what the caller added.
  TVL_ASSIGN_OR_FAIL(auto built, std::move(builder).build());
  ASSERT_EQ(built.second.headers.size(), 1u);
  EXPECT_EQ(built.second.headers[0].value, " k e y ");
  EXPECT_TRUE(built.second.headers[0].sensitive);
}

TEST_F(Frame, CancelledWhileWaiting) {
  TVL_ASSIGN_OR_FAIL(auto origin, state->origin(server.url("/")));
  // Puts the origin into a 10-second cooldown that cannot run out, because the clock is never
  // advanced. Cancellation is the only way for the call to end.
  origin->backoff({{"Retry-After", "10"}});
  runtime::CancellationToken cancel;
  std::thread canceller([&] {
    if (test::wait_until([&] { return origin->permits_available() == 1; })) cancel.cancel();
  });
  EXPECT_THAT(json(get("/x"), cancel), IsErrorKind(Kind::Cancelled));
  canceller.join();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ProviderChecks, SecretHeader) {
  struct Case {
    const char* name;
    std::optional<std::string_view> key;
    bool ok;
    std::optional<std::string> value;
  };
  // A missing key and a blank one both succeed without a value, and U+3000 counts as blank.
  // Otherwise the key is kept unchanged, outer blanks included. Control characters are refused
  // except for the tab, and a final line feed is not trimmed away. The NUL row states its length
  // of 3 because a plain C string would end at the NUL.
  const Case cases[] = {
      {"no key", std::nullopt, true, std::nullopt},
      {"blank", "  \t ", true, std::nullopt},
      {"ideographic blanks", "\u3000\u3000", true, std::nullopt},
      {"tab inside", "ab\tcd", true, "ab\tcd"},
      {"surrounding blanks", " abc ", true, " abc "},
      {"line feed at the end", "abc\n", false, std::nullopt},
      {"DEL", "ab\x7f", false, std::nullopt},
      {"NUL", std::string_view("a\0b", 3), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = secret_header(c.key);
    if (!c.ok) {
      EXPECT_THAT(r, IsError(Kind::Invalid, "来源密钥格式无效"));
      continue;
    }
    TVL_ASSERT_OK(r);
    // Both sides must agree on whether there is a value, which makes the dereference below valid.
    ASSERT_EQ(r->has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ((*r)->value, *c.value);
    }
  }
}

TEST(ProviderChecks, PositiveIdAndSegment) {
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned number can hold, and "00" is
  // refused because its value is zero.
  for (const char* bad : {"0", "+5", "-5", "1x", "", "18446744073709551616", "00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(positive_id(bad), IsError(Kind::Invalid, "需要来源的正整数 ID"));
  }
  // The text comes back as written, leading zeros included, and not as a reformatted number. An
  // error would turn into "" and fail the comparison.
  EXPECT_EQ(positive_id("007").value_or(""), "007");
  EXPECT_EQ(positive_id("18446744073709551615").value_or(""), "18446744073709551615");

  EXPECT_EQ(segment("my-mod_1.2").value_or(""), "my-mod_1.2");
  EXPECT_EQ(segment(std::string(128, 'a')).value_or(""), std::string(128, 'a'));
  // 129 characters is one too many. "." and ".." consist of permitted characters but would change
  // the path, and "%2e" is refused for its percent sign, so an encoded dot does not pass either.
  for (std::string bad : {std::string("."), std::string(".."), std::string("a/b"), std::string("a b"), std::string(),
                          std::string(129, 'a'), std::string("%2e")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(segment(bad), IsError(Kind::Invalid, "来源标识符无效"));
  }
}

TEST(ProviderChecks, DecodeAndGraphClient) {
  EXPECT_THAT(decode("{\"a\":"), IsError(Kind::Other, "来源响应格式无效"));
  // Blanks around the JSON value are accepted.
  TVL_ASSIGN_OR_FAIL(auto v, decode(" [1] "));
  EXPECT_TRUE(v.is_array());
  test::TestEnv env;
  TVL_ASSIGN_OR_FAIL(auto graph, graph_api_client(std::make_shared<cache::HttpState>(env)));
  EXPECT_EQ(graph->user_agent, "Tolvane/1.0.1");
  EXPECT_EQ(graph->connect_timeout, std::chrono::milliseconds(15s));
  EXPECT_EQ(graph->read_timeout, std::chrono::milliseconds(30s));
  // Connecting and reading have limits of their own, but the request as a whole has none.
  EXPECT_FALSE(graph->total_timeout.has_value());
  // A missing state is reported when the client is made, not later when a request needs it.
  EXPECT_THAT(graph_api_client(nullptr), IsError(Kind::Other, "无法创建依赖图来源客户端"));
}

}  // namespace
}  // namespace tvl::sources::http
