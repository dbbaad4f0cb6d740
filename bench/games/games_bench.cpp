// modules: games db json safe_fs runtime plugins
// The scan's folder walk over a synthetic tree of 10,000 directories and
// 110,000 entries, against `find -P <root> -maxdepth 3` over the same tree
// (which lists the same entries, without our identity checks, hint tests and
// the on-disk frontier). Goal: the walk within 1.2 × find.
// BM_walk_vs_find times both as whole processes (this executable started
// again with "--walk <root>", which makes a scanner and walks the tree
// once), in interleaved pairs, and reports the median of ours / find.
//
// The tree is made once per run under $TMPDIR (100 folders of 99 folders,
// ten files in each and in each top folder, a few game executables among
// them) and removed at exit. The page cache is warmed by one run of each
// side first, so both read from memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "support/pairs.h"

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

// In-process, for the walk's own cost without a process start.
void BM_walk(benchmark::State& state) {
  const auto& t = tree();
  std::uint64_t directories = 0, entries = 0;
  walk_seconds(t.root, directories, entries);
  for (auto _ : state) state.SetIterationTime(walk_seconds(t.root, directories, entries));
  state.counters["directories"] = static_cast<double>(directories);
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_walk_vs_find(benchmark::State& state) {
  const std::string root = tree().root.string();
  const std::vector<std::string> ours = {tvl::bench::self_path(), "--walk", root};
  const std::vector<std::string> find = {"find", "-P", root, "-maxdepth", "3"};
  for (auto _ : state) {
    if (!tvl::bench::run_process_pairs(state, "walk", "find -P", ours, find, {.pairs = tvl::bench::pair_count(5)}))
      return;
  }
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
BENCHMARK(BM_walk_vs_find)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The child side of BM_walk_vs_find: one walk of the tree at argv[2].
int walk_child(const char* root) {
  std::uint64_t directories = 0, entries = 0;
  walk_seconds(root, directories, entries);
  std::printf("%llu directories, %llu entries\n", static_cast<unsigned long long>(directories),
              static_cast<unsigned long long>(entries));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--walk") return walk_child(argv[2]);
  return tvl::bench::run_benchmarks(argc, argv);
}
