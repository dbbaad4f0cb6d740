// modules: db
// The games list against an older head's, side by side in the same run
// (support/pairs.h):
//  - BM_list_games_as_registered_vs_head: `list_games` over 100 games and
//    5,000 installs (three placed files each) whose folders are as they
//    were when the games were registered, each side the median of 20 calls
//    as one sample. Goal: ratio at most 1.1.
//  - BM_list_games_made_again_vs_head: the same after every game's folder
//    was made again, a copy of it with the same files put in its place (the
//    first read after that, which looks at the folders' files, is left out
//    of the time). Goal: ratio at most 1.1.
//  - BM_list_games_made_again_lacking_vs_head: the same after the folders
//    were made again once more, the copies without the files of one install
//    in ten (this build then also reads, on every call, the directory where
//    those files would come back, one statx a game). No goal; measured.
// Both sides are a running `tolvane-headless` (started through the tests'
// client, analytics off), each in a home of its own holding the same rows
// and the same folders, called over its IPC lines as the window calls it;
// the time is from the request to its answer. TVL_BENCH_HEAD_DIR names the
// build directory whose tolvane-headless is the older head (without it the
// benchmark measures this build against itself). The second benchmark runs
// on the first one's pair of processes, after it.
//
// The homes are made under $TMPDIR and removed at exit.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "headless_client.h"
#include "store/db/db.h"
#include "support/games_rows.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGames = 100;
constexpr int kInstalls = 5000;
constexpr int kCallsPerSample = 20;

using tvl::bench::game_root;

// Stamped before the folders are made, as rows an older start wrote.
void fill(const tvl::db::Db& db, const fs::path& home) {
  tvl::bench::fill_games_rows(db, home, kGames, kInstalls, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:01.000Z");
}

// One side: a running tolvane-headless on its own home. `binary_dir` empty:
// this build's.
struct Side {
  tvl::test::HeadlessClient client;

  explicit Side(const std::string& binary_dir) {
    // The client finds the program when it starts it.
    if (binary_dir.empty()) {
      ::unsetenv("TVL_TEST_BINARY_DIR");
    } else {
      ::setenv("TVL_TEST_BINARY_DIR", binary_dir.c_str(), 1);
    }
    if (!client.prepare()) tvl::bench::peer_failed("tolvane-headless did not prepare its data folder");
    {
      auto db = TVL_MUST(tvl::db::Db::open(client.database()));
      fill(db, client.home());
    }
    if (!client.start()) tvl::bench::peer_failed("tolvane-headless did not start");
    ::unsetenv("TVL_TEST_BINARY_DIR");
  }

  // One call; its time, or -1 when it was refused.
  double call() {
    const auto began = std::chrono::steady_clock::now();
    const auto answer = client.call("list_games");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!answer.ok) {
      fmt::print(stderr, "list_games refused: {}\n", answer.value);
      return -1;
    }
    return s;
  }
  // One sample: the median of kCallsPerSample calls.
  double sample() {
    std::vector<double> calls;
    for (int i = 0; i < kCallsPerSample; ++i) {
      const double s = call();
      if (s < 0) return -1;
      calls.push_back(s);
    }
    return tvl::bench::median(calls);
  }
  // Every game's folder made again: a copy with the same files put in its
  // place; with `lacking`, a copy without the files of one install in ten.
  void make_folders_again(bool lacking = false) {
    for (int g = 0; g < kGames; ++g) {
      const fs::path root = game_root(client.home(), g);
      const fs::path copy = root.string() + ".copy";
      const fs::path before = root.string() + ".before";
      fs::copy(root, copy, fs::copy_options::recursive);
      for (int i = g; lacking && i < kInstalls; i += kGames) {
        if (i % 10 != 0) continue;
        for (int f = 0; f < 3; ++f) fs::remove(copy / "Data" / fmt::format("m{:05}_{}.esp", i, f));
      }
      fs::rename(root, before);
      fs::rename(copy, root);
      fs::remove_all(before);
    }
  }
};

struct Sides {
  Side ours{""};
  Side head;
  Sides() : head(std::getenv("TVL_BENCH_HEAD_DIR") ? std::getenv("TVL_BENCH_HEAD_DIR") : "") {}
};

Sides& sides() {
  static Sides s;
  return s;
}

void BM_list_games_as_registered_vs_head(benchmark::State& state) {
  Sides& s = sides();
  // The first reads after the start (this build looks once at each folder
  // it has no identity recorded for) are left out.
  for (int i = 0; i < 3; ++i) {
    if (s.ours.call() < 0 || s.head.call() < 0) tvl::bench::peer_failed("list_games");
  }
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, "list_games, folders as registered", "older head", [&] { return s.ours.sample(); },
        [&] { return s.head.sample(); }, {.pairs = tvl::bench::pair_count(11)});
}
BENCHMARK(BM_list_games_as_registered_vs_head)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void made_again(benchmark::State& state, bool lacking, std::string_view name) {
  Sides& s = sides();
  s.ours.make_folders_again(lacking);
  s.head.make_folders_again(lacking);
  // The first read after the change looks at the files; it is left out.
  const double ours_first = s.ours.call();
  const double head_first = s.head.call();
  if (ours_first < 0 || head_first < 0) tvl::bench::peer_failed("list_games");
  fmt::print(stderr, "the first read after the folders were made again: ours {:.4f} s, older head {:.4f} s\n",
             ours_first, head_first);
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, name, "older head", [&] { return s.ours.sample(); }, [&] { return s.head.sample(); },
        {.pairs = tvl::bench::pair_count(11)});
  state.counters["first_read_ours_s"] = ours_first;
  state.counters["first_read_head_s"] = head_first;
}

void BM_list_games_made_again_vs_head(benchmark::State& state) {
  made_again(state, false, "list_games, folders made again");
}
BENCHMARK(BM_list_games_made_again_vs_head)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_list_games_made_again_lacking_vs_head(benchmark::State& state) {
  made_again(state, true, "list_games, folders made again lacking a tenth of the mods");
}
BENCHMARK(BM_list_games_made_again_lacking_vs_head)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
