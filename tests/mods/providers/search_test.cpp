// The search of each site against the fake sites.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mods/nexus_search/nexus_search.h"
#include "sites_fixture_impl.h"

namespace tvl::sources::providers {
namespace {

using error::Kind;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::query_pairs;
using test::query_param;
using test::SiteServer;

// Flattens a result to its names in result order, so that one comparison checks content, count and
// order together.
std::vector<std::string> names(const SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.mods) out.push_back(m.name);
  return out;
}

const HttpServer::Options kPlain{};

// ---- Modrinth ----

TEST_F(SitesTest, ModrinthSendsTheFacetsAndMapsHits) {
  // No route is set in this test, so the two hits below come from the answer SiteServer already
  // holds for this path.
  auto q = query_for("modrinth", "minecraft", "lantern paths");
  q.loader = "fabric";
  q.game_version = "1.20.1";
  q.offset = 5;
  q.limit = 7;
  TVL_ASSIGN_OR_FAIL(auto r, search("modrinth", q));
  auto sent = sites.requests_to(SiteServer::kModrinthApi);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v2/search");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pairs are compared as an ordered list, so a changed parameter order fails as well as a
  // changed value. Each facet sits in an inner array of its own: Modrinth joins the outer entries
  // with AND, and values inside one inner array with OR.
  EXPECT_EQ(query_pairs(sent[0]), (Pairs{{"query", "lantern paths"},
                                         {"offset", "5"},
                                         {"limit", "7"},
                                         {"facets", R"([["project_type:mod"],["categories:fabric"],["versions:1.20.1"]])"}}));
  ASSERT_EQ(r.mods.size(), 2u);
  const ModSummary& a = r.mods[0];
  EXPECT_EQ(a.source_id, "modrinth");
  EXPECT_EQ(a.project_id, "AbCd1234");
  EXPECT_EQ(a.game_id, "minecraft");
  EXPECT_EQ(a.name, "Lantern Paths");
  EXPECT_EQ(a.summary, "Lights along every path.");
  EXPECT_EQ(a.author, "quillwright");
  // The link is built from the web origin and the project id, not from the API origin that was
  // asked.
  EXPECT_EQ(a.homepage_url, origin(SiteServer::kModrinthWeb) + "/mod/AbCd1234");
  EXPECT_EQ(a.icon_url, "https://cdn.modrinth.tvltest/data/AbCd1234/icon.png");
  EXPECT_EQ(a.downloads, 48213u);
  // An empty author, a null description and an http icon give nothing.
  const ModSummary& b = r.mods[1];
  EXPECT_EQ(b.author, std::nullopt);
  EXPECT_EQ(b.summary, "");
  EXPECT_EQ(b.icon_url, std::nullopt);
  EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("modrinth", SourceState::Available, "来源已启用")}));

  // Only a loader: a two-element outer array.
  q.game_version.reset();
  // The same q is sent again with the loader still set. The lookup below takes request 1, because
  // request 0 was the search with both filters; at() throws if no second request was sent.
  TVL_ASSERT_OK(search("modrinth", q));
  EXPECT_EQ(query_param(sites.requests_to(SiteServer::kModrinthApi).at(1), "facets"),
            R"([["project_type:mod"],["categories:fabric"]])");
}

TEST_F(SitesTest, ModrinthRefusals) {
  // The capital M matters: the game id is matched exactly, so "Minecraft" counts as another game.
  // That is a successful result with no mods and a status, not an error.
  auto q = query_for("modrinth", "Minecraft");
  TVL_ASSIGN_OR_FAIL(auto r, search("modrinth", q));
  EXPECT_TRUE(r.mods.empty());
  EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("modrinth", SourceState::Unsupported, "Modrinth 仅支持 Minecraft 项目")}));
  // With an empty game, query_for adds no entry to game_ids, so the search gets past the game
  // check and fails on the space in the loader instead.
  q = query_for("modrinth", "");
  q.loader = "fab ric";
  EXPECT_THAT(search("modrinth", q), IsError(Kind::Invalid, "来源标识符无效"));
  // Covers both searches above: the unsupported game and the bad loader are settled before
  // anything is sent.
  EXPECT_TRUE(sites.requests().empty());

  struct Case {
    const char* name;
    const char* body;
    const char* message;
  };
  // Each body goes out with status 200, so it is the parsing that must refuse it. A missing list
  // and a list of the wrong type share one message, while a hit with an unusable id fails the
  // whole search instead of being dropped.
  const Case cases[] = {
      {"hits not a list", R"({"hits":{}})", "来源列表格式无效"},
      {"no hits", R"({"total_hits":0})", "来源列表格式无效"},
      {"hit without id or title", R"({"hits":[{"downloads":1}]})", "来源缺少字段 project_id"},
      {"id that cannot be a path", R"({"hits":[{"project_id":"../x","title":"T"}]})", "来源标识符无效"},
      {"not JSON", "<html>", "来源响应格式无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sites.route("/v2/search", answer_json(c.body));
    // Modrinth needs no game id, so the default query does reach the route. CurseForge,
    // Thunderstore and Nexus answer the same query with NeedsConfiguration.
    auto failed = search("modrinth", SearchQuery{});
    // Stops here if the search succeeded, because the next line reads the error.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail(), c.message);
  }
}

