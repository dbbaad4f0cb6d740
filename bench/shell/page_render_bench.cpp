// Every page of the window with realistic data (page_render_driver.mjs: 100
// installed adapter packages, a catalog of 1,000 releases on a loopback TLS
// stand-in, 1,000 items in the trash, one registered game), in one window
// of 1440×920 under WebKitWebDriver.
//
// First render: for each page, the time from the address change to the
// first frame painted after the page has drawn with its data (its root in
// place, every call it made answered, its long list drawn), against the
// same calls made again from the page's script with nothing rendered
// (`BM_FirstRender_vs_calls/<page>`: "ratio" is what drawing adds to the
// calls). Both are timed inside the page. Every navigation starts from a
// settled neutral page; the first visit of each page (its data not asked
// for before) is printed apart. Goal: every page's median within
// 300 ms. The time of one frame that repaints the whole window (the page
// is painted in software) is printed too: every navigation paints at least
// two such frames, the page before its data and the page with it.
//
// Memory: after every page was visited once and the window was left idle,
// the PSS of the window's processes (the core and its WebKit processes, as
// bench_idle_pss sums them) against a bare WebKitGTK window (bare_webview)
// left idle as long, each alone, a fresh pair of windows a run
// (TVL_BENCH_MEMORY_RUNS, default 3). Goal: the window's median within
// 230 MiB. The render pairs then run in a window of their own. The window here
// carries a WebDriver session, which the shipped one never has.
//
// Needs the built window with automation (tolvane-automation), WebKitWebDriver
// and the pages' Node packages; without a display it runs itself again under
// scripts/with-display.sh. Environment: TVL_BENCH_PAIRS,
// TVL_BENCH_IDLE_SECONDS (default 30: WebKit gives memory back over the
// first half minute of idleness).
// modules:
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pairs.h"
#include "support/window_driver.h"
#include "support/window_memory.h"

namespace {

namespace window = tvl::bench::window;

constexpr double kGoalSeconds = 0.3;
constexpr double kGoalMiB = 230.0;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string memory_line(const window::Sample& s) {
  std::string detail;
  for (const auto& [name, mib] : s.by_process) detail += fmt::format("  {} {:.1f}", name, mib);
  return fmt::format("PSS {:.1f} MiB (RSS {:.1f}, anonymous {:.1f}) in {} processes, {} other WebKit processes running:{}",
                     s.total_mib, s.rss_mib, s.anon_mib, s.processes, s.other_webkit, detail);
}

// The window's own process below the driver script (WebKitWebDriver starts it).
std::optional<pid_t> window_process(pid_t driver) {
  for (pid_t p : window::descendants_of(driver))
    if (window::process_name(p).starts_with("tolvane-automat")) return p;
  return std::nullopt;
}

std::map<std::string, double> medians;

}  // namespace

