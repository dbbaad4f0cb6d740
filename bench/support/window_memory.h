#pragma once
// A desktop program's window and the memory it costs: a program started in a
// private home, waited for until its page is up (the probe file it writes,
// TVL_WEBVIEW_PROBE), left idle and measured, then stopped with everything
// it started; and the proportional set size (Pss in
// /proc/<pid>/smaps_rollup) of a process and of every WebKit process below
// it. PSS charges a shared page to each of its users in part, so the sum is
// what the program adds to the machine. PSS moves with the number of other
// WebKit processes on the machine (they share the library's pages), so each
// sample first waits a while for those to leave and records how many were
// still there, and gives the resident and anonymous sizes beside it, which
// do not depend on them. Used by bench_idle_pss and bench_page_render.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tvl::bench::window {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Program {
  std::string name;
  std::string slug;  // names its home under the run's directory
  std::string binary;
  // The probe line that says the page is up: for the application, the
  // page's own first call answered through the bridge.
  std::string ready_line;
  // Evaluated in the page a second after it loaded (the probe's script).
  std::string probe_js;
};

struct Sample {
  double total_mib = 0;  // PSS
  double rss_mib = 0;
  double anon_mib = 0;
  std::map<std::string, double> by_process;  // process name → PSS MiB
  int processes = 0;
  int other_webkit = 0;  // WebKit processes of other programs at the sample
  double launch_s = 0;   // start to the ready line
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string load_average_text() {
  std::string text = read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {} (1, 5, 15 min; {} cores online)", one, five, fifteen, sysconf(_SC_NPROCESSORS_ONLN));
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline std::optional<pid_t> parent_of(pid_t pid) {
  // The command name in stat is in parentheses and may hold spaces: the
  // parent's id is the second field after the last ')'.
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

inline std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto ppid = parent_of(pid)) children.emplace(*ppid, pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

inline std::string process_name(pid_t pid) {
  std::string comm = read_file(fmt::format("/proc/{}/comm", pid));
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  return comm;
}

struct Rollup {
  long pss_kib = 0;
  long rss_kib = 0;
  long anon_kib = 0;
};

// Pss, Rss and Anonymous of one process in KiB; none once it has gone.
inline std::optional<Rollup> rollup(pid_t pid) {
  std::istringstream in(read_file(fmt::format("/proc/{}/smaps_rollup", pid)));
  std::string line;
  Rollup r;
  bool any = false;
  while (std::getline(in, line)) {
    for (auto [label, field] : {std::pair{"Pss:", &r.pss_kib}, {"Rss:", &r.rss_kib}, {"Anonymous:", &r.anon_kib}}) {
      const std::string_view key(label);
      if (!line.starts_with(key)) continue;
      *field = std::stol(line.substr(key.size()));
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return r;
}

inline std::optional<long> pss_kib(pid_t pid) {
  auto r = rollup(pid);
  if (!r) return std::nullopt;
  return r->pss_kib;
}

// WebKit processes on the machine that are not below `root`.
inline int other_webkit_processes(pid_t root) {
  const std::vector<pid_t> ours = descendants_of(root);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
    if (process_name(pid).starts_with("WebKit")) ++count;
  }
  return count;
}

// Waits up to TVL_BENCH_WEBKIT_WAIT_SECONDS (default 60) for the WebKit
// processes of other programs to leave; the count left is the sample's.
inline int wait_for_other_webkit(pid_t root) {
  const char* env = std::getenv("TVL_BENCH_WEBKIT_WAIT_SECONDS");
  const auto deadline = std::chrono::seconds(std::max(0, env ? std::atoi(env) : 60));
  int others = other_webkit_processes(root);
  if (others == 0) return 0;
  wait_until([&] { return (others = other_webkit_processes(root)) == 0; }, deadline);
  return others;
}

// The memory of `root` and of the WebKit processes below it, by process
// name ("core" for `root`).
inline Sample window_sample(pid_t root) {
  Sample s;
  s.other_webkit = wait_for_other_webkit(root);
  std::vector<pid_t> counted = {root};
  for (pid_t p : descendants_of(root))
    if (process_name(p).starts_with("WebKit")) counted.push_back(p);
  for (pid_t p : counted) {
    auto r = rollup(p);
    if (!r) continue;
    std::string name = p == root ? "core" : process_name(p);
    s.by_process[name] += static_cast<double>(r->pss_kib) / 1024.0;
    s.total_mib += static_cast<double>(r->pss_kib) / 1024.0;
    s.rss_mib += static_cast<double>(r->rss_kib) / 1024.0;
    s.anon_mib += static_cast<double>(r->anon_kib) / 1024.0;
    ++s.processes;
  }
  return s;
}

class Launcher {
 public:
  explicit Launcher(std::chrono::seconds idle) : idle_(idle) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvl-window-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = buf.data();
  }
  ~Launcher() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts `program`, waits for its page, leaves it idle and measures it
  // (without `measure`: stops it as soon as the page is up, with an empty
  // sample) and stops it again. None when the page did not come up.
  std::optional<Sample> run(const Program& program, bool measure) {
    const fs::path home = dir_ / (program.slug + "-home");
    const fs::path probe = dir_ / fmt::format("probe-{}", ++runs_);
    const fs::path log = dir_ / fmt::format("log-{}", runs_);
    fs::create_directories(home);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", home.c_str(), 1);
      for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(var);
      setenv("TVL_DISABLE_ANALYTICS", "1", 1);
      setenv("TVL_WEBVIEW_PROBE", probe.c_str(), 1);
      if (program.probe_js.empty()) unsetenv("TVL_WEBVIEW_PROBE_JS");
      else setenv("TVL_WEBVIEW_PROBE_JS", program.probe_js.c_str(), 1);
      unsetenv("TVL_DEVTOOLS");
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(program.binary.c_str(), program.binary.c_str(), nullptr);
      _exit(127);
    }
    std::optional<Sample> sample;
    int status = 0;
    bool ended = false;
    bool ready = wait_until(
        [&] {
          ended = ended || waitpid(pid, &status, WNOHANG) == pid;
          return ended || read_file(probe).find(program.ready_line) != std::string::npos;
        },
        90s);
    const double launch_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (ended) {
      fmt::print(stderr, "{}: ended before its page came up\n--- log\n{}\n", program.name, read_file(log));
      return std::nullopt;
    }
    if (!ready) {
      fmt::print(stderr, "{}: the page did not come up\n--- probe\n{}--- log\n{}\n", program.name, read_file(probe),
                 read_file(log));
    } else if (measure) {
      std::this_thread::sleep_for(idle_);
      sample = window_sample(pid);
    } else {
      sample = Sample{};
    }
    if (sample) sample->launch_s = launch_s;
    stop(pid);
    return sample;
  }

 private:
  // SIGTERM to the program; the WebKit processes leave when their parent
  // does. One that stays is ended too: the next sample must not share pages
  // with it.
  void stop(pid_t pid) {
    std::vector<pid_t> below = descendants_of(pid);
    kill(pid, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    auto alive = [](pid_t p) { return kill(p, 0) == 0; };
    if (!wait_until([&] { return std::none_of(below.begin(), below.end(), alive); }, 10s))
      for (pid_t p : below)
        if (alive(p)) kill(p, SIGKILL);
  }

  std::chrono::seconds idle_;
  fs::path dir_;
  int runs_ = 0;
};

}  // namespace tvl::bench::window
