// modules: agent_catalog_tools manager_catalog json plugins http runtime
// BM_SearchCloudPlugins_vs_curl_jq: one `search_cloud_plugins` page (the
// listing fetched from a loopback HTTPS catalog, parsed, matched and paged)
// over 5,000 releases, against `curl -s --cacert … | jq` with an equivalent
// filter and page. Ours runs in this process, as the tool does inside the
// application; the anchor pays two process starts, a few milliseconds of
// its total. Goal: ours / anchor at most 2. Pairs as in support/pairs.h.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "http_server.h"
#include "publishing/agent_catalog_tools/catalog_tools.h"
#include "publishing/manager_catalog/client.h"
#include "support/pairs.h"

namespace {

namespace mc = tvl::manager_catalog;
namespace ct = tvl::agent::catalog_tools;

constexpr int kGames = 2500;  // two releases each

std::string listing() {
  std::string out = "{\"data\":[";
  for (int g = 1; g <= kGames; ++g) {
    out += fmt::format(R"({}{{"id":{},"name":"Game number {}","slug":"game-{}","aliases":["G{}"],"steamAppId":"{}","plugins":[)",
                       g > 1 ? "," : "", g, g, g, g, 100000 + g);
    for (int p = 0; p < 2; ++p) {
      const int id = g * 2 + p;
      out += fmt::format(
          R"({}{{"id":"{}","releaseId":"{}","slug":"game-{}-adapter-{}","name":"Adapter {} for game {}","gameName":"Game number {}",)"
          R"("version":"1.{}.0","platforms":["windows","linux"],"description":"Installs mods.","authorId":7,"authorName":"Author",)"
          R"("steamAppId":"","tags":["tools"],"hidden":false,"adapterUrl":"/api/v1/manager-plugins/releases/{}/adapter.json",)"
          R"("skillUrl":"/api/v1/manager-plugins/releases/{}/SKILL.md"}})",
          p ? "," : "", id, id, g, p, p, g, g, p, id, id);
    }
    out += "]}";
  }
  return out + "]}";
}

constexpr const char* kFilter =
    R"([.data[] | select((.name|ascii_downcase|contains($q)) or (.slug|ascii_downcase|contains($q)) or (.steamAppId == $q))"
    R"( or any(.aliases[]; ascii_downcase|contains($q)) or any(.plugins[]; (.name|ascii_downcase|contains($q)))"
    R"( or (.slug|ascii_downcase|contains($q)) or (.steamAppId == $q))) | . as $g | .plugins[])"
    R"( | {gameName: $g.name, gameSlug: $g.slug, gameSteamAppId: $g.steamAppId, pluginId: .id, releaseId: .releaseId,)"
    R"( name, slug, version, platforms, authorName, authorId: (.authorId|tostring)}])"
    R"( | {candidates: .[0:20], totalCandidates: length})";

void BM_SearchCloudPlugins_vs_curl_jq(benchmark::State& state) {
  tvl::test::HttpServer server{tvl::test::HttpServer::Options{.tls = true}};
  server.route(std::string(mc::kGamesPath), tvl::test::HttpServer::text(200, listing()));
  const std::string ca = server.ca_file().string();
  const mc::CatalogClient client(mc::CatalogOptions{server.url(""), ca});
  const ct::SearchArgs args{"adapter", 0};
  const std::string url = server.url("") + std::string(mc::kGamesPath);
  const std::string anchor = fmt::format("curl -s --cacert '{}' '{}' | jq -c --arg q adapter '{}' > /dev/null", ca, url, kFilter);
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "search_cloud_plugins", "curl | jq",
        [&] {
          return tvl::bench::seconds_of([&] {
            auto games = client.games();
            if (!games) tvl::bench::peer_failed("the catalog listing did not arrive");
            auto page = ct::search_page(*games, args);
            if (page.find("totalCandidates")->as_unsigned() != 2u * kGames) tvl::bench::peer_failed("wrong page");
            benchmark::DoNotOptimize(page);
          });
        },
        [&] { return tvl::bench::shell_seconds(anchor); });
  }
}
BENCHMARK(BM_SearchCloudPlugins_vs_curl_jq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
