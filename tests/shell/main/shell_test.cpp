#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "base/json/json.h"
#include "headless_client.h"
#include "http_server.h"
#include "mcp_peer.h"
#include "store/encrypted_store/encrypted_store.h"
#include "test_support.h"

namespace {

std::filesystem::path binary(const char* name) { return tvl::test::built_program(name); }

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with the given arguments and environment changes, feeding
// `input` on standard input; waits for it to end.
RunResult run(const std::filesystem::path& program, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::optional<std::string>>> env, const std::string& input = "") {
  tvl::test::TempDir dir;
  auto out_path = dir / "out";
  auto err_path = dir / "err";
  auto in_path = dir / "in";
  tvl::test::write_file(in_path, input);
  pid_t pid = fork();
  if (pid == 0) {
    for (auto& [k, v] : env) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), tvl::test::read_file(out_path),
          tvl::test::read_file(err_path)};
}

TEST(ProxyMode, FixedTextsAndStatuses) {
  const std::string extra = "MCP stdio mode accepts no additional command-line arguments\n";
  const std::string failed = "MCP proxy failed; verify the desktop service and credential environment\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"extra argument after", {"--mcp-stdio", "x"}, {{"TVL_MCP_ENDPOINT", "http://127.0.0.1:1/mcp"}}, 2, extra},
      {"extra argument before", {"x", "--mcp-stdio"}, {}, 2, extra},
      {"endpoint unset", {"--mcp-stdio"}, {{"TVL_MCP_ENDPOINT", std::nullopt}, {"TVL_MCP_TOKEN", "t"}}, 1, failed},
      {"token unset", {"--mcp-stdio"}, {{"TVL_MCP_ENDPOINT", "http://127.0.0.1:1/mcp"}, {"TVL_MCP_TOKEN", std::nullopt}},
       1, failed},
      {"endpoint not unicode", {"--mcp-stdio"}, {{"TVL_MCP_ENDPOINT", "\xff\xfe"}, {"TVL_MCP_TOKEN", "t"}}, 1, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(binary("tolvane"), c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "standard output belongs to the bridge";
  }
}

// The headless driver runs the real start-up in a private home, then the
// commands whose operations exist, through the same dispatcher as the window.
TEST(Headless, RunsStartupAndServesCommands) {
  tvl::test::TempDir home;
  auto data = (home / ".local/share/com.brennix.tvl").string();
  tvl::test::write_file(home / ".local/share/com.brennix.tvl/Mods/readme.txt", "one\r\ntwo\n");
  std::string input =
      "{\"command\":\"Read_file\"}\n"
      "{\"command\":\"get_app_locale\"}\n"
      "{\"command\":\"read_file\",\"payload\":{\"path\":\"" + data + "/Mods/readme.txt\"}}\n"
      "{\"command\":\"read_file\",\"payload\":{\"path\":\"" + data + "/private/credentials.json\"}}\n"
      "{\"command\":\"set_app_locale\",\"payload\":{\"locale\":\"xx\"}}\n"
      "{\"command\":\"get_app_update_status\"}\n";
  auto r = run(binary("tolvane-headless"), {}, {{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt},
                                                {"TVL_DISABLE_ANALYTICS", "1"}},
               input);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const char* expected[] = {
      R"({"id":1,"ok":false,"value":"Command Read_file not found"})",
      R"({"id":2,"ok":true,"value":{"locale":null,"effective_locale":)",
      R"({"id":3,"ok":true,"value":{"lines":[{"line":1,"text":"one"},{"line":2,"text":"two"}],"truncated":false}})",
      R"({"id":4,"ok":false,"value":{"key":"storage.credentials_denied","args":{},"message":"权限被拒绝: 凭据目录和 .env 不可通过文件或 Agent 工具访问"}})",
      R"({"id":5,"ok":false,"value":{"key":"locale.unsupported","args":{},"message":"无效输入: 不支持此应用语言，请从语言列表中选择"}})",
      R"({"id":6,"ok":true,"value":{"status":"unsupported","message":"此版本未配置签名更新。"}})",
  };
  for (const char* line : expected) {
    SCOPED_TRACE(line);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/com.brennix.tvl/manager.db"));
}

// A home or data directory reached through a link (/home -> /var/home) is
// an ordinary machine: the driver starts on the canonical directory and the
// guard still keeps the credential files out of reach. A link inside the
// data folder ("private" redirected elsewhere) still stops the start.
TEST(Headless, StartsWithAHomeOrDataDirectoryBehindALink) {
  struct Case {
    const char* name;
    bool xdg;               // the link is XDG_DATA_HOME rather than HOME
    bool private_redirected;
  } cases[] = {
      {"HOME is a link", false, false},
      {"XDG_DATA_HOME is a link", true, false},
      {"private inside the data folder is a link", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvl::test::TempDir tmp;
    const auto base = std::filesystem::canonical(tmp.path());
    std::filesystem::create_directories(base / "real");
    std::filesystem::create_directories(base / "plain-home");
    std::filesystem::create_directory_symlink(base / "real", base / "link");
    const auto data = c.xdg ? base / "link/com.brennix.tvl" : base / "link/.local/share/com.brennix.tvl";
    const auto real = c.xdg ? base / "real/com.brennix.tvl" : base / "real/.local/share/com.brennix.tvl";
    tvl::test::write_file(data / "Mods/readme.txt", "one\n");
    if (c.private_redirected) {
      std::filesystem::create_directories(base / "elsewhere");
      std::filesystem::permissions(base / "elsewhere", std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
      std::filesystem::create_directory_symlink(base / "elsewhere", real / "private");
    }
    auto read_line = [](const std::filesystem::path& p) {
      return "{\"command\":\"read_file\",\"payload\":{\"path\":\"" + p.string() + "\"}}\n";
    };
    const std::string input = "{\"command\":\"get_app_locale\"}\n" + read_line(data / "Mods/readme.txt") +
                              read_line(data / "private/credentials.json");
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"HOME", (c.xdg ? base / "plain-home" : base / "link").string()},
        {"XDG_DATA_HOME", c.xdg ? std::optional<std::string>((base / "link").string()) : std::nullopt},
        {"TVL_DISABLE_ANALYTICS", "1"}};
    auto r = run(binary("tolvane-headless"), {}, env, input);
    if (c.private_redirected) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "{\"startup\":false,\"error\":\"凭据目录必须是未重定向的普通目录\"}\n");
      EXPECT_FALSE(std::filesystem::exists(base / "elsewhere/credentials.json"));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {
             R"({"id":1,"ok":true,"value":{"locale":null,"effective_locale":)",
             R"({"id":2,"ok":true,"value":{"lines":[{"line":1,"text":"one"}],"truncated":false}})",
             R"({"id":3,"ok":false,"value":{"key":"storage.credentials_denied","args":{},"message":"权限被拒绝: 凭据目录和 .env 不可通过文件或 Agent 工具访问"}})",
         }) {
      SCOPED_TRACE(line);
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(real / "private/credentials.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(real / "manager.db"));
  }
}

// The driver takes the analytics deployment values from the environment as
// the window does, and flushes at exit. Its input is at its end from the
// start, so the run is over in moments: the event is at the collector when
// the process has ended only because the exit waited for the sender.
TEST(Headless, ReportsToTheConfiguredCollectorAndFlushesAtExit) {
  tvl::test::HttpServer collector;
  collector.route("/api/v0/events", tvl::test::HttpServer::text(200, "{}"));
  tvl::test::TempDir home;
  auto r = run(binary("tolvane-headless"), {},
               {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"TVL_DISABLE_ANALYTICS", std::nullopt},
                {"TVL_ANALYTICS_COLLECTOR", collector.url("/")},
                {"TVL_ANALYTICS_APP_KEY", "T-VL-0123456789"}},
               "{\"command\":\"get_app_locale\"}\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto requests = collector.requests();  // no waiting: the run is over
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v0/events");
  EXPECT_EQ(requests[0].header("App-Key").value_or(""), "T-VL-0123456789");
  EXPECT_NE(requests[0].body.find("\"eventName\":\"app_started\""), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("\"appVersion\":\"1.0.1\""), std::string::npos) << requests[0].body;
}

// What a command asks of the application comes out as a line of its own:
// one restart for the relocation that was scheduled, none for the one that
// was refused. The model-limits catalog is the one the override names.
// The update check never fails, and the interface language without a choice
// follows the process's locale variables.
TEST(Headless, WritesTheApplicationsRequestsAndTakesTheCatalogOverride) {
  tvl::test::HttpServer catalog;
  catalog.route("/llm-metadata/api/all.json",
                tvl::test::HttpServer::text(
                    200, R"({"p":{"api":"https://p.example","models":{"m":{"reasoning_options":[{"type":"effort","values":["low"]}]}}}})",
                    {{"Content-Type", "application/json"}}));
  tvl::test::TempDir home;
  const auto base = std::filesystem::canonical(home.path());
  const auto data = base / ".local/share/com.brennix.tvl";
  std::filesystem::create_directories(data / "inside");
  std::filesystem::create_directories(base / "parent");
  const std::string input =
      "{\"command\":\"migrate_storage\",\"payload\":{\"parent\":\"" + (data / "inside").string() + "\"}}\n"
      "{\"command\":\"migrate_storage\",\"payload\":{\"parent\":\"" + (base / "parent").string() + "\"}}\n"
      "{\"command\":\"check_app_update\"}\n"
      "{\"command\":\"check_app_update\"}\n"
      "{\"command\":\"set_app_locale\",\"payload\":{\"locale\":null}}\n";
  auto r = run(binary("tolvane-headless"), {},
               {{"HOME", base.string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"TVL_DISABLE_ANALYTICS", "1"},
                {"TVL_TEST_MODEL_CATALOG_URL", catalog.url("/llm-metadata/api/all.json")},
                {"LANGUAGE", std::nullopt},
                {"LC_ALL", std::nullopt},
                {"LC_MESSAGES", std::nullopt},
                {"LANG", "pt_PT.UTF-8"}},
               input);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const char* expected[] = {
      R"({"id":1,"ok":false,"value":{"key":"storage.overlaps_app","args":{},"message":"无效输入: 新目录与现有管理器目录重叠，请另选位置"}})",
      R"({"id":2,"ok":true,"value":null})",
      // A plain build cannot update itself, however often it is asked.
      R"({"id":3,"ok":true,"value":{"status":"unsupported","message":"此版本未配置签名更新。"}})",
      R"({"id":4,"ok":true,"value":{"status":"unsupported","message":"此版本未配置签名更新。"}})",
      // Without a choice the process's locale variables decide.
      R"({"id":5,"ok":true,"value":{"locale":null,"effective_locale":"pt-BR"}})",
  };
  for (const char* line : expected) {
    SCOPED_TRACE(line);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  std::size_t restarts = 0;
  for (std::size_t at = r.out.find("{\"request\":\"restart\"}\n"); at != std::string::npos;
       at = r.out.find("{\"request\":\"restart\"}\n", at + 1))
    ++restarts;
  EXPECT_EQ(restarts, 1u) << r.out;

  // The end of input abandons what still waits on the network, so the
  // catalog is asked over an input that stays open until the answer.
  tvl::test::HeadlessClient driver;
  ASSERT_TRUE(driver.start({.env = {{"TVL_DISABLE_ANALYTICS", "1"},
                                    {"TVL_TEST_MODEL_CATALOG_URL", catalog.url("/llm-metadata/api/all.json")}}}))
      << driver.errors();
  const auto metadata = driver.call("get_agent_model_metadata", R"({"baseUrl":"https://p.example","modelIds":["m"]})");
  EXPECT_TRUE(metadata.ok) << metadata.value;
  EXPECT_EQ(metadata.value, R"([{"id":"m","reasoningLevels":["low"]}])");
  EXPECT_EQ(driver.finish(), 0) << driver.errors();
  EXPECT_EQ(catalog.request_count(), 1u);
}

// The real window: needs a display and a session bus (scripts/with-display.sh
// provides both under Xvfb).
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus";
  }
};

// The run command's executable: build/tolvane of the one configuration that
// scripts/run-app.sh and scripts/test.sh share (scripts/configure.sh),
// started as run-app.sh starts it, answers its page's first IPC call.
TEST_F(Window, OpensThePageAndGuardsASecondLaunch) {
  tvl::test::TempDir dir;
  auto probe = dir / "probe.txt";
  auto read_probe = [&] { return tvl::test::read_file(probe); };
  // A private home, and no analytics: the run touches neither the user's
  // data folder nor the network.
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", std::nullopt}, {"TVL_DISABLE_ANALYTICS", "1"}};
  std::filesystem::create_directories(dir / "home");
  pid_t first = fork();
  if (first == 0) {
    for (auto& [k, v] : env) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    setenv("TVL_WEBVIEW_PROBE", probe.c_str(), 1);
    setenv("TVL_WEBVIEW_PROBE_JS", "document.getElementById('status').textContent", 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(binary("tolvane").c_str(), "tolvane", nullptr);
    _exit(127);
  }
  bool ready = tvl::test::wait_until([&] { return read_probe().find("ipc plugin:app|version ok") != std::string::npos; },
                                     std::chrono::seconds(60));
  EXPECT_TRUE(ready) << read_probe();
  EXPECT_NE(read_probe().find("window main title=Tolvane"), std::string::npos);

  if (ready) {
    // A second launch hands over and ends at once; the first shows its window.
    auto second = run(binary("tolvane"), {"--some-file"}, env);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(tvl::test::wait_until(
        [&] { return read_probe().find("show and focus main") != std::string::npos; }, std::chrono::seconds(20)))
        << read_probe();
    EXPECT_TRUE(tvl::test::wait_until(
        [&] { return read_probe().find("js Tolvane 1.0.1") != std::string::npos; }, std::chrono::seconds(20)))
        << read_probe();
  }
  kill(first, SIGTERM);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the window exits cleanly on SIGTERM";
}

// The shipped window, sent away by its own page: the navigation is refused,
// the outside server sees no request and the window stays on its page.
TEST_F(Window, RefusesToLeaveTheApplicationsPages) {
  tvl::test::TempDir home;
  tvl::test::HttpServer server;
  auto probe = home / "probe.txt";
  auto read_probe = [&] { return tvl::test::read_file(probe); };
  const std::string away = server.url("/away");
  const std::string script = "location.href = '" + away + "'; document.getElementById('status').textContent";
  pid_t app = fork();
  if (app == 0) {
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    setenv("TVL_DISABLE_ANALYTICS", "1", 1);
    setenv("TVL_WEBVIEW_PROBE", probe.c_str(), 1);
    setenv("TVL_WEBVIEW_PROBE_JS", script.c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(binary("tolvane").c_str(), "tolvane", nullptr);
    _exit(127);
  }
  EXPECT_TRUE(tvl::test::wait_until(
      [&] { return read_probe().find("navigation refused " + away) != std::string::npos; }, std::chrono::seconds(60)))
      << read_probe();
  // The script itself ran in the application's page.
  EXPECT_TRUE(tvl::test::wait_until([&] { return read_probe().find("js Tolvane 1.0.1") != std::string::npos; },
                                    std::chrono::seconds(20)))
      << read_probe();
  EXPECT_EQ(read_probe().find("page loaded http"), std::string::npos) << read_probe();
  EXPECT_EQ(server.request_count(), 0u);
  kill(app, SIGTERM);
  int status = 0;
  waitpid(app, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the window exits cleanly on SIGTERM";
}

// A scheduled relocation restarts the window: the loop ends through the
// normal exit, the executable starts again in the same process once the
// single-instance guard is free, and the new start moves the data folder
// before anything opens it. The page asks again in the new start and is
// refused, since the folder is there now, so it restarts only once.
TEST_F(Window, RelocationRestartsOnceAndTheNewStartMovesTheData) {
  tvl::test::TempDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  const auto probe = base / "probe.txt";
  auto read_probe = [&] { return tvl::test::read_file(probe); };
  std::filesystem::create_directories(base / "home");
  std::filesystem::create_directories(base / "parent");
  const std::string script = "window.__TVL__.invoke('migrate_storage', {parent: '" + (base / "parent").string() +
                             "'}).then(() => {}, (e) => window.__TVL__.invoke('refused ' + JSON.stringify(e)).catch(() => {})); 'asked'";
  pid_t app = fork();
  if (app == 0) {
    setenv("HOME", (base / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("TVL_DISABLE_ANALYTICS", "1", 1);
    setenv("TVL_WEBVIEW_PROBE", probe.c_str(), 1);
    setenv("TVL_WEBVIEW_PROBE_JS", script.c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(binary("tolvane").c_str(), "tolvane", nullptr);
    _exit(127);
  }
  auto occurrences = [&](const std::string& what) {
    const std::string text = read_probe();
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The first answer may never reach the page that is going away; the
  // second start's refusal does.
  EXPECT_TRUE(tvl::test::wait_until([&] { return occurrences("ipc refused") == 1; }, std::chrono::seconds(90)))
      << read_probe();
  EXPECT_EQ(occurrences("window main title=Tolvane"), 2u) << read_probe();
  EXPECT_EQ(occurrences(R"("key":"storage.overlaps_app")"), 1u) << read_probe();
  EXPECT_TRUE(std::filesystem::exists(base / "parent" / "Tolvane" / "manager.db"));
  kill(app, SIGTERM);
  int status = 0;
  waitpid(app, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the restarted window exits cleanly on SIGTERM";
}

// ---- quitting with the local MCP server on ---------------------------------

// The most a quit may take before the process counts as hanging: generous,
// so that only a process that never ends fails.
constexpr auto kQuitLimit = std::chrono::seconds(30);

// One start of the desktop in the home of `home`: the headless driver, or
// the window driven by a script in its page.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Starts the desktop with the local MCP server started by the user
  // (`start_server`) or restored at start-up; the server's endpoint once it
  // runs, empty when it never did.
  virtual std::string start(bool start_server) = 0;
  // True once the server counts a call in progress.
  virtual bool call_running() = 0;
  // Quits as the user does (the end of the driver's input; for the window
  // SIGTERM, an exit request without a code that ends its loop through the
  // same exit as closing it); true when the process ended within the
  // limit, else it is killed.
  virtual bool quit() = 0;
};

class HeadlessDesktop final : public Desktop {
 public:
  explicit HeadlessDesktop(tvl::test::HeadlessClient& driver) : driver_(driver) {}
  std::string start(bool start_server) override {
    if (!driver_.start()) return {};
    if (start_server) {
      auto started = driver_.call("mcp_server_start", R"({"confirmation":"START_LOCAL_MCP"})");
      EXPECT_TRUE(started.ok) << started.value;
    }
    std::string endpoint;
    tvl::test::wait_until([&] {
      const auto s = status();
      const auto* running = s.find("running");
      const auto* at = s.find("endpoint");
      if (running && running->is_bool() && running->as_bool() && at && at->is_string()) endpoint = at->as_string();
      return !endpoint.empty();
    }, kQuitLimit);
    return endpoint;
  }
  bool call_running() override {
    return tvl::test::wait_until([&] {
      const auto s = status();
      const auto* calls = s.find("activeCalls");
      return calls && calls->type() == tvl::json::Type::Unsigned && calls->as_unsigned() > 0;
    }, kQuitLimit);
  }
  bool quit() override { return driver_.finish() == 0; }

 private:
  tvl::json::Value status() {
    auto answer = driver_.call("mcp_server_status");
    auto value = tvl::json::parse(answer.value);
    return value && value->is_object() ? *value : tvl::json::Value::object();
  }
  tvl::test::HeadlessClient& driver_;
};

class WindowDesktop final : public Desktop {
 public:
  explicit WindowDesktop(const tvl::test::HeadlessClient& home) : home_(home.home()) {}
  ~WindowDesktop() override { end(); }
  std::string start(bool start_server) override {
    probe_ = home_ / ("probe-" + std::to_string(++runs_) + ".txt");
    // The page's script starts the server when asked, then reports the
    // endpoint and a call in progress through the names of commands that
    // do not exist, which the probe writes down.
    const std::string script = std::string("(async () => { const tvl = window.__TVL__;"
                                           " const note = (t) => tvl.invoke(t).catch(() => {});") +
                               (start_server ? " await tvl.invoke('mcp_server_start', {confirmation: 'START_LOCAL_MCP'})"
                                               ".catch((e) => note('refused ' + JSON.stringify(e)));"
                                             : "") +
                               " let told = false;"
                               " for (;;) { const s = await tvl.invoke('mcp_server_status');"
                               " if (s.running && !told) { told = true; await note('endpoint ' + s.endpoint); }"
                               " if (s.activeCalls > 0) { await note('calls running'); return; }"
                               " await new Promise((r) => setTimeout(r, 200)); } })(); 'driven'";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
      setenv("TVL_DISABLE_ANALYTICS", "1", 1);
      setenv("TVL_WEBVIEW_PROBE", probe_.c_str(), 1);
      setenv("TVL_WEBVIEW_PROBE_JS", script.c_str(), 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(binary("tolvane").c_str(), "tolvane", nullptr);
      _exit(127);
    }
    const std::string mark = "ipc endpoint ";
    std::string endpoint;
    tvl::test::wait_until([&] {
      const std::string text = read();
      const auto at = text.find(mark);
      if (at == std::string::npos) return false;
      endpoint = text.substr(at + mark.size(), text.find(' ', at + mark.size()) - at - mark.size());
      return true;
    }, std::chrono::seconds(90));
    EXPECT_FALSE(endpoint.empty()) << read();
    return endpoint;
  }
  bool call_running() override {
    return tvl::test::wait_until([&] { return read().find("ipc calls running") != std::string::npos; }, kQuitLimit);
  }
  bool quit() override {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    return end();
  }

 private:
  std::string read() const { return std::filesystem::exists(probe_) ? tvl::test::read_file(probe_) : std::string(); }
  // Reaps the window within the limit, killing it when it does not end.
  bool end() {
    if (pid_ <= 0) return true;
    int status = 0;
    const bool ended = tvl::test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kQuitLimit);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(status);
  }
  std::filesystem::path home_;
  std::filesystem::path probe_;
  int runs_ = 0;
  pid_t pid_ = -1;
};

// The token of the server's current run, as the outside agent's settings
// hold it: read from the data folder's credential store.
std::string stored_token(const tvl::test::HeadlessClient& home) {
  auto store = tvl::encrypted_store::open(home.data_dir());
  if (!store) return {};
  auto token = (*store)->read("mcp.local_server.token");
  return token && *token ? std::string((**token).view()) : std::string();
}

class QuitWithTheLocalServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "window" && (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")))
      GTEST_SKIP() << "needs a display and a session bus";
  }
  std::unique_ptr<Desktop> desktop(tvl::test::HeadlessClient& home) {
    if (GetParam() == "window") return std::make_unique<WindowDesktop>(home);
    return std::make_unique<HeadlessDesktop>(home);
  }
};

// The exit closes the local MCP server before the runtime shuts down: the
// process ends with the server started by the user, and with the server
// restored at the next start while an outside agent's call waits for the
// desktop's answer. Each next start opens the data folder (a process left
// behind would hold its database).
TEST_P(QuitWithTheLocalServer, TheProcessEndsAndTheNextStartOpensTheDataFolder) {
  tvl::test::HeadlessClient home;
  auto app = desktop(home);

  ASSERT_FALSE(app->start(true).empty()) << home.errors();
  EXPECT_TRUE(app->quit()) << "the desktop did not end with its server running";

  const std::string endpoint = app->start(false);
  ASSERT_FALSE(endpoint.empty()) << "the server was not restored";
  {
    const std::string question = R"({"questions":[{"question":"which?","options":["x","y"]}]})";
    tvl::test::McpClientProcess agent("call", R"({"url":")" + endpoint + R"(","token":")" + stored_token(home) +
                                                  R"(","calls":[{"name":"ask_user","arguments":)" + question + "}]}");
    EXPECT_TRUE(app->call_running()) << "the outside agent's call did not arrive";
    EXPECT_TRUE(app->quit()) << "the desktop did not end with a call waiting";
  }

  ASSERT_TRUE(home.start());
  auto locale = home.call("get_app_locale");
  EXPECT_TRUE(locale.ok) << locale.value << home.errors();
  EXPECT_EQ(home.finish(), 0) << "the restored server held the driver";
}
INSTANTIATE_TEST_SUITE_P(Drivers, QuitWithTheLocalServer, ::testing::Values("headless", "window"),
                         [](const auto& info) { return info.param; });

}  // namespace
