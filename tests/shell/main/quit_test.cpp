// Quitting while the desktop waits on the outside. Right after start, while
// start-up still waits: a remembered stdio MCP server that answers
// initialize only after a minute, a plugin catalog whose listing trickles,
// and both at once. And while a command of the page waits: a Connect on a
// slow stdio server, on a wrapper script whose own child sleeps, or on a
// silent HTTP one, and a model list from a service that never answers. The headless driver and the window each end within
// seconds; the server's process is gone and no child is left; the next
// start opens the data folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../../publishing/manager_catalog/catalog_fixture.h"
#include "adapter_fixture.h"
#include "base/json/json.h"
#include "games/plugins/plugins.h"
#include "headless_client.h"
#include "http_server.h"
#include "mcp_peer.h"
#include "test_support.h"

namespace tvl::test::quitting {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The most a quit may take, whatever start-up is still doing.
constexpr auto kQuitDeadline = std::chrono::seconds(5);
// How long a start may take to reach the slow work (the window under Xvfb
// is the slowest).
constexpr auto kReachLimit = std::chrono::seconds(90);
constexpr std::string_view kGames = "/api/v1/manager-plugins/games";

// Reaps a window started by the test within `limit`, killing it when it
// does not end; true when it ended by itself with an exit status.
bool reap_within(pid_t& pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
  return ended && WIFEXITED(status);
}

// One start of the desktop over the home of a headless driver.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool start() = 0;
  // Quits as the user does; true when the process ended by itself within
  // kQuitDeadline (else it is killed).
  virtual bool quit() = 0;
};

class HeadlessDesktop final : public Desktop {
 public:
  HeadlessDesktop(HeadlessClient& driver, HeadlessClient::Options options)
      : driver_(driver), options_(std::move(options)) {}
  bool start() override { return driver_.start(options_); }
  bool quit() override {
    const auto began = Clock::now();
    const int status = driver_.finish();
    return status == 0 && Clock::now() - began < kQuitDeadline;
  }

 private:
  HeadlessClient& driver_;
  HeadlessClient::Options options_;
};

// The window's test copy in the same home, quit with SIGTERM (an exit
// request without a code, the same exit as closing the window).
class WindowDesktop final : public Desktop {
 public:
  WindowDesktop(const HeadlessClient& home, std::vector<std::pair<std::string, std::string>> env)
      : home_(home.home()), env_(std::move(env)) {}
  ~WindowDesktop() override { reap(kQuitDeadline); }
  bool start() override {
    const std::string program = built_program("tolvane-automation").string();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
      setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
      setenv("TVL_DISABLE_ANALYTICS", "1", 1);
      for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(program.c_str(), "tolvane-automation", nullptr);
      _exit(127);
    }
    return pid_ > 0;
  }
  bool quit() override {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    return reap(kQuitDeadline);
  }

 private:
  bool reap(std::chrono::milliseconds limit) { return reap_within(pid_, limit); }
  fs::path home_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
};

