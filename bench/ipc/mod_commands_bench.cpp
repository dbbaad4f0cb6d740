// modules: commands agent_runtime transaction db storage settings env runtime http_cache providers
// Two of the page's mod commands against real tools doing the same work in
// the same run (support/pairs.h):
//  - BM_SearchMods_vs_curl_parallel: `search_mods` over the five built-in
//    sites of the tests' site stand-in on 127.0.0.1 (every key set, so every
//    site is asked), the slowest site answering after 1 s, against
//    `curl --parallel` of the same five requests as ours sent them (method,
//    headers and body recorded by the stand-in). Goal ≤ 1.2: the sites are
//    asked at once, so the search takes about as long as its slowest site.
//  - BM_PlanImportArchive_vs_tee_sha256sum: `plan_import_archive` of a
//    1 GiB archive (TVL_BENCH_IMPORT_MIB to change it) against
//    `tee COPY < SRC | sha256sum`, the one copy with its digest every import
//    must make. Goal ≤ 1.3. The files live under TVL_BENCH_IMPORT_DIR
//    (default /dev/shm, a tmpfs, so that the disk is not what is measured);
//    each run's snapshot and copy are removed after it.
// Ours is the whole command as the page's call runs it (the frame, the work
// and the JSON answer), timed in-process: a call inside the running
// application, whose start-up belongs to no call; the anchors' process
// starts are on their side.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/runtime/runtime.h"
#include "files/transaction/engine.h"
#include "http_server.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/source_sites.h"
#include "memory_secret_store.h"
#include "mods/http_cache/http_cache.h"
#include "mods/providers/builtins.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "site_fixture.h"
#include "site_server.h"
#include "store/db/db.h"
#include "store/settings/settings.h"
#include "store/storage/storage.h"
#include "support/command_world.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl;

fs::path import_dir() {
  const char* d = std::getenv("TVL_BENCH_IMPORT_DIR");
  return fs::path(d ? d : "/dev/shm") / fmt::format("tvl-mod-commands-bench-{}", ::getpid());
}

