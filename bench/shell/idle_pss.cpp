// Idle memory of the whole desktop application against a bare WebKitGTK
// window showing the same page (bare_webview).
//
// One sample starts a program in a private home, waits until its page is up,
// leaves it idle, then sums the proportional set size (Pss in
// /proc/<pid>/smaps_rollup) of the started process and of every WebKit
// process below it (WebKitWebProcess, WebKitNetworkProcess). PSS charges a
// shared page to each of its users in part, so the sum is what the program
// adds to the machine. Samples alternate between the application and the
// anchor, so that a change in the machine's load touches both alike; the
// medians, their ratio and the load averages are printed.
//
// Goal: the application's median at most 200 MiB, with its settings page
// open.
//
// Each sample also times the launch: from the start of the program to its
// page's first answer (the application: the frame's first command,
// "get_app_locale", answered; the bare window: the built entry page, the
// one the application shows, loaded). Goal: the median of the pairs'
// launch ratios at most 1.3. And it weighs
// the pages' scripts and styles as the first page loads them (the entry
// files of the build, gzipped; later pages are loaded on demand). Goal: at
// most 250 KiB.
//
// Without a display (or a session bus) the program runs itself again under
// scripts/with-display.sh, which starts Xvfb and a private session bus.
//
// Environment: TVL_BENCH_PAIRS (samples of each program, default and at
// least 3), TVL_BENCH_IDLE_SECONDS (default 10).
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/window_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl::bench::window;