class QuitWhileStarting : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "window") {
      if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a display and a session bus";
      if (access(built_program("tolvane-automation").c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs the window's test copy (-DTVL_WINDOW_AUTOMATION=ON)";
    }
    json::Value entry = catalog_plugin("10", "100", "cloud", "1.0.0");
    entry.set("name", "cloud adapter");
    bodies_["/api/v1/manager-plugins/releases/100/adapter.json"] =
        TVL_MUST(plugins::manifest_text(manifest_adapter("cloud", "1.0.0", "cloud Game")));
    bodies_["/api/v1/manager-plugins/releases/100/SKILL.md"] =
        "---\nname: cloud\ndescription: Installs mods.\n---\nUse the pak root.\n";
    bodies_[std::string(kGames)] = catalog_listing({catalog_game("1", {entry}, "Demo Game", "")});
    catalog_.fallback([this](HttpExchange& ex) {
      const auto& path = ex.request().path;
      if (path == kGames && trickle_) {
        // A listing that never ends: a byte now and then, well inside the
        // request's time limit.
        ++trickles_;
        if (!ex.head(200, {{"Content-Type", "application/json"}})) return;
        while (ex.write(" ") && ex.pause(std::chrono::milliseconds(200))) {
        }
        return;
      }
      auto it = bodies_.find(path);
      if (it == bodies_.end()) ex.reply(404, "");
      else ex.reply(200, it->second);
    });
    env_ = {{"TVL_TEST_PLUGIN_CATALOG", catalog_.url("")},
            {"TVL_TEST_PLUGIN_CATALOG_CA", catalog_.ca_file().string()}};

    // The user connected the server (its start remembered) and installed the
    // catalog package, in an earlier run.
    ASSERT_TRUE(driver_.start(options())) << driver_.errors();
    const std::string server_options = fmt::format(R"({{"log":{},"delayFile":{}}})", json_quote(log_path().string()),
                                                   json_quote(delay_path().string()));
    std::string args;
    for (const auto& a : mcp_stdio_args("tools", server_options)) args += (args.empty() ? "" : ",") + json_quote(a);
    const std::string row = fmt::format(
        R"({{"id":"slow","name":"Slow","transport":"stdio","command":{},"args":[{}],"url":null,)"
        R"("env_secret_refs":{{}},"bearer_secret_ref":null,"enabled":true,"builtin":false}})",
        json_quote(node_program()), args);
    auto created = driver_.call("mcp_create", R"({"config":)" + row + "}");
    ASSERT_TRUE(created.ok) << created.value;
    auto connected =
        driver_.call("mcp_connect", R"({"expectedConfig":)" + row + R"(,"acceptsUnsandboxedStdio":true})");
    ASSERT_TRUE(connected.ok) << connected.value;
    auto preview = driver_.call("preview_manager_plugin", R"({"pluginId":"10","releaseId":"100"})");
    ASSERT_TRUE(preview.ok) << preview.value;
    auto previewed = json::parse(preview.value);
    ASSERT_TRUE(previewed && previewed->find("hashes"));
    auto installed = driver_.call("install_manager_plugin",
                                  R"({"pluginId":"10","releaseId":"100","hashes":)" +
                                      TVL_MUST(json::to_text(*previewed->find("hashes"))) + "}");
    ASSERT_TRUE(installed.ok) << installed.value;
    ASSERT_EQ(driver_.finish(), 0);
  }

