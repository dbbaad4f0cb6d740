// Version lists against the fake sites.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sites_fixture_impl.h"

namespace tvl::sources::providers {
namespace {

using error::Kind;
using test::IsError;
using test::query_param;
using test::SiteServer;

// Fills just the paging and identity fields. The game, game version and loader stay unset, so a
// test that needs them sets them on the returned request; without a game_id a thunderstore request
// ends in NeedsConfiguration instead of a list.
VersionListRequest versions_of(std::string source, std::string project, std::uint64_t offset, std::uint64_t limit) {
  VersionListRequest r;
  r.source_id = std::move(source);
  r.project_id = std::move(project);
  r.offset = offset;
  r.limit = limit;
  return r;
}

std::vector<std::string> ids(const VersionListResult& r) {
  std::vector<std::string> out;
  for (const auto& v : r.versions) out.push_back(v.version_id);
  return out;
}

class VersionsTest : public SitesTest {
 protected:
  // The source is looked up by the request's own source_id, so the text given to versions_of also
  // decides which provider answers.
  Result<VersionListResult> list(const VersionListRequest& r) { return keyed(r.source_id)->list_versions(r, token); }
};

TEST_F(VersionsTest, ModrinthPagesDistinctVersionsWithFiles) {
  // The project lists Vv111111 twice, Vv333333 without files, Vv444444
  // for another loader; 1.20.1 fabric leaves 111111, 222222, 555555.
  auto r = versions_of("modrinth", "AbCd1234", 0, 1);
  // Both filters are applied before paging: offset and limit count positions in the filtered,
  // distinct list, not in the site's raw answer.
  r.game_version = "1.20.1";
  r.loader = "fabric";
  TVL_ASSIGN_OR_FAIL(auto first, list(r));
  EXPECT_EQ(ids(first), (std::vector<std::string>{"Vv111111"}));
  EXPECT_TRUE(first.has_more);
  // Position 0 was Vv111111, so offset 1 starts at Vv222222. The limit of 5 is larger than the two
  // that remain, which makes has_more false.
  r.offset = 1;
  r.limit = 5;
  TVL_ASSIGN_OR_FAIL(auto rest, list(r));
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"Vv222222", "Vv555555"}));
  EXPECT_FALSE(rest.has_more);
  EXPECT_EQ(rest.status, SourceStatus::make("modrinth", SourceState::Available, "来源已启用"));

  // This is Vv222222. Its date keeps the fraction and the +02:00 offset as the site wrote them;
  // nothing is converted to UTC.
  const ModVersionSummary& beta = rest.versions[0];
  EXPECT_EQ(beta.version, "1.1.0-beta");
  EXPECT_EQ(beta.name, "Lantern Paths 1.1.0-beta");
  EXPECT_EQ(beta.release_channel, ReleaseChannel::Beta);
  EXPECT_EQ(beta.published_at, "2024-04-01T08:30:00.250+02:00");
  EXPECT_EQ(beta.game_versions, (std::vector<std::string>{"1.20.1"}));
  EXPECT_EQ(first.versions[0].published_at, "2024-05-01T10:00:00+00:00");  // Z written as +00:00
}

