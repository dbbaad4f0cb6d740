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
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/pairs.h"

namespace {

// The driver as a child with a pipe each way.
class Driver {
 public:
  Driver() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) tvl::bench::peer_failed("pipes for the window driver");
    // The window's tests find the built window here (web/tests/support/window.mjs).
    setenv("TVL_TEST_BINARY_DIR", TVL_BENCH_BINARY_DIR, 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      const std::string script = std::string(TVL_SOURCE_DIR) + "/bench/shell/log_view_driver.mjs";
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = fdopen(to[1], "w");
    out_ = fdopen(from[0], "r");
    const std::string first = line();
    if (first != "ready") tvl::bench::peer_failed(fmt::format("the window driver did not start: {}", first));
  }
  ~Driver() {
    std::fputs("quit\n", in_);
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  double run(const char* side) {
    std::fprintf(in_, "%s\n", side);
    std::fflush(in_);
    const std::string answer = line();
    if (answer.rfind("error", 0) == 0 || answer.empty()) {
      fmt::print(stderr, "{}: {}\n", side, answer);
      return -1;
    }
    return std::strtod(answer.c_str(), nullptr);
  }

 private:
  std::string line() {
    std::string s;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
    return s;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

void BM_LogView_vs_calls(benchmark::State& state) {
  Driver driver;
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "log view", "read_logs calls", [&] { return driver.run("page"); }, [&] { return driver.run("calls"); });
  }
}
BENCHMARK(BM_LogView_vs_calls)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("TVL_BENCH_DISPLAY")) {
    // The window needs a display: run again under Xvfb and a session bus.
    setenv("TVL_BENCH_DISPLAY", "1", 1);
    const std::string wrapper = std::string(TVL_SOURCE_DIR) + "/scripts/with-display.sh";
    std::vector<char*> args = {const_cast<char*>(wrapper.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(wrapper.c_str(), args.data());
    tvl::bench::peer_failed("scripts/with-display.sh");
  }
  return tvl::bench::run_benchmarks(argc, argv);
}