// ---- CurseForge ----

TEST_F(SitesTest, CurseforgeParametersAndMapping) {
  // The leading zero is deliberate input: the id is checked as a number but passed on as text, so
  // "0432" appears both in the request and in game_id. R7Q, by contrast, turns "0057" into "57".
  auto q = query_for("curseforge", "0432", "copper lanterns");
  q.offset = 40;
  q.limit = 20;
  q.game_version = "1.20.1";
  TVL_ASSIGN_OR_FAIL(auto r, search("curseforge", q));
  auto sent = sites.requests_to(SiteServer::kCurseforgeApi);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/mods/search");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The offset is sent unchanged as index, an item position and not a page number, so one request
  // covers the window whatever the offset.
  EXPECT_EQ(query_pairs(sent[0]), (Pairs{{"gameId", "0432"},
                                         {"searchFilter", "copper lanterns"},
                                         {"index", "40"},
                                         {"pageSize", "20"},
                                         {"gameVersion", "1.20.1"}}));
  ASSERT_EQ(r.mods.size(), 1u);
  const ModSummary& m = r.mods[0];
  EXPECT_EQ(m.project_id, "238222");
  EXPECT_EQ(m.game_id, "0432");
  EXPECT_EQ(m.name, "Copper Lanterns");
  EXPECT_EQ(m.author, "tinmaker");
  EXPECT_EQ(m.homepage_url, "https://www.curseforge.tvltest/minecraft/mc-mods/copper-lanterns");
  EXPECT_EQ(m.icon_url, "https://media.curseforge.tvltest/avatars/thumbnails/1/logo.png");
  EXPECT_EQ(m.downloads, 1500300u);
  EXPECT_EQ(r.sources.at(0).state, SourceState::Available);
}

TEST_F(SitesTest, CurseforgeConfigurationGaps) {
  // A missing game id is a gap in the configuration and comes back as a status on a successful
  // result. An id that is present but malformed, as in the loop below, is an error.
  TVL_ASSIGN_OR_FAIL(auto none, search("curseforge", SearchQuery{}));
  EXPECT_EQ(none.sources, (std::vector{SourceStatus::make("curseforge", SourceState::NeedsConfiguration, "需要 CurseForge 数字 gameId")}));
  auto q = query_for("curseforge", "432");
  // The game id is valid here, so the loader alone causes the Unsupported status.
  q.loader = "forge";
  TVL_ASSIGN_OR_FAIL(auto loader, search("curseforge", q));
  EXPECT_EQ(loader.sources.at(0).state, SourceState::Unsupported);
  EXPECT_EQ(loader.sources.at(0).message, "CurseForge loader 使用专有枚举；请省略 loader 后审查文件兼容性");
  // Three ways to miss a positive integer: zero, a sign, and digits followed by a letter.
  for (const char* bad : {"0", "-1", "4x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(search("curseforge", query_for("curseforge", bad)), IsError(Kind::Invalid, "需要来源的正整数 ID"));
  }
  EXPECT_TRUE(sites.requests().empty());
}

// ---- Thunderstore ----

TEST_F(SitesTest, ThunderstoreReadsThePagesOfTheWindow) {
  struct Case {
    const char* name;
    // offset and limit are the window asked for, pages the page parameters expected in order.
    // first is the number in the first expected name and count the number of mods returned.
    std::uint32_t offset, limit;
    std::vector<std::string> pages;
    std::size_t first, count;
  };
  // Pages hold 20 entries and count from 1. Offset 15 with limit 10 covers positions 15 to 24: 15
  // to 19 from page 1 and 20 to 24 from page 2. Offset 20 starts at 20 / 20 + 1 = page 2. The fake
  // listing has 45 entries, so offset 40 yields 5 and limit 100 yields 20 + 20 + 5.
  const Case cases[] = {
      {"across two pages", 15, 10, {"1", "2"}, 15, 10},
      {"one page", 20, 10, {"2"}, 20, 10},
      {"last page ends early", 40, 20, {"3"}, 40, 5},
      {"limit 100 from 0", 0, 100, {"1", "2", "3"}, 0, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts requests to all hosts but is used below as an index into those of one host. The two
    // agree as long as this test asks no other site. Page 2 is expected in several cases, so it
    // has to be requested anew each time and not be served from the shared state.
    const std::size_t before = sites.requests().size();
    auto q = query_for("thunderstore", "valheim", "harbor");
    q.offset = c.offset;
    q.limit = c.limit;
    TVL_ASSIGN_OR_FAIL(auto r, search("thunderstore", q));
    auto sent = sites.requests_to(SiteServer::kThunderstore);
    std::vector<std::string> pages;
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].path, "/api/cyberstorm/listing/valheim/");
      EXPECT_EQ(query_param(sent[i], "q"), "harbor");
      // A request without a page parameter is recorded as "?", which then shows up as a mismatch
      // in the list.
      pages.push_back(query_param(sent[i], "page").value_or("?"));
    }
    EXPECT_EQ(pages, c.pages);
    // An assertion and not an expectation, since the loop below indexes up to count.
    ASSERT_EQ(r.mods.size(), c.count);
    // Checking consecutive numbers shows that nothing is skipped or repeated where two pages meet.
    // In the first case the names run from Harbor_Tweak_15 to Harbor_Tweak_24.
    for (std::size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(r.mods[i].name, fmt::format("Harbor_Tweak_{:02}", c.first + i));
    EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("thunderstore", SourceState::Available,
                                                         "公共 API；游戏版本/loader 不受此 API 筛选，需审查依赖兼容性")}));
  }
}