// Each case pairs one valid version with one that breaks a single rule. The broken one fails the
// whole request when it falls on the page, and does no harm when it lies outside.
TEST_F(VersionsTest, ModrinthVersionRulesApplyOnlyOnThePage) {
  // The single empty object in files is enough for the version to count as having files; with an
  // empty list it would drop out before paging and the positions below would shift.
  const std::string good = R"({"id":"Aa000001","project_id":"AbCd1234","version_type":"release","date_published":"2024-01-01T00:00:00Z",)"
                           R"("version_number":"1","name":"one","game_versions":[],"loaders":[],"files":[{}]})";
  // Derives a broken version from the good one. The id is changed too, because a second Aa000001
  // would be dropped as a duplicate and its bad field never reached. The value is given as JSON
  // text, so one helper can set strings and arrays alike.
  auto with = [&](std::string_view id, std::string_view key, std::string_view value) {
    auto v = TVL_MUST(json::parse(good));
    v.set("id", json::Value(id));
    v.set(std::string(key), TVL_MUST(json::parse(value)));
    return TVL_MUST(json::to_text(v));
  };
  struct Case {
    const char* name;
    std::string bad;
    std::string text;
  };
  // Builds 33 distinct names, l0 to l32, with a comma before each except the first.
  std::string loaders = "[";
  for (int i = 0; i < 33; ++i) loaders += fmt::format("{}\"l{}\"", i ? "," : "", i);
  loaders += "]";
  const Case cases[] = {
      {"snapshot", with("Bb000001", "version_type", R"("snapshot")"), "来源版本发布频道未知"},
      {"bad date", with("Bb000001", "date_published", R"("2024-13-01T00:00:00Z")"), "来源版本发布日期无效"},
      {"33 loaders", with("Bb000001", "loaders", loaders), "来源版本兼容列表过长"},
      {"tab in a loader", with("Bb000001", "loaders", R"(["fab\tric"])"), "来源版本元数据格式无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With offset 0 and limit 5 both versions are on the page, so the good one in front does not
    // rescue the answer.
    sites.route("/v2/project/AbCd1234/version", answer_json("[" + good + "," + c.bad + "]"));
    EXPECT_THAT(list(versions_of("modrinth", "AbCd1234", 0, 5)), IsError(Kind::Other, c.text));
    // Before the offset or after the page it is never read.
    TVL_ASSIGN_OR_FAIL(auto after, list(versions_of("modrinth", "AbCd1234", 0, 1)));
    // The broken version still counts as an entry: has_more is true because of it, although its
    // fields were not checked.
    EXPECT_TRUE(after.has_more);
    sites.route("/v2/project/AbCd1234/version", answer_json("[" + c.bad + "," + good + "]"));
    // Offset 1 skips the broken version at position 0 and limit 1 takes the good one behind it.
    TVL_ASSIGN_OR_FAIL(auto before, list(versions_of("modrinth", "AbCd1234", 1, 1)));
    EXPECT_EQ(ids(before), (std::vector<std::string>{"Aa000001"}));
  }
}

TEST_F(VersionsTest, ThunderstoreTakesThePageSizeFromTheSite) {
  // 35 versions in pages of 10. Offset 15, limit 10: page 1 tells the
  // size, the walk goes on from page 2 (position 10), skips five, and page
  // 3 completes the answer with an eleventh version behind it.
  auto r = versions_of("thunderstore", "Shipwright0/Harbor_Tweak_00", 15, 10);
  // The game has to be set for this source, otherwise the answer is a status and no page is asked
  // for.
  r.game_id = "valheim";
  TVL_ASSIGN_OR_FAIL(auto got, list(r));
  ASSERT_EQ(got.versions.size(), 10u);
  // The fake numbers go down by one with the last part running from 9 to 0, so the ten versions
  // from 1.38.4 pass 1.38.0 and 1.37.9 and end at 1.37.5.
  EXPECT_EQ(got.versions.front().version_id, "1.38.4");  // the sixteenth
  EXPECT_EQ(got.versions.back().version_id, "1.37.5");
  EXPECT_TRUE(got.has_more);
  // The channel is Release, and the version number serves as both the id and the display name.
  EXPECT_EQ(got.versions.front().release_channel, ReleaseChannel::Release);
  EXPECT_EQ(got.versions.front().name, "1.38.4");
  EXPECT_EQ(got.status.state, SourceState::Available);
  // The site's log also holds requests to other paths, so only the package path is counted. A
  // request without a page parameter would add an empty text and break the comparison.
  std::vector<std::string> pages;
  for (const auto& req : sites.requests_to(SiteServer::kThunderstore))
    if (req.path.starts_with("/api/cyberstorm/package/")) pages.push_back(query_param(req, "page").value_or(""));
  EXPECT_EQ(pages, (std::vector<std::string>{"1", "2", "3"}));

  // Offset 30 of 35 leaves five versions. The loader cannot be applied by this source, so all five
  // are returned and the Limited status tells the user to check by hand.
  r.offset = 30;
  r.loader = "bepinex";
  TVL_ASSIGN_OR_FAIL(auto last, list(r));
  EXPECT_EQ(last.versions.size(), 5u);
  EXPECT_FALSE(last.has_more);
  EXPECT_EQ(last.status, SourceStatus::make("thunderstore", SourceState::Limited,
                                            "Thunderstore 版本接口不提供游戏版本或加载器筛选；请人工核对兼容性"));
}

TEST_F(VersionsTest, ThunderstorePagesThatBringNothingNew) {
  const std::string path = "/api/cyberstorm/package/Shipwright0/Harbor_Tweak_00/versions/";
  // The answer always announces a next page but brings the same 1.0.0. One version does not fill
  // the limit of 5, so the walk asks again, meets the repeat and must stop with an error instead
  // of looping.
  sites.route(path, answer_json(R"({"next":"https://thunderstore.tvltest/more","results":[{"version_number":"1.0.0","datetime_created":"2024-01-01T00:00:00Z"}]})"));
  auto r = versions_of("thunderstore", "Shipwright0/Harbor_Tweak_00", 0, 5);
  r.game_id = "valheim";
  EXPECT_THAT(list(r), IsError(Kind::Other, "Thunderstore 返回了重复或空的版本分页"));
  // From here next is null, so the first page ends the walk and each error comes from that page's
  // content alone.
  sites.route(path, answer_json(R"({"next":null,"results":[{"version_number":"1.0.0","datetime_created":"yesterday"}]})"));
  EXPECT_THAT(list(r), IsError(Kind::Other, "Thunderstore 版本发布日期无效"));
  // A results value of the wrong type and a missing results key are told apart by their messages.
  sites.route(path, answer_json(R"({"next":null,"results":{}})"));
  EXPECT_THAT(list(r), IsError(Kind::Other, "来源列表格式无效"));
  sites.route(path, answer_json(R"({"next":null})"));
  EXPECT_THAT(list(r), IsError(Kind::Other, "Thunderstore 版本列表格式无效"));
}

TEST_F(VersionsTest, OtherSourcesCannotListVersions) {
  // Goes through the whole built-in list, so a newly added source is held to this answer unless it
  // is named in the skip below. Unsupported is a status inside a successful result, not an error.
  for (const auto& source : builtin()) {
    if (source->id() == "modrinth" || source->id() == "thunderstore") continue;
    SCOPED_TRACE(source->id());
    TVL_ASSIGN_OR_FAIL(auto got, source->list_versions(versions_of(std::string(source->id()), "1", 0, 5), token));
    EXPECT_EQ(got.status, SourceStatus::make(source->id(), SourceState::Unsupported, "此来源暂不支持列出版本"));
  }
  // The two sources that can list also answer with a status when the game is wrong or absent:
  // valheim for modrinth, and no game at all for thunderstore.
  auto r = versions_of("modrinth", "AbCd1234", 0, 5);
  r.game_id = "valheim";
  TVL_ASSIGN_OR_FAIL(auto got, list(r));
  EXPECT_EQ(got.status.message, "Modrinth 仅支持 Minecraft 项目");
  r = versions_of("thunderstore", "Shipwright0/Harbor_Tweak_00", 0, 5);
  TVL_ASSIGN_OR_FAIL(got, list(r));
  EXPECT_EQ(got.status.state, SourceState::NeedsConfiguration);
  // Covers the whole test, the loop included: each of these answers is decided before a request
  // goes out.
  EXPECT_TRUE(sites.requests().empty());
}

}  // namespace
}  // namespace tvl::sources::providers
