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
// "get_app_locale", answered; the bare window: its page loaded). Goal: the
// application's median at most 1.3 times the bare window's. And it weighs
// the pages' scripts and styles as the first page loads them (the entry
// files of the build, gzipped; later pages are loaded on demand). Goal: at
// most 250 KiB.
//
// Without a display (or a session bus) the program runs itself again under
// scripts/with-display.sh, which starts Xvfb and a private session bus.
//
// Environment: TVL_BENCH_PAIRS (samples of each program, default and at
// least 3), TVL_BENCH_IDLE_SECONDS (default 10).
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
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kGoalMiB = 200.0;
constexpr double kGoalLaunchRatio = 1.3;
constexpr double kGoalEntryKiB = 250.0;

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
  double total_mib = 0;
  std::map<std::string, double> by_process;  // process name → MiB
  int processes = 0;
  double launch_s = 0;  // start to the ready line
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {} (1, 5, 15 min; {} cores online)", one, five, fifteen, sysconf(_SC_NPROCESSORS_ONLN));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<pid_t> parent_of(pid_t pid) {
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

std::vector<pid_t> descendants_of(pid_t root) {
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

std::string process_name(pid_t pid) {
  std::string comm = read_file(fmt::format("/proc/{}/comm", pid));
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  return comm;
}

// Pss of one process in KiB; none once it has gone.
std::optional<long> pss_kib(pid_t pid) {
  std::istringstream in(read_file(fmt::format("/proc/{}/smaps_rollup", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Pss:")) continue;
    return std::stol(line.substr(4));
  }
  return std::nullopt;
}

class Bench {
 public:
  explicit Bench(std::chrono::seconds idle) : idle_(idle) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvl-idle-pss-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = buf.data();
  }
  ~Bench() {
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
      sample = take(pid);
    } else {
      sample = Sample{};
    }
    if (sample) sample->launch_s = launch_s;
    stop(pid);
    return sample;
  }

 private:
  Sample take(pid_t root) {
    Sample s;
    std::vector<pid_t> counted = {root};
    for (pid_t p : descendants_of(root))
      if (process_name(p).starts_with("WebKit")) counted.push_back(p);
    for (pid_t p : counted) {
      auto kib = pss_kib(p);
      if (!kib) continue;
      std::string name = p == root ? "core" : process_name(p);
      s.by_process[name] += static_cast<double>(*kib) / 1024.0;
      s.total_mib += static_cast<double>(*kib) / 1024.0;
      ++s.processes;
    }
    return s;
  }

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
  const Program bare{"bare WebKitGTK", "bare", TVL_BENCH_BARE, "page loaded ", ""};

  fmt::print("idle PSS after {} s, {} interleaved pairs\n", idle.count(), pairs);
  fmt::print("load average at start: {}\n", load_average());
  std::fflush(stdout);

  Bench bench(idle);
  // The application's first start makes its data folder; the samples see
  // the ordinary start that every later launch is.
  if (!bench.run(app, false)) return 1;

  std::vector<double> app_mib, bare_mib, app_launch, bare_launch;
  std::map<std::string, std::vector<double>> app_parts, bare_parts;
  for (int i = 0; i < pairs; ++i) {
    for (const Program* p : {&app, &bare}) {
      auto sample = bench.run(*p, true);
      if (!sample) return 1;
      auto& totals = p == &app ? app_mib : bare_mib;
      auto& parts = p == &app ? app_parts : bare_parts;
      totals.push_back(sample->total_mib);
      (p == &app ? app_launch : bare_launch).push_back(sample->launch_s);
      std::string detail;
      for (const auto& [name, mib] : sample->by_process) {
        parts[name].push_back(mib);
        detail += fmt::format("  {} {:.1f}", name, mib);
      }
      fmt::print("pair {} {:<15} {:7.1f} MiB in {} processes, launch {:.2f} s:{}\n", i + 1, p->name,
                 sample->total_mib, sample->processes, sample->launch_s, detail);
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
  const double a = median(app_mib), b = median(bare_mib);
  fmt::print("application / bare: {:.2f} ({:+.1f} MiB)\n", a / b, a - b);
  fmt::print("goal: application at most {:.0f} MiB: {}\n", kGoalMiB, a <= kGoalMiB ? "met" : "NOT met");
  const double la = median(app_launch), lb = median(bare_launch);
  fmt::print("median launch: application {:.2f} s, bare {:.2f} s, ratio {:.2f}\n", la, lb, la / lb);
  fmt::print("goal: launch ratio at most {:.1f}: {}\n", kGoalLaunchRatio, la / lb <= kGoalLaunchRatio ? "met" : "NOT met");
  if (auto kib = entry_kib(TVL_BENCH_WEB_DIST)) {
    fmt::print("entry page scripts and styles: {:.1f} KiB gzipped\n", *kib);
    fmt::print("goal: at most {:.0f} KiB: {}\n", kGoalEntryKiB, *kib <= kGoalEntryKiB ? "met" : "NOT met");
  } else {
    fmt::print("entry page scripts and styles: not found in {}\n", TVL_BENCH_WEB_DIST);
  }
  fmt::print("load average at end: {}\n", load_average());
  return 0;
}
