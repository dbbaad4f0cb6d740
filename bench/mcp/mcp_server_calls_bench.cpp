// modules: mcp_server db encrypted_store env runtime agent_tools agent_events agent_approval agent_runtime transaction storage app diagnostics_pages download_tasks manager_catalog
// A session's native calls must not slow down as its conversation grows
// (two messages per call): the calls around the 1,001st and the 10,001st
// of one session against those from its second (the first creates the
// conversation), each a reading tool that returns a small value, recorded
// as a one-tool turn; each figure is the median of 100 calls. Goal: both
// at most 1.25 times the second (counters "ratio" and "ratio_10001"; the
// medians in milliseconds beside them).
//
// `BM_ListGamesCall_vs_sdk`: what an outside agent waits for. The MCP
// SDK's own client (sdk_tool_calls.mjs beside this file, on the machine's
// Node) opens one session and calls `list_games` 200 times through the
// local MCP server as the application builds it (every tool family, the
// real `list_games` over an empty library), each call recorded durably (the database on a disk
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
#include "diagnostics/diagnostics_pages/component.h"
#include "mods/download_tasks/agent_args.h"
#include "publishing/manager_catalog/client.h"
#include "shell/app/agent_components.h"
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
  // The median of 100 calls from the 2nd (the 1st creates the
  // conversation), and of the 100 around the 1,001st and the 10,001st: one
  // call is too short to time alone on a loaded machine.
  struct Window {
    const char* counter;
    int first;
    std::vector<double> seconds;
  };
  Window windows[] = {{"second_ms", 2, {}}, {"call_1001_ms", 951, {}}, {"call_10001_ms", 9951, {}}};
  const int last = windows[2].first + 99;
  const double load_before = tvl::bench::load_average();
  for (auto _ : state) {
    auto session = *tvl::mcp::mcp_server::open_session(shared);
    for (int call = 1; call <= last; ++call) {
      bool ok = false;
      const double s = tvl::bench::seconds_of([&] {
        ok = session.dispatch("list_games", tvl::json::Value::object(), {}).has_value();
      });
      if (!ok) {
        state.SkipWithError("a call failed");
        return;
      }
      for (auto& w : windows)
        if (call >= w.first && call < w.first + 100) w.seconds.push_back(s);
    }
  }
  const double second = tvl::bench::median(windows[0].seconds);
  for (const auto& w : windows) state.counters[w.counter] = tvl::bench::median(w.seconds) * 1000;
  state.counters["ratio"] = tvl::bench::median(windows[1].seconds) / second;
  state.counters["ratio_10001"] = tvl::bench::median(windows[2].seconds) / second;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = tvl::bench::load_average();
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
  // The application's own server: every tool family registered as its
  // start-up registers them, over the same runtime the desktop hands it.
  tvl::diagnostics::Component diagnostics;
  tvl::managed_state::Registry states;
  auto agent = tvl::agent::runtime::AgentRuntime::with_runtime(
      tvl::transaction::FileEngine(*db, *layout, *env), tvl::settings::Settings(*db, *store, *env), nullptr, nullptr,
      tvl::app::tool_families(diagnostics, states, tvl::manager_catalog::CatalogOptions{}));
  if (!agent) tvl::bench::peer_failed("the agent runtime: " + agent.error().debug());
  auto shared_agent = std::make_shared<const tvl::agent::runtime::AgentRuntime>(std::move(*agent));
  tvl::mcp::mcp_server::Desktop desktop;
  desktop.tools = shared_agent->tools;
  desktop.settings = std::make_shared<const tvl::settings::Settings>(shared_agent->settings);
  desktop.events = shared_agent->events;
  desktop.files = shared_agent->files;
  desktop.approvals = shared_agent->approvals;
  desktop.agent = shared_agent;
  desktop.download_records = tvl::download_tasks::resolution_records();
  desktop.runtime = &rt;
  desktop.env = env.get();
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
