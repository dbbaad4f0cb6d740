// The context-window resolver: source order, caching, the service list and
// cancellation, against a real server on 127.0.0.1 and a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/model_catalog/model_catalog.h"
#include "http_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace mc = tvl::agent::model_catalog;
using tvl::runtime::CancellationToken;
using tvl::test::HttpExchange;
using tvl::test::HttpServer;

// Checks how a model's context window is found: first from the service's own model list, then from
// a built-in table or the downloaded catalog, with nullopt when none knows it. The fixture directs
// the endpoints to one loopback server and gives the resolver a clock that moves when a test
// advances it, so expiry needs no waiting. Most checks count requests per path, because a cached
// answer and a fresh one return the same number. Handlers run beside the test thread, so the flags
// they share with it are atomic.
const tvl::test::HeaderList kResolverJson = {{"Content-Type", "application/json"}};

std::size_t count_path(const HttpServer& server, std::string_view path) {
  std::size_t n = 0;
  // Adds one for each request whose path matches, since the comparison converts to 0 or 1.
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

// A resolver whose addresses lead to `server` and whose clock the test moves.
struct Fixture {
  HttpServer server;
  // Shared with the clock function of the resolvers, so advancing the fixture also moves time for
  // a resolver that already exists.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  mc::Endpoints endpoints;
  std::string catalog_url;

  Fixture() {
    endpoints.deepseek_api_url = server.url("/ds");
    endpoints.model_gateway_url = server.url("/gw/v1");
    endpoints.openai_api_url = server.url("/oa/v1");
    catalog_url = server.url("/catalog.json");
    endpoints.model_catalog_url = catalog_url;
  }

  // Without the HMAC key, the draw function returns an empty optional, as if no key could be had.
  // Resolvers from one fixture share the offset, so one made after an advance starts with that
  // offset already added.
  mc::WindowResolver resolver(bool with_hmac = true) {
    mc::WindowResolver::Options o;
    o.endpoints = endpoints;
    // Captured once per resolver, so real time passing during a test does not age its cache.
    const auto start = mc::WindowResolver::Clock::now();
    o.now = [start, s = seconds] { return start + std::chrono::seconds(s->load()); };
    if (!with_hmac) o.draw_key = [] { return std::optional<mc::WindowResolver::Key>(); };
    return mc::WindowResolver(std::move(o));
  }
  void advance(std::chrono::seconds by) { *seconds += by.count(); }
};

// One resolver serves the cases in turn, so later ones run with the cache the earlier ones filled.
// The list names deepseek-reasoner without a window, which leaves the table to answer, while
// deepseek-chat has 64000 there and the table is not used.
TEST(WindowResolver, SourcesInOrder) {
  Fixture f;
  f.server.route("/ds/v1/models", HttpServer::text(200, R"({"data":[{"id":"deepseek-reasoner"},{"id":"deepseek-chat","context_length":64000}]})", kResolverJson));
  f.server.route("/svc/models", HttpServer::text(404, "{}", kResolverJson));
  // The literal is split to insert the server's address, because the catalog entry is found by
  // matching its api value with the base address of the service.
  f.server.route("/catalog.json", HttpServer::text(200, R"({
    "svc": {"api": ")" + f.server.url("/svc") + R"(", "models": {"m": {"limit": {"context": 32000}}}}
  })", kResolverJson));
  auto resolver = f.resolver();
  struct Case {
    const char* name;
    std::string base;
    std::string model;
    std::optional<std::uint64_t> window;
  };
  const Case cases[] = {
      {"built-in table when the list has no window", f.server.url("/ds/v1/"), "deepseek-reasoner", mc::kBuiltinWindow},
      {"the list wins over the table, whatever its size", f.server.url("/ds/v1"), "deepseek-chat", 64000},
      {"catalog after a failed list", f.server.url("/svc"), "m", 32000},
      {"nothing anywhere", f.server.url("/svc"), "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolver.resolve(c.base, c.model, std::nullopt, f.catalog_url, {}), c.window);
  }
  // One list request per service (the second is cached), one catalog download.
  EXPECT_EQ(count_path(f.server, "/ds/v1/models"), 1u);
  // Two cases use this service and its list answers 404, so the failure was cached as well.
  EXPECT_EQ(count_path(f.server, "/svc/models"), 1u);
  EXPECT_EQ(count_path(f.server, "/catalog.json"), 1u);
  // Without a catalog URL the catalog is not asked.
  EXPECT_EQ(resolver.resolve(f.server.url("/svc"), "m", std::nullopt, std::nullopt, {}), std::nullopt);
}

// An id may have at most 256 characters, must not begin with a space and must not be empty. A
// refused id reaches neither the model list nor the catalog.
TEST(WindowResolver, InvalidModelIdsSendNothing) {
  Fixture f;
  auto resolver = f.resolver();
  for (const std::string& id : {std::string(257, 'm'), std::string(" lead"), std::string()}) {
    EXPECT_EQ(resolver.resolve(f.server.url("/x"), id, std::nullopt, f.catalog_url, {}), std::nullopt);
  }
  EXPECT_EQ(f.server.request_count(), 0u);
  // The longest permitted id does go out. The window is still unknown, but the single request
  // proves that the length was accepted.
  EXPECT_EQ(resolver.resolve(f.server.url("/x"), std::string(256, 'm'), std::nullopt, std::nullopt, {}), std::nullopt);
  EXPECT_EQ(f.server.request_count(), 1u);
}

// Lifetimes count from the load that filled the cache: 60 s after a failure and 900 s after an
// answer. The test steps to just before and just after both limits.
TEST(WindowResolver, FailuresAreCachedForAMinuteAndAnswersForFifteen) {
  Fixture f;
  std::atomic<bool> healthy{false};
  f.server.route("/svc/models", [&healthy](HttpExchange& ex) {
    // The cast makes this return void, in line with the path that runs off the end.
    if (!healthy) return (void)ex.reply(500, "{}", kResolverJson);
    ex.reply(200, R"({"data":[{"id":"m","context_window":1000}]})", kResolverJson);
  });
  auto resolver = f.resolver();
  const std::string base = f.server.url("/svc");
  EXPECT_EQ(resolver.resolve(base, "m", std::nullopt, std::nullopt, {}), std::nullopt);
  // The service recovers before the failure expires, so nullopt at 59 s can only come from the
  // cache.
  healthy = true;
  f.advance(59s);
  EXPECT_EQ(resolver.resolve(base, "m", std::nullopt, std::nullopt, {}), std::nullopt);
  EXPECT_EQ(count_path(f.server, "/svc/models"), 1u);
  f.advance(2s);  // 61 s after the failure
  EXPECT_EQ(resolver.resolve(base, "m", std::nullopt, std::nullopt, {}), 1000u);
  EXPECT_EQ(count_path(f.server, "/svc/models"), 2u);
  // The answer was loaded at 61 s, so the clock now stands at 960 s and the answer is 899 s old.
  f.advance(899s);
  // The added slash must lead to the same cache entry, or the count below would rise.
  EXPECT_EQ(resolver.resolve(base + "/", "m", std::nullopt, std::nullopt, {}), 1000u);
  EXPECT_EQ(count_path(f.server, "/svc/models"), 2u);
  // The answer is now 901 s old, past its limit, and the service is asked a third time.
  f.advance(2s);
  EXPECT_EQ(resolver.resolve(base, "m", std::nullopt, std::nullopt, {}), 1000u);
  EXPECT_EQ(count_path(f.server, "/svc/models"), 3u);
}

// Filling the cache past its limit drops the service that was loaded first.
TEST(WindowResolver, ServiceListKeepsThe32MostRecent) {
  Fixture f;
  // An empty list is a valid answer and takes up an entry like any other.
  f.server.fallback([](HttpExchange& ex) { ex.reply(200, R"({"data":[]})", kResolverJson); });
  auto resolver = f.resolver();
  // Runs from 0 to 32 inclusive, which is 33 services, one more than fit.
  for (int i = 0; i <= 32; ++i)
    resolver.resolve(f.server.url("/s" + std::to_string(i)), "m", std::nullopt, std::nullopt, {});
  EXPECT_EQ(resolver.service_entries(), 32u);
  EXPECT_EQ(f.server.request_count(), 33u);
  // s1 is still cached; s0 was dropped and asks again.
  resolver.resolve(f.server.url("/s1"), "m", std::nullopt, std::nullopt, {});
  EXPECT_EQ(f.server.request_count(), 33u);
  resolver.resolve(f.server.url("/s0"), "m", std::nullopt, std::nullopt, {});
  EXPECT_EQ(f.server.request_count(), 34u);
  EXPECT_EQ(count_path(f.server, "/s0/models"), 2u);
}

// A cached list belongs to the service together with the key that fetched it, so callers with
// different keys do not share an answer.
TEST(WindowResolver, KeysAreTaggedNotStored) {
  Fixture f;
  f.server.route("/svc/models", HttpServer::text(200, R"({"data":[{"id":"m","context_window":5}]})", kResolverJson));
  const std::string base = f.server.url("/svc");
  {
    auto resolver = f.resolver();
    EXPECT_EQ(resolver.resolve(base, "m", "key-a", std::nullopt, {}), 5u);
    EXPECT_EQ(resolver.resolve(base, "m", "key-a", std::nullopt, {}), 5u);
    EXPECT_EQ(resolver.resolve(base, "m", "key-b", std::nullopt, {}), 5u);
    EXPECT_EQ(resolver.resolve(base, "m", std::nullopt, std::nullopt, {}), 5u);
    // Four calls leave three entries: key-a, used twice, key-b, and no key.
    EXPECT_EQ(resolver.service_entries(), 3u);
    EXPECT_EQ(count_path(f.server, "/svc/models"), 3u);
  }
  // Without an HMAC key a keyed list is never cached.
  auto untagged = f.resolver(false);
  EXPECT_EQ(untagged.resolve(base, "m", "key-a", std::nullopt, {}), 5u);
  EXPECT_EQ(untagged.resolve(base, "m", "key-a", std::nullopt, {}), 5u);
  EXPECT_EQ(untagged.service_entries(), 0u);
  // Three requests from the first resolver plus two from this one, which asked again for the same
  // key.
  EXPECT_EQ(count_path(f.server, "/svc/models"), 5u);
  auto requests = f.server.requests();
  EXPECT_EQ(requests.at(0).header("Authorization"), "Bearer key-a");
}

// Four threads ask for the same service while its answer is held back. Whether a thread joins the
// running load or arrives after it finished, the service sees one request.
TEST(WindowResolver, ConcurrentResolutionsShareOneRequest) {
  Fixture f;
  std::atomic<bool> release{false};
  f.server.route("/svc/models", [&release](HttpExchange& ex) {
    tvl::test::wait_until([&] { return release.load(); });
    ex.reply(200, R"({"data":[{"id":"m","context_window":77}]})", kResolverJson);
  });
  auto resolver = f.resolver();
  const std::string base = f.server.url("/svc");
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (resolver.resolve(base, "m", std::nullopt, std::nullopt, {}) == 77u) ++answered;
    });
  // Waits until a load is in progress before the answer is released. Releasing earlier could let
  // the first load finish before the others had begun.
  f.server.wait_for_requests(1);
  release = true;
  // Joining first makes the count of answers final before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(count_path(f.server, "/svc/models"), 1u);
}

