// The mod source and download commands over real parts: the site stand-in
// on 127.0.0.1 for the five built-in sites, the process's one HTTP state of
// the sites, the agent runtime's resolutions and the real encrypted
// credential store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core_world.h"
#include "rows.h"
#include "ipc/commands/source_sites.h"
#include "mods/download_dns/download_dns.h"
#include "mods/download_tasks/tasks.h"
#include "mods/http_cache/http_cache.h"
#include "mods/resolutions/resolutions.h"
#include "site_fixture.h"
#include "site_server.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;
using world::detail_of;

class SourceCommands : public world::CoreWorld {
 protected:
  void SetUp() override {
    // The base has to be set up first, as the lines below use its states and services; a fatal
    // failure there ends the set-up here.
    ASSERT_NO_FATAL_FAILURE(CoreWorld::SetUp());
    states->manage(std::make_shared<sources::http::cache::HttpState>(env_));
    auto options = test::site_options(sites, nullptr);
    states->manage(std::make_shared<SourceSites>(SourceSites{options.sites, options.pins, options.test_ca_file}));
    services->download_tasks = std::make_shared<download_tasks::DownloadTasks>(
        sources::http::download_dns::Network::system(env_.runtime()));
  }

  // Replaces the credential file by a directory: the tests run as root, so
  // modes would not stop the read.
  void make_credentials_unreadable() {
    // The file has to go first, since a directory cannot be created under a name a file still
    // holds.
    fs::remove(credentials_file);
    fs::create_directories(credentials_file);
  }

  test::SiteServer sites;
};

// Repeated names are not merged: "nowhere" given twice yields two equal status rows, and the call
// as a whole still succeeds.
TEST_F(SourceCommands, AnUnknownSourceNamedTwiceAsksNoSiteAndIsReportedTwice) {
  auto r = call("search_mods", R"({"query":{"query":"lantern","source_ids":["nowhere","nowhere"]}})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json,
            R"({"mods":[],"sources":[{"source_id":"nowhere","state":"unsupported","message":"未知来源"},)"
            R"({"source_id":"nowhere","state":"unsupported","message":"未知来源"}]})");
  EXPECT_TRUE(sites.requests().empty());

  // Beside a known one: only that site is asked, its statuses come first.
  auto mixed = call("search_mods", R"({"query":{"query":"lantern","source_ids":["modrinth","nowhere"]}})");
  ASSERT_TRUE(mixed.ok) << mixed.json;
  EXPECT_NE(mixed.json.find(R"("project_id":"AbCd1234")"), std::string::npos) << mixed.json;
  EXPECT_NE(mixed.json.find(R"({"source_id":"modrinth","state":"available",)"), std::string::npos) << mixed.json;
  EXPECT_TRUE(mixed.json.ends_with(R"({"source_id":"nowhere","state":"unsupported","message":"未知来源"}]})"))
      << mixed.json;
  // Each recorded request must have gone to Modrinth's API host. The check after the loop is
  // needed because the loop would also pass with no request at all.
  for (const auto& r : sites.requests()) EXPECT_EQ(test::request_host(r), test::SiteServer::kModrinthApi) << r.target;
  EXPECT_FALSE(sites.requests().empty());
}

