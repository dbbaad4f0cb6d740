// modules: mcp_server db encrypted_store env runtime agent_tools agent_events agent_approval agent_runtime transaction storage
// A session's native calls must not slow down as its conversation grows
// (two messages per call): the 1,001st call of one session against its
// second (the first creates the conversation), each a reading tool that
// returns a small value, recorded as a one-tool turn. Goal: the 1,001st at
// most 1.5 times the second; the counters give both in milliseconds
// (medians over a few runs of each).
//
// `BM_ListGamesCall_vs_sdk`: what an outside agent waits for. The MCP
// SDK's own client (sdk_tool_calls.mjs beside this file, on the machine's
// Node) opens one session and calls `list_games` 200 times through the
// local MCP server, each call recorded durably (the database on a disk
// volume, `TVL_BENCH_CALLS_DIR`, default the temporary folder), against the
// same client calling the trivial tool "greet" of the SDK's example server
// (simpleStreamableHttp.js) 200 times on one session. Each side is one
// client process; what is compared is the time of the 200 calls, as the
// client measures it. Goal: ours / SDK at most 2.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "agent/events/events.h"
#include "agent/runtime/runtime.h"
#include "files/transaction/engine.h"
#include "mcp/mcp_server/desktop_session.h"
#include "mcp/mcp_server/local_server.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace tools = tvl::agent::tools;

class ListGames final : public tools::AgentTool {
 public:
  tools::ToolDefinition definition() const override {
    tvl::json::Value schema = tvl::json::Value::object();
    schema.add("type", "object");
    return {"list_games", "games", schema, tools::Effect::ReadOnly};
  }
  tvl::Result<tools::PreparedTool> prepare(const tools::ToolContext&, const tvl::json::Value&) const override {
    return tools::PreparedTool{};
  }
  tvl::Result<tvl::json::Value> execute(const tools::ToolContext&, tvl::json::Value, tools::PreparedTool) const override {
    tvl::json::Value v = tvl::json::Value::object();
    v.add("games", tvl::json::Value::array());
    return v;
  }
};

void BM_ThousandthCall_vs_second(benchmark::State& state) {
  tvl::runtime::Runtime rt(tvl::runtime::RuntimeOptions{.workers = 4});
  const fs::path dir = fs::temp_directory_path() / ("tvl-bench-calls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto env = tvl::env::make_system_env(dir, rt);
  auto db = tvl::db::Db::open(dir / "manager.db");
  auto store = tvl::encrypted_store::open(dir, std::nullopt);
  auto layout = tvl::storage::AppPaths::create(dir / "data");
  if (!db || !store || !layout) tvl::bench::peer_failed("the database");
  tvl::mcp::mcp_server::Desktop desktop;
  (void)desktop.tools.register_tool(std::make_shared<ListGames>());
  desktop.settings = std::make_shared<const tvl::settings::Settings>(*db, *store, *env);
  desktop.events.emplace(*db, nullptr);
  desktop.approvals.emplace(*desktop.events);
  desktop.files.emplace(*db, *layout, *env);
  desktop.runtime = &rt;
  auto shared = std::make_shared<tvl::mcp::mcp_server::Shared>(
      std::make_shared<const tvl::mcp::mcp_server::ServerSecret>(std::string(64, 'b')), std::move(desktop));
  std::vector<double> second, later;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      auto session = *tvl::mcp::mcp_server::open_session(shared);
      for (int call = 1; call <= 1001; ++call) {
        bool ok = false;
        const double s = tvl::bench::seconds_of([&] {
          ok = session.dispatch("list_games", tvl::json::Value::object(), {}).has_value();
        });
        if (!ok) {
          state.SkipWithError("a call failed");
          return;
        }
        if (call == 2) second.push_back(s);
        if (call == 1001) later.push_back(s);
      }
    }
  }
  state.counters["second_ms"] = tvl::bench::median(second) * 1000;
  state.counters["call_1001_ms"] = tvl::bench::median(later) * 1000;
  state.counters["ratio"] = tvl::bench::median(later) / tvl::bench::median(second);
  fs::remove_all(dir);
}
BENCHMARK(BM_ThousandthCall_vs_second)->Iterations(1)->Unit(benchmark::kMillisecond);

