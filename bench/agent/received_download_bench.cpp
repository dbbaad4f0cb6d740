// modules: agent_received_download mod_library transaction storage db env runtime util json
// One inspection pass of "file_received_mod" over a 1 GiB received file in
// the incoming folder, against `sha256sum` of the same file. The two run in
// turn (support/pairs.h). Goal: ours / anchor at most 1.2, with one 64 KiB
// buffer (the peak resident size does not grow with the file) and never
// more than size + 1 bytes read. Ours stays in this process: the pass runs
// inside the application's engine; sha256sum's start is far below a second
// of hashing.
//
// Counters besides the pair's: "read_bytes" (the most any pass read, from
// /proc/self/io "rchar", which also counts the engine's few database reads),
// "size_bytes" and "rss_growth_mib" (peak resident size after the passes
// minus before them). The file (pseudo-random bytes behind a zip header)
// lives in a fresh temporary folder for the run.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/received_download/inspection.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace rd = tvl::agent::received_download;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

std::uint64_t read_chars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct World {
  fs::path root;
  fs::path file;
  tvl::runtime::Runtime runtime;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::transaction::FileEngine> engine;

  World() {
    root = fs::temp_directory_path() / fmt::format("tvl-received-bench-{}", ::getpid());
    env = tvl::env::make_system_env({}, runtime);
    auto paths = tvl::storage::AppPaths::create(root / "data");
    auto db = tvl::db::Db::open(root / "data" / "manager.db");
    if (!paths || !db) std::exit(1);
    engine.emplace(*db, *paths, *env);
    file = paths->incoming() / "mod.zip";
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    std::mt19937_64 random(58);
    const char header[] = {0x50, 0x4B, 0x03, 0x04};
    out.write(header, sizeof header);
    std::uint64_t left = kSize - sizeof header;
    while (left > 0) {
      for (auto& word : block) word = random();
      const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out.flush()) std::exit(1);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_InspectReceivedFile_vs_sha256sum(benchmark::State& state) {
  auto& w = world();
  auto args = rd::Args::parse(tvl::json::parse(R"({"gameName":"Example Game","filename":"mod.zip"})").value());
  if (!args) {
    state.SkipWithError("arguments");
    return;
  }
  const tvl::runtime::CancellationToken cancel;
  std::uint64_t most_read = 0;
  const double rss_before = peak_rss_mib();
  const auto ours = [&] {
    bool ok = true;
    const std::uint64_t before = read_chars();
    const double s = tvl::bench::seconds_of([&] {
      auto found = rd::inspect(*w.engine, *args, cancel, std::nullopt, {});
      if (!found) std::fprintf(stderr, "inspect failed: %s\n", found.error().debug().c_str());
      ok = found.has_value();
      benchmark::DoNotOptimize(found);
    });
    most_read = std::max(most_read, read_chars() - before);
    return ok ? s : -1;
  };
  const std::vector<std::string> anchor_argv = {"sha256sum", w.file.string()};
  const auto anchor = [&] { return tvl::bench::process_seconds(anchor_argv); };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "received-file inspection", "sha256sum", ours, anchor)) return;
  state.counters["read_bytes"] = static_cast<double>(most_read);
  state.counters["size_bytes"] = static_cast<double>(kSize);
  state.counters["rss_growth_mib"] = peak_rss_mib() - rss_before;
}
BENCHMARK(BM_InspectReceivedFile_vs_sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