// A cancelled load differs from a failed one: it stores nothing and does not move on to the
// catalog.
TEST(WindowResolver, CancelledLoadLeavesTheCellAsItWas) {
  Fixture f;
  std::atomic<bool> stall{true};
  f.server.route("/svc/models", [&stall](HttpExchange& ex) {
    if (stall) return ex.stall();
    ex.reply(200, R"({"data":[{"id":"m","context_window":9}]})", kResolverJson);
  });
  auto resolver = f.resolver();
  const std::string base = f.server.url("/svc");
  CancellationToken token;
  // The resolve call blocks the test thread, so another thread has to cancel it. It waits for the
  // request to arrive, so that the load is interrupted and not merely prevented.
  std::thread canceller([&] {
    f.server.wait_for_requests(1);
    token.cancel();
  });
  EXPECT_EQ(resolver.resolve(base, "m", std::nullopt, f.catalog_url, token), std::nullopt);
  canceller.join();
  stall = false;
  // No failure was recorded: the next resolution asks again at once.
  EXPECT_EQ(resolver.resolve(base, "m", std::nullopt, f.catalog_url, {}), 9u);
  EXPECT_EQ(count_path(f.server, "/svc/models"), 2u);
  // A catalog address was passed both times: the first call stopped at the cancellation, and the
  // second found its window in the list.
  EXPECT_EQ(count_path(f.server, "/catalog.json"), 0u);
}

