// modules: agent_web_tools agent_tools web_search transaction storage db env runtime json
// One web_search page (a new search asking for 24 hits) answered by a
// fixture "bin/bing-search.cjs" that the runtime's Node runs, against
// running that script once with `node` on the same request line. The two
// run in turn (support/pairs.h); goal ours / anchor ≤ 1.5. What ours adds
// is the argument and query checks, the child's set-up and reaping, the
// reply's reading, the hit rules and the cursor.
//
// Ours stays in this process, the way the agent runs a tool; the child it
// starts is the same Node binary (copied into a runtime root, because the
// runtime only runs a regular file) on the same script.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/web_tools/web_tools.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace wt = tvl::agent::web_tools;

// Answers one request line with a full page of 24 hits and a next page.
constexpr std::string_view kScript = R"(const rl = require('readline').createInterface({ input: process.stdin });
rl.once('line', (line) => {
  const request = JSON.parse(line);
  const results = [];
  for (let i = 0; i < request.count; i++) {
    results.push({ title: `Lantern result ${request.position.first + i}`,
                   url: `https://example.com/mods/${request.position.first + i}?ref=search`,
                   snippet: 'A lantern mod that lights every path. '.repeat(6) });
  }
  process.stdout.write(JSON.stringify({ status: 'available', results, truncated: false,
                                        next: { first: request.position.first + request.count, row_offset: 0 } }) + '\n',
                       () => process.exit(0));
});
)";

std::optional<fs::path> node_binary() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / "node";
    if (fs::exists(p)) return fs::canonical(p);
  }
  return std::nullopt;
}

void BM_WebSearchPage_vs_node(benchmark::State& state) {
  const auto node = node_binary();
  if (!node) tvl::bench::peer_failed("node (not found in /usr/bin or /usr/local/bin)");
  const fs::path root = fs::temp_directory_path() / fmt::format("tvl-web-tools-bench-{}", ::getpid());
  fs::create_directories(root / "runtime" / "bin");
  std::error_code ec;
  fs::create_hard_link(*node, root / "runtime" / "bin" / "node", ec);
  if (ec) fs::copy_file(*node, root / "runtime" / "bin" / "node");
  std::ofstream(root / "runtime" / "bin" / "bing-search.cjs") << kScript;
  const std::string query = "lantern paths mod";
  const std::string line =
      fmt::format(R"({{"query":"{}","count":24,"position":{{"first":1,"row_offset":0}}}})", query);
  std::ofstream(root / "request.json") << line << "\n";

  tvl::runtime::Runtime rt;
  auto env = tvl::env::make_system_env({}, rt);
  auto paths = tvl::storage::AppPaths::create(root / "data");
  auto db = tvl::db::Db::open(root / "data" / "manager.db");
  if (!paths || !db) {
    state.SkipWithError("data folder");
    return;
  }
  tvl::transaction::FileEngine engine(*db, *paths, *env);
  wt::WebSearchTool tool(std::make_shared<tvl::sources::web_search::RuntimeRoot>(root / "runtime"), *env);
  const tvl::agent::tools::ToolContext context{tvl::sources::resolutions::ResolutionScope::conversation("bench"),
                                               engine, {}, {}};
  const auto args = tvl::json::parse(fmt::format(R"({{"query":"{}","count":24}})", query)).value();

  const auto ours = [&] {
    bool ok = true;
    const double s = tvl::bench::seconds_of([&] {
      auto prepared = tool.prepare(context, args);
      auto page = prepared ? tool.execute(context, args, std::move(*prepared))
                           : tvl::Result<tvl::json::Value>(std::unexpected(prepared.error()));
      ok = page && page->find("results")->items().size() == 24;
      if (!ok)
        std::fprintf(stderr, "web_search failed: %s\n",
                     page ? tvl::json::to_text(*page).value_or("").c_str() : page.error().debug().c_str());
      benchmark::DoNotOptimize(page);
    });
    return ok ? s : -1;
  };
  const std::string anchor_command =
      fmt::format("cd '{0}/runtime/bin' && exec env -i '{0}/runtime/bin/node' --no-global-search-paths bing-search.cjs < '{0}/request.json' > /dev/null",
                  root.string());
  const auto anchor = [&] { return tvl::bench::shell_seconds(anchor_command); };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "web_search page", "node bing-search.cjs", ours, anchor,
                               {.pairs = tvl::bench::pair_count(10)}))
      break;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_WebSearchPage_vs_node)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