  HeadlessClient::Options options() const {
    HeadlessClient::Options o;
    o.env = env_;
    return o;
  }
  std::unique_ptr<Desktop> desktop() {
    if (GetParam() == "window") return std::make_unique<WindowDesktop>(driver_, env_);
    return std::make_unique<HeadlessDesktop>(driver_, options());
  }
  fs::path log_path() const { return driver_.home() / "slow.log"; }
  fs::path delay_path() const { return driver_.home() / "slow.delay"; }
  // The pids the server's runs wrote into its log, in order.
  std::vector<pid_t> server_runs() const {
    std::vector<pid_t> pids;
    if (!fs::exists(log_path())) return pids;
    const std::string text = read_file(log_path());
    for (std::size_t at = text.find("start "); at != std::string::npos; at = text.find("start ", at + 1))
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(at + 6))));
    return pids;
  }

  std::atomic<bool> trickle_{false};
  std::atomic<int> trickles_{0};
  std::map<std::string, std::string> bodies_;
  HttpServer catalog_{HttpServer::Options{.tls = true}};
  HeadlessClient driver_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_P(QuitWhileStarting, TheProcessEndsInSecondsAndTheNextStartRestores) {
  struct Case {
    const char* name;
    bool slow_server;  // answers initialize after 60 s
    bool trickling_catalog;
  };
  const Case cases[] = {
      {"a slow server", true, false},
      {"a trickling catalog", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(delay_path(), c.slow_server ? "60" : "0");
    trickle_ = c.trickling_catalog;
    const std::size_t runs_before = server_runs().size();
    const int trickles_before = trickles_;
    {
      auto app = desktop();
      ASSERT_TRUE(app->start());
      // Quit only once start-up is waiting on what is slow.
      EXPECT_TRUE(wait_until([&] { return server_runs().size() > runs_before; }, kReachLimit))
          << "the server was not started";
      if (c.trickling_catalog) {
        EXPECT_TRUE(wait_until([&] { return trickles_ > trickles_before; }, kReachLimit))
            << "the catalog was not asked";
      }
      EXPECT_TRUE(app->quit()) << "the desktop did not end within " << kQuitDeadline.count() << " s";
    }
    const auto runs = server_runs();
    ASSERT_GT(runs.size(), runs_before);
    const pid_t server = runs.back();
    EXPECT_TRUE(wait_until([&] { return kill(server, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(2)))
        << "the server's process " << server << " outlived the desktop";

    // The next start: the data folder opens and the remembered server is
    // connected again.
    write_file(delay_path(), "0");
    trickle_ = false;
    ASSERT_TRUE(driver_.start(options())) << "the data folder was still held: " << driver_.errors();
    EXPECT_TRUE(wait_until([&] { return driver_.call("mcp_connections").value.find(R"("serverId":"slow")") !=
                                        std::string::npos; },
                           std::chrono::seconds(30)))
        << "the connection was not restored";
    EXPECT_EQ(driver_.finish(), 0);
  }
}
INSTANTIATE_TEST_SUITE_P(Drivers, QuitWhileStarting, ::testing::Values("headless", "window"),
                         [](const auto& info) { return info.param; });

// ---- quitting while a command of the page waits ----------------------------

// One call as the page makes it: awaited, or left waiting when the desktop
// quits.
struct PageCall {
  std::string command;
  std::string payload;
};

// The desktop driven through its page's calls: the headless driver, or the
// window whose page runs them from a script.
class PageDesktop {
 public:
  virtual ~PageDesktop() = default;
  // Starts the desktop, makes the `awaited` calls one after the other, then
  // `waiting` without waiting for its answer.
  virtual bool start(const std::vector<PageCall>& awaited, const PageCall& waiting) = 0;
  // What went wrong before `waiting` was sent, for the failure message.
  virtual std::string trouble() const = 0;
  // Quits as the user does and reaps the process; true when it ended by
  // itself within kQuitDeadline (else it is killed). `took` is how long.
  virtual bool quit(Clock::duration& took) = 0;
};

class HeadlessPage final : public PageDesktop {
 public:
  explicit HeadlessPage(HeadlessClient& driver) : driver_(driver) {}
  bool start(const std::vector<PageCall>& awaited, const PageCall& waiting) override {
    if (!driver_.start()) return false;
    for (const auto& c : awaited) {
      auto answer = driver_.call(c.command, c.payload);
      if (!answer.ok) {
        trouble_ = c.command + ": " + answer.value;
        return false;
      }
    }
    driver_.send(waiting.command, waiting.payload);
    return true;
  }
  std::string trouble() const override { return trouble_ + driver_.errors(); }
  bool quit(Clock::duration& took) override {
    const auto began = Clock::now();
    const int status = driver_.finish();
    took = Clock::now() - began;
    return status == 0 && took < kQuitDeadline;
  }

 private:
  HeadlessClient& driver_;
  std::string trouble_;
};

// The shipped window in the driver's home; its page's script makes the
// calls and notes a refusal through the name of a command that does not
// exist, which the probe writes down. Quit with SIGTERM, an exit request
// without a code that ends the loop through the same exit as closing the
// window.
class WindowPage final : public PageDesktop {
 public:
  explicit WindowPage(const HeadlessClient& home) : home_(home.home()) {}
  ~WindowPage() override { reap(); }
  bool start(const std::vector<PageCall>& awaited, const PageCall& waiting) override {
    probe_ = home_ / "page-probe.txt";
    std::error_code ec;
    fs::remove(probe_, ec);
    // JSON payloads are JavaScript object literals as they stand.
    std::string script = "(async () => { const tvl = window.__TVL__;"
                         " const note = (t) => tvl.invoke(t).catch(() => {});";
    for (const auto& c : awaited)
      script += fmt::format(" try {{ await tvl.invoke('{}', {}); }} catch (e) {{ await note('refused {} ' +"
                            " JSON.stringify(e)); return; }}",
                            c.command, c.payload, c.command);
    script += fmt::format(" tvl.invoke('{}', {}).catch(() => {{}}); await note('waiting'); }})(); 'driven'",
                          waiting.command, waiting.payload);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
      setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
      setenv("TVL_DISABLE_ANALYTICS", "1", 1);
      setenv("TVL_WEBVIEW_PROBE", probe_.c_str(), 1);
      setenv("TVL_WEBVIEW_PROBE_JS", script.c_str(), 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(built_program("tolvane").c_str(), "tolvane", nullptr);
      _exit(127);
    }
    if (pid_ <= 0) return false;
    wait_until([&] { return read().find("ipc waiting") != std::string::npos ||
                            read().find("ipc refused") != std::string::npos; },
               kReachLimit);
    return read().find("ipc waiting") != std::string::npos;
  }
  std::string trouble() const override { return read(); }
  bool quit(Clock::duration& took) override {
    if (pid_ <= 0) return false;
    const auto began = Clock::now();
    kill(pid_, SIGTERM);
    const bool ended = reap();
    took = Clock::now() - began;
    return ended;
  }

 private:
  std::string read() const { return fs::exists(probe_) ? read_file(probe_) : std::string(); }
  // Reaps the window within kQuitDeadline, killing it when it does not end.
  bool reap() { return reap_within(pid_, kQuitDeadline); }
  fs::path home_;
  fs::path probe_;
  pid_t pid_ = -1;
};

class QuitWhileACommandWaits : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "window") {
      if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a display and a session bus";
    }
    // Accepts every request and never answers it.
    silent_.fallback([](HttpExchange& ex) { ex.stall(); });
    ASSERT_TRUE(driver_.prepare()) << driver_.errors();
  }
  std::unique_ptr<PageDesktop> desktop() {
    if (GetParam() == "window") return std::make_unique<WindowPage>(driver_);
    return std::make_unique<HeadlessPage>(driver_);
  }
  fs::path log_path() const { return driver_.home() / "slow.log"; }
  fs::path delay_path() const { return driver_.home() / "slow.delay"; }
  // The pids the stdio server's runs wrote into its log, in order.
  std::vector<pid_t> server_runs() const {
    std::vector<pid_t> pids;
    if (!fs::exists(log_path())) return pids;
    const std::string text = read_file(log_path());
    for (std::size_t at = text.find("start "); at != std::string::npos; at = text.find("start ", at + 1))
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(at + 6))));
    return pids;
  }
  // A server row as the Settings page sends it, under `id`.
  std::string stdio_row(std::string_view id) const {
    const std::string options = fmt::format(R"({{"log":{},"delayFile":{}}})", json_quote(log_path().string()),
                                            json_quote(delay_path().string()));
    std::string args;
    for (const auto& a : mcp_stdio_args("tools", options)) args += (args.empty() ? "" : ",") + json_quote(a);
    return fmt::format(R"({{"id":"{}","name":"Slow","transport":"stdio","command":{},"args":[{}],"url":null,)"
                       R"("env_secret_refs":{{}},"bearer_secret_ref":null,"enabled":true,"builtin":false}})",
                       id, json_quote(node_program()), args);
  }
  // A server whose command is a shell wrapper: it starts its own child
  // (sleeping two minutes, as a launcher's real server would run on) and
  // waits for it, never answering. Both pids go to the ready file.
  std::string wrapper_row(std::string_view id) const {
    const fs::path script = driver_.home() / "wrapper.sh";
    const char* sleep = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
    write_file(script, fmt::format("#!/bin/sh\n{} 120 &\necho \"$$ $!\" > '{}'\nwait\n", sleep,
                                   wrapper_ready().string()));
    fs::permissions(script, fs::perms::owner_all);
    return fmt::format(R"({{"id":"{}","name":"Wrapper","transport":"stdio","command":{},"args":[],"url":null,)"
                       R"("env_secret_refs":{{}},"bearer_secret_ref":null,"enabled":true,"builtin":false}})",
                       id, json_quote(script.string()));
  }
  fs::path wrapper_ready() const { return driver_.home() / "wrapper.ready"; }
  // The wrapper's pid and its child's, once it wrote them.
  std::vector<pid_t> wrapper_pids() const {
    std::vector<pid_t> pids;
    if (!fs::exists(wrapper_ready())) return pids;
    const std::string text = read_file(wrapper_ready());
    if (text.empty() || text.back() != '\n') return pids;
    std::istringstream in(text);
    pid_t pid = 0;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }
  std::string http_row(std::string_view id) const {
    return fmt::format(R"({{"id":"{}","name":"Silent","transport":"streamable_http","command":null,"args":[],)"
                       R"("url":{},"env_secret_refs":{{}},"bearer_secret_ref":null,"enabled":true,"builtin":false}})",
                       id, json_quote(silent_.url("/mcp")));
  }

  HttpServer silent_;
  HeadlessClient driver_;
};