// Bad input is refused before any site is asked.
TEST_F(SourceCommands, RefusedQueriesAskNoSite) {
  // The limits 0 and 101 lie just outside 1..100, and 51 just above 50. A resolve request without
  // a source_id is read and then refused like an unknown source, whereas one with an extra key
  // already fails while its arguments are read.
  const struct {
    const char* command;
    const char* payload;
    const char* detail;  // empty: a frame failure naming the key
  } cases[] = {
      {"search_mods", R"({"query":{"limit":0}})", "搜索分页大小必须为 1..100"},
      {"search_mods", R"({"query":{"limit":101}})", "搜索分页大小必须为 1..100"},
      {"search_mods", R"({"query":{"gameIds":{}}})", ""},
      {"search_mods", R"({"query":{"limit":"20"}})", ""},
      {"list_mod_versions", R"({"request":{"source_id":"modrinth","project_id":"AbCd1234","limit":51}})",
       "版本列表分页大小必须为 1..50"},
      {"list_mod_versions",
       R"({"request":{"source_id":"modrinth","project_id":"AbCd1234","loader":"fab ric"}})",
       "游戏版本或加载器筛选格式无效"},
      {"list_mod_versions", R"({"request":{"source_id":"nowhere","project_id":"AbCd1234"}})", "未知 Mod 来源"},
      {"resolve_mod", R"({"request":{"project_id":"AbCd1234"}})", "未知 Mod 来源"},
      {"resolve_mod", R"({"request":{"source_id":"modrinth","extra":1}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = call(c.command, c.payload);
    EXPECT_FALSE(r.ok);
    if (*c.detail) {
      EXPECT_EQ(detail_of(r), c.detail);
    }
    else
      EXPECT_NE(r.json.find("invalid args"), std::string::npos) << r.json;
  }
  // Checked once after all the cases, so a single request from one of them fails the test.
  EXPECT_TRUE(sites.requests().empty());
}

// Listing versions works without the credential store, but searching and resolving read it first
// and fail when it cannot be read, even for a resolve that names only Modrinth.
TEST_F(SourceCommands, VersionListsNeedNoKeyWhileSearchesFailOnTheStore) {
  ok("set_secret", R"({"key":"sources.curseforge","value":"cf-key"})");
  make_credentials_unreadable();
  auto versions = call("list_mod_versions", R"({"request":{"source_id":"modrinth","project_id":"AbCd1234"}})");
  EXPECT_TRUE(versions.ok) << versions.json;
  EXPECT_NE(versions.json.find(R"("versions":[)"), std::string::npos) << versions.json;
  // The version list did reach the site, so the later check compares with this count instead of
  // expecting none.
  const auto asked = sites.requests().size();
  auto search = call("search_mods", R"({"query":{"query":"lantern"}})");
  EXPECT_FALSE(search.ok);
  EXPECT_NE(search.json.find(R"("key":"secrets.store_not_plain")"), std::string::npos) << search.json;
  auto resolve = call("resolve_mod", R"({"request":{"source_id":"modrinth","project_id":"AbCd1234"}})");
  EXPECT_FALSE(resolve.ok);
  // Both commands must give the store's error unchanged, so their whole answers are equal.
  EXPECT_EQ(resolve.json, search.json);
  EXPECT_EQ(sites.requests().size(), asked) << "no site is asked without the keys";
}

// A resolution published for an agent conversation is not the page's: the
// download is refused and nothing is fetched.
TEST_F(SourceCommands, ADownloadRedeemsOnlyThePagesOwnResolutions) {
  sources::ResolveResult answer;
  answer.status = sources::SourceStatus::make("modrinth", sources::SourceState::Available, "");
  sources::ResolvedMod file;
  file.source_id = "modrinth";
  file.project_id = "AbCd1234";
  file.version_id = "Vv111111";
  file.name = "Lantern Paths";
  file.version = "1.2.0";
  file.file_name = "lantern.zip";
  file.download_url = sites.origin(test::SiteServer::kModrinthWeb) + "/files/lantern.zip";
  answer.file = file;
  auto published =
      agent->resolutions->publish(sources::resolutions::ResolutionScope::conversation("c1"), std::move(answer));
  TVL_ASSERT_OK(published);
  // The id is read through this member below, so the test must stop here if nothing to download
  // was published.
  ASSERT_TRUE(published->download);
  // The game in the classification has to exist, so that the refusal cannot come from an unknown
  // game.
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_a", .name = "game_a", .slug = "game_a",
                                              .root_path = base_ / "games" / "game_a"}));
  auto r = call("download_mod",
                fmt::format(R"({{"taskId":"t1","resolutionId":"{}","classification":{{"gameId":"game_a"}}}})",
                            published->download->resolution_id));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(detail_of(r), "下载解析 ID 不可用，请从来源重新解析版本");
  EXPECT_TRUE(sites.requests().empty());
  // The refused call must not leave a task "t1" behind in the list either.
  EXPECT_EQ(ok("list_downloads"), "[]");
}

}  // namespace
}  // namespace tvl::commands