TEST_F(SitesTest, ThunderstoreStopsWhereTheListingEnds) {
  // A first page without "next": positions 15 to 19 only, one request.
  sites.route("/api/cyberstorm/listing/valheim/", [](HttpExchange& ex) {
    std::string results;
    // Writes a full page of 20 entries, with a comma before each but the first. The full page
    // matters: its length gives no hint that the listing is over, so the null "next" has to stop
    // the reading. Doubled braces are fmt's escape for literal ones.
    for (int i = 0; i < 20; ++i)
      results += fmt::format(R"({}{{"namespace":"Shipwright","name":"Harbor_Tweak_{:02}"}})", i ? "," : "", i);
    ex.reply(200, R"({"next":null,"results":[)" + results + "]}");
  });
  auto q = query_for("thunderstore", "valheim");
  q.offset = 15;
  q.limit = 10;
  TVL_ASSIGN_OR_FAIL(auto r, search("thunderstore", q));
  EXPECT_EQ(names(r), (std::vector<std::string>{"Harbor_Tweak_15", "Harbor_Tweak_16", "Harbor_Tweak_17",
                                                "Harbor_Tweak_18", "Harbor_Tweak_19"}));
  EXPECT_EQ(sites.requests().size(), 1u);
  const ModSummary& m = r.mods[0];
  // Namespace and name together form the project id, and the namespace alone serves as author.
  EXPECT_EQ(m.project_id, "Shipwright/Harbor_Tweak_15");
  EXPECT_EQ(m.author, "Shipwright");
  EXPECT_EQ(m.game_id, "valheim");
  EXPECT_EQ(m.homepage_url, origin(SiteServer::kThunderstore) + "/c/valheim/p/Shipwright/Harbor_Tweak_15/");
}

TEST_F(SitesTest, ThunderstoreChecksOnlyTheWindow) {
  sites.route("/api/cyberstorm/listing/valheim/",
              answer_json(R"({"next":null,"results":[{"namespace":"A","name":"one"},{"namespace":"A","name":"two"},
                                       {"namespace":"bad space","name":"three"}]})"));
  auto q = query_for("thunderstore", "valheim");
  // The window ends before the third entry, so its invalid namespace is not looked at.
  q.limit = 2;
  TVL_ASSIGN_OR_FAIL(auto r, search("thunderstore", q));
  EXPECT_EQ(r.mods.size(), 2u);
  // One more item brings the bad entry into the window, and the search then fails as a whole
  // rather than returning the two good mods.
  q.limit = 3;
  EXPECT_THAT(search("thunderstore", q), IsError(Kind::Invalid, "来源标识符无效"));
  TVL_ASSIGN_OR_FAIL(auto none, search("thunderstore", SearchQuery{}));
  EXPECT_EQ(none.sources.at(0).state, SourceState::NeedsConfiguration);
  EXPECT_EQ(none.sources.at(0).message, "需要 Thunderstore community 标识符，如 valheim");
  // The community becomes a segment of the request path, so ".." is refused as an identifier.
  EXPECT_THAT(search("thunderstore", query_for("thunderstore", "..")), IsError(Kind::Invalid, "来源标识符无效"));
}

// ---- Nexus Mods ----