std::uint64_t import_bytes() {
  const char* mib = std::getenv("TVL_BENCH_IMPORT_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

struct World {
  fs::path base;
  runtime::Runtime runtime;
  std::unique_ptr<env::Env> env;
  test::SiteServer sites;
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<commands::StateRegistry> states = std::make_shared<commands::StateRegistry>();
  std::optional<commands::Dispatcher> dispatcher;

  World() {
    base = import_dir();
    fs::create_directories(base);
    base = fs::canonical(base);
    env = env::make_system_env(base, runtime);
    auto layout = TVL_MUST(storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(db::Db::open(base / "data" / "manager.db"));
    auto services = std::make_shared<commands::AppServices>();
    services->env = env.get();
    services->db = std::make_shared<db::Db>(db);
    services->paths = layout;
    services->file_engine.emplace(db, layout, *env);
    states->manage(services);
    // Every key set, so that the five sites are asked.
    settings::Settings settings(db, secrets, *env);
    for (auto key : {sources::providers::kCurseforgeKey, sources::providers::kNexusKey, sources::providers::kR7qKey})
      TVL_MUST(settings.write_secret(key, "bench-key"));
    auto agent = TVL_MUST(agent::runtime::AgentRuntime::with_runtime(*services->file_engine, std::move(settings),
                                                                     nullptr, nullptr, {}));
    states->manage(std::make_shared<agent::runtime::AgentRuntime>(std::move(agent)));
    states->manage(std::make_shared<sources::http::cache::HttpState>(*env));
    auto options = test::site_options(sites, nullptr);
    states->manage(std::make_shared<commands::SourceSites>(
        commands::SourceSites{options.sites, options.pins, options.test_ca_file}));
    // The slowest site answers after a second.
    sites.route("/v2/search", [body = test::SiteServer::fixture("modrinth/search.json")](test::HttpExchange& ex) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      test::HttpServer::text(200, body, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}})(ex);
    });
    dispatcher.emplace(states, commands::runtime_executor(runtime), nullptr);
    commands::register_commands(*dispatcher);
  }
  ~World() {
    dispatcher.reset();
    states.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // One call, answered when this returns; its answer.
  commands::Reply call(const std::string& command, const std::string& payload) const {
    return bench::call_and_wait(*dispatcher, command, payload);
  }
};

World& world() {
  static World w;
  return w;
}

// curl's arguments for the requests ours sent, one transfer each, all at once.
std::vector<std::string> curl_parallel(const World& w, const std::vector<test::RecordedRequest>& requests) {
  std::vector<std::string> argv = {"curl", "--parallel", "--parallel-immediate", "--parallel-max", "10"};
  int n = 0;
  for (const auto& r : requests) {
    if (n > 0) argv.push_back("--next");
    const std::string host = test::request_host(r);
    // --next starts each transfer's options afresh.
    argv.insert(argv.end(), {"-s", "--no-progress-meter", "-o", "/dev/null", "--cacert", w.sites.ca_file().string(), "--resolve",
                             fmt::format("{}:{}:127.0.0.1", host, w.sites.port()), "-X", r.method});
    for (const auto& [name, value] : r.headers) {
      if (name == "Host" || name == "host" || name == "Content-Length" || name == "content-length") continue;
      argv.insert(argv.end(), {"-H", fmt::format("{}: {}", name, value)});
    }
    if (!r.body.empty()) {
      const auto file = w.base / fmt::format("body-{}", n);
      std::ofstream(file, std::ios::binary) << r.body;
      argv.insert(argv.end(), {"--data-binary", "@" + file.string()});
    }
    argv.push_back(fmt::format("https://{}:{}{}", host, w.sites.port(), r.target));
    ++n;
  }
  return argv;
}

void BM_SearchMods_vs_curl_parallel(benchmark::State& state) {
  auto& w = world();
  const std::string payload =
      R"({"query":{"query":"lantern","game_ids":{"curseforge":"432","thunderstore":"valheim",)"
      R"("nexus":"skyrimspecialedition","r7q":"57"}}})";
  const std::size_t before = w.sites.requests().size();
  auto first = w.call("search_mods", payload);
  if (!first.ok) bench::peer_failed("search_mods: " + first.json);
  auto all = w.sites.requests();
  const std::vector<test::RecordedRequest> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  if (sent.size() != 5)
    bench::peer_failed(fmt::format("search_mods sent {} requests, not five: {}", sent.size(), first.json));
  const auto curl = curl_parallel(w, sent);
  for (auto _ : state) {
    bench::run_pairs(
        state, "search_mods", "curl --parallel",
        [&] {
          bool ok = false;
          const double s = bench::seconds_of([&] { ok = w.call("search_mods", payload).ok; });
          return ok ? s : -1.0;
        },
        [&] { return bench::process_seconds(curl); });
  }
}

void BM_PlanImportArchive_vs_tee_sha256sum(benchmark::State& state) {
  auto& w = world();
  const auto picked = w.base / "picked" / "archive.zip";
  fs::create_directories(picked.parent_path());
  {
    std::string chunk(1u << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(picked, std::ios::binary);
    for (std::uint64_t written = 0; written < import_bytes(); written += chunk.size())
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const auto staging = w.base / "data" / "staging";
  const auto copy = w.base / "copy.zip";
  const std::string payload = fmt::format(R"({{"path":"{}"}})", picked.string());
  for (auto _ : state) {
    bench::run_pairs(
        state, "plan_import_archive", "tee | sha256sum",
        [&] {
          bool ok = false;
          const double s = bench::seconds_of([&] { ok = w.call("plan_import_archive", payload).ok; });
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(staging, ec)) fs::remove_all(e.path(), ec);
          return ok ? s : -1.0;
        },
        [&] {
          const double s =
              bench::shell_seconds(fmt::format("tee '{}' < '{}' | sha256sum > /dev/null", copy.string(), picked.string()));
          std::error_code ec;
          fs::remove(copy, ec);
          return s;
        });
  }
}

}  // namespace

BENCHMARK(BM_SearchMods_vs_curl_parallel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PlanImportArchive_vs_tee_sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
