// modules: commands transaction db storage env runtime install
// The games list against SQLite doing the same reconciliation in the same
// run (support/pairs.h):
//  - BM_list_games_vs_sqlite3: `list_games` over 100 games and 5,000
//    installs, each call reconciling every install's status from its
//    transactions and refreshing the per-game counters before it reads the
//    games (a reconciliation with nothing committed since the last one is
//    skipped, so the calls after the first skip it), against `sqlite3 COPY
//    < statements.sql`, where the statements are exactly those a
//    reconciliation that runs ran (recorded once with SQLite's statement
//    trace), between BEGIN and COMMIT, on a copy of the same database file.
//    Goal: within 3 ×.
//  - BM_list_games_p50: the same call over 100 games with one install
//    each, as a page calls it, 500 times: counters "p50_ms" and "p90_ms".
//    Goal: p50 under 1 ms.
// The games' folders are there with every install's placed files, so the
// readers' look at the disk (are the installs' files there?) is timed too.
// Ours is the whole command as the page's call runs it (frame, reconcile,
// read, disk check, JSON answer), timed in-process: a call inside the running
// application, whose start-up belongs to no call; the anchor's process
// start is therefore on its side.
//
// The database is made once per run under $TMPDIR and removed at exit.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "mods/install/records.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/command_world.h"
#include "support/games_rows.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGames = 100;

// Rows stamped with the time of the run.
void fill(const tvl::db::Db& db, const fs::path& base, int installs) {
  const std::string now = tvl::util::format_timestamp(std::chrono::system_clock::now());
  tvl::bench::fill_games_rows(db, base, kGames, installs, now, now);
}

int record_statement(unsigned, void* context, void* p, void*) {
  auto* out = static_cast<std::vector<std::string>*>(context);
  if (char* sql = ::sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
    out->emplace_back(sql);
    ::sqlite3_free(sql);
  }
  return 0;
}

struct World : tvl::bench::CommandWorld {
  fs::path copy;        // the anchor's database
  fs::path statements;  // what the reconciliation runs, as a script

  explicit World(int installs) : CommandWorld("tvl-game-commands-bench") {
    auto layout = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    fill(db, base, installs);
    copy = base / "anchor.db";
    record(db);

    serve_files(std::move(db), layout);
  }

  // The anchor's copy of the file, and the statements one reconciliation
  // runs on it, recorded from the reconciliation itself.
  void record(const tvl::db::Db& db) {
    TVL_MUST(db.conn()->execute("VACUUM INTO ?1", copy.string()));
    // Opened once as the application opens its file, so that the copy is in
    // the same journal mode (WAL) as the original.
    (void)TVL_MUST(tvl::db::Db::open(copy));
    const fs::path traced = base / "traced.db";
    TVL_MUST(db.conn()->execute("VACUUM INTO ?1", traced.string()));
    auto other = TVL_MUST(tvl::db::Db::open(traced));
    std::vector<std::string> ran;
    ::sqlite3_trace_v2(other.conn()->raw(), SQLITE_TRACE_STMT, &record_statement, &ran);
    TVL_MUST(tvl::install::reconcile(other));
    ::sqlite3_trace_v2(other.conn()->raw(), 0, nullptr, nullptr);
    statements = base / "statements.sql";
    std::ofstream out(statements);
    for (const auto& s : ran) out << s << ";\n";
    // A run that writes: the reading of the data version around it stays in
    // the script, as the reconciliation runs it.
    const bool began = std::any_of(ran.begin(), ran.end(), [](const std::string& s) { return s.starts_with("BEGIN"); });
    if (ran.size() < 3 || !began) tvl::bench::peer_failed("reconcile trace");
    fmt::print(stderr, "the reconciliation's {} statements:\n", ran.size());
    for (const auto& s : ran) fmt::print(stderr, "  {:.72}\n", s);
  }

  // One call, answered inline; the answer's size, or -1 when it failed.
  long list_games() const {
    long size = -1;
    tvl::commands::Invocation inv;
    inv.command = "list_games";
    inv.resolve = [&size](tvl::commands::Reply r) { size = r.ok ? static_cast<long>(r.json.size()) : -1; };
    dispatcher->dispatch(std::move(inv));
    return size;
  }
};

void BM_list_games_vs_sqlite3(benchmark::State& state) {
  World w(5000);
  const std::string anchor = fmt::format("sqlite3 '{}' < '{}'", w.copy.string(), w.statements.string());
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "list_games", "sqlite3 reconcile",
        [&] {
          long size = 0;
          const double s = tvl::bench::seconds_of([&] { size = w.list_games(); });
          return size > 0 ? s : -1.0;
        },
        [&] { return tvl::bench::shell_seconds(anchor); });
  }
}

// What every page's call waits for: 100 games with an install each, the
// median (and 90th percentile) of 500 calls after 20 unmeasured ones.
void BM_list_games_p50(benchmark::State& state) {
  World w(kGames);
  const double load_before = tvl::bench::load_average();
  std::vector<double> calls;
  for (auto _ : state) {
    for (int i = 0; i < 520; ++i) {
      long size = 0;
      const double s = tvl::bench::seconds_of([&] { size = w.list_games(); });
      if (size <= 0) tvl::bench::peer_failed("list_games did not answer");
      if (i >= 20) calls.push_back(s);
    }
  }
  std::sort(calls.begin(), calls.end());
  state.SetIterationTime(tvl::bench::median(calls));
  state.counters["p50_ms"] = tvl::bench::median(calls) * 1e3;
  state.counters["p90_ms"] = calls[calls.size() * 9 / 10] * 1e3;
  state.counters["calls"] = static_cast<double>(calls.size());
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = tvl::bench::load_average();
}

}  // namespace

BENCHMARK(BM_list_games_vs_sqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_list_games_p50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
