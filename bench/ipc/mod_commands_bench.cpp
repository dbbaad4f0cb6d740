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
//  - BM_PlanImportTarGz_write_lock_share: `plan_import_archive` of a
//    300 MiB .tar.gz of text (TVL_BENCH_IMPORT_TGZ_MIB to change it; the
//    walk of the whole tar decodes about 500 MiB) against `cp` + `sha256sum`
//    + `tar -tzf` of it, with a thread that takes the write lock again and
//    again while ours runs, as any other change of files would: the time it
//    waited is the time the import held the lock. Counters "lock_share"
//    (the median over the runs of the waits' sum over ours), "lock_s" and
//    "lock_max_s" (the longest single wait). Goal: lock_share under 0.1.
// Ours is the whole command as the page's call runs it (the frame, the work
// and the JSON answer), timed in-process: a call inside the running
// application, whose start-up belongs to no call; the anchors' process
// starts are on their side.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/runtime/runtime.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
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

std::uint64_t tgz_bytes() {
  const char* mib = std::getenv("TVL_BENCH_IMPORT_TGZ_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 300) << 20;
}

// A .tar.gz of one text file, about `bytes` long: lines of letters drawn at
// random, which gzip at its fastest keeps at about three fifths.
fs::path text_tgz(const fs::path& dir, std::uint64_t bytes) {
  const auto text = dir / "mod.txt";
  {
    std::ofstream out(text, std::ios::binary);
    std::string line(4096, ' ');
    std::uint32_t x = 2463534242u;
    const std::uint64_t target = bytes * 5 / 3;
    for (std::uint64_t written = 0; written < target; written += line.size()) {
      for (auto& c : line) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        const std::uint32_t v = x % 28;
        c = v < 26 ? static_cast<char>('a' + v) : ' ';
      }
      line.back() = '\n';
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
  }
  const auto tgz = dir / "mod.tar.gz";
  const auto made = bench::shell_seconds(
      fmt::format("GZIP=-1 tar -czf '{}' -C '{}' mod.txt", tgz.string(), dir.string()));
  fs::remove(text);
  if (made < 0) bench::peer_failed("tar -czf did not make the archive");
  return tgz;
}

// Takes the write lock over and over until stopped, summing how long each
// taking waited: the time someone else held it.
class LockProbe {
 public:
  LockProbe() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~LockProbe() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  double waited_s() const { return waited_; }
  double longest_s() const { return longest_; }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const auto began = std::chrono::steady_clock::now();
      { auto guard = transaction::write_lock(); }
      const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      waited_ += w;
      longest_ = std::max(longest_, w);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  double waited_ = 0;
  double longest_ = 0;
  std::jthread thread_;
};

void BM_PlanImportTarGz_write_lock_share(benchmark::State& state) {
  auto& w = world();
  const auto dir = w.base / "picked-tgz";
  fs::create_directories(dir);
  const auto picked = text_tgz(dir, tgz_bytes());
  const auto staging = w.base / "data" / "staging";
  const auto copy = w.base / "copy.tar.gz";
  const std::string payload = fmt::format(R"({{"path":"{}"}})", picked.string());
  std::vector<double> shares, held, longest;
  for (auto _ : state) {
    bench::run_pairs(
        state, "plan_import_archive (.tar.gz)", "cp + sha256sum + tar -tzf",
        [&] {
          bool ok = false;
          std::optional<LockProbe> probe;
          probe.emplace();
          const double s = bench::seconds_of([&] {
            auto reply = w.call("plan_import_archive", payload);
            ok = reply.ok && reply.json.find("archiveProblem") == std::string::npos;
            if (!ok) fmt::print(stderr, "plan_import_archive: {}\n", reply.json.substr(0, 400));
          });
          probe->stop();
          shares.push_back(probe->waited_s() / s);
          held.push_back(probe->waited_s());
          longest.push_back(probe->longest_s());
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(staging, ec)) fs::remove_all(e.path(), ec);
          return ok ? s : -1.0;
        },
        [&] {
          const double s = bench::shell_seconds(fmt::format("cp '{0}' '{1}' && sha256sum '{1}' > /dev/null && tar -tzf '{1}' > /dev/null",
                                                            picked.string(), copy.string()));
          std::error_code ec;
          fs::remove(copy, ec);
          return s;
        });
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["lock_share"] = median(shares);
  state.counters["lock_s"] = median(held);
  state.counters["lock_max_s"] = median(longest);
}

}  // namespace

BENCHMARK(BM_PlanImportTarGz_write_lock_share)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SearchMods_vs_curl_parallel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PlanImportArchive_vs_tee_sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
