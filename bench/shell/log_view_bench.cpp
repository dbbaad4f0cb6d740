// The log view of the game page against the same read_logs calls without a
// page rendering them, in one window (log_view_driver.mjs): paging through
// a 2,000-page log to its end with "Read to the end" (every page fetched,
// folded into the list and the list re-rendered with only the rows in
// view) against a loop of the same calls from the page's own script.
// Both sides run in the same window and are timed inside the page, so the
// ratio is what rendering adds to the reading. Goal: at most 1.2.
//
// Needs the built window with automation (tolvane-automation), WebKitWebDriver
// and the pages' Node packages; without a display it runs itself again under
// scripts/with-display.sh. Environment: TVL_BENCH_PAIRS, TVL_BENCH_LOG_PAGES
// (default 2000).
// modules:
#include "support/window_driver.h"

namespace {

void BM_LogView_vs_calls(benchmark::State& state) {
  tvl::bench::WindowDriver driver("bench/shell/log_view_driver.mjs", TVL_BENCH_BINARY_DIR);
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "log view", "read_logs calls", [&] { return driver.run("page"); }, [&] { return driver.run("calls"); });
  }
}
BENCHMARK(BM_LogView_vs_calls)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  tvl::bench::ensure_display(argc, argv);
  return tvl::bench::run_benchmarks(argc, argv);
}
