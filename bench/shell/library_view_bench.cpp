// The mod library page with a long library: opened from another page until
// its list shows all 10,000 archives, then scrolled to its end until the
// last row is drawn (library_view_driver.mjs), against the same list_games
// and list_mod_library calls from the page's own script without a page
// rendering them. Both sides run in the same window and are timed inside
// the page. Goal: the page's side within 1 s ("ours_s"); the ratio says
// what the page adds to the core's answer.
//
// Needs the built window with automation (tolvane-automation), WebKitWebDriver,
// the pages' Node packages and sqlite3; without a display it runs itself
// again under scripts/with-display.sh. Environment: TVL_BENCH_PAIRS,
// TVL_BENCH_LIBRARY_ENTRIES (default 10000).
// modules:
#include "support/window_driver.h"

namespace {

void BM_LibraryView_vs_calls(benchmark::State& state) {
  tvl::bench::WindowDriver driver("bench/shell/library_view_driver.mjs", TVL_BENCH_BINARY_DIR);
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "library page", "list calls", [&] { return driver.run("page"); }, [&] { return driver.run("calls"); });
  }
}
BENCHMARK(BM_LibraryView_vs_calls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tvl::bench::ensure_display(argc, argv);
  return tvl::bench::run_benchmarks(argc, argv);
}
