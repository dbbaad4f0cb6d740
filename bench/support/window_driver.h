#pragma once
// The benchmarks that drive the real window (tolvane-automation under
// WebKitWebDriver) do it through a Node script of their own, started as a
// child with a pipe each way: the script sets the window up, says "ready",
// then answers each request line with one line (seconds, or "error <text>").
// The script finds the built window through TVL_TEST_BINARY_DIR, as the
// browser tests do (web/tests/support/window.mjs).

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
  // `script` under the source tree; `binary_dir` holds tolvane-automation.
  WindowDriver(const std::string& script, const char* binary_dir) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) peer_failed("pipes for the window driver");
    setenv("TVL_TEST_BINARY_DIR", binary_dir, 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      const std::string path = std::string(TVL_SOURCE_DIR) + "/" + script;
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
  ~WindowDriver() {
    std::fputs("quit\n", in_);
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  // The answer line to one request.
  std::string ask(const std::string& request) {
    std::fprintf(in_, "%s\n", request.c_str());
    std::fflush(in_);
    return line();
  }
  // A request answered in seconds; negative (the answer on stderr) when it failed.
  double run(const std::string& request) {
    const std::string answer = ask(request);
    if (answer.rfind("error", 0) == 0 || answer.empty()) {
      fmt::print(stderr, "{}: {}\n", request, answer);
      return -1;
    }
    return std::strtod(answer.c_str(), nullptr);
  }
  // The driver script's process: the window runs below it.
  pid_t pid() const { return pid_; }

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

// The window needs a display: without one the benchmark runs itself again
// under scripts/with-display.sh (Xvfb and a session bus). Returns only when
// there is one.
inline void ensure_display(int argc, char** argv) {
  if (std::getenv("DISPLAY") || std::getenv("TVL_BENCH_DISPLAY")) return;
  setenv("TVL_BENCH_DISPLAY", "1", 1);
  const std::string wrapper = std::string(TVL_SOURCE_DIR) + "/scripts/with-display.sh";
  std::vector<char*> args = {const_cast<char*>(wrapper.c_str())};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(wrapper.c_str(), args.data());
  peer_failed("scripts/with-display.sh");
}

}  // namespace tvl::bench
