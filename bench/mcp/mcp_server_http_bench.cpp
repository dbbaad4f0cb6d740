// modules: mcp_server db encrypted_store env runtime
// The local MCP server's request handling against the SDK's own example
// server (examples/server/simpleStreamableHttp.js of the installed SDK, its
// port set by MCP_PORT, output discarded), both on this machine in the same
// run and driven alike: 4 sessions at once, each on one keep-alive
// connection of its own. `BM_Ping_vs_sdk`: 200 pings per session;
// `BM_SessionSetup_vs_sdk`: 25 set-ups per connection (initialize,
// initialized, DELETE). Goal for both: ours / SDK at most 1 (so requests
// per second at least the SDK's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_server/local_server.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/encrypted_store/encrypted_store.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

// One keep-alive HTTP/1.1 connection.
class Connection {
 public:
  // A failed connect is kept in `ok_` and not thrown, so a caller asks `ok()` before the first
  // `exchange`. `Servers` relies on this to try again while the SDK's server is still starting.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool ok() const { return ok_; }

  // Sends one request and reads its whole answer; the status, or -1.
  int exchange(const std::string& request, std::string* session = nullptr) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole benchmark process. A partly sent request counts as a failure too.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    std::size_t head_end;
    // The buffer is searched before the socket is read, because an earlier recv may already have
    // brought in part of this answer.
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return -1;
    const std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    // In "HTTP/1.1 200 OK" the status code starts at offset 9 and is three digits long.
    const int status = std::atoi(head.substr(9, 3).c_str());
    // Names are looked up in a lower-cased copy, so `name` must be given in lower case; the value
    // is cut from the original head, which keeps the case of a session id. The leading line break
    // ties a match to the start of a header line.
    auto header = [&](std::string name) -> std::optional<std::string> {
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find("\r\n" + name + ":");
      if (at == std::string::npos) return std::nullopt;
      // The 3 stands for the line break and the colon: "content-length" has 14 characters, so its
      // value is looked for from `at` + 17.
      auto from = at + 3 + name.size();
      while (head[from] == ' ') ++from;
      // The last header has no line break after it in `head`. The find then gives npos, and substr
      // cuts the huge count down to the end of the string.
      return head.substr(from, head.find("\r\n", from) - from);
    };
    if (session)
      if (auto id = header("mcp-session-id")) *session = *id;
    // The body is consumed although nobody looks at it: the next exchange on this connection
    // expects `buf_` to begin with a status line. An answer with neither header is taken to have
    // no body.
    if (auto length = header("content-length")) {
      const auto n = std::stoul(*length);
      while (buf_.size() < n)
        if (!more()) return -1;
      buf_.erase(0, n);
    } else if (header("transfer-encoding")) {
      for (;;) {
        std::size_t line;
        while ((line = buf_.find("\r\n")) == std::string::npos)
          if (!more()) return -1;
        // The chunk size is hexadecimal, and stoul stops at the first character that is no digit,
        // such as the ';' of an extension.
        const auto size = std::stoul(buf_.substr(0, line), nullptr, 16);
        // A chunk is its size line, a line break, the data and another line break. For "1a",
        // `line` is 2 and `size` 26, so 2 + 2 + 26 + 2 = 32 bytes must be there before they are
        // dropped. The closing "0" chunk takes 5.
        while (buf_.size() < line + 2 + size + 2)
          if (!more()) return -1;
        buf_.erase(0, line + 2 + size + 2);
        if (size == 0) break;
      }
    }
    return status;
  }

 private:
  // One blocking recv, appended to `buf_`; false on an error or once the peer has closed, which
  // makes `exchange` return -1.
  bool more() {
    char chunk[16384];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// An empty token leaves out the Authorization header, as for the SDK's server; an empty session
// leaves out both session headers, as for initialize, which is sent before an id exists.
std::string post(int port, const std::string& token, const std::string& body, const std::string& session) {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-11-25\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string del(int port, const std::string& token, const std::string& session) {
  std::string r = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-11-25\r\n\r\n";
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// One session set up on `c`; its id, or empty.
std::string open(Connection& c, int port, const std::string& token) {
  std::string session;
  if (c.exchange(post(port, token, kInitialize, ""), &session) != 200 || session.empty()) return {};
  if (c.exchange(post(port, token, kInitialized, session)) != 202) return {};
  return session;
}

// 4 connections at once, each running `work`; the seconds taken, or -1.
double four_at_once(const std::function<bool(Connection&)>& work, int port) {
  // Shared by the four threads, which only ever store false, so one failure spoils the whole run
  // whatever the others do.
  std::atomic<bool> ok{true};
  // The time runs from starting the threads to the last join, so connecting is part of it for both
  // servers.
  const double s = tvl::bench::seconds_of([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        Connection c(port);
        if (!c.ok() || !work(c)) ok = false;
      });
    for (auto& t : threads) t.join();
  });
  return ok ? s : -1;
}

// The timed work is 203 requests per connection: two to open the session, 200 pings and the
// DELETE. Ping ids run from 2 to 201, since initialize used 1.
bool pings(Connection& c, int port, const std::string& token) {
  auto session = open(c, port, token);
  if (session.empty()) return false;
  for (int i = 0; i < 200; ++i)
    if (c.exchange(post(port, token, R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) + R"(,"method":"ping"})",
                        session)) != 200)
      return false;
  return c.exchange(del(port, token, session)) == 200;
}

