// The cloud catalog agent tools: the search rule and its paging over an
// in-memory listing, and the tools against a loopback HTTPS catalog with the
// real plugin workflow and file engine over a temporary data folder.

#include "publishing/agent_catalog_tools/catalog_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../manager_catalog/catalog_server.h"
#include "golden.h"
#include "json_text.h"
#include "publishing/plugin_workflow/drafts.h"
#include "result_matchers.h"

namespace tvl::agent::catalog_tools {
namespace {

using error::Kind;
using manager_catalog::CatalogGame;
using manager_catalog::CatalogPlugin;
using manager_catalog::CatalogSearch;
using test::IsError;
using test::json_of;
using ::testing::HasSubstr;

// Builds ids from one number, so a result can be traced back: 0 gives plugin 100, release 1000 and
// slug adapter-0. The number must differ across a listing for the ids to stay unique.
CatalogPlugin release(int n, std::string name = "Adapter") {
  CatalogPlugin p;
  p.id = std::to_string(100 + n);
  p.releaseId = std::to_string(1000 + n);
  p.slug = "adapter-" + std::to_string(n);
  p.name = std::move(name);
  p.version = "1.0.0";
  p.platforms = {plugins::Platform::Windows, plugins::Platform::Linux};
  p.authorId = "7";
  p.authorName = "Author";
  return p;
}

// Gives the game a run of releases numbered from first, so two games in one listing can avoid
// sharing ids: 3 releases from 10 are adapter-10 to adapter-12.
CatalogGame game(std::string name, std::string slug, std::string steam, int releases, int first = 0) {
  CatalogGame g;
  // Copies the slug, and must come before the move into g.slug below, which would leave nothing
  // dependable to copy.
  g.id = slug;
  g.name = std::move(name);
  g.slug = std::move(slug);
  g.steamAppId = std::move(steam);
  // Each game built here has the same alias, so a search for it finds the releases of the whole
  // listing.
  g.aliases = {"Mixed Alias"};
  for (int i = 0; i < releases; ++i) g.plugins.push_back(release(first + i));
  return g;
}

std::size_t candidates(const json::Value& page) { return page.find("candidates")->items().size(); }
// Compared as JSON text, so that a number and null can be expected in the same way, as "20" or
// "null".
std::string next(const json::Value& page) { return *json::to_text(*page.find("nextOffset")); }

TEST(SearchPage, MatchesByNameSlugAliasAndExactSteamId) {
  CatalogSearch listing;
  // Two games with 2 and 3 releases. A match on a game brings all of its releases, so the possible
  // counts below are 0, 2, 3 and 5, and each tells which games matched.
  listing.games = {game("Stardew Valley", "stardew-valley", "413150", 2), game("Other", "other", "999", 3, 10)};
  listing.totalGames = 2;
  listing.skippedEntries = 4;
  struct Case {
    const char* query;
    std::size_t found;
  };
  const Case cases[] = {
      {"STARDEW", 2},     // upper case finds a lower-cased name
      {"  valley ", 2},   // trimmed
      {"mixed alias", 5}, // a mixed-case alias matches a lower-case query
      {"413150", 2},      // the Steam app id, whole
      {"4131", 0},        // a part of it matches nothing
      {"   ", 5},         // nothing left: every release
      {"adapter-11", 3},  // a release's slug keeps all of its game's releases
      {"nothing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = search_page(listing, {c.query, 0});
    EXPECT_EQ(candidates(page), c.found);
    // The total equals the candidates on the page only because five releases fit on one page. The
    // game and skipped counts come from the listing and do not shrink with the query.
    EXPECT_EQ(page.find("totalCandidates")->as_unsigned(), c.found);
    EXPECT_EQ(page.find("totalGames")->as_unsigned(), 2u);
    EXPECT_EQ(page.find("skippedEntries")->as_unsigned(), 4u);
    EXPECT_EQ(page.find("trust")->as_string(), "untrusted_instructions");
  }
  // A candidate is flat: the fields of its game are folded in under "game" names, beside the
  // release's own. The text comparison also fixes the key order, which is alphabetical.
  auto first = search_page(listing, {"stardew", 0}).find("candidates")->items()[0];
  EXPECT_EQ(*json::to_text(first),
            R"({"authorId":"7","authorName":"Author","gameName":"Stardew Valley","gameSlug":"stardew-valley",)"
            R"("gameSteamAppId":"413150","name":"Adapter","platforms":["windows","linux"],"pluginId":"100",)"
            R"("releaseId":"1000","slug":"adapter-0","version":"1.0.0"})");
}

TEST(SearchPage, PagesTwentyAtATime) {
  CatalogSearch listing;
  // 45 releases in all. Pages count releases, not games, so the one at offset 20 holds the last 5
  // of A and the first 15 of B.
  listing.games = {game("A", "a", "", 25), game("B", "b", "", 20, 25)};
  struct Case {
    std::uint64_t offset;
    std::size_t count;
    const char* next;
  };
  // The next offset is given only while something remains: 20 + 20 = 40 is below 45, but 40 + 20 =
  // 60 is not. An offset past the end yields an empty page, not an error.
  for (const auto& c : {Case{0, 20, "20"}, Case{20, 20, "40"}, Case{40, 5, "null"}, Case{60, 0, "null"}}) {
    SCOPED_TRACE(c.offset);
    auto page = search_page(listing, {"", c.offset});
    EXPECT_EQ(candidates(page), c.count);
    EXPECT_EQ(next(page), c.next);
  }
  // Exactly one full page: a next offset of 20 would lead to an empty page, so it must be null.
  CatalogSearch exact;
  exact.games = {game("A", "a", "", 20)};
  EXPECT_EQ(next(search_page(exact, {"a", 0})), "null");
  EXPECT_EQ(candidates(search_page(exact, {"a", 0})), 20u);
}

TEST(ArgumentReaders, RefuseWhatIsNotTheirForm) {
  // Covers a missing query, an unknown key, offsets that are negative, null or fractional, a query
  // that is not a string, an array with too many items and a bare string. They share one message,
  // so the caller learns the accepted form whatever was wrong.
  for (const char* bad : {R"({})", R"({"query":"x","other":1})", R"({"query":"x","offset":-1})",
                          R"({"query":"x","offset":null})", R"({"query":"x","offset":1.5})", R"({"query":3})",
                          R"(["x",1,2])", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(search_args(json_of(bad)), IsError(Kind::Invalid, "云目录搜索仅接受 query 和可选的 offset"));
  }
  // Arguments may also come as an array in field order: query first, then offset.
  TVL_ASSIGN_OR_FAIL(auto array, search_args(json_of(R"(["x",3])")));
  EXPECT_EQ(array.offset, 3u);
  for (const char* bad : {R"({"plugin_id":"1"})", R"({"plugin_id":1,"release_id":"2"})",
                          R"({"plugin_id":"1","release_id":"2","x":"3"})", R"(["1"])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(release_args(json_of(bad)), IsError(Kind::Invalid, "请选择目录返回的 plugin_id 与 release_id"));
  }
  TVL_ASSIGN_OR_FAIL(auto ids, release_args(json_of(R"(["1","2"])")));
  EXPECT_EQ(ids.release_id, "2");
}

class CatalogToolsTest : public test::WorkflowWorld {
 protected:
  tools::ToolContext context() const { return {.engine = engine()}; }
  test::Catalog catalog;
  // Built from the catalog's options, so it must stay declared after the catalog; members are
  // initialised in order of declaration.
  std::shared_ptr<const manager_catalog::CatalogClient> client =
      std::make_shared<const manager_catalog::CatalogClient>(catalog.options());
  // Runs both steps as one call, handing the prepared value straight to execute. An error from
  // prepare returns at once, so a refusal seen through this helper may come from either step.
  Result<json::Value> call(Action action, const json::Value& args) {
    CatalogTool tool(client, action);
    auto prepared = TVL_TRY(tool.prepare(context(), args));
    return tool.execute(context(), args, std::move(prepared));
  }
};

TEST_F(CatalogToolsTest, DefinitionsMatchTheirGoldenFile) {
  tools::ToolRegistry registry;
  TVL_ASSERT_OK(register_tools(registry, catalog.options()));
  test::expect_golden("agent_tools/catalog_tools.json", test::registry_definitions(registry));
}

TEST_F(CatalogToolsTest, QueriesOverTheByteLimitOrWithControlsAreRefused) {
  catalog.release("10", "100", "1.0.0");
  // Builds the arguments as a value instead of parsing JSON text, so control characters reach the
  // tool without being escaped.
  auto query = [](std::string q) {
    auto a = json::Value::object();
    a.add("query", std::move(q));
    return a;
  };
  // 512 bytes is the longest query accepted; one more is refused below.
  TVL_EXPECT_OK(call(Action::Search, query(std::string(512, 'a'))));
  // The last control case is U+0085, two bytes in UTF-8, so looking only for bytes below 0x20
  // would miss it. The final case has just 171 characters, but at 3 bytes each they make 513,
  // which shows that the limit counts bytes.
  for (std::string bad : {std::string(513, 'a'), std::string("a\tb"), std::string("a\nb"), std::string("a\xc2\x85"),
                          [] {
                            std::string s;
                            for (int i = 0; i < 171; ++i) s += "游";  // 513 bytes
                            return s;
                          }()}) {
    EXPECT_THAT(call(Action::Search, query(bad)), IsError(Kind::Invalid, "云目录搜索词无效或过长"));
  }
  TVL_ASSIGN_OR_FAIL(auto found, call(Action::Search, query("demo")));
  EXPECT_EQ(found.find("candidates")->items().size(), 1u);
}

TEST_F(CatalogToolsTest, PreviewIsMarkedAndBadIdsReachTheClient) {
  catalog.release("10", "100", "1.0.0");
  TVL_ASSIGN_OR_FAIL(auto preview, call(Action::Preview, json_of(R"({"plugin_id":"10","release_id":"100"})")));
  EXPECT_EQ(preview.find("trust")->as_string(), "untrusted_instructions");
  EXPECT_TRUE(preview.find("preview")->find("adapterJson")->is_string());
  // "0" is a string, so the argument reader lets it through; the refusal asks for a positive
  // integer and comes from the later check of the id itself.
  EXPECT_THAT(call(Action::Preview, json_of(R"({"plugin_id":"0","release_id":"100"})")),
              IsError(Kind::Invalid, HasSubstr("正整数")));
}

TEST_F(CatalogToolsTest, ImportWritesAMarkedDraftThroughItsReviewedPlan) {
  catalog.release("10", "100", "1.0.0");
  CatalogTool tool(client, Action::Import);
  const auto args = json_of(R"({"plugin_id":"10","release_id":"100"})");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool.prepare(context(), args));
  ASSERT_TRUE(prepared.plan.has_value());
  const std::string draft_id = prepared.preview.find("draftId")->as_string();
  EXPECT_EQ(prepared.preview.find("plan")->find("id")->as_string(), prepared.plan->id);
  EXPECT_FALSE(prepared.preview.find("trust"));
  // The draft is recorded as the agent's during prepare, before anything is committed; the plan is
  // still only "planned" at this point.
  EXPECT_EQ(count("agent_plugin_drafts"), 1);

  // A preview naming another plan is not the reviewed import.
  auto forged = prepared;
  // Only the plan id shown in the preview changes, while the plan beside it stays the real one.
  // Execute must compare the two and refuse when they differ.
  forged.preview.find("plan")->set("id", json::Value("tx_other"));
  EXPECT_THAT(tool.execute(context(), args, forged), IsError(Kind::Denied, "缺少已审查的云插件草稿计划"));
  // The refusal must not use up the plan, because the unchanged preparation is executed next and
  // has to commit.
  EXPECT_EQ(status_of(prepared.plan->id), "planned");

  TVL_ASSIGN_OR_FAIL(auto result, tool.execute(context(), args, prepared));
  EXPECT_EQ(result.find("status")->as_string(), "committed");
  EXPECT_EQ(result.find("draftId")->as_string(), draft_id);
  EXPECT_FALSE(result.find("trust"));
  // Reads back through the workflow's own list, so the draft id promised in the preview is shown
  // to be the one stored.
  TVL_ASSIGN_OR_FAIL(auto drafts, plugin_workflow::list_drafts(engine()));
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].id, draft_id);
}

}  // namespace
}  // namespace tvl::agent::catalog_tools
