// modules: transaction storage db util env runtime
// Applying an approved plan of copies: every source and target re-checked
// against its fingerprint, every copy written into a work directory, hashed,
// flushed and renamed into place under a journal committed before the
// renames run. The anchor is `cp -a <src> <dst> && sync` on the same data on
// the same volume, which copies without any of those checks. Goals: 1,000
// small files within 3 × the anchor, 10 large files (64 MiB each) within
// 1.2 ×.
//
// The data set is made once per run under $TMPDIR (or TVL_BENCH_TX_DIR):
// 1,000 files of 4 KiB and 10 files of TVL_BENCH_TX_LARGE_MIB (default 64)
// MiB of random bytes. The sides run in interleaved pairs (support/pairs.h:
// one unmeasured run of each first, since the first apply in a process also
// compiles the engine's statements and starts its threads; then
// TVL_BENCH_TX_PAIRS, or else TVL_BENCH_PAIRS, pairs, at least 3), each side
// started after a sync so that neither meets the other's writeback; plan
// building and approval are outside the timed region.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "platform/util/util.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using tvl::transaction::FileEngine;
using tvl::transaction::FileOp;

struct Bench {
  fs::path base;
  fs::path game;
  // The machine's own clock and disk space, as the application runs with,
  // and the runtime that environment needs.
  std::unique_ptr<tvl::runtime::Runtime> runtime;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<FileEngine> engine;
  int run = 0;
};

Bench& bench() {
  static Bench* b = [] {
    auto* out = new Bench;
    const char* dir = std::getenv("TVL_BENCH_TX_DIR");
    fs::path root = dir ? fs::path(dir) : fs::temp_directory_path() / tvl::util::new_id("tvl-tx-bench");
    fs::create_directories(root);
    out->base = fs::canonical(root);
    if (!dir) {
      static fs::path made;
      made = out->base;
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(made, ec);
      });
    }
    out->game = out->base / "game";
    fs::create_directories(out->game);
    auto layout = tvl::storage::AppPaths::create(out->base / "data");
    auto db = tvl::db::Db::open(out->base / "data" / "manager.db");
    if (!layout || !db) {
      std::fprintf(stderr, "cannot open the bench data folder\n");
      std::abort();
    }
    out->runtime = std::make_unique<tvl::runtime::Runtime>(tvl::runtime::RuntimeOptions{.workers = 2});
    out->env = tvl::env::make_system_env(fs::path(), *out->runtime);
    out->engine.emplace(*db, *layout, *out->env);
    auto conn = out->engine->db().conn();
    (void)conn->execute(
        "INSERT OR IGNORE INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('game_1','G','g',?1,'t','t')",
        out->game.string());
    return out;
  }();
  return *b;
}

void write_random(const fs::path& path, std::size_t bytes, std::mt19937_64& rng) {
  std::vector<std::uint64_t> block(1 << 16);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    const std::size_t n = std::min(bytes - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// The source set inside the data folder's staging, made once.
fs::path source_set(const std::string& name, std::size_t files, std::size_t bytes) {
  const fs::path src = bench().engine->paths().staging() / name;
  if (fs::exists(src / "done")) return src;
  fs::create_directories(src);
  std::mt19937_64 rng(files);
  for (std::size_t i = 0; i < files; ++i) write_random(src / ("f" + std::to_string(i)), bytes, rng);
  std::ofstream(src / "done") << "ok";
  return src;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `cp -a <src> <dst> && sync`, started after a sync; seconds, or a negative
// value when it fails.
double anchor_seconds(const fs::path& src, const fs::path& dst) {
  ::sync();
  const double s = tvl::bench::shell_seconds("cp -a '" + src.string() + "' '" + dst.string() + "' && sync");
  fs::remove_all(dst);
  return s;
}

int pairs() {
  const char* n = std::getenv("TVL_BENCH_TX_PAIRS");
  return n ? std::max(3, std::atoi(n)) : tvl::bench::pair_count(3);
}

// One apply of the set into a new folder of the game root; seconds, or a
// negative value after reporting the error.
double apply_once(const std::string& name, const fs::path& src, std::size_t files) {
  Bench& b = bench();
  const fs::path dst = b.game / (name + "-" + std::to_string(b.run++));
  std::vector<FileOp> ops;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string f = "f" + std::to_string(i);
    ops.push_back(FileOp::copy(src / f, dst / f));
  }
  auto plan = b.engine->plan_file_ops(ops, "bench");
  if (!plan || !b.engine->approve_plan(plan->id)) {
    std::fprintf(stderr, "planning failed: %s\n", plan ? "approval refused" : plan.error().display().c_str());
    return -1;
  }
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  auto done = b.engine->apply_file_ops(plan->id);
  const double s = seconds_since(start);
  if (!done) {
    std::fprintf(stderr, "apply failed: %s\n", done.error().display().c_str());
    return -1;
  }
  fs::remove_all(dst);
  ::sync();
  return s;
}

void apply_copies(benchmark::State& state, const std::string& name, std::size_t files, std::size_t bytes) {
  const fs::path src = source_set(name, files, bytes);
  const fs::path anchor_dst = bench().game / (name + "-anchor");
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, name, "cp -a + sync", [&] { return apply_once(name, src, files); },
        [&] { return anchor_seconds(src, anchor_dst); }, {.pairs = pairs()});
}

std::size_t large_bytes() {
  const char* mib = std::getenv("TVL_BENCH_TX_LARGE_MIB");
  return static_cast<std::size_t>(mib ? std::atoi(mib) : 64) << 20;
}

void BM_apply_1000_small_files(benchmark::State& state) { apply_copies(state, "small", 1000, 4096); }
void BM_apply_10_large_files(benchmark::State& state) { apply_copies(state, "large", 10, large_bytes()); }

}  // namespace

BENCHMARK(BM_apply_1000_small_files)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_apply_10_large_files)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
