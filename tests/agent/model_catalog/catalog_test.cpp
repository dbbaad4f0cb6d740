// The bounded JSON fetch, model-list windows, the built-in table and the
// catalog lookups.

#include <gtest/gtest.h>

#include "agent/model_catalog/model_catalog.h"
#include "http_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace mc = tvl::agent::model_catalog;
using tvl::Result;
using tvl::error::Kind;
using tvl::runtime::CancellationToken;
using tvl::settings::ReasoningEffort;
using tvl::test::HttpExchange;
using tvl::test::HttpServer;

const tvl::test::HeaderList kCatalogJson = {{"Content-Type", "application/json"}};

// Runs the fetch with a reader that accepts only a JSON object. The reader's own "shape" error
// never reaches the caller: the "[1]" case expects the general invalid-format message instead.
Result<void> fetch(const std::string& url, std::optional<std::string_view> key = std::nullopt,
                   std::chrono::milliseconds timeout = 5s) {
  return mc::fetch_json(url, key, mc::kModelListLabel, timeout, {}, [](const tvl::json::Value& v) -> Result<void> {
    if (!v.is_object()) return tvl::fail(tvl::AppError::invalid("shape"));
    return {};
  });
}

TEST(FetchJson, FailureTexts) {
  HttpServer server;
  // A body of exactly 8 MiB, and one byte more.
  std::string exact = R"({"pad":")";
  // Filling up to two bytes below the limit leaves room for the closing quote and brace, so the
  // body lands on the limit exactly. The other body is filled to one byte below it and ends one
  // byte over.
  exact.resize(mc::kMaxBodyBytes - 2, 'x');
  exact += "\"}";
  ASSERT_EQ(exact.size(), mc::kMaxBodyBytes);
  std::string over = R"({"pad":")";
  over.resize(mc::kMaxBodyBytes - 1, 'x');
  over += "\"}";
  server.route("/exact", HttpServer::text(200, exact, kCatalogJson));
  server.route("/over", HttpServer::text(200, over, kCatalogJson));
  server.route("/404", HttpServer::text(404, "{}", kCatalogJson));
  server.route("/401", HttpServer::text(401, "{}", kCatalogJson));
  server.route("/418", HttpServer::text(418, "{}", kCatalogJson));
  server.route("/599", HttpServer::text(599, "{}", kCatalogJson));
  // The target is a route that would succeed, so a client that followed the redirect would turn
  // this case into a success.
  server.route("/redirect", HttpServer::text(302, "", {{"Location", "/exact"}}));
  server.route("/malformed", HttpServer::text(200, "{not json", kCatalogJson));
  server.route("/shape", HttpServer::text(200, "[1]", kCatalogJson));
  // The head and part of the body are sent before the reset, so the failure counts as an
  // interrupted read and not as an unreachable server.
  server.route("/reset", [](HttpExchange& ex) {
    ex.head(200, kCatalogJson);
    ex.write("{\"data\":");
    ex.reset();
  });
  // Stalls after the head, while the next route stalls before it. The same 300 ms timeout
  // therefore gives "interrupted" here and "unreachable" there.
  server.route("/slow-body", [](HttpExchange& ex) {
    ex.head(200, kCatalogJson);
    ex.write("{");
    ex.stall();
  });
  server.route("/slow-head", [](HttpExchange& ex) { ex.stall(); });

  // Starting a server and stopping it again yields a well-formed local URL on which nothing
  // listens any more.
  HttpServer closed;
  const std::string refused = closed.url("/models");
  closed.stop();

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    std::string expected;  // empty: success
    // The default serves the success row, which is never compared with a key.
    const char* key = "";  // the key the window renders it under
  };
  // The size cases get a longer timeout because they move 8 MiB. All statuses share one key, and a
  // code without a standard reason phrase is shown with a placeholder.
  const Case cases[] = {
      {"exactly 8 MiB", server.url("/exact"), 10s, ""},
      {"one byte more", server.url("/over"), 10s, "读取模型列表失败，响应超过大小限制", "model.fetch_too_large"},
      {"not found", server.url("/404"), 5s, "读取模型列表失败 (HTTP 404 Not Found)", "model.fetch_status"},
      {"unauthorized", server.url("/401"), 5s, "读取模型列表失败 (HTTP 401 Unauthorized)", "model.fetch_status"},
      {"teapot", server.url("/418"), 5s, "读取模型列表失败 (HTTP 418 I'm a teapot)", "model.fetch_status"},
      {"unknown status", server.url("/599"), 5s, "读取模型列表失败 (HTTP 599 <unknown status code>)", "model.fetch_status"},
      {"redirects are not followed", server.url("/redirect"), 5s, "读取模型列表失败 (HTTP 302 Found)", "model.fetch_status"},
      {"malformed", server.url("/malformed"), 5s, "读取模型列表失败，响应格式无效", "model.fetch_invalid"},
      {"wrong shape", server.url("/shape"), 5s, "读取模型列表失败，响应格式无效", "model.fetch_invalid"},
      {"reset mid-body", server.url("/reset"), 5s, "读取模型列表中断", "model.fetch_interrupted"},
      {"body too slow", server.url("/slow-body"), 300ms, "读取模型列表中断", "model.fetch_interrupted"},
      {"no answer in time", server.url("/slow-head"), 300ms, "读取模型列表失败，请检查网络和 API 地址", "model.fetch_unreachable"},
      {"connection refused", refused, 5s, "读取模型列表失败，请检查网络和 API 地址", "model.fetch_unreachable"},
      {"not a URL", "no url", 5s, "读取模型列表失败，请检查网络和 API 地址", "model.fetch_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(c.url, std::nullopt, c.timeout);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error().detail();
    } else {
      // Must be an ASSERT, since the lines after it read the error, which a successful result
      // doesn't have.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::Other);
      EXPECT_EQ(r.error().detail(), c.expected);
      // The same failure is checked in two forms: the plain detail text, and the key with
      // arguments that a window can render. The two texts must stay equal.
      const auto shown = r.error().presentation();
      EXPECT_EQ(shown.key, c.key);
      EXPECT_EQ(shown.args.at("label"), "读取模型列表");
      EXPECT_EQ(shown.message, c.expected);
    }
  }
}

