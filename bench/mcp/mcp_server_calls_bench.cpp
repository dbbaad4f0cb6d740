// modules: mcp_server db encrypted_store env runtime agent_tools agent_events agent_approval transaction storage
// A session's native calls must not slow down as its conversation grows
// (two messages per call): the 1,001st call of one session against its
// second (the first creates the conversation), each a reading tool that
// returns a small value, recorded as a one-tool turn. Goal: the 1,001st at
// most 1.5 times the second; the counters give both in milliseconds
// (medians over a few runs of each).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/events/events.h"
#include "files/transaction/engine.h"
#include "mcp/mcp_server/desktop_session.h"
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
  if (!db || !store || !layout) {
    state.SkipWithError("no database");
    return;
  }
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

}  // namespace
