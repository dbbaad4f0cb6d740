#pragma once
// A window benchmark's Node side (a script under bench/shell/ that drives
// the built window through WebDriver) as a child with a pipe each way: it
// answers "ready" once its window is set up, then one line per side asked
// for, the side's seconds or "error <text>". The window benchmarks time
// both sides inside the page, so the driver's own round trips are in
// neither. Without a display the benchmark runs itself again under
// scripts/with-display.sh (run_with_display).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/pairs.h"

namespace tvl::bench {

class WindowDriver {
 public:
  // `script` relative to bench/shell/.
  explicit WindowDriver(const std::string& script) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) peer_failed("pipes for the window driver");
    // The window's tests find the built window here (web/tests/support/window.mjs).
    setenv("TVL_TEST_BINARY_DIR", TVL_BENCH_BINARY_DIR, 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      const std::string path = std::string(TVL_SOURCE_DIR) + "/bench/shell/" + script;
      execlp("node", "node", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = fdopen(to[1], "w");
    out_ = fdopen(from[0], "r");
    const std::string first = line();
    if (first != "ready") peer_failed(fmt::format("the window driver did not start: {}", first));
  }
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;
  ~WindowDriver() {
    std::fputs("quit\n", in_);
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // One run of `side`: its seconds, negative when it failed (said on stderr).
  double run(const char* side) {
    const std::string answer = ask(side);
    if (answer.rfind("error", 0) == 0 || answer.empty()) {
      fmt::print(stderr, "{}: {}\n", side, answer);
      return -1;
    }
    return std::strtod(answer.c_str(), nullptr);
  }

  // One request line and its answer line, as they are.
  std::string ask(const char* request) {
    std::fprintf(in_, "%s\n", request);
    std::fflush(in_);
    return line();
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

// The window needs a display: without one, runs this benchmark again under
// Xvfb and a session bus and does not return; otherwise the benchmarks.
inline int run_with_display(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("TVL_BENCH_DISPLAY")) {
    setenv("TVL_BENCH_DISPLAY", "1", 1);
    const std::string wrapper = std::string(TVL_SOURCE_DIR) + "/scripts/with-display.sh";
    std::vector<char*> args = {const_cast<char*>(wrapper.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(wrapper.c_str(), args.data());
    peer_failed("scripts/with-display.sh");
  }
  return run_benchmarks(argc, argv);
}

}  // namespace tvl::bench