// The list loads but is empty, so the resolver turns to a catalog whose provider lacks models.
// That is a failure of the whole catalog, and a second model id meets the same cached failure.
TEST(WindowResolver, CatalogFailureGivesNoWindow) {
  Fixture f;
  f.server.route("/svc/models", HttpServer::text(200, R"({"data":[]})", kResolverJson));
  f.server.route("/catalog.json", HttpServer::text(200, R"({"p":{"api":"https://p.example"}})", kResolverJson));
  auto resolver = f.resolver();
  EXPECT_EQ(resolver.resolve(f.server.url("/svc"), "m", std::nullopt, f.catalog_url, {}), std::nullopt);
  EXPECT_EQ(resolver.resolve(f.server.url("/svc"), "n", std::nullopt, f.catalog_url, {}), std::nullopt);
  EXPECT_EQ(count_path(f.server, "/catalog.json"), 1u);  // the failure is cached
}

// The test run sets TVL_MODEL_CATALOG_URL to a closed loopback port, so a
// turn whose service lists no models (the process's own resolver falls back
// to the catalog) is refused on this machine instead of asking the public
// host's name of the resolver.
TEST(ProcessCatalogUrl, TheTestRunPointsItAtLoopback) {
  EXPECT_TRUE(mc::process_catalog_url().starts_with("http://127.0.0.1:")) << mc::process_catalog_url();
  // Endpoints that a caller leaves at their defaults take the catalog address of the process.
  EXPECT_EQ(mc::Endpoints{}.model_catalog_url, mc::process_catalog_url());
}

}  // namespace
