// The search across sources over the built-in providers and the fake sites.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mods/sources/registry.h"
#include "sites_fixture_impl.h"

namespace tvl::sources::providers {
namespace {

using error::Kind;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::SiteServer;

// Builds a registry from chosen sources on the fixture's runtime, so that each test decides which
// keys are configured.
class AcrossTest : public SitesTest {
 protected:
  Sources set(std::vector<SourceHandle> list) { return Sources(std::move(list), env.runtime()); }
};

// A missing key is reported as the state of that source, not as an error of the search. Modrinth
// still delivers its hits, and the single request counted over all sites proves that Nexus was
// never contacted.
TEST_F(AcrossTest, NoKeysNexusDegradesAndSendsNothing) {
  auto sources = set(builtin());
  SearchQuery q;
  q.query = "lantern";
  q.source_ids = {"nexus", "modrinth"};
  q.game_ids = {{"nexus", "skyrimspecialedition"}};
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(q, token));
  // List order, not the order asked in.
  ASSERT_EQ(r.sources.size(), 2u);
  EXPECT_EQ(r.sources[0], SourceStatus::make("modrinth", SourceState::Available, "来源已启用"));
  EXPECT_EQ(r.sources[1], SourceStatus::make("nexus", SourceState::MissingKey, "未配置来源 API Key；已降级，不发送请求"));
  ASSERT_EQ(r.mods.size(), 2u);
  for (const auto& m : r.mods) EXPECT_EQ(m.source_id, "modrinth");
  EXPECT_EQ(sites.requests_to(SiteServer::kModrinthApi).size(), 1u);
  EXPECT_TRUE(sites.requests_to(SiteServer::kNexusApi).empty());
  EXPECT_EQ(sites.requests().size(), 1u);
}

// The page size is validated for the search as a whole, so a bad one is an error and not a state
// per source. 0 and 101 lie just outside the range 1 to 100.
TEST_F(AcrossTest, PageSizeIsCheckedBeforeAnyRequest) {
  auto sources = set(builtin(key("cf-token-55"), key("nx-token-55"), key("r7q-token-55")));
  SearchQuery q;
  q.game_ids = {{"curseforge", "432"}, {"thunderstore", "valheim"}};
  for (std::uint32_t bad : {0u, 101u}) {
    SCOPED_TRACE(bad);
    q.limit = bad;
    EXPECT_THAT(sources.search(q, token), IsError(Kind::Invalid, "搜索分页大小必须为 1..100"));
  }
  EXPECT_TRUE(sites.requests().empty());
  q.limit = 100;
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(q, token));
  // With no source_ids every source in the set is consulted, so each of the five has a status,
  // even Nexus, for which no game was given.
  EXPECT_EQ(r.sources.size(), 5u);
  EXPECT_FALSE(sites.requests().empty());
}

TEST_F(AcrossTest, EverySourceAnswersInListOrder) {
  auto sources = set(builtin(key("cf-token-55"), key("nx-token-55"), key("r7q-token-55")));
  SearchQuery q;
  q.query = "tea";
  q.limit = 2;
  q.game_ids = {{"curseforge", "432"}, {"thunderstore", "valheim"}, {"nexus", "skyrimspecialedition"}};
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(q, token));
  std::vector<std::string> ids, hits;
  for (const auto& s : r.sources) ids.push_back(s.source_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"modrinth", "thunderstore", "curseforge", "nexus", "r7q"}));
  // Collapses runs of equal ids, so the result equals the source list only if the hits are grouped
  // by source, in list order, and every source found something.
  for (const auto& m : r.mods)
    if (hits.empty() || hits.back() != m.source_id) hits.push_back(m.source_id);
  EXPECT_EQ(hits, ids) << to_ipc_body(r).value_or("");
  // Not cut across sources: every site's own page.
  EXPECT_EQ(r.mods.size(), 2u + 2u + 1u + 2u + 2u);
}