class NexusTest : public SitesTest {
 protected:
  // Used both as the game searched for and as the domain in the generated nodes. The two must
  // match exactly, because a node of another domain makes the provider reject the whole answer.
  static constexpr std::string_view kDomain = "skyrimspecialedition";
  // Runs a Nexus search within kDomain, by default for the first 20 items. The text decides the
  // kind of search: digits look up one mod by id, other text searches by name.
  Result<SearchResult> nexus(std::string text, std::uint32_t offset = 0, std::uint32_t limit = 20) {
    auto q = query_for("nexus", kDomain, std::move(text));
    q.offset = offset;
    q.limit = limit;
    return search("nexus", q);
  }
  // A GraphQL answer of `n` nodes out of `total`.
  void graphql(std::uint64_t total, std::size_t n, std::uint64_t first_id = 1) {
    // Ids count up from first_id and so stay distinct, which matters because a repeated id is
    // refused. total is independent of n, so a caller can announce a total that does not fit the
    // nodes.
    std::string nodes;
    for (std::size_t i = 0; i < n; ++i)
      nodes += fmt::format(R"({}{{"modId":{},"name":"Mod {}","game":{{"domainName":"{}"}}}})", i ? "," : "",
                           first_id + i, i, kDomain);
    answer(fmt::format(R"({{"data":{{"mods":{{"totalCount":{},"nodes":[{}]}}}}}})", total, nodes));
  }
  // Replaces the answer for the rest of the test, or until the next call. Numeric lookups use
  // another path and are not affected.
  void answer(std::string body) { sites.route("/v2/graphql", answer_json(std::move(body))); }
};

TEST_F(NexusTest, NumericLookups) {
  // The surrounding spaces are trimmed before the text is judged, so this counts as a number and
  // goes out as a GET for one mod instead of a GraphQL POST.
  TVL_ASSIGN_OR_FAIL(auto r, nexus("  12345 "));
  auto sent = sites.requests_to(SiteServer::kNexusApi);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/v1/games/skyrimspecialedition/mods/12345.json");
  ASSERT_EQ(r.mods.size(), 1u);
  const ModSummary& m = r.mods[0];
  EXPECT_EQ(m.project_id, "skyrimspecialedition/12345");
  EXPECT_EQ(m.game_id, "skyrimspecialedition");
  EXPECT_EQ(m.name, "Ember Forge Overhaul");
  EXPECT_EQ(m.author, "Cinderhand");
  EXPECT_EQ(m.homepage_url, origin(SiteServer::kNexusWeb) + "/skyrimspecialedition/mods/12345");
  EXPECT_EQ(m.icon_url, "https://staticdelivery.nexusmods.tvltest/mods/110/images/12345/a.png");
  EXPECT_EQ(m.downloads, 77001u);
  EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("nexus", SourceState::Limited, "按数字模组 ID 精确查询")}));

  // The digits are parsed and printed again, so "00042" becomes 42 in the request path and in the
  // project id.
  TVL_ASSIGN_OR_FAIL(auto small, nexus("00042"));
  EXPECT_EQ(sites.requests_to(SiteServer::kNexusApi).at(1).path, "/v1/games/skyrimspecialedition/mods/42.json");
  EXPECT_EQ(small.mods.at(0).project_id, "skyrimspecialedition/42");
  EXPECT_EQ(small.mods.at(0).author, std::nullopt);
  EXPECT_EQ(small.mods.at(0).summary, "");

  // An id the site does not know is a NotFound error, not an empty list.
  EXPECT_THAT(nexus("999"), IsError(Kind::NotFound, "来源未找到项目或文件"));
}

TEST_F(NexusTest, AnswersWithoutARequest) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t offset;
    bool loader;
    SourceState state;
    const char* message;
  };
  // Each row is a successful result with no mods, explained by its status. Twenty nines exceed the
  // largest 64-bit value, 18446744073709551615. A lookup by id has a single item at position 0, so
  // offset 20 lies past it. Outer spaces are trimmed, which leaves "   " empty, while a control
  // character between words is refused.
  const Case cases[] = {
      {"zero id", "0000", 0, false, SourceState::Limited, "Nexus 数字模组 ID 无效"},
      {"id above 64 bits", "99999999999999999999", 0, false, SourceState::Limited, "Nexus 数字模组 ID 无效"},
      {"id with offset", "12345", 20, false, SourceState::Limited, "数字模组 ID 查询只有一项"},
      {"only spaces", "   ", 0, false, SourceState::Limited, "Nexus 搜索词为空或包含不可用字符"},
      {"tab between words", "ember\tforge", 0, false, SourceState::Limited, "Nexus 搜索词为空或包含不可用字符"},
      {"C1 control", "ember\u0085forge", 0, false, SourceState::Limited, "Nexus 搜索词为空或包含不可用字符"},
      {"name with a loader", "ember forge", 0, true, SourceState::Unsupported,
       "Nexus 搜索不支持游戏版本或加载器筛选；请清除筛选后按名称搜索"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = query_for("nexus", kDomain, c.text);
    q.offset = c.offset;
    if (c.loader) q.loader = "skse";
    TVL_ASSIGN_OR_FAIL(auto r, search("nexus", q));
    EXPECT_TRUE(r.mods.empty());
    EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("nexus", c.state, c.message)}));
  }
  // Without a game id the status is NeedsConfiguration. A game id that is present but contains a
  // slash is an error instead.
  TVL_ASSIGN_OR_FAIL(auto r, search("nexus", SearchQuery{}));
  EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("nexus", SourceState::NeedsConfiguration, "需要 Nexus 游戏 domain_name")}));
  EXPECT_THAT(search("nexus", query_for("nexus", "skyrim/se", "x")), IsError(Kind::Invalid, "来源标识符无效"));
  // Holds for the whole test: none of the cases above, nor the two searches after the loop,
  // reached the site.
  EXPECT_TRUE(sites.requests().empty());
}

