// modules: commands transaction db storage env runtime install
// A long install list against SQLite running the same select in the same
// run (support/pairs.h):
//  - BM_list_installs_vs_select/5000, /50000: `list_installs` of one game
//    with that many installs (each with its committed install transaction,
//    four files stored as the install stores them, one of which overwrote
//    a file, the metadata an install from a download stores, and two
//    tags), the whole command as the page's call runs it (frame,
//    reconciliation, read, JSON answer), against the SQLite library in this
//    process, with its default settings, running the statements the
//    listing runs (recorded from a call of the listing itself with SQLite's
//    statement trace: the game's rows in order, then each row by its rowid)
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
#include <set>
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
    // The keys an install from a download stores, in their sorted order.
    const std::string metadata = fmt::format(
        R"({{"adapterSlug":"plain","adapterVersion":"1.0.0","artifactPath":"{1}/data/downloads/art_{0:06}/m{0}.zip",)"
        R"("artifactSha256":"{0:064}","downloadOrigin":{{"artifactId":"art_{0:06}","sourceId":"site",)"
        R"("projectId":"p{0}","versionId":"v{0}"}},"ignoredFiles":[],"modType":"mods",)"
        R"("organization":{{"displayName":"","locale":"zh-CN","tags":[]}},"replacesInstallId":null,)"
        R"("rootId":"game","sourceModId":"p{0}","transactionId":"tx_{0:06}","warnings":[]}})",
        i, base.string());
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
  auto* out = static_cast<std::set<std::string>*>(context);
  // The unexpanded text: the anchor binds the values itself.
  if (const char* sql = ::sqlite3_sql(static_cast<sqlite3_stmt*>(p))) out->emplace(sql);
  return 0;
}

// The listing's statements: the game's rows in order, then one row.
struct Listing {
  std::string order;
  std::string row;
};

struct World : tvl::bench::CommandWorld {
  fs::path copy;    // the anchor's database
  Listing listing;  // as the listing runs them

  explicit World(int installs) : CommandWorld("tvl-install-commands-bench") {
    auto layout = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    fill(db, base, installs);
    copy = base / "anchor.db";
    TVL_MUST(db.conn()->execute("VACUUM INTO ?1", copy.string()));
    (void)TVL_MUST(tvl::db::Db::open(copy));  // in WAL, as the application opens it

    serve_files(db, layout);
    record(db);
  }

  // The listing's statements, recorded from a call of the listing after a
  // first one (which reconciled the new rows), as every later call runs.
  void record(const tvl::db::Db& db) {
    if (list_installs() < 0) tvl::bench::peer_failed("list_installs failed");
    std::set<std::string> ran;
    ::sqlite3_trace_v2(db.conn()->raw(), SQLITE_TRACE_STMT, &record_statement, &ran);
    const double listed = list_installs();
    ::sqlite3_trace_v2(db.conn()->raw(), 0, nullptr, nullptr);
    if (listed < 0) tvl::bench::peer_failed("list_installs failed");
    for (const auto& s : ran) {
      if (s.starts_with("SELECT installs.rowid FROM installs WHERE installs.game_id=?1")) listing.order = s;
      if (s.starts_with("SELECT installs.id") && s.ends_with("WHERE installs.rowid=?1")) listing.row = s;
    }
    if (listing.order.empty() || listing.row.empty()) tvl::bench::peer_failed("the listing's statements were not traced");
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

// The anchor: the listing's statements in one read transaction, every
// column of every row read, on a connection opened once as a page's
// process would keep it, with SQLite's default settings.
struct Select {
  sqlite3* db = nullptr;
  sqlite3_stmt* order = nullptr;
  sqlite3_stmt* row = nullptr;
  std::vector<sqlite3_int64> ids;
  Select(const fs::path& file, const Listing& listing) {
    if (::sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        ::sqlite3_prepare_v2(db, listing.order.c_str(), -1, &order, nullptr) != SQLITE_OK ||
        ::sqlite3_prepare_v2(db, listing.row.c_str(), -1, &row, nullptr) != SQLITE_OK)
      tvl::bench::peer_failed(fmt::format("SQLite on the copy: {}", ::sqlite3_errmsg(db)));
  }
  ~Select() {
    ::sqlite3_finalize(order);
    ::sqlite3_finalize(row);
    ::sqlite3_close(db);
  }
  // Seconds of one run, or -1.
  double run() {
    std::size_t bytes = 0;
    bool done = true;
    const double s = tvl::bench::seconds_of([&] {
      done = ::sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
      ids.clear();
      ::sqlite3_bind_text(order, 1, kGame, -1, SQLITE_STATIC);
      int rc = SQLITE_OK;
      while ((rc = ::sqlite3_step(order)) == SQLITE_ROW) ids.push_back(::sqlite3_column_int64(order, 0));
      done = done && rc == SQLITE_DONE;
      ::sqlite3_reset(order);
      for (const sqlite3_int64 id : ids) {
        ::sqlite3_bind_int64(row, 1, id);
        while ((rc = ::sqlite3_step(row)) == SQLITE_ROW)
          for (int c = 0, n = ::sqlite3_column_count(row); c < n; ++c) {
            ::sqlite3_column_text(row, c);
            bytes += static_cast<std::size_t>(::sqlite3_column_bytes(row, c));
          }
        done = done && rc == SQLITE_DONE;
        ::sqlite3_reset(row);
      }
      done = ::sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && done;
    });
    benchmark::DoNotOptimize(bytes);
    return done && bytes > 0 ? s : -1.0;
  }
};

std::map<int, double> g_ours;  // median seconds of ours by size, for the growth

void BM_list_installs_vs_select(benchmark::State& state) {
  const int installs = static_cast<int>(state.range(0));
  World w(installs);
  Select anchor(w.copy, w.listing);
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
