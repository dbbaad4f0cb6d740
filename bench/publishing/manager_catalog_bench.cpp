// modules: manager_catalog json plugins http runtime
// The catalog's games listing at its 4 MiB limit, as a whole process on
// both sides (this executable in a child mode):
// - BM_ParseListing_vs_python: `parse_catalog` of the file against
//   `python3 -c 'import json,sys; json.load(open(sys.argv[1]))'`. Goal:
//   ours / anchor at most 1.5, and the child's peak resident size beyond an
//   idle child's at most 10 times the body (counter `peak_over_body`).
// - BM_FetchListing_vs_curl: the listing request of `CatalogClient` (the
//   bounded, chunk-checked read and the UTF-8 check; parsing is the other
//   benchmark; the helper catalog_fetch, a process of its own) from a
//   loopback HTTPS server against
//   `curl -s -o /dev/null --cacert` of the same address. Goal: at most 1.5.
//   The server's connection thread runs on other cores than both sides
//   (support/cores.h), so that its encryption does not compete with either:
//   run it on four cores (`taskset -c 4-7`: ours and curl on 4 and 5, the
//   server on 6 and 7); on two cores all three share them.
// Pairs as in support/pairs.h.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "http_server.h"
#include "publishing/manager_catalog/catalog.h"
#include "publishing/manager_catalog/client.h"
#include "support/cores.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace mc = tvl::manager_catalog;

constexpr std::string_view kOrigin = "https://catalog.bench.test";

// A valid listing of games with two releases each, filled to `bytes` with
// trailing white space. The release URLs are bare paths, valid behind any
// origin, so the fetched listing parses as the file does.
std::string listing(std::size_t bytes) {
  std::string out = "{\"data\":[";
  for (std::size_t g = 1;; ++g) {
    std::string game = (g > 1 ? "," : "") + fmt::format(
        R"({{"id":{0},"name":"Game number {0}","slug":"game-{0}","aliases":["G{0}","游戏 {0}"],"steamAppId":"{0}","plugins":[)",
        g);
    for (std::size_t p = 0; p < 2; ++p) {
      std::size_t id = g * 2 + p;
      game += fmt::format(
          R"({}{{"id":"{}","releaseId":{},"slug":"game-{}-adapter-{}","name":"Adapter {} for game {}","gameName":"Game number {}",)"
          R"("version":"1.{}.0-rc.1+b","platforms":["windows","linux"],"description":"Installs mods.\nSorts plugins; checks masters.",)"
          R"("authorId":7,"authorName":"作者","steamAppId":"","tags":["ui","tools"],"hidden":false,)"
          R"("adapterUrl":"/api/v1/manager-plugins/releases/{}/adapter.json","skillUrl":"/api/v1/manager-plugins/releases/{}/SKILL.md"}})",
          p ? "," : "", id, id, g, p, p, g, g, p, id, id);
    }
    game += "]}";
    if (out.size() + game.size() + 2 > bytes) break;
    out += game;
  }
  out += "]}";
  out.resize(bytes, ' ');
  return out;
}

int parse_child(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  auto snap = mc::parse_catalog(body.str(), kOrigin);
  return snap && snap->skippedEntries == 0 && !snap->games.empty() ? 0 : 1;
}

const fs::path& listing_file() {
  static const fs::path file = [] {
    fs::path f = fs::temp_directory_path() / "tvl-bench-catalog-listing.json";
    std::ofstream(f, std::ios::binary) << listing(mc::kListingLimit);
    return f;
  }();
  return file;
}

void BM_ParseListing_vs_python(benchmark::State& state) {
  const std::string file = listing_file().string();
  const std::string self = tvl::bench::self_path();
  for (auto _ : state) {
    if (!tvl::bench::run_process_pairs(state, "parse_catalog", "python3 json.load", {self, "--parse", file},
                                       {"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", file}))
      return;
  }
  const auto idle = tvl::bench::run_process({self, "--idle"});
  const auto parse = tvl::bench::run_process({self, "--parse", file});
  state.counters["peak_over_body"] =
      (parse.peak_rss_mib - idle.peak_rss_mib) * 1024.0 * 1024.0 / static_cast<double>(mc::kListingLimit);
  state.SetBytesProcessed(static_cast<std::int64_t>(mc::kListingLimit));
}
BENCHMARK(BM_ParseListing_vs_python)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_FetchListing_vs_curl(benchmark::State& state) {
  std::ifstream in(listing_file(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  tvl::test::HttpServer server{tvl::test::HttpServer::Options{.tls = true}};
  auto reply = tvl::test::HttpServer::text(200, text.str());
  server.route(std::string(mc::kGamesPath), [reply](tvl::test::HttpExchange& ex) {
    tvl::bench::pin_to(tvl::bench::cores().server);
    reply(ex);
  });
  const std::string origin = server.url("");
  const std::string ca = server.ca_file().string();
  // This thread, and ours and curl that it starts, on the clients' cores.
  tvl::bench::pin_to(tvl::bench::cores().client);
  for (auto _ : state) {
    if (!tvl::bench::run_process_pairs(state, "listing request", "curl --cacert", {TVL_BENCH_CATALOG_FETCH, origin, ca},
                                       {"curl", "-s", "-o", "/dev/null", "--cacert", ca, origin + std::string(mc::kGamesPath)}))
      return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(mc::kListingLimit));
}
BENCHMARK(BM_FetchListing_vs_curl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--idle") return 0;
  if (argc == 3 && std::string_view(argv[1]) == "--parse") return parse_child(argv[2]);
  return tvl::bench::run_benchmarks(argc, argv);
}