TEST_F(NexusTest, NameSearchPostsTheDocument) {
  // U+3000 is the ideographic space. It is trimmed like the ASCII space at the end, so the term
  // sent is "ember forge".
  TVL_ASSIGN_OR_FAIL(auto r, nexus("\u3000ember forge ", 0, 20));
  auto sent = sites.requests_to(SiteServer::kNexusApi);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v2/graphql");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // This is the Nexus key that keyed() passes to the providers.
  EXPECT_EQ(sent[0].header("apikey"), "nx-key-1");
  // Encodes the document as a JSON string, with quotes and line breaks escaped, so that it can be
  // spliced into the expected body.
  TVL_ASSIGN_OR_FAIL(auto document, json::to_text(std::string(nexus_search::kDocument)));
  // The body is compared byte for byte, so the key order counts: query before variables, and the
  // variables in alphabetical order. The limit travels as count.
  EXPECT_EQ(sent[0].body, R"({"query":)" + document +
                              R"(,"variables":{"count":20,"game":"skyrimspecialedition","offset":0,"term":"ember forge"}})");
  ASSERT_EQ(r.mods.size(), 2u);
  EXPECT_EQ(r.mods[0].project_id, "skyrimspecialedition/12345");
  EXPECT_EQ(r.mods[0].summary, "Forges that glow.\nEven at night.");
  EXPECT_EQ(r.mods[0].homepage_url, origin(SiteServer::kNexusWeb) + "/skyrimspecialedition/mods/12345");
  EXPECT_EQ(r.mods[0].icon_url, std::nullopt);
  // An author of three spaces passes and is left out.
  EXPECT_EQ(r.mods[1].author, std::nullopt);
  EXPECT_EQ(r.sources, (std::vector{SourceStatus::make("nexus", SourceState::Limited, "已按游戏搜索 Mod 名称；直接下载受账户权限限制")}));

  // A POST never comes from the cache: the same search asks again.
  TVL_ASSERT_OK(nexus("ember forge"));
  EXPECT_EQ(sites.requests_to(SiteServer::kNexusApi).size(), 2u);
}

TEST_F(NexusTest, PageWindowChecks) {
  struct Case {
    std::uint64_t total;
    std::size_t nodes;
    bool ok;
    bool more;
  };
  // At offset 40 with limit 20, a page may hold at most min(20, total - 40) nodes, and may be
  // empty only when nothing is left. For 45 that is 5, so 6 and 0 both fail; for 40 it is 0, so an
  // empty page is right. For 70 it is 20, and since 40 + 20 is below 70 the message announces more
  // results.
  const Case cases[] = {
      {45, 5, true, false}, {45, 6, false, false}, {45, 0, false, false},
      {40, 0, true, false}, {70, 20, true, true},  {70, 21, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("total {} nodes {}", c.total, c.nodes));
    graphql(c.total, c.nodes);
    auto r = nexus("ember", 40, 20);
    if (!c.ok) {
      EXPECT_THAT(r, IsError(Kind::Other, "Nexus 搜索结果格式或游戏范围无效"));
      continue;
    }
    // Guards the r-> accesses below and prints the error when an accepted page was refused.
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->mods.size(), c.nodes);
    EXPECT_EQ(r->sources.at(0).message, c.more ? "已按游戏搜索模组名称；还有更多结果。直接下载受账户权限限制"
                                               : "已按游戏搜索 Mod 名称；直接下载受账户权限限制");
  }
}