constexpr double kGoalMiB = 200.0;
constexpr double kGoalLaunchRatio = 1.3;
constexpr double kGoalEntryKiB = 250.0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Gzipped size in KiB of the files the entry page names (its scripts and
// style sheets), as gzip -9 writes them.
std::optional<double> entry_kib(const fs::path& dist) {
  const std::string page = read_file(dist / "index.html");
  if (page.empty()) return std::nullopt;
  double total = 0;
  for (const char* attr : {"src=\"./", "href=\"./"}) {
    for (auto at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
      const auto begin = at + std::string_view(attr).size();
      const auto end = page.find('"', begin);
      const fs::path file = dist / page.substr(begin, end - begin);
      FILE* pipe = popen(fmt::format("gzip -9 -c '{}' | wc -c", file.string()).c_str(), "r");
      if (pipe == nullptr) return std::nullopt;
      long bytes = 0;
      if (std::fscanf(pipe, "%ld", &bytes) != 1) bytes = -1;
      pclose(pipe);
      if (bytes < 0) return std::nullopt;
      total += static_cast<double>(bytes) / 1024.0;
    }
  }
  return total;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if ((display == nullptr || *display == '\0' || bus == nullptr || *bus == '\0') &&
      std::getenv("TVL_BENCH_WRAPPED") == nullptr) {
    // A second pass through here would mean the script could not provide
    // them: run as we are then and let the programs fail loudly.
    setenv("TVL_BENCH_WRAPPED", "1", 1);
    std::string script = std::string(TVL_SOURCE_DIR) + "/scripts/with-display.sh";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {script.data(), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    std::perror("with-display.sh");
    return 1;
  }

  const int pairs = std::max(3, env_int("TVL_BENCH_PAIRS", 3));
  const auto idle = std::chrono::seconds(std::max(1, env_int("TVL_BENCH_IDLE_SECONDS", 10)));
  const Program app{"application", "app", TVL_BENCH_APP, "ipc get_app_locale ok",
                    "location.hash = '#/settings'; 'settings'"};
  const Program bare{"bare WebKitGTK", "bare", TVL_BENCH_BARE, "page loaded ", ""};  // the built page

  fmt::print("idle PSS after {} s, {} interleaved pairs\n", idle.count(), pairs);
  fmt::print("load average at start: {}\n", load_average_text());
  std::fflush(stdout);

  Launcher bench(idle);
  // The application's first start makes its data folder; the samples see
  // the ordinary start that every later launch is.
  if (!bench.run(app, false)) return 1;

  std::vector<double> app_mib, bare_mib, app_launch, bare_launch;
  std::map<std::string, std::vector<double>> rss, anon;  // by program name
  int most_others = 0;
  std::map<std::string, std::vector<double>> app_parts, bare_parts;
  for (int i = 0; i < pairs; ++i) {
    for (const Program* p : {&app, &bare}) {
      auto sample = bench.run(*p, true);
      if (!sample) return 1;
      auto& totals = p == &app ? app_mib : bare_mib;
      auto& parts = p == &app ? app_parts : bare_parts;
      totals.push_back(sample->total_mib);
      rss[p->name].push_back(sample->rss_mib);
      anon[p->name].push_back(sample->anon_mib);
      most_others = std::max(most_others, sample->other_webkit);
      (p == &app ? app_launch : bare_launch).push_back(sample->launch_s);
      std::string detail;
      for (const auto& [name, mib] : sample->by_process) {
        parts[name].push_back(mib);
        detail += fmt::format("  {} {:.1f}", name, mib);
      }
      fmt::print("pair {} {:<15} PSS {:7.1f} MiB (RSS {:.1f}, anonymous {:.1f}) in {} processes, {} other WebKit "
                 "processes running, launch {:.2f} s:{}\n",
                 i + 1, p->name, sample->total_mib, sample->rss_mib, sample->anon_mib, sample->processes,
                 sample->other_webkit, sample->launch_s, detail);
      std::fflush(stdout);
    }
  }

  auto print_median = [](const std::string& label, const std::vector<double>& totals,
                         const std::map<std::string, std::vector<double>>& parts) {
    std::string detail;
    for (const auto& [name, values] : parts) detail += fmt::format("  {} {:.1f}", name, median(values));
    fmt::print("median {:<15} {:7.1f} MiB:{}\n", label, median(totals), detail);
  };
  print_median(app.name, app_mib, app_parts);
  print_median(bare.name, bare_mib, bare_parts);
  for (const Program* p : {&app, &bare})
    fmt::print("median {:<15} RSS {:.1f} MiB, anonymous {:.1f} MiB\n", p->name, median(rss[p->name]),
               median(anon[p->name]));
  fmt::print("other WebKit processes running at a sample: at most {}{}\n", most_others,
             most_others ? " (PSS is lower while other programs share WebKit's pages)" : "");
  const double a = median(app_mib), b = median(bare_mib);
  fmt::print("application / bare: {:.2f} ({:+.1f} MiB)\n", a / b, a - b);
  fmt::print("goal: application at most {:.0f} MiB: {}\n", kGoalMiB, a <= kGoalMiB ? "met" : "NOT met");
  // The launches as pairs: the ratio of each pair, then their median and
  // range, so that a load change between two samples falls on one pair.
  std::vector<double> launch_ratios;
  for (std::size_t i = 0; i < app_launch.size(); ++i) launch_ratios.push_back(app_launch[i] / bare_launch[i]);
  const auto [low, high] = std::minmax_element(launch_ratios.begin(), launch_ratios.end());
  const double launch_ratio = median(launch_ratios);
  fmt::print("median launch: application {:.2f} s, bare {:.2f} s; pair ratio median {:.2f} (min {:.2f}, max {:.2f}) over {} pairs\n",
             median(app_launch), median(bare_launch), launch_ratio, *low, *high, launch_ratios.size());
  fmt::print("goal: launch ratio at most {:.1f}: {}\n", kGoalLaunchRatio,
             launch_ratio <= kGoalLaunchRatio ? "met" : "NOT met");
  if (auto kib = entry_kib(TVL_BENCH_WEB_DIST)) {
    fmt::print("entry page scripts and styles: {:.1f} KiB gzipped\n", *kib);
    fmt::print("goal: at most {:.0f} KiB: {}\n", kGoalEntryKiB, *kib <= kGoalEntryKiB ? "met" : "NOT met");
  } else {
    fmt::print("entry page scripts and styles: not found in {}\n", TVL_BENCH_WEB_DIST);
  }
  fmt::print("load average at end: {}\n", load_average_text());
  return 0;
}