const std::string kNodeModules = std::string(TVL_SOURCE_DIR) + "/scripts/npm/node_modules";
const std::string kClient = std::string(TVL_SOURCE_DIR) + "/bench/mcp/sdk_tool_calls.mjs";
constexpr int kCalls = 200;

// One client process: the seconds of its measured calls, or -1.
double client_seconds(const std::string& url, const std::string& token, const std::string& tool,
                      const std::string& arguments) {
  const std::string command = "node '" + kClient + "' '" + kNodeModules + "' '" + url + "' '" + token + "' '" + tool +
                              "' '" + arguments + "' " + std::to_string(kCalls);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return -1;
  char line[128] = {0};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  const int status = ::pclose(out);
  if (!read || status != 0) return -1;
  return std::atof(line);
}

// The SDK's example server as a child process on `port`; its pid.
pid_t start_sdk_server(int port) {
  const std::string script =
      kNodeModules + "/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MCP_PORT", std::to_string(port).c_str(), 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("node", "node", script.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

void BM_ListGamesCall_vs_sdk(benchmark::State& state) {
  tvl::runtime::Runtime rt(tvl::runtime::RuntimeOptions{.workers = 4});
  const char* base = std::getenv("TVL_BENCH_CALLS_DIR");
  const fs::path dir =
      fs::path(base ? base : fs::temp_directory_path().string()) / ("tvl-bench-sdk-calls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto env = tvl::env::make_system_env(dir, rt);
  auto db = tvl::db::Db::open(dir / "manager.db");
  auto store = tvl::encrypted_store::open(dir, std::nullopt);
  auto layout = tvl::storage::AppPaths::create(dir / "data");
  if (!db || !store || !layout) tvl::bench::peer_failed("the local server's database");
  tvl::mcp::mcp_server::Desktop desktop;
  (void)desktop.tools.register_tool(std::make_shared<ListGames>());
  desktop.settings = std::make_shared<const tvl::settings::Settings>(*db, *store, *env);
  desktop.events.emplace(*db, nullptr);
  desktop.approvals.emplace(*desktop.events);
  desktop.files.emplace(*db, *layout, *env);
  desktop.runtime = &rt;
  desktop.env = env.get();
  desktop.agent = std::make_shared<const tvl::agent::runtime::AgentRuntime>(tvl::agent::runtime::AgentRuntime{
      *desktop.files, *desktop.settings, *desktop.events, *desktop.approvals, desktop.tools, nullptr,
      std::make_shared<tvl::agent::runtime::ActiveTurns>()});
  std::optional<tvl::mcp::mcp_server::LocalMcpServer> server;
  server.emplace(std::move(desktop));
  auto endpoint = server->start();
  if (!endpoint) tvl::bench::peer_failed("the local MCP server: " + endpoint.error().debug());
  auto token = server->desktop().settings->read_secret(tvl::mcp::mcp_server::kTokenKey);
  if (!token || !*token) tvl::bench::peer_failed("the local MCP server's token");
  const std::string ours_token((*token)->view());

  const int sdk_port = 41000 + ::getpid() % 2000;
  const pid_t sdk = start_sdk_server(sdk_port);
  const std::string sdk_url = "http://127.0.0.1:" + std::to_string(sdk_port) + "/mcp";
  const auto greet = [&] { return client_seconds(sdk_url, "-", "greet", R"({"name":"bench"})"); };
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = client_seconds(sdk_url, "-", "greet", R"({"name":"bench"})") >= 0;
  }
  if (!up) {
    ::kill(sdk, SIGKILL);
    ::waitpid(sdk, nullptr, 0);
    tvl::bench::peer_failed("the SDK's example server (node, scripts/npm/node_modules)");
  }
  const auto ours = [&] { return client_seconds(*endpoint, ours_token, "list_games", "{}"); };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "list_games call", "SDK example server greet", ours, greet)) break;
  state.counters["calls"] = kCalls;
  ::kill(sdk, SIGKILL);
  ::waitpid(sdk, nullptr, 0);
  (void)server->stop();
  server.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ListGamesCall_vs_sdk)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
