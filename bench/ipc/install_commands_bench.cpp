// modules: commands transaction db storage env runtime install
// A long install list against SQLite running the same select in the same
// run (support/pairs.h):
//  - BM_list_installs_vs_select/5000, /50000: `list_installs` of one game
//    with that many installs (each with its committed install transaction,
//    four files stored as the install stores them, one of which overwrote
//    a file, a download origin and two tags), the whole command as the
//    page's call runs it (frame, reconciliation, read, JSON answer), against
//    the SQLite library in this process stepping the statement the listing
//    runs (recorded from the listing itself with SQLite's statement trace)
//    over a copy of the same file and reading every column of every row.
//    Goal: within 3 × and under 50 ms for 5,000; the 50,000 call within
//    12 × the 5,000 one (counter "growth", ours over ours).
// Ours is timed until its answer is handed over, as the page receives it.
// Both sides are in-process: the listing is a call inside the running
// application, and the `sqlite3` shell's own start-up would be most of
// what the anchor measured.
//
// The databases are made under $TMPDIR and removed at exit.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/commands.h"
#include "mods/install/records.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/command_world.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGame = "game_a";

void fill(const tvl::db::Db& db, const fs::path& base, int installs) {
  auto conn = db.conn();
  auto tx = TVL_MUST(conn->begin());
  TVL_MUST(conn->execute("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES(?1,'Game A','g',?2,'t','t')",
                         kGame, (base / "game").string()));
  for (const char* tag : {"tag_a", "tag_b"})
    TVL_MUST(conn->execute("INSERT INTO mod_tags(id,game_id,name,name_key,color) VALUES(?1,?2,?1,?1,'blue')", tag, kGame));
  const std::string root = (base / "game").string();
  for (int i = 0; i < installs; ++i) {
    const std::string id = fmt::format("install_{:06}", i);
    const std::string txn = fmt::format("tx_{:06}", i);
    // Stored as the install writes its manifest; the last file overwrote one.
    std::vector<tvl::install::InstalledFile> manifest;
    for (int f = 0; f < 4; ++f) {
      auto& file = manifest.emplace_back(fmt::format("{}/mods/m{:06}/file_{}.pak", root, i, f),
                                         fmt::format("{:064}", i * 4 + f), 1000 + i + f);
      if (f == 3) file.before = tvl::transaction::Fingerprint{"file", 900, fmt::format("{:064}", i)};
    }
    const std::string files = TVL_MUST(tvl::json::to_text(manifest));
    const std::string metadata = fmt::format(
        R"({{"libraryEntryId":"lib_{0:06}","downloadOrigin":{{"artifactId":"art_{0:06}","sourceId":"site",)"
        R"("projectId":"p{0}","versionId":"v{0}"}},"loader":"plain","weight":1.5}})",
        i);
    TVL_MUST(conn->execute(
        "INSERT INTO installs(id,game_id,name,version,status,install_root,files_json,metadata_json,installed_at,"
        "updated_at) VALUES(?1,?2,?3,'1.0.0','enabled',?4,?5,?6,?7,'t')",
        id, kGame, fmt::format("Mod number {}", i), root, files, metadata, fmt::format("2026-01-01T00:{:06}", i)));
    TVL_MUST(conn->execute(
        "INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) VALUES(?1,'files','committed',?2,"
        "'{}','t')",
        txn, kGame));
    TVL_MUST(conn->execute(
        "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES(?1,?2,'install','t')", id,
        txn));
    TVL_MUST(conn->execute("INSERT INTO install_organizations(install_id) VALUES(?1)", id));
    for (const char* tag : {"tag_a", "tag_b"})
      TVL_MUST(conn->execute("INSERT INTO install_mod_tags(install_id,tag_id) VALUES(?1,?2)", id, tag));
  }
  TVL_MUST(tx.commit());
}

