// The MCP project's conformance suite against the local server, for what
// the server advertises (initialize, ping, tools, its event streams): over HTTP with
// the bearer header, and through the executable's "--mcp-stdio" proxy
// behind an HTTP front. A whole run of the suite, whose clients never end
// their sessions, leaves the server accepting new clients.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "mcp/mcp_server/local_server.h"
#include "mcp_peer.h"
#include "test_support.h"

namespace tvl::mcp::mcp_server {
namespace {

namespace fs = std::filesystem;

// The Node the suite needs (22 or later), pinned with the suite.
fs::path suite_node() { return tvl::test::node_modules_dir() / ".bin" / "node"; }
fs::path suite_script() { return tvl::test::node_modules_dir() / "@modelcontextprotocol" / "conformance" / "dist" / "index.js"; }
fs::path support_script(const char* name) { return tvl::test::source_dir() / "tests" / "support" / "mcp" / name; }

fs::path executable() { return tvl::test::built_program("tolvane"); }

struct Ran {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs `argv` with `env` added to this process's environment, to its end.
Ran run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Ran r;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) r.out.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The HTTP front over the proxy, killed with its children at the end.
class StdioFront {
 public:
  StdioFront(const std::string& options) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string node = tvl::test::node_program(), script = support_script("stdio_front.mjs").string(),
                      modules = tvl::test::node_modules_dir().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      const char* argv[] = {node.c_str(), script.c_str(), modules.c_str(), options.c_str(), nullptr};
      ::execv(node.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto v = json::parse(line);
    if (v && v->find("url")) url_ = v->find("url")->as_string();
  }
  ~StdioFront() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

class ConformanceTest : public ::testing::Test, public test::DesktopWorld {
 protected:
  void SetUp() override {
    if (!fs::exists(suite_node()) || !fs::exists(suite_script()))
      GTEST_SKIP() << "the conformance suite is not installed (scripts/install-deps.sh)";
    server.emplace(desktop());
    auto endpoint = server->start();
    ASSERT_TRUE(endpoint.has_value());
    url = *endpoint;
    token = stored_token();
  }
  // One scenario, or the whole suite without `scenario`; the bearer header
  // goes to `target` when it is the server itself.
  Ran suite(const std::string& target, const std::string& scenario) const {
    std::vector<std::string> argv = {suite_node().string(), "--import", support_script("bearer.mjs").string(),
                                     suite_script().string(), "server", "--url", target};
    if (!scenario.empty()) {
      argv.push_back("--scenario");
      argv.push_back(scenario);
    }
    const std::string origin = url.substr(0, url.rfind('/'));
    return run(argv, {{"TVL_BEARER_ORIGIN", origin}, {"TVL_BEARER_TOKEN", token}});
  }

  std::optional<LocalMcpServer> server;
  std::string url;
  std::string token;
};

// The scenarios of what the server advertises: tools and nothing else.
// (The DNS-rebinding scenario also expects a request with a loopback Origin
// to pass; this server refuses every Origin, so it is not among them.)
const char* const kScenarios[] = {"server-initialize", "ping", "tools-list", "tools-call-error",
                                  "server-sse-multiple-streams"};

TEST_F(ConformanceTest, AdvertisedScenariosPassOverHttpWithTheBearerHeader) {
  for (const char* scenario : kScenarios) {
    auto r = suite(url, scenario);
    EXPECT_EQ(r.status, 0) << scenario << "\n" << r.out;
  }
}

TEST_F(ConformanceTest, AdvertisedScenariosPassThroughTheStdioProxy) {
  if (!fs::exists(executable())) GTEST_SKIP() << "built without the desktop executable";
  StdioFront front(R"({"command":")" + executable().string() + R"(","env":{"TVL_MCP_ENDPOINT":")" + url +
                   R"(","TVL_MCP_TOKEN":")" + token + R"("}})");
  ASSERT_FALSE(front.url().empty());
  for (const char* scenario : kScenarios) {
    auto r = suite(front.url(), scenario);
    EXPECT_EQ(r.status, 0) << scenario << "\n" << r.out;
  }
}

TEST_F(ConformanceTest, AWholeRunLeavesTheServerAcceptingNewClients) {
  // Scenarios for what the server does not offer fail; what matters here
  // is the sessions they leave behind.
  auto whole = suite(url, "");
  ASSERT_NE(whole.out.find("Total:"), std::string::npos) << whole.out;
  EXPECT_NE(whole.out.find("server-initialize: 1 passed, 0 failed"), std::string::npos) << whole.out;
  auto lines = tvl::test::run_mcp_client("info", R"({"url":")" + url + R"(","token":")" + token + "\"}");
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(json::parse(lines[1]).value().find("tools")->items().size(), 35u);
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