TEST_P(QuitWhileACommandWaits, TheProcessEndsInSecondsAndLeavesNoChild) {
  write_file(delay_path(), "60");
  const std::string slow = stdio_row("slow"), silent = http_row("silent"), wrapper = wrapper_row("wrapper");
  const std::string models = fmt::format(R"({{"baseUrl":{},"apiKey":null}})", json_quote(silent_.url("/v1")));
  enum class Peer { SlowServer, Wrapper, Silent };
  struct Case {
    const char* name;
    std::vector<PageCall> awaited;
    PageCall waiting;
    Peer peer;
  };
  const Case cases[] = {
      {"Connect on a slow stdio server",
       {{"mcp_create", R"({"config":)" + slow + "}"}},
       {"mcp_connect", R"({"expectedConfig":)" + slow + R"(,"acceptsUnsandboxedStdio":true})"},
       Peer::SlowServer},
      {"Connect on a wrapper script whose own child sleeps",
       {{"mcp_create", R"({"config":)" + wrapper + "}"}},
       {"mcp_connect", R"({"expectedConfig":)" + wrapper + R"(,"acceptsUnsandboxedStdio":true})"},
       Peer::Wrapper},
      {"Connect on a silent HTTP server",
       {{"mcp_create", R"({"config":)" + silent + "}"}},
       {"mcp_connect", R"({"expectedConfig":)" + silent + R"(,"acceptsUnsandboxedStdio":false})"},
       Peer::Silent},
      {"a model list from a silent service", {}, {"list_agent_models", models}, Peer::Silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t runs_before = server_runs().size();
    const std::size_t asked_before = silent_.request_count();
    std::error_code ec;
    fs::remove(wrapper_ready(), ec);
    Clock::duration took{};
    {
      auto app = desktop();
      ASSERT_TRUE(app->start(c.awaited, c.waiting)) << app->trouble();
      // Quit only once the command waits on the peer.
      switch (c.peer) {
        case Peer::SlowServer:
          EXPECT_TRUE(wait_until([&] { return server_runs().size() > runs_before; }, kReachLimit))
              << "the server was not started";
          break;
        case Peer::Wrapper:
          EXPECT_TRUE(wait_until([&] { return wrapper_pids().size() == 2; }, kReachLimit))
              << "the wrapper did not start its child";
          break;
        case Peer::Silent:
          EXPECT_TRUE(wait_until([&] { return silent_.request_count() > asked_before; }, kReachLimit))
              << "the service was not asked";
          break;
      }
      EXPECT_TRUE(app->quit(took)) << "the desktop did not end within " << kQuitDeadline.count() << " s";
    }
    std::cout << "[ measured ] " << GetParam() << ", " << c.name << ": quit in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    if (c.peer == Peer::Wrapper) {
      // The wrapper's own child is the app's grandchild: only a signal to
      // the wrapper's whole group reaches it.
      const auto pids = wrapper_pids();
      ASSERT_EQ(pids.size(), 2u);
      for (pid_t pid : pids)
        EXPECT_TRUE(wait_until([&] { return !process_running(pid); }, std::chrono::seconds(2)))
            << "process " << pid << " of the wrapper outlived the desktop";
      EXPECT_TRUE(running_in_group(pids[0]).empty()) << "the wrapper's process group outlived the desktop";
    }
    if (c.peer == Peer::SlowServer) {
      const auto runs = server_runs();
      ASSERT_GT(runs.size(), runs_before);
      const pid_t server = runs.back();
      EXPECT_TRUE(wait_until([&] { return kill(server, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(2)))
          << "the server's process " << server << " outlived the desktop";
      EXPECT_TRUE(kill(-server, 0) != 0 && errno == ESRCH) << "the server's process group outlived the desktop";
    }
    EXPECT_TRUE(child_processes().empty()) << "left behind: " << child_processes().front();

    // The next start opens the data folder and answers.
    ASSERT_TRUE(driver_.start()) << "the data folder was still held: " << driver_.errors();
    auto listed = driver_.call("mcp_list");
    EXPECT_TRUE(listed.ok) << listed.value;
    // A Connect that never finished remembers no start.
    auto remembered = driver_.call("mcp_startup_requests");
    EXPECT_EQ(remembered.value, "[]");
    EXPECT_EQ(driver_.finish(), 0);
  }
}
INSTANTIATE_TEST_SUITE_P(Drivers, QuitWhileACommandWaits, ::testing::Values("headless", "window"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tvl::test::quitting
