// Resolving one file per site against the fake sites.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sites_fixture_impl.h"

namespace tvl::sources::providers {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;
using test::query_pairs;
using test::SiteServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds expected digests: "ab" 64 times is the 128 hex digits of a SHA-512, and "cd" 20 times the
// 40 of a SHA-1.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

ResolveRequest request(std::string source, std::string project, std::optional<std::string> version = std::nullopt) {
  // Fills in only the ids. Game, game version and loader stay unset until a test assigns them, so
  // a plain request carries no filters.
  ResolveRequest r;
  r.source_id = std::move(source);
  r.project_id = std::move(project);
  r.version_id = std::move(version);
  return r;
}

class ResolveTest : public SitesTest {
 protected:
  // Sends the request to the provider that matches its own source_id, so a test changes site by
  // changing the request alone.
  Result<ResolveResult> resolve(const ResolveRequest& r) { return keyed(r.source_id)->resolve(r, token); }
};

// ---- Dispatch ----

TEST_F(ResolveTest, KeyedSourcesWithoutAKeyAnswerTheirStatusAlone) {
  for (const auto& source : builtin()) {
    // These two work without a key and would send a request, which would break the count of zero
    // at the end.
    if (source->id() == "modrinth" || source->id() == "thunderstore") continue;
    SCOPED_TRACE(source->id());
    // A missing key is a successful answer with no file, so callers have to look at the status and
    // not just at whether the call succeeded.
    TVL_ASSIGN_OR_FAIL(auto r, source->resolve(request(std::string(source->id()), "42"), token));
    EXPECT_FALSE(r.file);
    EXPECT_EQ(r.status.state, SourceState::MissingKey);
  }
  EXPECT_THAT(resolve(request("thunderstore", "")), IsError(Kind::Invalid, "此来源需要项目 ID"));
  EXPECT_TRUE(sites.requests().empty());
}

// ---- Modrinth ----

TEST_F(ResolveTest, ModrinthPicksTheFirstMatchingVersionAndItsPrimaryFile) {
  auto r = request("modrinth", "AbCd1234");
  r.game_id = "minecraft";
  r.game_version = "1.20.1";
  // The quote inside the loader shows whether the filter is encoded as JSON or merely pasted
  // between quotes.
  r.loader = "fab\"ric";
  (void)resolve(r);  // no version of the fixture matches that loader
  auto sent = sites.requests_to(SiteServer::kModrinthApi);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v2/project/AbCd1234/version");
  // Both filters travel as JSON arrays with one element, and the quote of fab"ric arrives escaped
  // by a backslash.
  EXPECT_EQ(query_pairs(sent[0]), (Pairs{{"game_versions", R"(["1.20.1"])"}, {"loaders", R"(["fab\"ric"])"}}));

  r.loader = "fabric";
  TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
  ASSERT_TRUE(got.file);
  const ResolvedMod& f = *got.file;
  EXPECT_EQ(f.source_id, "modrinth");
  // The file carries the ids Modrinth gave, while the display name and the version number are kept
  // in fields of their own.
  EXPECT_EQ(f.project_id, "AbCd1234");
  EXPECT_EQ(f.version_id, "Vv111111");
  EXPECT_EQ(f.name, "Lantern Paths 1.2.0");
  EXPECT_EQ(f.version, "1.2.0");
  EXPECT_EQ(f.file_name, "lantern-paths-1.2.0.jar");  // the primary one, listed second
  EXPECT_EQ(f.size, 20480u);
  EXPECT_EQ(f.hashes.sha512, repeat("ab", 64));
  EXPECT_EQ(f.hashes.sha1, repeat("cd", 20));
  // Modrinth offers SHA-512 and SHA-1 here; the absent SHA-256 stays empty and brings no warning.
  EXPECT_EQ(f.hashes.sha256, std::nullopt);
  EXPECT_EQ(f.homepage_url, origin(SiteServer::kModrinthWeb) + "/mod/AbCd1234");
  EXPECT_TRUE(f.warnings.empty());
  EXPECT_EQ(got.homepage_url, f.homepage_url);
  EXPECT_EQ(got.status, SourceStatus::make("modrinth", SourceState::Available, "来源已启用"));
  // The dependencies belong to the result, not to the file, and being optional they can tell an
  // empty list from an unknown one.
  ASSERT_TRUE(got.dependencies);
  ASSERT_EQ(got.dependencies->size(), 2u);
  EXPECT_EQ((*got.dependencies)[0].project_id, "DePn0001");
  EXPECT_EQ((*got.dependencies)[1].dependency_type, DependencyType::Optional);
}

TEST_F(ResolveTest, ModrinthByVersionIdResolvesOnlyWhenTheFiltersMatch) {
  // No project is named, so the version id alone has to find the file, through the single-version
  // path checked below.
  auto r = request("modrinth", "", "Vv444444");
  TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
  ASSERT_TRUE(got.file);
  EXPECT_EQ(got.file->version_id, "Vv444444");
  EXPECT_EQ(sites.requests_to(SiteServer::kModrinthApi).back().path, "/v2/version/Vv444444");
  // The id still names an existing version, but the loader filter is applied to it as well. A
  // mismatch gives NotFound, not a file the caller did not ask for.
  r.loader = "fabric";
  EXPECT_THAT(resolve(r), IsError(Kind::NotFound, "没有符合所请求的项目或版本 ID，以及游戏版本和加载器筛选条件的 Modrinth 文件"));
  r = request("modrinth", "ZzZz9999", "Vv444444");  // another project's version
  EXPECT_THAT(resolve(r), IsErrorKind(Kind::NotFound));
}

TEST_F(ResolveTest, ModrinthRefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    ResolveRequest request;
    // When set, the case expects this error and state is ignored; when empty, the call must
    // succeed without a file and report state.
    std::optional<AppError> error;
    SourceState state;
  };
  auto capital = request("modrinth", "AbCd1234");
  // The game id is compared with case: "minecraft" is accepted in the tests above, "Minecraft" is
  // answered as Unsupported.
  capital.game_id = "Minecraft";
  const Case cases[] = {
      {"slug", request("modrinth", "lantern-paths"), AppError::invalid("Modrinth 项目和版本须使用来源 ID"), {}},
      {"bad version", request("modrinth", "AbCd1234", "v/1"), AppError::invalid("Modrinth 项目和版本须使用来源 ID"), {}},
      {"neither", request("modrinth", ""), AppError::invalid("需要 Modrinth 项目 ID 或精确版本 ID"), {}},
      {"capital M", capital, std::nullopt, SourceState::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.request);
    if (c.error) {
      // Kind and text are both taken from the expected AppError, so the table states each error
      // once.
      EXPECT_THAT(got, IsError(c.error->kind(), c.error->display()));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->file);
      EXPECT_EQ(got->status, SourceStatus::make("modrinth", c.state, "Modrinth 仅支持 Minecraft 项目"));
    }
  }
  // Checked once after the loop, so it covers every case: the ids and the game are judged before
  // anything is sent.
  EXPECT_TRUE(sites.requests().empty());
}

TEST_F(ResolveTest, ModrinthHashesAndFiles) {
  struct Case {
    const char* name;
    const char* files;
    Kind kind;
    // Empty marks the one case that succeeds; its kind is then not looked at.
    std::optional<std::string> error;
  };
  // In the first case the null sha512 is passed over and the three-digit sha1 causes the error. A
  // hashes value of null means no hashes, whereas an array in its place is refused.
  const Case cases[] = {
      {"null sha512, short sha1", R"([{"hashes":{"sha512":null,"sha1":"abc"},"url":"https://cdn.modrinth.tvltest/a.jar","filename":"a.jar"}])",
       Kind::Invalid, "来源 hash 格式无效"},
      {"hashes not an object", R"([{"hashes":[],"url":"https://cdn.modrinth.tvltest/a.jar","filename":"a.jar"}])",
       Kind::Invalid, "来源 hashes 格式无效"},
      {"hash a number", R"([{"hashes":{"sha1":1},"url":"https://cdn.modrinth.tvltest/a.jar","filename":"a.jar"}])",
       Kind::Invalid, "来源 hash 必须是十六进制字符串"},
      {"no files", "[]", Kind::NotFound, "版本没有文件"},
      {"private url", R"([{"hashes":null,"url":"https://127.0.0.1/a.jar","filename":"a.jar"}])", Kind::Denied,
       "拒绝非公网下载地址"},
      {"no primary", R"([{"hashes":null,"url":"https://cdn.modrinth.tvltest/a.jar","filename":"a.jar"},)"
                     R"({"hashes":null,"url":"https://cdn.modrinth.tvltest/b.jar","filename":"b.jar","primary":false}])",
       Kind::Other, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer for this version on each pass. The files text is inserted as raw JSON,
    // and the doubled braces are fmt's way of writing single ones.
    sites.route("/v2/version/Hh000001",
                answer_json(fmt::format(R"({{"id":"Hh000001","project_id":"AbCd1234","name":"n","version_number":"1",)"
                                        R"("game_versions":["1.20.1"],"loaders":["fabric"],"files":{}}})",
                                        c.files)));
    auto got = resolve(request("modrinth", "AbCd1234", "Hh000001"));
    if (c.error) {
      EXPECT_THAT(got, IsError(c.kind, *c.error));
    } else {
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->file);
      EXPECT_EQ(got->file->file_name, "a.jar");  // no primary: the first file
      EXPECT_EQ(got->file->hashes, FileHashes{});
      EXPECT_TRUE(got->file->warnings.empty());
      // A missing key means the dependencies are unknown, which is not the same as an empty list.
      EXPECT_EQ(got->dependencies, std::nullopt);  // no "dependencies" key
    }
  }
}

// ---- Thunderstore ----

ResolveRequest thunderstore(std::optional<std::string> version = std::nullopt) {
  // The project id joins team and package with a slash. The game id is the Thunderstore community,
  // and the provider needs it to build the listing path.
  auto r = request("thunderstore", "Shipwright0/Harbor_Tweak_00", std::move(version));
  r.game_id = "valheim";
  return r;
}

// The listing of the fixture package with one field replaced.
std::string listing_with(std::string_view origin, std::string_view key, std::string_view value) {
  auto listing = TVL_MUST(json::parse(SiteServer::fixture("thunderstore/packages/valheim-Shipwright0-Harbor_Tweak_00.json")));
  std::string url = listing.find("download_url")->as_string();
  // The fixture names a fixed host, while the fake site has its own origin. Only that prefix is
  // swapped; the path behind it stays, because the provider compares it with the chosen package
  // and version.
  url.replace(0, std::string_view("https://thunderstore.tvltest").size(), origin);
  listing.set("download_url", json::Value(url));
  // Applied after the host swap, so a case can replace download_url as well. The value is parsed
  // as JSON, so text must bring its own quotes, as in "\"1.5.0\"".
  if (!key.empty()) listing.set(std::string(key), TVL_MUST(json::parse(value)));
  return TVL_MUST(json::to_text(listing));
}

TEST_F(ResolveTest, ThunderstoreResolvesTheLatestVersionWithItsWarning) {
  TVL_ASSIGN_OR_FAIL(auto got, resolve(thunderstore()));
  EXPECT_EQ(sites.requests_to(SiteServer::kThunderstore).back().path,
            "/api/cyberstorm/listing/valheim/Shipwright0/Harbor_Tweak_00/");
  ASSERT_TRUE(got.file);
  const ResolvedMod& f = *got.file;
  EXPECT_EQ(f.project_id, "Shipwright0/Harbor_Tweak_00");
  // Thunderstore versions have no separate id here: the version number serves as both, and can be
  // passed back as version_id to pin a version, as done below.
  EXPECT_EQ(f.version_id, "1.4.0");
  EXPECT_EQ(f.version, "1.4.0");
  EXPECT_EQ(f.name, "Harbor_Tweak_00");
  // The file name is made of team, package and version, joined by hyphens.
  EXPECT_EQ(f.file_name, "Shipwright0-Harbor_Tweak_00-1.4.0.zip");
  EXPECT_EQ(f.download_url, origin(SiteServer::kThunderstore) + "/package/download/Shipwright0/Harbor_Tweak_00/1.4.0/");
  EXPECT_EQ(f.size, 4096u);
  // With no hashes from the source, the file is still resolved but carries the warning checked
  // next.
  EXPECT_EQ(f.hashes, FileHashes{});
  EXPECT_EQ(f.warnings, (std::vector<std::string>{"来源未提供 SHA-256/SHA-512；请审查归档和依赖兼容性"}));
  EXPECT_EQ(f.homepage_url, origin(SiteServer::kThunderstore) + "/c/valheim/p/Shipwright0/Harbor_Tweak_00/");
  ASSERT_TRUE(got.dependencies);
  // A dependency's project id has the same team/package form that a request takes, so it can be
  // resolved in turn.
  EXPECT_EQ(*got.dependencies, (std::vector{ModDependency{DependencyType::Required, "denikson/BepInExPack_Valheim",
                                                          "5.4.2202", std::nullopt}}));

  // Pinning a version adds v/1.2.0/ to the listing path; without one the request goes to the
  // listing itself.
  TVL_ASSIGN_OR_FAIL(auto pinned, resolve(thunderstore("1.2.0")));
  EXPECT_EQ(sites.requests_to(SiteServer::kThunderstore).back().path,
            "/api/cyberstorm/listing/valheim/Shipwright0/Harbor_Tweak_00/v/1.2.0/");
  ASSERT_TRUE(pinned.file);
  EXPECT_EQ(pinned.file->version, "1.2.0");
}

TEST_F(ResolveTest, ThunderstoreRefusesAnswersThatDisagreeWithTheRequest) {
  const std::string o = origin(SiteServer::kThunderstore);
  const std::string path = "/api/cyberstorm/listing/valheim/Shipwright0/Harbor_Tweak_00/";
  constexpr std::string_view kMismatch = "Thunderstore 返回的社区、项目或版本与请求不符";
  constexpr std::string_view kPath = "Thunderstore 下载路径与选中的项目或版本不符";
  struct Case {
    const char* name;
    std::string body;
    Kind kind;
    std::string_view text;
  };
  // Each body changes one field of a good listing, so that field must cause the refusal. In
  // "latest differs" the full name still says 1.4.0 while the latest number says 1.5.0. The
  // download path must match exactly: an added query or a lost final slash is already a conflict.
  const Case cases[] = {
      {"other community", listing_with(o, "community_identifier", R"("h3vr")"), Kind::Conflict, kMismatch},
      {"other team prefix", listing_with(o, "full_version_name", R"("Other-Harbor_Tweak_00-1.4.0")"), Kind::Conflict, kMismatch},
      {"latest differs", listing_with(o, "latest_version_number", R"("1.5.0")"), Kind::Conflict, kMismatch},
      {"url with query", listing_with(o, "download_url", "\"" + o + "/package/download/Shipwright0/Harbor_Tweak_00/1.4.0/?x=1\""),
       Kind::Conflict, kPath},
      {"url without final slash", listing_with(o, "download_url", "\"" + o + "/package/download/Shipwright0/Harbor_Tweak_00/1.4.0\""),
       Kind::Conflict, kPath},
      {"no team", listing_with(o, "team", "null"), Kind::Other, "来源缺少字段 name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request stays the same in each pass and only the routed answer changes, which shows that
    // the check is made on the response.
    sites.route(path, answer_json(c.body));
    EXPECT_THAT(resolve(thunderstore()), IsError(c.kind, std::string(c.text)));
  }

  // An inactive dependency drops the whole list, not the file.
  sites.route(path, answer_json(listing_with(
                        o, "dependencies",
                        R"([{"namespace":"a","name":"b","version_number":"1.0.0"},{"namespace":"c","name":"d","version_number":"1.0.0","is_active":false}])")));
  TVL_ASSIGN_OR_FAIL(auto got, resolve(thunderstore()));
  EXPECT_TRUE(got.file);
  EXPECT_EQ(got.dependencies, std::nullopt);
}

TEST_F(ResolveTest, ThunderstoreRequestRules) {
  auto r = thunderstore();
  // Without a community there is nothing to look in. That is reported as a status asking for
  // configuration, not as an error.
  r.game_id.reset();
  TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
  EXPECT_EQ(got.status, SourceStatus::make("thunderstore", SourceState::NeedsConfiguration, "需要 Thunderstore community 标识符"));
  r = thunderstore();
  // One part lacks the team/package form; three parts, tried next, fail as an invalid identifier.
  // The two mistakes have different messages.
  r.project_id = "Shipwright0";
  EXPECT_THAT(resolve(r), IsError(Kind::Invalid, "Thunderstore project_id 应为 namespace/name"));
  r.project_id = "Shipwright0/Harbor/Tweak";
  EXPECT_THAT(resolve(r), IsError(Kind::Invalid, "来源标识符无效"));
  // Holds for the missing community and for both malformed project ids.
  EXPECT_TRUE(sites.requests().empty());
}

// ---- CurseForge ----

TEST_F(ResolveTest, CurseforgeWalksPagesAndPicksTheNewestInstant) {
  // The leading zeros are dropped before the path is built: "00123" is requested as /v1/mods/123.
  auto r = request("curseforge", "00123");
  r.game_version = "1.20.1";
  TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
  auto sent = sites.requests_to(SiteServer::kCurseforgeApi);
  // One request for the mod and two for its file pages.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/v1/mods/123");
  EXPECT_EQ(sent[1].path, "/v1/mods/123/files");
  EXPECT_EQ(query_pairs(sent[1]), (Pairs{{"pageSize", "50"}, {"index", "0"}, {"gameVersion", "1.20.1"}}));
  // The second page starts at index 50, one page size further on, and repeats the game version
  // filter.
  EXPECT_EQ(query_pairs(sent[2]), (Pairs{{"pageSize", "50"}, {"index", "50"}, {"gameVersion", "1.20.1"}}));
  ASSERT_TRUE(got.file);
  // 10:00Z is later than 11:00+03:00 (08:00Z), although its text sorts first.
  EXPECT_EQ(got.file->version_id, "6001");
  EXPECT_EQ(got.file->project_id, "123");
  EXPECT_EQ(got.file->name, "Stone Bridges");
  EXPECT_EQ(got.file->version, "Stone Bridges 6001");
  EXPECT_EQ(got.file->file_name, "stone-bridges-6001.jar");
  // 4096 + 6001 = 10097 bytes, a size that differs by file id, so the size of another file would
  // not match.
  EXPECT_EQ(got.file->size, 4096u + 6001u);
  EXPECT_EQ(got.file->hashes.sha1, repeat("aa", 20));
  EXPECT_EQ(got.file->hashes.md5, repeat("bb", 16));
  // SHA-1 and MD5 are passed on, yet they do not spare the file a warning, because both are weak.
  EXPECT_EQ(got.file->warnings, (std::vector<std::string>{
                                    "CurseForge 仅提供弱 SHA-1/MD5 完整性校验，不证明来源真实性或文件安全；请人工审查归档"}));
  // The page address keeps its query, unlike a Thunderstore download address, where a query is
  // refused.
  EXPECT_EQ(got.homepage_url, "https://www.curseforge.tvltest/minecraft/mc-mods/stone-bridges?utm=1");
}

TEST_F(ResolveTest, CurseforgeAnswersThatCannotBeDownloaded) {
  // The author's ban on third-party downloads is a successful answer without a file. The homepage
  // comes with it so that the user can fetch the file by hand.
  auto closed = request("curseforge", "124", "5001");
  TVL_ASSIGN_OR_FAIL(auto got, resolve(closed));
  EXPECT_FALSE(got.file);
  EXPECT_EQ(got.status, SourceStatus::make("curseforge", SourceState::ManualDownload, "作者禁用第三方分发，请在来源网站下载"));
  EXPECT_EQ(got.homepage_url, "https://www.curseforge.tvltest/minecraft/mc-mods/closed-bridges");

  auto loader = request("curseforge", "123");
  // A loader filter is answered as Unsupported instead of being ignored, which could hand out a
  // file for the wrong loader.
  loader.loader = "fabric";
  TVL_ASSIGN_OR_FAIL(got, resolve(loader));
  EXPECT_EQ(got.status.state, SourceState::Unsupported);

  // A file without a link is also ManualDownload, but with a message of its own, so the two
  // reasons can be told apart.
  TVL_ASSIGN_OR_FAIL(got, resolve(request("curseforge", "123", "6003")));
  EXPECT_EQ(got.status, SourceStatus::make("curseforge", SourceState::ManualDownload, "来源没有提供第三方下载链接，请在网站下载"));

  // An unknown file id is an error, while a known file that cannot be downloaded is a status.
  EXPECT_THAT(resolve(request("curseforge", "123", "5002")), IsError(Kind::NotFound, "没有匹配的可下载 CurseForge 文件"));
  EXPECT_THAT(resolve(request("curseforge", "-1")), IsError(Kind::Invalid, "需要来源的正整数 ID"));
}

TEST_F(ResolveTest, CurseforgePagingAndHashRules) {
  // The object is left open on purpose: each hash case appends its hashes field and then closes
  // the object, the list and the body.
  const std::string file = R"({"id":7,"modId":123,"isAvailable":true,"displayName":"d","fileName":"f.jar",)"
                           R"("downloadUrl":"https://edge.forgecdn.tvltest/f.jar","fileDate":"2024-01-01T00:00:00Z")";
  struct Case {
    const char* name;
    std::string page;
    Kind kind;
    std::string text;
  };
  // The paging numbers must agree with the data: a resultCount of 1 with no entries is refused,
  // and so is an empty page while totalCount is 9, which would otherwise look like "no files". A
  // body without pagination is accepted as a complete list. The algorithm must be a known number,
  // given once; the text "1" is not taken for 1.
  const Case cases[] = {
      {"count differs", R"({"data":[],"pagination":{"index":0,"resultCount":1,"totalCount":9}})", Kind::Other,
       "CurseForge 返回的文件分页信息无效"},
      {"count 51", R"({"data":[],"pagination":{"index":0,"resultCount":51,"totalCount":90}})", Kind::Other,
       "CurseForge 返回的文件分页信息无效"},
      {"empty page before the end", R"({"data":[],"pagination":{"index":0,"resultCount":0,"totalCount":9}})", Kind::Other,
       "CurseForge 返回的文件分页信息无效"},
      {"last page", R"({"data":[],"pagination":{"index":0,"resultCount":0,"totalCount":0}})", Kind::NotFound,
       "没有匹配的可下载 CurseForge 文件"},
      {"no pagination", R"({"data":[]})", Kind::NotFound, "没有匹配的可下载 CurseForge 文件"},
      {"algo twice", R"({"data":[)" + file + R"(,"hashes":[{"algo":1,"value":"a"},{"algo":1,"value":"b"}]}]})",
       Kind::Invalid, "来源提供重复的 hash 算法"},
      {"algo 3", R"({"data":[)" + file + R"(,"hashes":[{"algo":3,"value":"a"}]}]})", Kind::Invalid, "来源 hash 算法无效或不支持"},
      {"algo text", R"({"data":[)" + file + R"(,"hashes":[{"algo":"1","value":"a"}]}]})", Kind::Invalid,
       "来源 hash 算法无效或不支持"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the file list is replaced; the mod itself is still answered by the fixture.
    sites.route("/v1/mods/123/files", answer_json(c.page));
    EXPECT_THAT(resolve(request("curseforge", "123")), IsError(c.kind, c.text));
  }
}

// ---- Nexus Mods ----

TEST_F(ResolveTest, NexusResolvesThePrimaryMainFile) {
  // The project may carry its game in front. The game's case and the number's zeros are
  // normalised, so this becomes skyrimspecialedition/42 in the paths and in the result.
  auto r = request("nexus", "SkyrimSpecialEdition/0042");
  r.game_id = "skyrimspecialedition";
  TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
  auto sent = sites.requests_to(SiteServer::kNexusApi);
  // The first request lists the files; the second asks for a link to the chosen file, 100.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/v1/games/skyrimspecialedition/mods/42/files.json");
  EXPECT_EQ(sent[1].path, "/v1/games/skyrimspecialedition/mods/42/files/100/download_link.json");
  EXPECT_EQ(sent[0].header("apikey"), "nx-key-1");
  ASSERT_TRUE(got.file);
  EXPECT_EQ(got.file->project_id, "skyrimspecialedition/42");
  EXPECT_EQ(got.file->version_id, "100");
  EXPECT_EQ(got.file->name, "Quiet Roads");
  EXPECT_EQ(got.file->file_name, "Quiet Roads-42-2-1.7z");
  EXPECT_EQ(got.file->size, 123456u);
  // The link comes from the second answer and contains an expiry value, hence the warning about
  // links that may run out.
  EXPECT_EQ(got.file->download_url, "https://cf-files.nexusmods.tvltest/cdn/42/100/Quiet%20Roads-42-2-1.7z?md5=x&expires=1");
  EXPECT_EQ(got.file->warnings, (std::vector<std::string>{"来源未提供 SHA-256/SHA-512；下载链接可能过期，请审查归档"}));
  EXPECT_EQ(got.homepage_url, origin(SiteServer::kNexusWeb) + "/skyrimspecialedition/mods/42");
  // Unset, not empty: nothing is claimed about what the mod needs.
  EXPECT_EQ(got.dependencies, std::nullopt);
}

TEST_F(ResolveTest, NexusManualDownloads) {
  const std::string home = origin(SiteServer::kNexusWeb) + "/skyrimspecialedition/mods/42";
  struct Case {
    const char* name;
    std::optional<std::string> version;
    std::optional<std::string> game_version;
    SourceState state;
    std::string message;
  };
  // "0100" does not select file 100, because a file id is matched as written, unlike the zeros of
  // a project id. The game version case names no file: the filter alone makes the request
  // Unsupported.
  const Case cases[] = {
      {"no premium", "101", std::nullopt, SourceState::ManualDownload, "账户不具备直接下载权限；请通过 Nexus 网站发起下载"},
      {"archived", "102", std::nullopt, SourceState::ManualDownload, "文件已归档或移除"},
      {"zeros do not match", "0100", std::nullopt, SourceState::ManualDownload, "请在官网选择文件，或指定 version_id=file_id"},
      {"game version", std::nullopt, "1.6", SourceState::Unsupported, "Nexus 文件 API 不提供统一游戏版本/loader 兼容性筛选"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("nexus", "42", c.version);
    r.game_id = "skyrimspecialedition";
    r.game_version = c.game_version;
    TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
    EXPECT_FALSE(got.file);
    EXPECT_EQ(got.status, SourceStatus::make("nexus", c.state, c.message));
    // Whatever the reason, the mod page is returned, as it is where the user has to go on.
    EXPECT_EQ(got.homepage_url, home);
  }
  // Two primary main files: the choice is the user's.
  sites.route("/v1/games/skyrimspecialedition/mods/42/files.json",
              answer_json(R"({"files":[{"file_id":1,"category_id":1,"is_primary":true},{"file_id":2,"category_id":1,"is_primary":true}]})"));
  auto r = request("nexus", "42");
  r.game_id = "skyrimspecialedition";
  TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
  EXPECT_EQ(got.status.message, "请在官网选择文件，或指定 version_id=file_id");

  // The game named in the project id and the one in game_id contradict each other, so the request
  // fails instead of one quietly winning.
  r = request("nexus", "skyrim/42");
  r.game_id = "fallout4";
  EXPECT_THAT(resolve(r), IsError(Kind::Conflict, "Nexus 项目所属游戏与请求游戏不一致"));
  // With the game in neither place the result is a status asking for configuration.
  r = request("nexus", "42");
  TVL_ASSIGN_OR_FAIL(got, resolve(r));
  EXPECT_EQ(got.status, SourceStatus::make("nexus", SourceState::NeedsConfiguration, "需要 Nexus 游戏 domain_name"));
}

TEST_F(ResolveTest, NexusNotFoundStaysAnError) {
  // The file list still answers and leads to file 100, so the 404 comes from the link request. It
  // must stay NotFound and not become the manual download that a missing permission gives.
  sites.route("/v1/games/skyrimspecialedition/mods/42/files/100/download_link.json", answer_json(R"({"code":404})", 404));
  auto r = request("nexus", "42");
  r.game_id = "skyrimspecialedition";
  EXPECT_THAT(resolve(r), IsErrorKind(Kind::NotFound));
}

// ---- R7Q ----

std::string r7q_mod(std::string_view resources) {
  // The resources go in as raw JSON, so a caller passes a whole array or the word null.
  return fmt::format(R"({{"success":true,"data":{{"id":9001,"game_id":57,"mods_title":"Tea House Set 1","mods_resource":{}}}}})",
                     resources);
}

std::string resource(int id, std::string_view name, std::string_view url, bool latest = true, int mod = 9001) {
  // The mod defaults to 9001, the id used by r7q_mod, so a resource belongs to its mod unless a
  // case says otherwise. Name and address are pasted in without escaping and must not contain
  // quotes.
  return fmt::format(R"({{"id":{},"mods_id":{},"mods_resource_name":"{}","mods_resource_version":"1.2",)"
                     R"("mods_resource_latest_version":{},"mods_resource_url":"{}"}})",
                     id, mod, name, latest ? "true" : "false", url);
}

TEST_F(ResolveTest, R7qResolvesTheOneDirectLatestResource) {
  auto r = request("r7q", "9001");
  // Game ids are matched by number: "057" fits the mod's game 57.
  r.game_id = "057";
  TVL_ASSIGN_OR_FAIL(auto got, resolve(r));
  EXPECT_EQ(sites.requests_to(SiteServer::kR7q).back().path, "/api/v3/mods/9001");
  ASSERT_TRUE(got.file);
  EXPECT_EQ(got.file->source_id, "r7q");
  EXPECT_EQ(got.file->project_id, "9001");
  // The version id is the id of the resource, and it is what a later request passes to ask for
  // this same file.
  EXPECT_EQ(got.file->version_id, "71");
  EXPECT_EQ(got.file->name, "Tea House Set 1");
  EXPECT_EQ(got.file->version, "1.2");
  EXPECT_EQ(got.file->file_name, "tea-house-1.2.zip");
  EXPECT_EQ(got.file->download_url, "https://files.r7q.tvltest/static/upload/resource/2024/tea-house-1.2.zip");
  // R7Q gives no size here, and it is left unset instead of being reported as zero.
  EXPECT_EQ(got.file->size, std::nullopt);
  EXPECT_EQ(got.file->warnings.size(), 2u);
  EXPECT_EQ(got.homepage_url, origin(SiteServer::kR7q) + "/mod/9001");
  // A resolved file does not lift the status: it stays Limited, as it is for a usable R7Q key.
  EXPECT_EQ(got.status.state, SourceState::Limited);
}

TEST_F(ResolveTest, R7qAnswersWithoutOneVerifiableLink) {
  constexpr std::string_view kDirect = "https://files.r7q.tvltest/static/upload/resource/a.zip";
  constexpr std::string_view kDrive = "https://pan.clouddrive.tvltest/s/abc";
  constexpr std::string_view kNoUnique = "没有唯一可核验的直链资源，可能是网盘或多个可选文件；请在原始页面选择";
  struct Case {
    const char* name;
    std::string resources;
    std::optional<std::string> version;
    // Set when the call must fail; when empty, text is the message of a ManualDownload status.
    std::optional<Kind> error;
    std::string text;
  };
  // Naming a cloud drive resource by id does not make it downloadable. Two latest resources are
  // ambiguous even if just one has a direct link. In the length case 177 letters and the four
  // characters of ".zip" make a name of 181, which invalidates the response. Asking for 6 when
  // only 5 exists is an error, with no fallback to 5.
  const Case cases[] = {
      {"cloud drive by id", "[" + resource(5, "a.zip", kDrive) + "]", "5", std::nullopt, std::string(kNoUnique)},
      {"two latest, one direct", "[" + resource(5, "a.zip", kDirect) + "," + resource(6, "b.zip", kDrive) + "]",
       std::nullopt, std::nullopt, std::string(kNoUnique)},
      {"no resources", "null", std::nullopt, std::nullopt, "来源未提供资源，请在原始页面选择"},
      {"other mod", "[" + resource(5, "a.zip", kDirect, true, 9002) + "]", std::nullopt, Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"same id twice", "[" + resource(5, "a.zip", kDirect) + "," + resource(5, "a.zip", kDirect, false) + "]",
       std::nullopt, Kind::Invalid, "R7Q 响应字段或关联关系无效"},
      {"181 characters", "[" + resource(5, std::string(177, 'n') + ".zip", kDirect) + "]", std::nullopt, Kind::Invalid,
       "R7Q 响应字段或关联关系无效"},
      {"unknown resource", "[" + resource(5, "a.zip", kDirect) + "]", "6", Kind::NotFound,
       "R7Q 未找到指定资源 ID；不会回退到其他文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case answers for the same mod, so the outcome depends on the resources and the
    // requested version alone.
    sites.route("/api/v3/mods/9001", answer_json(r7q_mod(c.resources)));
    auto got = resolve(request("r7q", "9001", c.version));
    if (c.error) {
      EXPECT_THAT(got, IsError(*c.error, c.text));
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->file);
    EXPECT_EQ(got->status, SourceStatus::make("r7q", SourceState::ManualDownload, c.text));
    EXPECT_EQ(got->homepage_url, origin(SiteServer::kR7q) + "/mod/9001");
  }
  auto filtered = request("r7q", "9001");
  // The last body of the table is still routed and holds one direct, latest resource. The loader
  // filter is therefore what turns the answer into a manual download.
  filtered.loader = "x";
  TVL_ASSIGN_OR_FAIL(auto got, resolve(filtered));
  EXPECT_EQ(got.status.state, SourceState::ManualDownload);
}

}  // namespace
}  // namespace tvl::sources::providers