TEST_F(NexusTest, RejectedAnswers) {
  const std::string game = R"("game":{"domainName":"skyrimspecialedition"})";
  // Wraps one or more nodes in an otherwise valid answer. A total of 5 with a single node is
  // accepted, as the last search of this test shows, so the rows built with it fail because of the
  // node itself.
  auto one = [&](std::string node) {
    return R"({"data":{"mods":{"totalCount":5,"nodes":[)" + node + "]}}}";
  };
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"errors beside data", R"({"errors":[{"message":"x"}],"data":{"mods":{"totalCount":0,"nodes":[]}}})",
       "Nexus 搜索接口拒绝或未完成查询"},
      {"errors null", R"({"errors":null,"data":{"mods":{"totalCount":0,"nodes":[]}}})",
       "Nexus 搜索结果格式或游戏范围无效"},
      {"no data", R"({})", "Nexus 搜索结果格式或游戏范围无效"},
      {"duplicate key", R"({"data":null,"data":null})", "Nexus 搜索结果格式或游戏范围无效"},
      {"other game case", one(R"({"modId":1,"name":"A","game":{"domainName":"SkyrimSpecialEdition"}})"),
       "Nexus 搜索结果格式或游戏范围无效"},
      {"id zero", one(R"({"modId":0,"name":"A",)" + game + "}"), "Nexus 搜索结果格式或游戏范围无效"},
      {"id repeated", one(R"({"modId":3,"name":"A",)" + game + R"(},{"modId":3,"name":"B",)" + game + "}"),
       "Nexus 搜索结果格式或游戏范围无效"},
      {"blank name", one(R"({"modId":1,"name":"  ",)" + game + "}"), "Nexus 搜索结果格式或游戏范围无效"},
      {"name of 513 bytes", one(R"({"modId":1,"name":")" + std::string(513, 'n') + R"(",)" + game + "}"),
       "Nexus 搜索结果格式或游戏范围无效"},
      {"name with a line feed", one(R"({"modId":1,"name":"a\nb",)" + game + "}"),
       "Nexus 搜索结果格式或游戏范围无效"},
      {"summary of 2049 bytes",
       one(R"({"modId":1,"name":"A","summary":")" + std::string(2049, 's') + R"(",)" + game + "}"),
       "Nexus 搜索结果格式或游戏范围无效"},
      {"summary with U+0085", one(R"({"modId":1,"name":"A","summary":"a\u0085b",)" + game + "}"),
       "Nexus 搜索结果格式或游戏范围无效"},
      {"missing game", one(R"({"modId":1,"name":"A"})"), "Nexus 搜索结果格式或游戏范围无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.body);
    auto r = nexus("ember");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // The counterpart to the refusals: a summary may contain line feeds, tabs and carriage returns,
  // although a line feed in a name is refused. The body carries them as JSON escapes, while the
  // expected text below holds the real characters.
  answer(one(R"({"modId":1,"name":"A","summary":"line\n\ttabbed\r\nend",)" + game + "}"));
  TVL_ASSIGN_OR_FAIL(auto ok, nexus("ember"));
  EXPECT_EQ(ok.mods.at(0).summary, "line\n\ttabbed\r\nend");
}

// ---- R7Q ----

TEST_F(SitesTest, R7qReadsTheWindowFromPages) {
  struct Case {
    const char* name;
    std::uint32_t offset, limit;
    std::vector<std::string> pages;
    std::vector<std::uint64_t> ids;
  };
  // The limit serves as page size, so the first page is offset / limit + 1, and the mod at
  // position p has id 9001 + p. Offset 25 with limit 10 starts on page 3 (positions 20 to 29),
  // skips 5 and takes the rest from page 4. Offset 32 starts on page 4, skips 2 and keeps the
  // remaining 3.
  const Case cases[] = {
      {"offset 25 limit 10", 25, 10, {"3", "4"}, {9026, 9027, 9028, 9029, 9030, 9031, 9032, 9033, 9034, 9035}},
      {"offset 20 limit 10", 20, 10, {"3"}, {9021, 9022, 9023, 9024, 9025, 9026, 9027, 9028, 9029, 9030}},
      // Page 4 holds five mods only: no second request.
      {"offset 32 limit 10", 32, 10, {"4"}, {9033, 9034, 9035}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sites.requests().size();
    auto q = query_for("r7q", "", "tea house");
    q.offset = c.offset;
    q.limit = c.limit;
    TVL_ASSIGN_OR_FAIL(auto r, search("r7q", q));
    auto sent = sites.requests_to(SiteServer::kR7q);
    std::vector<std::string> pages;
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].path, "/api/v3/mods");
      using Pairs = std::vector<std::pair<std::string, std::string>>;
      // The page value is copied from the request itself, so this line checks the other parameters
      // and their order; the page numbers are checked through pages below. No game was given, and
      // no gameId is sent.
      EXPECT_EQ(query_pairs(sent[i]), (Pairs{{"page", query_param(sent[i], "page").value_or("")},
                                             {"pageSize", std::to_string(c.limit)},
                                             {"order", "0"},
                                             {"search", "tea house"}}));
      pages.push_back(query_param(sent[i], "page").value_or("?"));
    }
    EXPECT_EQ(pages, c.pages);
    std::vector<std::uint64_t> ids;
    for (const auto& m : r.mods) ids.push_back(std::stoull(m.project_id));
    EXPECT_EQ(ids, c.ids);
    // The status on the result must equal the one the source reports about itself.
    EXPECT_EQ(r.sources.at(0), keyed("r7q")->status());
  }
}