int main(int argc, char** argv) {
  tvl::bench::ensure_display(argc, argv);
  const char* idle_env = std::getenv("TVL_BENCH_IDLE_SECONDS");
  const auto idle = std::chrono::seconds(std::max(1, idle_env ? std::atoi(idle_env) : 30));
  fmt::print("load average at start: {}\n", window::load_average_text());

  const char* runs_env = std::getenv("TVL_BENCH_MEMORY_RUNS");
  const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 3);
  window::Launcher launcher(idle);
  std::vector<double> app_mib, bare_mib, app_rss, app_anon, bare_rss, bare_anon;
  int most_others = 0;
  std::unique_ptr<tvl::bench::WindowDriver> driver;
  std::vector<std::string> pages;
  // Each run a fresh window and a fresh bare window, in turn: the memory of
  // one WebKit window changes from start to start by more than a tenth.
  for (int run = 1; run <= runs; ++run) {
    driver = std::make_unique<tvl::bench::WindowDriver>("bench/shell/page_render_driver.mjs", TVL_BENCH_BINARY_DIR);
    if (run == 1) {
      pages = words(driver->ask("pages"));
      // The floor under every navigation: a frame that repaints the whole window.
      fmt::print("one frame repainting the whole window: {:.0f} ms (median of 10)\n", driver->run("repaint") * 1000);
    }
    const std::string first = driver->ask("visit");
    if (first.rfind("error", 0) == 0) tvl::bench::peer_failed(first);
    fmt::print("run {}: each page's first visit, seconds: {}\n", run, first);
    // Every page visited once: the window left idle, then weighed.
    std::this_thread::sleep_for(idle);
    const auto win = window_process(driver->pid());
    if (!win) tvl::bench::peer_failed("the window's process below the driver");
    const window::Sample app = window::window_sample(*win);
    driver.reset();
    const auto bare = launcher.run({"bare WebKitGTK", "bare", TVL_BENCH_BARE, "page loaded ", ""}, true);
    if (!bare) tvl::bench::peer_failed("bare_webview");
    fmt::print("run {}: idle {} s after every page: window {}\n", run, idle.count(), memory_line(app));
    fmt::print("run {}: bare WebKitGTK window idle {} s: {}\n", run, idle.count(), memory_line(*bare));
    std::fflush(stdout);
    app_mib.push_back(app.total_mib);
    bare_mib.push_back(bare->total_mib);
    app_rss.push_back(app.rss_mib);
    app_anon.push_back(app.anon_mib);
    bare_rss.push_back(bare->rss_mib);
    bare_anon.push_back(bare->anon_mib);
    most_others = std::max({most_others, app.other_webkit, bare->other_webkit});
  }
  const double a = tvl::bench::median(app_mib), b = tvl::bench::median(bare_mib);
  const auto [lo, hi] = std::minmax_element(app_mib.begin(), app_mib.end());
  fmt::print("memory medians over {} runs: window {:.1f} MiB ({:.1f}-{:.1f}), bare {:.1f} MiB, window / bare {:.2f}\n",
             runs, a, *lo, *hi, b, a / b);
  fmt::print("RSS medians: window {:.1f} MiB, bare {:.1f} MiB; anonymous medians: window {:.1f} MiB, bare {:.1f} MiB\n",
             tvl::bench::median(app_rss), tvl::bench::median(bare_rss), tvl::bench::median(app_anon),
             tvl::bench::median(bare_anon));
  fmt::print("other WebKit processes running at a sample: at most {}{}\n", most_others,
             most_others ? " (PSS is lower while other programs share WebKit's pages)" : "");
  fmt::print("goal: window at most {:.0f} MiB: {}\n", kGoalMiB, a <= kGoalMiB ? "met" : "NOT met");
  std::fflush(stdout);

  // The render pairs in a window of their own, its pages visited once first.
  driver = std::make_unique<tvl::bench::WindowDriver>("bench/shell/page_render_driver.mjs", TVL_BENCH_BINARY_DIR);
  if (driver->ask("visit").rfind("error", 0) == 0) tvl::bench::peer_failed("visiting the pages");

  for (const std::string& page : pages) {
    benchmark::RegisterBenchmark(("BM_FirstRender_vs_calls/" + page).c_str(),
                                 [&driver = *driver, page](benchmark::State& state) {
                                   for (auto _ : state) {
                                     tvl::bench::run_pairs(
                                         state, page, "its calls", [&] { return driver.run("page " + page); },
                                         [&] { return driver.run("calls " + page); });
                                   }
                                   medians[page] = state.counters["ours_s"];
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  const int rc = tvl::bench::run_benchmarks(argc, argv);
  fmt::print("first render after navigation, medians (goal at most {:.0f} ms):\n", kGoalSeconds * 1000);
  for (const auto& [page, s] : medians)
    fmt::print("  {:<14} {:6.0f} ms {}\n", page, s * 1000, s <= kGoalSeconds ? "met" : "NOT met");
  fmt::print("one frame repainting the whole window at the end: {:.0f} ms\n", driver->run("repaint") * 1000);
  fmt::print("load average at end: {}\n", window::load_average_text());
  return rc;
}