// An HTTP 500 and an answer that breaks the schema both turn into the same fixed message for that
// source, while Thunderstore still returns its results.
TEST_F(AcrossTest, OneFailingSourceLeavesTheOthers) {
  sites.route("/v2/search", answer_json(R"({"error":"secret remote text"})", 500));
  // A schema break is a failure of that source too.
  sites.route("/api/v3/mods", answer_json(R"({"success":true,"data":{"page":1,"pageSize":20,"data":[{"id":"x"}]}})"));
  auto sources = set(builtin({}, {}, key("r7q-token-55")));
  SearchQuery q;
  q.game_ids = {{"thunderstore", "valheim"}};
  q.limit = 3;
  // Known sources are reported in list order whatever the order here. Unknown ids follow them, one
  // entry per mention, so "elsewhere" appears twice.
  q.source_ids = {"r7q", "elsewhere", "thunderstore", "modrinth", "elsewhere"};
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(q, token));
  const std::string failed = "源请求失败；请检查网络、密钥权限或稍后重试";
  EXPECT_EQ(r.sources, (std::vector{
                           SourceStatus::make("modrinth", SourceState::Unavailable, failed),
                           SourceStatus::make("thunderstore", SourceState::Available,
                                              "公共 API；游戏版本/loader 不受此 API 筛选，需审查依赖兼容性"),
                           SourceStatus::make("r7q", SourceState::Unavailable, failed),
                           SourceStatus::make("elsewhere", SourceState::Unsupported, "未知来源"),
                           SourceStatus::make("elsewhere", SourceState::Unsupported, "未知来源"),
                       }));
  // All three come from Thunderstore, up to the limit of 3, as the other two sources failed.
  EXPECT_EQ(r.mods.size(), 3u);
  TVL_ASSIGN_OR_FAIL(auto body, to_ipc_body(r));
  // Neither the site's own error text nor its status code may reach the interface.
  EXPECT_EQ(body.find("secret remote text"), std::string::npos);
  EXPECT_EQ(body.find("HTTP 500"), std::string::npos);
}

TEST_F(AcrossTest, BadKeysAndEchoedKeysStayWithTheirSource) {
  // The R7Q site reflects the request's key back in its answer.
  sites.route("/api/v3/mods", [](HttpExchange& ex) {
    // The handler runs per request, so it returns whatever key was really sent.
    const std::string echoed = ex.request().header("Authorization").value_or("");
    ex.reply(200, R"({"success":true,"data":{"page":1,"pageSize":20,"data":[],"debug":{"auth":")" + echoed + R"("}}})",
             {{"Cache-Control", "no-store"}});
  });
  // The line break inside the Nexus key makes its format invalid, so that source is set aside
  // before any request is sent.
  auto sources = set(builtin(key("cf-token-55"), key("nx-token\n55"), key("r7q-token-55")));
  SearchQuery q;
  q.query = "tea";
  q.source_ids = {"nexus", "r7q", "modrinth"};
  q.game_ids = {{"nexus", "skyrimspecialedition"}};
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(q, token));
  // The R7Q answer is otherwise a well-formed empty page, yet it makes the source unavailable
  // because it contains the key. Modrinth is unaffected by either.
  EXPECT_EQ(r.sources, (std::vector{
                           SourceStatus::make("modrinth", SourceState::Available, "来源已启用"),
                           SourceStatus::make("nexus", SourceState::InvalidKey, "来源密钥格式无效；已隔离此来源，不影响其他来源"),
                           SourceStatus::make("r7q", SourceState::Unavailable, "源请求失败；请检查网络、密钥权限或稍后重试"),
                       }));
  EXPECT_EQ(r.mods.size(), 2u);
  EXPECT_TRUE(sites.requests_to(SiteServer::kNexusApi).empty());
  TVL_ASSIGN_OR_FAIL(auto body, to_ipc_body(r));
  EXPECT_EQ(body.find("r7q-token-55"), std::string::npos);
}

