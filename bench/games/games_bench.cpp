// modules: games db json safe_fs runtime plugins
// The scan's folder walk over a synthetic tree of 10,000 directories and
// 100,000 files, against `find -P <root> -maxdepth 3` over the same tree
// (which lists the same entries, without our identity checks, hint tests and
// the on-disk frontier). Goal: the walk within 2 × find. BM_walk_vs_find
// reports both times of one pass and their ratio.
//
// The tree is made once per run under $TMPDIR (100 folders of 99 folders,
// ten files in each and in each top folder, a few game executables among
// them) and removed at exit. The page cache is warmed by one find first, so
// both sides read from memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "games/games/games.h"
#include "games/games/scan.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 100;
constexpr int kSub = 99;
constexpr int kFiles = 10;

struct Tree {
  fs::path root;
  Tree() {
    std::string templ = (fs::temp_directory_path() / "tvl-games-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    root = fs::canonical(templ) / "library";
    for (int t = 0; t < kTop; ++t) {
      const fs::path top = root / fmt::format("Game {:03}", t);
      for (int s = 0; s < kSub; ++s) fs::create_directories(top / fmt::format("data_{:02}", s));
      for (int s = -1; s < kSub; ++s) {
        const fs::path dir = s < 0 ? top : top / fmt::format("data_{:02}", s);
        for (int f = 0; f < kFiles; ++f) {
          const bool exe = s < 0 && f == 0;
          std::ofstream(dir / (exe ? "Game.exe" : fmt::format("asset_{}.pak", f))) << "x";
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
};

const Tree& tree() {
  static Tree t;
  return t;
}

double find_seconds(const fs::path& root) {
  const std::string command = fmt::format("find -P '{}' -maxdepth 3 > /dev/null", root.string());
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::exit(1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double walk_seconds(const fs::path& root, std::uint64_t& directories, std::uint64_t& entries) {
  const std::vector<tvl::plugins::GameAdapter> adapters;
  const tvl::games::ScanOptions options;
  const auto start = std::chrono::steady_clock::now();
  auto scanner = TVL_MUST(tvl::games::Scanner::create(adapters, options, {}));
  TVL_MUST(scanner.trees(tvl::games::DiscoveryKind::User, {{root, 3}}));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  directories = scanner.report.directories_checked;
  entries = scanner.report.entries_checked;
  return s;
}

void BM_walk(benchmark::State& state) {
  const auto& t = tree();
  find_seconds(t.root);
  std::uint64_t directories = 0, entries = 0;
  for (auto _ : state) state.SetIterationTime(walk_seconds(t.root, directories, entries));
  state.counters["directories"] = static_cast<double>(directories);
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_find(benchmark::State& state) {
  const auto& t = tree();
  find_seconds(t.root);
  for (auto _ : state) state.SetIterationTime(find_seconds(t.root));
}

void BM_walk_vs_find(benchmark::State& state) {
  const auto& t = tree();
  find_seconds(t.root);
  double walk = 0, find = 0;
  for (auto _ : state) {
    std::uint64_t directories = 0, entries = 0;
    const double w = walk_seconds(t.root, directories, entries);
    const double f = find_seconds(t.root);
    walk += w;
    find += f;
    state.SetIterationTime(w);
  }
  state.counters["walk_ms"] = walk * 1000 / static_cast<double>(state.iterations());
  state.counters["find_ms"] = find * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = walk / find;
  std::fprintf(stderr, "walk / find = %.2f\n", walk / find);
}

// The parts of one walk pass, for finding where the time goes: resolving
// every directory, and reading every directory without following links.
std::vector<fs::path> all_directories() {
  std::vector<fs::path> out{tree().root};
  for (const auto& e : fs::recursive_directory_iterator(tree().root)) {
    if (e.is_directory()) out.push_back(e.path());
  }
  return out;
}

void BM_part_canonical(benchmark::State& state) {
  const auto dirs = all_directories();
  for (auto _ : state) {
    for (const auto& d : dirs) benchmark::DoNotOptimize(tvl::games::canonical_directory(d));
  }
}

void BM_part_read_directories(benchmark::State& state) {
  const auto dirs = all_directories();
  const tvl::runtime::CancellationToken cancel;
  for (auto _ : state) {
    tvl::games::EntryBudget budget;
    for (const auto& d : dirs) benchmark::DoNotOptimize(tvl::games::read_walk_directory(d, budget, cancel));
  }
}

}  // namespace

BENCHMARK(BM_part_canonical)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_part_read_directories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_walk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_walk_vs_find)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