TEST_F(SitesTest, R7qMapsMods) {
  // The game id is parsed as a number here, so the request carries "57". The empty text still
  // searches, listing the game's mods.
  auto q = query_for("r7q", "0057", "");
  q.limit = 3;
  TVL_ASSIGN_OR_FAIL(auto r, search("r7q", q));
  EXPECT_EQ(query_param(sites.requests().at(0), "gameId"), "57");
  ASSERT_EQ(r.mods.size(), 3u);
  const ModSummary& m = r.mods[0];
  EXPECT_EQ(m.source_id, "r7q");
  EXPECT_EQ(m.project_id, "9001");
  EXPECT_EQ(m.game_id, "57");
  EXPECT_EQ(m.name, "Tea House Set 1");
  EXPECT_EQ(m.summary, "Furniture set 1.");
  EXPECT_EQ(m.author, "Kettle1");
  EXPECT_EQ(m.homepage_url, origin(SiteServer::kR7q) + "/mod/9001");
  EXPECT_EQ(m.icon_url, origin(SiteServer::kR7q) + "/static/upload/mod/9001.png");
  EXPECT_EQ(m.downloads, 10u);
}

TEST_F(SitesTest, R7qQueryRules) {
  auto q = query_for("r7q", "", std::string(100, 'x'));
  TVL_ASSERT_OK(search("r7q", q));
  // Characters, not bytes: 100 CJK characters still search.
  q.query.clear();
  // Each of these characters takes three bytes in UTF-8, so this query is 300 bytes long and would
  // fail a limit counted in bytes.
  for (int i = 0; i < 100; ++i) q.query += "茶";
  TVL_ASSERT_OK(search("r7q", q));
  // Taken after the two accepted searches. The last line of the test compares against it, so each
  // refusal in between must happen without a request.
  const std::size_t sent = sites.requests().size();
  // The 101st character is one too many.
  q.query += "茶";
  EXPECT_THAT(search("r7q", q), IsError(Kind::Invalid, "R7Q 搜索最多 100 字，limit 1..100"));
  q = query_for("r7q", "", "tea");
  q.limit = 101;
  EXPECT_THAT(search("r7q", q), IsError(Kind::Invalid, "R7Q 搜索最多 100 字，limit 1..100"));
  // This is 2^53, refused here as a game id and in R7qRefusedAnswers as a mod id. It passes the
  // check for a positive integer, which "-5" on the next line fails, hence the different messages.
  EXPECT_THAT(search("r7q", query_for("r7q", "9007199254740992")), IsError(Kind::Invalid, "R7Q 响应字段或关联关系无效"));
  EXPECT_THAT(search("r7q", query_for("r7q", "-5")), IsError(Kind::Invalid, "需要来源的正整数 ID"));
  q = query_for("r7q", "", "tea");
  // A filter the site cannot apply gives a successful result with an Unsupported status, not an
  // error.
  q.game_version = "1.0";
  TVL_ASSIGN_OR_FAIL(auto filtered, search("r7q", q));
  EXPECT_EQ(filtered.sources, (std::vector{SourceStatus::make("r7q", SourceState::Unsupported,
                                                              "R7Q 未提供可核验的游戏版本/加载器筛选；请移除筛选后人工核对兼容性")}));
  EXPECT_EQ(sites.requests().size(), sent);
}