// The same range check also guards a single source that is called without the registry's search.
// The largest value still fits in 32 bits.
TEST_F(AcrossTest, ASourceAskedDirectlyRefusesABadLimitToo) {
  auto q = query_for("thunderstore", "valheim");
  for (std::uint32_t bad : {0u, 101u, 4000000000u}) {
    SCOPED_TRACE(bad);
    q.limit = bad;
    EXPECT_THAT(search("thunderstore", q), IsError(Kind::Invalid, "搜索分页大小必须为 1..100"));
  }
  EXPECT_TRUE(sites.requests().empty());
}

// Source ids are compared with their case, so "MODRINTH" is unknown. That gives an unsupported
// status and no request, not an error.
TEST_F(AcrossTest, OnlyUnknownIdsOrNothingSelected) {
  auto sources = set(builtin());
  SearchQuery q;
  q.source_ids = {"MODRINTH"};
  TVL_ASSIGN_OR_FAIL(auto r, sources.search(q, token));
  EXPECT_TRUE(r.mods.empty());
  EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("MODRINTH", SourceState::Unsupported, "未知来源")}));
  EXPECT_TRUE(sites.requests().empty());
  // A registry without sources answers with an empty result.
  auto none = set({});
  TVL_ASSIGN_OR_FAIL(auto e, none.search(SearchQuery{}, token));
  EXPECT_TRUE(e.mods.empty());
  EXPECT_TRUE(e.sources.empty());
}

TEST_F(AcrossTest, CancellingEndsTheSearchAtOnce) {
  // Set by the server's handler and read by the test, hence atomic. It is raised before the stall,
  // so the cancel below hits a request that is already under way.
  std::atomic<bool> arrived{false};
  sites.route("/v2/search", [&arrived](HttpExchange& ex) {
    arrived = true;
    ex.stall();
  });
  auto sources = set(builtin());
  runtime::CancellationToken cancel;
  std::optional<Result<SearchResult>> result;
  // The search blocks, so it runs on its own thread; joining it before reading result makes the
  // read free of races.
  std::thread t([&] { result = sources.search(SearchQuery{}, cancel); });
  ASSERT_TRUE(test::wait_until([&] { return arrived.load(); }));
  cancel.cancel();
  t.join();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, test::IsErrorKind(Kind::Cancelled));
}

// Lookup is case-sensitive, and every call below settles without any request to a site.
TEST_F(AcrossTest, LookupAndDispatchChecks) {
  auto sources = set(builtin());
  TVL_ASSIGN_OR_FAIL(auto nexus, sources.provider("nexus"));
  EXPECT_EQ(nexus->id(), "nexus");
  EXPECT_THAT(sources.provider("Nexus"), IsError(Kind::Unsupported, "未知 Mod 来源"));

  // The request starts with three faults, and mending them one by one shows the order of the
  // checks: page size, then game version and loader, then the source id. An unknown source is
  // therefore reported only for an otherwise valid request.
  VersionListRequest v;
  v.source_id = "elsewhere";
  v.project_id = "p";
  v.limit = 51;
  v.game_version = "1.20 .1";
  EXPECT_THAT(sources.list_versions(v, token), IsError(Kind::Invalid, "版本列表分页大小必须为 1..50"));
  v.limit = 50;
  EXPECT_THAT(sources.list_versions(v, token), IsError(Kind::Invalid, "游戏版本或加载器筛选格式无效"));
  v.game_version.reset();
  v.loader = "fab/ric";
  EXPECT_THAT(sources.list_versions(v, token), IsError(Kind::Invalid, "游戏版本或加载器筛选格式无效"));
  v.loader.reset();
  EXPECT_THAT(sources.list_versions(v, token), IsError(Kind::Unsupported, "未知 Mod 来源"));
  ResolveRequest rr;
  rr.source_id = "elsewhere";
  EXPECT_THAT(sources.resolve(rr, token), IsError(Kind::Unsupported, "未知 Mod 来源"));
  EXPECT_TRUE(sites.requests().empty());
}

}  // namespace
}  // namespace tvl::sources::providers