TEST(FetchJson, SendsTheKeyOnlyWhenGiven) {
  HttpServer server;
  server.route("/m", HttpServer::text(200, "{}", kCatalogJson));
  ASSERT_TRUE(fetch(server.url("/m"), "sk-9"));
  // Leaving out the key must drop the Authorization header altogether, not send an empty one.
  ASSERT_TRUE(fetch(server.url("/m")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-9");
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(FetchJson, Cancellation) {
  HttpServer server;
  server.route("/hang", [](HttpExchange& ex) { ex.stall(); });
  CancellationToken token;
  std::thread canceller([&] {
    // Waiting for the request to arrive makes sure that the cancellation hits a fetch in flight
    // and not one that hasn't started.
    server.wait_for_requests(1);
    token.cancel();
  });
  // The timeout is far longer than the test should take, so the error can come from the token and
  // not from time running out.
  auto r = mc::fetch_json(server.url("/hang"), std::nullopt, mc::kCatalogLabel, 60s, token,
                          [](const tvl::json::Value&) -> Result<void> { return {}; });
  // Joined before the first ASSERT, because a failed ASSERT returns and would destroy a joinable
  // thread.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
}

TEST(ServiceModels, WindowsFromTheList) {
  HttpServer server;
  // The smallest usable window in an entry wins: "a" has 131072 and 65536 and gets 65536. Floats,
  // strings, zero and negative numbers are passed over, so "f" falls through to 100. A repeated id
  // must agree with itself: "d" has two sizes and "h" has one entry without any, so both end up
  // unknown, while "i" keeps 7.
  server.route("/v1/models", HttpServer::text(200, R"({"object":"list","data":[
    {"id":"a","context_length":131072,"max_model_len":65536},
    {"id":"b","context_length":131072.0},
    {"id":"c","context_length":"131072"},
    {"id":"d","context_window":8192},
    {"id":"d","context_window":16384},
    {"id":"e","limit":{"context":4096}},
    {"id":"f","limit":{"context":0},"max_context_tokens":100},
    {"id":"g","context_length":-5,"limit":5},
    {"id":"h"},
    {"id":"h","max_context_length":7},
    {"id":"i","max_context_length":7},
    {"id":"i","max_context_length":7},
    {"id":" lead"},
    {"id":"model-with-sk-key-inside","context_length":1}
  ]})", kCatalogJson));
  // Trailing slashes are removed before "/models" is appended, as the request target checked below
  // shows. The key passed here also occurs inside the last id of the list.
  auto windows = mc::service_models(server.url("/v1//"), "sk-key", 5s, {});
  ASSERT_TRUE(windows) << windows.error().detail();
  // An empty value means that the service lists the model but its window is unknown. The id with a
  // leading blank and the one containing the key are missing altogether.
  const mc::ServiceWindows expected = {
      {"a", 65536},        {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", 4096},
      {"f", 100},          {"g", std::nullopt}, {"h", std::nullopt}, {"i", 7},
  };
  EXPECT_EQ(*windows, expected);
  EXPECT_EQ(server.requests().at(0).target, "/v1/models");

  // Without a key the id that held it is kept.
  auto keyless = mc::service_models(server.url("/v1"), std::nullopt, 5s, {});
  ASSERT_TRUE(keyless);
  EXPECT_TRUE(keyless->contains("model-with-sk-key-inside"));

  // One entry without an id fails the whole list, even though its neighbour is valid. A reply
  // without "data" fails too, unlike an entry whose window is merely unusable.
  server.route("/bad/models", HttpServer::text(200, R"({"data":[{"id":"a"},{"name":"no id"}]})", kCatalogJson));
  auto bad = mc::service_models(server.url("/bad"), std::nullopt, 5s, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "读取模型列表失败，响应格式无效");
  server.route("/nodata/models", HttpServer::text(200, R"({"models":[]})", kCatalogJson));
  EXPECT_FALSE(mc::service_models(server.url("/nodata"), std::nullopt, 5s, {}));
}

TEST(KnownWindow, BuiltInTable) {
  const mc::Endpoints e;
  const std::string ds(mc::kDeepseekApiUrl);
  const std::string gw(mc::kModelGatewayUrl);
  struct Case {
    std::string base;
    std::string model;
    bool known;
  };
  // The service's own URL matches with or without "/v1" and trailing slashes, but not with "/v2".
  // Model names are case-sensitive and may carry the "deepseek/" prefix. The gateway knows
  // "deepseek-v4-flash" but not "deepseek-chat".
  const Case cases[] = {
      {ds + "/v1/", "deepseek-reasoner", true},
      {ds, "deepseek-chat", true},
      {ds + "///", "deepseek-v4-flash", true},
      {ds + "/v1", "deepseek/deepseek-v4-flash", true},
      {ds, "DeepSeek-Chat", false},
      {ds + "/v2", "deepseek-chat", false},
      {gw, "deepseek-v4-flash", true},
      {gw + "/", "deepseek/deepseek-v4-flash", true},
      {gw, "deepseek-chat", false},
      {"https://example.invalid/v1", "deepseek-chat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.model);
    EXPECT_EQ(mc::known_window(e, c.base, c.model), c.known ? std::optional<std::uint64_t>(mc::kBuiltinWindow)
                                                             : std::nullopt);
  }
}

// A parse failure is recorded and an empty catalog returned, so the lookups that follow run on
// valid data. The streamed error text is evaluated only when the expectation fails.
mc::Catalog catalog_of(std::string_view text) {
  auto c = tvl::json::from_text<mc::Catalog>(text);
  EXPECT_TRUE(c) << c.error().detail();
  return c ? std::move(*c) : mc::Catalog{};
}

TEST(Catalog, ProvidersAndWindows) {
  // "acme" and "acme-mirror" differ only by a trailing slash, so one base URL matches both. They
  // disagree on "gpt-x" on purpose. "openai" has no "api" and must be matched through the built-in
  // endpoint.
  const auto catalog = catalog_of(R"({
    "openai": {"models": {
      "gpt-x": {"limit": {"context": 400000}},
      "only-openai": {"limit": {"context": 128000}}
    }},
    "acme": {"api": "https://acme.example/api", "models": {
      "gpt-x": {"limit": {"context": 200000}},
      "big": {"limit": {"context": 1000000}},
      "frac": {"limit": {"context": 1000.5}},
      "nolimit": {}
    }},
    "acme-mirror": {"api": "https://acme.example/api/", "models": {
      "gpt-x": {"limit": {"context": 128000}},
      "same": {"limit": {"context": 64000}}
    }},
    "zeta": {"api": "https://zeta.example", "models": {"same": {"limit": {"context": 64000}}}},
    "broken-api": {"api": "not a url", "models": {"gpt-x": {"limit": {"context": 1}}}}
  })");
  const mc::Endpoints e;
  const std::string openai(mc::kOpenaiApiUrl);
  const std::string gateway(mc::kModelGatewayUrl);
  struct Case {
    const char* name;
    std::string base;
    std::string model;
    std::optional<std::uint64_t> window;
  };
  // A window is returned only if every provider considered agrees. For "same" the gateway sees
  // 64000 twice and returns it; for "gpt-x" it finds differing sizes and returns nothing. A
  // "provider/model" name picks the provider directly, whatever the base URL.
  const Case cases[] = {
      {"openai without api matches its URL with a trailing slash", openai + "/", "gpt-x", 400000},
      {"api plus /v1 matches", "https://acme.example/api/v1", "big", 1000000},
      {"two matching entries that disagree", "https://acme.example/api", "gpt-x", std::nullopt},
      {"P/M of a provider that does not match the base URL", "https://other.example", "acme/big", 1000000},
      {"P/M of an unknown model", "https://other.example", "acme/none", std::nullopt},
      {"model of another service", "https://other.example/v1", "only-openai", std::nullopt},
      {"the gateway takes any provider", gateway, "only-openai", 128000},
      {"the gateway with disagreeing providers", gateway, "gpt-x", std::nullopt},
      {"the gateway with agreeing providers", gateway + "/", "same", 64000},
      {"fractional context", "https://acme.example/api", "frac", std::nullopt},
      {"no limit", "https://acme.example/api", "nolimit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mc::lookup_window(catalog, e, c.base, c.model), c.window);
  }
  // A provider entry without models fails the whole catalog.
  EXPECT_FALSE(tvl::json::from_text<mc::Catalog>(R"({"a":{"models":{}},"b":{"api":"https://b.example"}})"));
  // A limit that isn't an object is a parse error here, while a missing limit, as in "nolimit",
  // only leaves the window unknown.
  EXPECT_FALSE(tvl::json::from_text<mc::Catalog>(R"({"a":{"models":{"m":{"limit":5}}}})"));
}

TEST(Catalog, ReasoningLevels) {
  // Of the options for "m" in "p1", only the first counts: the second has another type, the third
  // has a string for its values and the last is no object. Within the first, the repeated "low",
  // the unknown "turbo", the number and {"max": 1} add nothing, but {"medium": null} counts as
  // medium.
  const auto catalog = catalog_of(R"({
    "p1": {"api": "https://one.example", "models": {
      "m": {"reasoning_options": [
        {"type": "effort", "values": ["high", "low", "low", "turbo", 3, {"medium": null}, {"max": 1}]},
        {"type": "budget", "values": ["ultra"]},
        {"type": "effort", "values": "xhigh"},
        "effort"
      ]},
      "plain": {"limit": {"context": 10}}
    }},
    "p2": {"api": "https://two.example", "models": {
      "m": {"reasoning_options": [{"type": "effort", "values": ["high", "xhigh"]}]}
    }}
  })");
  const mc::Endpoints e;
  using E = ReasoningEffort;
  // The levels come out in rising order, whatever their order in the catalog.
  EXPECT_EQ(mc::reasoning_levels(catalog.at("p1").models.at("m")), (std::vector<E>{E::Low, E::Medium, E::High}));
  // Any provider counts for reasoning; the second narrows the first.
  auto narrowed = mc::lookup_reasoning(catalog, e, "https://unrelated.example", "m");
  ASSERT_TRUE(narrowed);
  // "p1" offers low, medium and high, "p2" high and xhigh; only high is in both.
  EXPECT_EQ(*narrowed, (mc::ModelMetadata{"m", {E::High}}));
  // Once the base URL matches a provider, with "/v1" allowed after it, that provider alone decides
  // and "p2" no longer narrows the list.
  auto matched = mc::lookup_reasoning(catalog, e, "https://one.example/v1", "m");
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->reasoning_levels, (std::vector<E>{E::Low, E::Medium, E::High}));
  auto plain = mc::lookup_reasoning(catalog, e, "https://one.example", "plain");
  ASSERT_TRUE(plain);
  // A known model without reasoning options gives an entry with an empty list, while the unknown
  // model at the end gives no entry at all. Callers can tell the two apart.
  EXPECT_TRUE(plain->reasoning_levels.empty());
  EXPECT_EQ(*tvl::json::to_text(*plain), R"({"id":"plain","reasoningLevels":[]})");
  EXPECT_EQ(*tvl::json::to_text(*matched), R"({"id":"m","reasoningLevels":["low","medium","high"]})");
  EXPECT_FALSE(mc::lookup_reasoning(catalog, e, "https://one.example", "unknown"));
}

}  // namespace