TEST_F(SitesTest, R7qRefusedAnswers) {
  auto envelope = [](std::string data) { return R"({"success":true,"data":)" + data + "}"; };
  // number and size must echo the page and pageSize of the request. The defaults fit a query
  // without offset or limit, so a row passes other values only to provoke the mismatch.
  auto page = [&](std::string mods, int number = 1, int size = 20) {
    return envelope(fmt::format(R"({{"page":{},"pageSize":{},"data":[{}]}})", number, size, mods));
  };
  // The rows using this mod vary what surrounds it: the page number, the page size, or the same
  // mod listed twice.
  const std::string ok_mod = R"({"id":1,"game_id":57,"mods_title":"T"})";
  struct Case {
    const char* name;
    std::string body;
    Kind kind;
    const char* message;
  };
  // The first two rows contain the key that keyed() configures. The second has none of the page
  // fields and is still Denied, so the key is looked for before the shape is checked, in member
  // names too and inside longer text. A list of the wrong type is the one row with Kind::Other.
  const Case cases[] = {
      {"key as a value", page(R"({"id":1,"game_id":57,"mods_title":"r7-key-1"})"), Kind::Denied, "R7Q 响应被凭据过滤器拦截"},
      {"key in a member name", envelope(R"({"x-r7-key-1-y":1})"), Kind::Denied, "R7Q 响应被凭据过滤器拦截"},
      {"refused", R"({"success":false,"data":{"page":1}})", Kind::Denied, "R7Q 拒绝请求；请检查 API Key 权限或稍后重试"},
      {"data null", R"({"success":true,"data":null})", Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"success as text", R"({"success":"true","data":{}})", Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"other page", page(ok_mod, 2), Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"other page size", page(ok_mod, 1, 50), Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"list not a list", envelope(R"({"page":1,"pageSize":20,"data":{}})"), Kind::Other, "来源列表格式无效"},
      {"id zero", page(R"({"id":0,"game_id":57,"mods_title":"T"})"), Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"id 2^53", page(R"({"id":9007199254740992,"game_id":57,"mods_title":"T"})"), Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"id as text", page(R"({"id":"1","game_id":57,"mods_title":"T"})"), Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"blank title", page(R"({"id":1,"game_id":57,"mods_title":"   "})"), Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"title with NUL", page(R"({"id":1,"game_id":57,"mods_title":"a\u0000b"})"), Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"title of 513", page(R"({"id":1,"game_id":57,"mods_title":")" + std::string(513, 't') + "\"}"), Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"blank description", page(R"({"id":1,"game_id":57,"mods_title":"T","mods_desc":"  "})"), Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"description as number", page(R"({"id":1,"game_id":57,"mods_title":"T","mods_desc":5})"), Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"negative downloads", page(R"({"id":1,"game_id":57,"mods_title":"T","mods_download_cnt":-1})"), Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"duplicate ids", page(ok_mod + "," + ok_mod), Kind::Invalid, "R7Q 响应字段或关联关系无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sites.route("/api/v3/mods", answer_json(c.body));
    // No game is given, so the game id 57 in the bodies is not compared with a filter and cannot
    // be what fails a row.
    auto r = search("r7q", query_for("r7q", "", "tea"));
    EXPECT_THAT(r, IsError(c.kind, c.message));
  }
  // 21 mods for a page of 20.
  std::string many;
  // The ids run from 1 to 21 without repeats, so the count alone is at fault.
  for (int i = 1; i <= 21; ++i) many += fmt::format(R"({}{{"id":{},"game_id":57,"mods_title":"T"}})", i > 1 ? "," : "", i);
  sites.route("/api/v3/mods", answer_json(page(many)));
  EXPECT_THAT(search("r7q", query_for("r7q", "", "tea")), IsError(Kind::Invalid, "R7Q 响应字段或关联关系无效"));
  // A mod of another game than the one filtered by.
  sites.route("/api/v3/mods", answer_json(page(R"({"id":1,"game_id":58,"mods_title":"T"})")));
  EXPECT_THAT(search("r7q", query_for("r7q", "57", "tea")), IsError(Kind::Invalid, "R7Q 响应字段或关联关系无效"));
  // A title of 510 characters with a space on each side is kept as it is.
  const std::string spaced = " " + std::string(510, 't') + " ";
  sites.route("/api/v3/mods", answer_json(page(R"({"id":1,"game_id":57,"mods_title":")" + spaced +
                                                         R"(","mods_desc":""})")));
  TVL_ASSIGN_OR_FAIL(auto r, search("r7q", query_for("r7q", "", "tea")));
  EXPECT_EQ(r.mods.at(0).name, spaced);
  EXPECT_EQ(r.mods.at(0).summary, "");
}

TEST_F(SitesTest, R7qNumericKeyInANumberIsCaught) {
  // Builds the list directly, because search() goes through keyed() and its fixed keys. The R7Q
  // source is at index 4. The download count 142424 contains 4242 after its first digit, so the
  // filter has to look at the digits of numbers and not just at strings.
  auto list = builtin({}, {}, key("4242"));
  sites.route("/api/v3/mods", answer_json(R"({"success":true,"data":{"page":1,"pageSize":20,
      "data":[{"id":1,"game_id":57,"mods_title":"T","mods_download_cnt":142424}]}})"));
  EXPECT_THAT(list[4]->search(query_for("r7q", "", "tea"), token), IsError(Kind::Denied, "R7Q 响应被凭据过滤器拦截"));
  // A key with a byte outside printable ASCII cannot vouch for any answer.
  list = builtin({}, {}, key("kéy"));
  EXPECT_THAT(list[4]->search(query_for("r7q", "", "tea"), token), IsError(Kind::Invalid, "R7Q 响应字段或关联关系无效"));
}

}  // namespace
}  // namespace tvl::sources::providers
