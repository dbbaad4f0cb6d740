/*
 * Checks what the source providers have in common: the status a key gives them, the headers they
 * send, the JSON field readers and the final check of a resolved file. Most tests build the source
 * list with chosen keys, call a source, then look at the requests the fake sites recorded. The
 * list order matters throughout, as tests pick sources by index: modrinth 0, thunderstore 1,
 * curseforge 2, nexus 3, r7q 4. The readers are tested alone, on parsed JSON and without the
 * sites.
 */
#include "mods/providers/provider.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "mods/providers/readers.h"
#include "sites_fixture_impl.h"

namespace tvl::sources::providers {
namespace {

using error::Kind;
using test::IsError;

TEST_F(SitesTest, BuiltinsWithoutKeys) {
  auto list = builtin();
  ASSERT_EQ(list.size(), 5u);
  const std::vector<SourceStatus> expected = {
      SourceStatus::make("modrinth", SourceState::Available, "来源已启用"),
      SourceStatus::make("thunderstore", SourceState::Available, "来源已启用"),
      SourceStatus::make("curseforge", SourceState::MissingKey, "未配置来源 API Key；已降级，不发送请求"),
      SourceStatus::make("nexus", SourceState::MissingKey, "未配置来源 API Key；已降级，不发送请求"),
      SourceStatus::make("r7q", SourceState::MissingKey, "未配置来源 API Key；已降级，不发送请求"),
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Compared by position, so a change in the order of the built-in sources fails here, before
    // the tests that use bare indexes mislead.
    EXPECT_EQ(list[i]->id(), expected[i].source_id);
    EXPECT_EQ(list[i]->status(), expected[i]);
  }
}

TEST_F(SitesTest, BuiltinsWithoutStateCannotBuildTheClient) {
  // Default options carry no state, and the failure comes back as an error result for the whole
  // list, not as a status on one source.
  ClientOptions options;
  EXPECT_THAT(builtins(options, {}, {}, {}), IsError(Kind::Other, "无法创建来源客户端"));
}

TEST_F(SitesTest, KeyStatesAndStatuses) {
  struct Case {
    const char* name;
    const char* key;
    SourceState nexus_state;
  };
  // Blank keys count as missing, Unicode spaces included. Control characters make a key invalid
  // even at the end: "abc\n" is not trimmed into a good "abc". Tab is the exception and passes.
  const Case cases[] = {
      {"three spaces", "   ", SourceState::MissingKey},
      {"ideographic space", "\u3000", SourceState::MissingKey},
      {"line feed", "abc\n", SourceState::InvalidKey},
      {"carriage return inside", "ab\rc", SourceState::InvalidKey},
      {"delete", "ab\x7f", SourceState::InvalidKey},
      {"tab inside", "ab\tc", SourceState::Limited},
      {"plain", "abc", SourceState::Limited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = builtin(key(c.key), key(c.key), key(c.key));
    EXPECT_EQ(list[3]->status().state, c.nexus_state);
    EXPECT_EQ(list[4]->status().state, c.nexus_state);
    const auto cf = list[2]->status().state;
    // With a usable key CurseForge is Available where Nexus and R7Q are Limited; for missing and
    // invalid keys the three agree. For "ab\tc" that means Available here against Limited above.
    EXPECT_EQ(cf, c.nexus_state == SourceState::Limited ? SourceState::Available : c.nexus_state);
  }
  auto list = builtin(key("x\n"), key("x\n"), key("x\n"));
  EXPECT_EQ(list[3]->status().message, "来源密钥格式无效；已隔离此来源，不影响其他来源");
  list = builtin(key("k"), key("k"), key("k"));
  EXPECT_EQ(list[2]->status(), SourceStatus::make("curseforge", SourceState::Available, "来源已启用"));
  EXPECT_EQ(list[3]->status().message, "支持按游戏搜索模组名称或数字 ID；直接下载受账户权限限制");
  EXPECT_EQ(list[4]->status().message, "R7Q API v3 已启用；网盘、多文件及版本兼容性需人工核对");
}

TEST_F(SitesTest, MissingOrInvalidKeysSendNothing) {
  for (const char* k : {"", "bad\nkey"}) {
    SCOPED_TRACE(k);
    auto list = builtin(key(k), key(k), key(k));
    SearchQuery q;
    q.query = "lantern";
    // Each keyed source gets a game id it could search with, so a lack of requests is due to the
    // key and not to an incomplete query.
    q.game_ids = {{"curseforge", "432"}, {"nexus", "skyrimspecialedition"}, {"r7q", "57"}};
    for (std::size_t i = 2; i < 5; ++i) {
      // The search succeeds with no mods and reports the source's own status, so one unusable key
      // does not turn into an error for the caller.
      TVL_ASSIGN_OR_FAIL(auto r, list[i]->search(q, token));
      EXPECT_TRUE(r.mods.empty());
      ASSERT_EQ(r.sources.size(), 1u);
      EXPECT_EQ(r.sources[0], list[i]->status());
    }
  }
  EXPECT_TRUE(sites.requests().empty());
}

TEST_F(SitesTest, KeyHeadersOfEachSite) {
  // The three keys differ, so a key sent to the wrong site would show. The inner space and the tab
  // check that such characters reach the header unchanged.
  auto list = builtin(key("cf-1"), key(" nx 2 "), key("r7\tkey"));
  TVL_ASSERT_OK(list[2]->search(query_for("curseforge", "432", "lantern"), token));
  TVL_ASSERT_OK(list[3]->search(query_for("nexus", "skyrimspecialedition", "12345"), token));
  TVL_ASSERT_OK(list[4]->search(query_for("r7q", "", "tea"), token));

  auto cf = sites.requests_to(test::SiteServer::kCurseforgeApi);
  ASSERT_EQ(cf.size(), 1u);
  EXPECT_EQ(cf[0].header("x-api-key"), "cf-1");
  EXPECT_EQ(cf[0].header("User-Agent"), "Tolvane/1.0.1");
  // Each site has its own header name for the key, and the other site's name must be absent.
  EXPECT_FALSE(cf[0].header("apikey"));

  auto nx = sites.requests_to(test::SiteServer::kNexusApi);
  ASSERT_EQ(nx.size(), 1u);
  // The stored text goes out as it is; the server trims what it records.
  EXPECT_EQ(nx[0].header("apikey"), "nx 2");
  EXPECT_EQ(nx[0].header("Application-Name"), "Tolvane");
  EXPECT_EQ(nx[0].header("Application-Version"), "1.0.1");
  EXPECT_FALSE(nx[0].header("x-api-key"));

  auto r7 = sites.requests_to(test::SiteServer::kR7q);
  ASSERT_EQ(r7.size(), 1u);
  EXPECT_EQ(r7[0].header("Authorization"), "r7\tkey");

  // Keyless sites carry none of them.
  TVL_ASSERT_OK(list[0]->search(SearchQuery{}, token));
  // An empty query is still sent to Modrinth, which gives one recorded request to inspect for
  // stray key headers.
  auto mr = sites.requests_to(test::SiteServer::kModrinthApi);
  ASSERT_EQ(mr.size(), 1u);
  for (const char* h : {"x-api-key", "apikey", "Authorization", "Application-Name"}) EXPECT_FALSE(mr[0].header(h)) << h;
}

TEST_F(SitesTest, AnInvalidKeyAddsNoHeader) {
  auto list = builtin(key("c\n"), key("n\n"), key("r\n"));
  for (std::size_t i = 2; i < 5; ++i) {
    // get and fetch_json are called on Provider, so the list entry is cast first. Going through
    // search would prove nothing here, since it sends no request when the key is invalid.
    auto p = std::dynamic_pointer_cast<const Provider>(list[i]);
    ASSERT_TRUE(p);
    // All three providers ask the same R7Q path; what matters is the headers each one adds, not
    // whose site answers.
    TVL_ASSERT_OK(p->fetch_json(p->get(origin(test::SiteServer::kR7q) + "/api/v3/mods"), token));
  }
  ASSERT_EQ(sites.requests().size(), 3u);
  for (const auto& r : sites.requests())
    for (const char* h : {"x-api-key", "apikey", "Authorization", "Application-Name", "Application-Version"})
      EXPECT_FALSE(r.header(h)) << h;
}

TEST(Readers, Fields) {
  TVL_ASSIGN_OR_FAIL(auto v, json::parse(R"({"id":42,"neg":-1,"frac":4.2,"str":"42","empty":"","nul":null,
      "http":"http://cdn.example.test/a.png","private":"https://10.0.0.1/a.png","good":"https://cdn.example.test/a.png"})"));
  // num returns the number as text, so 42 comes back as "42".
  TVL_ASSIGN_OR_FAIL(auto id, num(v, "id"));
  EXPECT_EQ(id, "42");
  // A negative number, a fraction, a number held in a string and an absent field all end in the
  // same error; "42" in quotes is not converted.
  for (const char* bad : {"neg", "frac", "str", "missing"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(num(v, bad), IsError(Kind::Other, fmt::format("来源缺少数字字段 {}", bad)));
  }
  // s accepts a field that is present but empty, while opt further down reports the same field as
  // absent. Null counts as missing for s.
  TVL_ASSIGN_OR_FAIL(auto empty, s(v, "empty"));
  EXPECT_EQ(empty, "");
  EXPECT_THAT(s(v, "nul"), IsError(Kind::Other, "来源缺少字段 nul"));
  EXPECT_EQ(opt(v, "empty"), std::nullopt);
  EXPECT_EQ(opt(v, "str"), "42");
  // opt_url drops plain http and private addresses without an error, so an unusable optional link
  // does not spoil the rest of the answer.
  EXPECT_EQ(opt_url(v, "http"), std::nullopt);
  EXPECT_EQ(opt_url(v, "private"), std::nullopt);
  EXPECT_EQ(opt_url(v, "good"), "https://cdn.example.test/a.png");
  EXPECT_THAT(array(v), IsError(Kind::Other, "来源列表格式无效"));
  TVL_ASSIGN_OR_FAIL(auto arr, json::parse("[1,2]"));
  TVL_ASSIGN_OR_FAIL(auto items, array(arr));
  EXPECT_EQ(items.get().size(), 2u);
  // Not an object: every field is absent.
  EXPECT_THAT(s(arr, "id"), IsError(Kind::Other, "来源缺少字段 id"));
}

TEST_F(SitesTest, ResolvedChecksHashesAndUrls) {
  auto p = std::dynamic_pointer_cast<const Provider>(keyed("modrinth"));
  ASSERT_TRUE(p);
  ResolvedMod file;
  file.source_id = "modrinth";
  file.download_url = "https://cdn.example.test/f.jar";
  file.homepage_url = "http://insecure.example.test/";
  // A SHA-256 takes 64 hex digits. With 63 the file is refused, although its download address is
  // fine.
  file.hashes.sha256 = std::string(63, 'a');
  EXPECT_THAT(p->resolved(file), IsError(Kind::Invalid, "来源 hash 格式无效"));
  file.hashes.sha256 = std::string(64, 'a');
  TVL_ASSIGN_OR_FAIL(auto r, p->resolved(file));
  ASSERT_TRUE(r.file);
  // The http homepage is dropped from the file and from the result, yet the call succeeds.
  EXPECT_FALSE(r.file->homepage_url);
  EXPECT_FALSE(r.homepage_url);
  EXPECT_EQ(r.status, p->status());
  // The download address is held to a stricter rule than the homepage: a loopback host fails the
  // whole call with Denied.
  file.download_url = "https://127.0.0.1/f.jar";
  EXPECT_THAT(p->resolved(file), IsError(Kind::Denied, "拒绝非公网下载地址"));
}

}  // namespace
}  // namespace tvl::sources::providers