// All 25 sessions follow one another on the same connection, 75 requests in total.
bool setups(Connection& c, int port, const std::string& token) {
  for (int i = 0; i < 25; ++i) {
    auto session = open(c, port, token);
    if (session.empty() || c.exchange(del(port, token, session)) != 200) return false;
  }
  return true;
}

// Our server over a fresh database and credential store; the SDK's example
// server as a child process.
struct Servers {
  // Every early return leaves a port at 0, which is how `ready()` learns of the failure.
  Servers() : rt(tvl::runtime::RuntimeOptions{.workers = 4}) {
    dir = fs::temp_directory_path() / ("tvl-bench-mcp-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    env = tvl::env::make_system_env(dir, rt);
    auto db = tvl::db::Db::open(dir / "manager.db");
    auto store = tvl::encrypted_store::open(dir, std::nullopt);
    if (!db || !store) return;
    tvl::mcp::mcp_server::Desktop desktop;
    desktop.settings = std::make_shared<const tvl::settings::Settings>(*db, *store, *env);
    desktop.runtime = &rt;
    server.emplace(std::move(desktop));
    auto endpoint = server->start();
    if (!endpoint) return;
    // Reads the digits after the last colon of the endpoint; stoi stops at whatever follows the
    // port.
    ours_port = std::stoi(endpoint->substr(endpoint->rfind(':') + 1));
    token = std::string((*desktop_token())->view());

    // Derived from the pid to make a clash between concurrent runs less likely: pid 12345 gives
    // 39000 + 345 = 39345.
    sdk_port = 39000 + ::getpid() % 2000;
    const std::string script = std::string(TVL_SOURCE_DIR) +
                               "/scripts/npm/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/"
                               "simpleStreamableHttp.js";
    sdk_pid = ::fork();
    if (sdk_pid == 0) {
      ::setenv("MCP_PORT", std::to_string(sdk_port).c_str(), 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("node", "node", script.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it takes a session.
    for (int i = 0; i < 200; ++i) {
      // Each try needs a new connection, as a refused one cannot be reused. With 200 pauses of 50
      // ms the wait is at least 10 seconds before giving up.
      Connection c(sdk_port);
      if (c.ok() && !open(c, sdk_port, "").empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sdk_port = 0;
  }
  ~Servers() {
    if (sdk_pid > 0) {
      ::kill(sdk_pid, SIGKILL);
      ::waitpid(sdk_pid, nullptr, 0);
    }
    // The server goes before the folder is removed, because its database lives there.
    if (server) (void)server->stop();
    server.reset();
    fs::remove_all(dir);
  }
  tvl::Result<std::optional<tvl::settings::SecretText>> desktop_token() const {
    return server->desktop().settings->read_secret(tvl::mcp::mcp_server::kTokenKey);
  }
  bool ready() const { return ours_port > 0 && sdk_port > 0; }

  // Declared first and so destroyed last: `env` and `server` are both built over this runtime.
  tvl::runtime::Runtime rt;
  fs::path dir;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::mcp::mcp_server::LocalMcpServer> server;
  std::string token;
  int ours_port = 0;
  int sdk_port = 0;
  // Stays -1 if no child was started. The destructor's check for a positive pid matters, since
  // kill with -1 signals every process it may reach.
  pid_t sdk_pid = -1;
};

// Both servers are started once, outside the timed part. Each side runs the same `work`; only the
// port and the token differ.
void run(benchmark::State& state, const char* name, bool (*work)(Connection&, int, const std::string&)) {
  Servers servers;
  if (!servers.ready())
    tvl::bench::peer_failed(servers.ours_port > 0 ? "the SDK's example server (node, scripts/npm/node_modules)"
                                                  : "the local MCP server");
  const auto ours = [&] {
    return four_at_once([&](Connection& c) { return work(c, servers.ours_port, servers.token); }, servers.ours_port);
  };
  const auto sdk = [&] {
    return four_at_once([&](Connection& c) { return work(c, servers.sdk_port, ""); }, servers.sdk_port);
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, name, "SDK example server", ours, sdk)) break;
}

void BM_Ping_vs_sdk(benchmark::State& state) { run(state, "ping", pings); }
void BM_SessionSetup_vs_sdk(benchmark::State& state) { run(state, "session set-up", setups); }
BENCHMARK(BM_Ping_vs_sdk)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionSetup_vs_sdk)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
