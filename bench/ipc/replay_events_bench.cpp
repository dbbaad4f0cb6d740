// modules: commands agent_runtime agent_events transaction settings encrypted_store storage db env runtime json
// The page catches up with a conversation through `replay_agent_events`:
// one page of 2,000 events through the command table as the window calls it
// (a task of the async runtime, the read as one closure on its blocking
// pool, the answer written as JSON), against `sqlite3` selecting the same
// 2,000 rows of `agent_events` of that conversation in `seq` order from the
// same file. Goal: at most 3 times the anchor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "agent/events/events.h"
#include "agent/runtime/runtime.h"
#include "files/transaction/engine.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/settings/settings.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEvents = 2000;

// Fills the event log: the conversation's 2,000 events interleaved with as
// many of another, so the page is chosen by the index, not by the table's end.
bool fill(const tvl::db::Db& db) {
  auto conn = db.conn();
  auto tx = conn->begin(tvl::db::TransactionMode::Immediate);
  if (!tx) return false;
  for (const char* id : {"conv_events", "conv_other"}) {
    if (!conn->execute("INSERT INTO conversations(id,created_at,updated_at) VALUES(?1,'t','t')", id)) return false;
  }
  const tvl::agent::events::Events events(db, nullptr);
  for (int i = 0; i < kEvents * 2; ++i) {
    auto payload = tvl::json::Value::object();
    payload.add("delta", fmt::format("片段 {} of the streamed reply", i));
    payload.add("index", i);
    if (!events.record(*conn, "turn_1", i % 2 ? "conv_other" : "conv_events", "msg_1", "delta", payload)) return false;
  }
  return tx->commit().has_value();
}

void BM_ReplayCommand_vs_sqlite3(benchmark::State& state) {
  tvl::runtime::Runtime rt(tvl::runtime::RuntimeOptions{.workers = 2});
  const fs::path dir = fs::temp_directory_path() / ("tvl-bench-replay-" + std::to_string(::getpid()));
  fs::create_directories(dir / "control");
  const auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  auto env = tvl::env::make_system_env(dir, rt);
  auto layout = tvl::storage::AppPaths::create(dir / "data");
  auto db = tvl::db::Db::open(dir / "data" / "manager.db");
  auto store = tvl::encrypted_store::open(dir / "control", std::nullopt);
  if (!layout || !db || !store) {
    state.SkipWithError("could not open the data folder");
    cleanup();
    return;
  }
  if (!fill(*db)) {
    state.SkipWithError("could not make the event log");
    cleanup();
    return;
  }
  tvl::transaction::FileEngine engine(*db, *layout, *env);
  auto agent = tvl::agent::runtime::AgentRuntime::with_runtime(engine, tvl::settings::Settings(*db, *store, *env),
                                                                nullptr, nullptr, {});
  if (!agent) {
    state.SkipWithError("could not build the agent runtime");
    cleanup();
    return;
  }
  auto states = std::make_shared<tvl::commands::StateRegistry>();
  states->manage(std::make_shared<tvl::agent::runtime::AgentRuntime>(std::move(*agent)));
  tvl::commands::Dispatcher dispatcher(states, tvl::commands::runtime_executor(rt),
                                       tvl::commands::runtime_blocking_runner(rt));
  tvl::commands::register_commands(dispatcher);

  const auto ours = [&]() -> double {
    std::promise<tvl::commands::Reply> answered;
    auto reply = answered.get_future();
    tvl::commands::Invocation inv;
    inv.command = "replay_agent_events";
    inv.payload = std::string(R"({"conversationId":"conv_events","after":0,"limit":2000})");
    inv.window_label = "main";
    inv.resolve = [&answered](tvl::commands::Reply r) { answered.set_value(std::move(r)); };
    std::optional<tvl::commands::Reply> r;
    const double s = tvl::bench::seconds_of([&] {
      if (!dispatcher.dispatch(std::move(inv))) return;
      r = reply.get();
    });
    // A page that is not all 2,000 events measured nothing.
    if (!r || !r->ok || r->json.size() < kEvents * 30) {
      fmt::print(stderr, "replay_agent_events failed: {}\n", r ? r->json.substr(0, 200) : "no answer");
      return -1;
    }
    return s;
  };
  const std::string anchor = fmt::format(
      "sqlite3 '{}' \"SELECT seq,turn_id,conversation_id,message_id,kind,payload_json,created_at FROM agent_events "
      "WHERE conversation_id='conv_events' AND seq>0 ORDER BY seq LIMIT 2000\" > /dev/null",
      (dir / "data" / "manager.db").string());
  for (auto _ : state) {
    tvl::bench::run_pairs(state, "replay_agent_events, 2,000 events", "sqlite3", ours,
                          [&] { return tvl::bench::shell_seconds(anchor); }, {.pairs = tvl::bench::pair_count(7)});
  }
  cleanup();
}
BENCHMARK(BM_ReplayCommand_vs_sqlite3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
