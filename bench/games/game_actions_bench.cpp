// modules: game_actions games db json transaction storage util
// Collecting the conflicts of one game over 1,000 open file plans (half tied
// to the game by its id, half by the paths they name, four entries each),
// against the sqlite3 command-line tool counting json_valid(plan_json) over
// the same rows. Goal: ours / sqlite3 at most 3. BM_collect_vs_sqlite3 pairs
// the two in turn (support/pairs.h), each side doing kPasses passes: ours
// kPasses collections on the application's connection, the anchor one
// sqlite3 process running the count kPasses times, so that the tool's
// start (several milliseconds, more than one pass) counts for little. Ours
// stays in this process: the collection runs on the open connection of
// the application. BM_count_c_api is the same count through the SQLite C
// API, for scale.
//
// The database is made once per run under $TMPDIR and removed at exit.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "files/transaction/records.h"
#include "games/game_actions/conflicts.h"
#include "store/db/db.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using tvl::transaction::FileOp;

constexpr int kPlans = 1000;
constexpr int kPasses = 50;

struct World {
  fs::path base;
  fs::path game;
  std::optional<tvl::db::Db> db;
  World() {
    std::string templ = (fs::temp_directory_path() / "tvl-actions-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = fs::canonical(templ);
    game = base / "game";
    fs::create_directories(game);
    db.emplace(TVL_MUST(tvl::db::Db::open(base / "manager.db")));
    auto conn = db->conn();
    TVL_MUST(conn->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES('game_1','G','g',?1,'t','t')",
        game.string()));
    auto txn = TVL_MUST(conn->begin(tvl::db::TransactionMode::Immediate));
    for (int i = 0; i < kPlans; ++i) {
      tvl::transaction::FilePlan plan;
      plan.id = fmt::format("txn_{:032}", i);
      plan.summary = "安装模组";
      plan.created_at = fmt::format("2026-01-01T00:00:{:02}.{:03}Z", i / 1000, i % 1000);
      for (int e = 0; e < 4; ++e) {
        const auto dst = game / "Data" / fmt::format("mod_{}_{}.pak", i, e);
        plan.entries.push_back({FileOp::copy(base / "staging" / fmt::format("{}_{}", i, e), dst),
                                tvl::transaction::Fingerprint{"file", 1024, std::string(64, 'a')},
                                std::nullopt, "add"});
      }
      TVL_MUST(conn->execute(
          "INSERT INTO file_transactions(id,kind,status,game_id,summary,plan_json,created_at)"
          " VALUES(?1,'files',?2,?3,?4,?5,?6)",
          plan.id, i % 3 == 0 ? "approved" : "planned",
          i % 2 == 0 ? std::optional<std::string>("game_1") : std::nullopt, plan.summary,
          TVL_MUST(tvl::json::to_text(plan)), plan.created_at));
    }
    TVL_MUST(txn.commit());
  }
  ~World() {
    db.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

World& world() {
  static World w;
  return w;
}

double sqlite3_seconds() {
  std::string script;
  for (int i = 0; i < kPasses; ++i) script += "SELECT count(*) FROM file_transactions WHERE json_valid(plan_json);";
  return tvl::bench::process_seconds({"sqlite3", (world().base / "manager.db").string(), script});
}

double collect_seconds(std::size_t& found) {
  auto& w = world();
  return tvl::bench::seconds_of([&] {
    for (int i = 0; i < kPasses; ++i) {
      auto conn = w.db->conn();
      auto tasks = TVL_MUST(tvl::game_actions::collect_conflicts(*conn, "game_1", w.game, true, true, std::nullopt));
      found = tasks.size();
    }
  });
}

void BM_count_c_api(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto conn = w.db->conn();
    benchmark::DoNotOptimize(
        TVL_MUST(conn->query_row<std::int64_t>("SELECT count(*) FROM file_transactions WHERE json_valid(plan_json)")));
  }
}

void BM_collect_vs_sqlite3(benchmark::State& state) {
  world();
  std::size_t found = 0;
  for (auto _ : state) {
    if (!tvl::bench::run_pairs(
            state, "plan conflicts", "sqlite3",
            [&] {
              const double s = collect_seconds(found);
              return found == kPlans ? s : -1;
            },
            sqlite3_seconds))
      return;
  }
  state.counters["passes"] = kPasses;
  state.counters["conflicts"] = static_cast<double>(found);
}

}  // namespace

BENCHMARK(BM_collect_vs_sqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_count_c_api)->Unit(benchmark::kMillisecond)->Iterations(10);