int record_statement(unsigned, void* context, void* p, void*) {
  auto* out = static_cast<std::vector<std::string>*>(context);
  // The unexpanded text: the anchor binds the game itself.
  if (const char* sql = ::sqlite3_sql(static_cast<sqlite3_stmt*>(p))) out->emplace_back(sql);
  return 0;
}

struct World : tvl::bench::CommandWorld {
  fs::path copy;       // the anchor's database
  std::string select;  // the statement the listing runs

  explicit World(int installs) : CommandWorld("tvl-install-commands-bench") {
    auto layout = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    fill(db, base, installs);
    copy = base / "anchor.db";
    TVL_MUST(db.conn()->execute("VACUUM INTO ?1", copy.string()));
    (void)TVL_MUST(tvl::db::Db::open(copy));  // in WAL, as the application opens it
    record(db);

    serve_files(std::move(db), layout);
  }

  // The listing's select, recorded from the listing itself.
  void record(const tvl::db::Db& db) {
    std::vector<std::string> ran;
    ::sqlite3_trace_v2(db.conn()->raw(), SQLITE_TRACE_STMT, &record_statement, &ran);
    (void)TVL_MUST(tvl::install::read_installs(db, kGame, false));
    ::sqlite3_trace_v2(db.conn()->raw(), 0, nullptr, nullptr);
    for (const auto& s : ran)
      if (s.starts_with("SELECT installs.id")) select = s;
    if (select.empty()) tvl::bench::peer_failed("the listing's select was not traced");
  }

  // One call, answered inline: the seconds until the answer was handed to
  // the page (what the page waits for; the memory given back after a large
  // answer comes later), or -1 when it failed.
  double list_installs() const {
    double seconds = -1;
    tvl::commands::Invocation inv;
    inv.command = "list_installs";
    inv.payload = fmt::format(R"({{"gameId":"{}"}})", kGame);
    const auto start = std::chrono::steady_clock::now();
    inv.resolve = [&seconds, start](tvl::commands::Reply r) {
      if (r.ok && r.json.size() > 2)
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    dispatcher->dispatch(std::move(inv));
    return seconds;
  }
};

// The anchor: the select stepped to its end with every column read, on a
// connection opened once as a page's process would keep it.
struct Select {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  Select(const fs::path& file, const std::string& sql) {
    if (::sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        ::sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      tvl::bench::peer_failed(fmt::format("SQLite on the copy: {}", ::sqlite3_errmsg(db)));
  }
  ~Select() {
    ::sqlite3_finalize(st);
    ::sqlite3_close(db);
  }
  // Seconds of one run, or -1.
  double run() {
    std::size_t bytes = 0;
    int rc = SQLITE_OK;
    const double s = tvl::bench::seconds_of([&] {
      ::sqlite3_bind_text(st, 1, kGame, -1, SQLITE_STATIC);
      while ((rc = ::sqlite3_step(st)) == SQLITE_ROW)
        for (int c = 0, n = ::sqlite3_column_count(st); c < n; ++c) {
          ::sqlite3_column_text(st, c);
          bytes += static_cast<std::size_t>(::sqlite3_column_bytes(st, c));
        }
      ::sqlite3_reset(st);
    });
    benchmark::DoNotOptimize(bytes);
    return rc == SQLITE_DONE && bytes > 0 ? s : -1.0;
  }
};

std::map<int, double> g_ours;  // median seconds of ours by size, for the growth

void BM_list_installs_vs_select(benchmark::State& state) {
  const int installs = static_cast<int>(state.range(0));
  World w(installs);
  Select anchor(w.copy, w.select);
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, fmt::format("list_installs/{}", installs), "in-process select",
        [&] { return w.list_installs(); },
        [&] { return anchor.run(); });
  }
  g_ours[installs] = state.counters["ours_s"];
  state.counters["installs"] = installs;
  if (installs > 5000 && g_ours.contains(5000)) state.counters["growth"] = g_ours[installs] / g_ours[5000];
}

}  // namespace

BENCHMARK(BM_list_installs_vs_select)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
