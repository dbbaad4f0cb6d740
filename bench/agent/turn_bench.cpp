// modules: agent_runtime agent_events agent_chat_strings agent_policy transaction storage settings db env runtime json
// One agent turn whose reply streams as 4,000 deltas of 16 bytes (64,000
// bytes of text) from a scripted chat-completions server on 127.0.0.1:
// `AgentRuntime::run_turn` from the context build to the stored reply, every
// delta written to the message and the event log in its own transaction
// and delivered to the sink.
// Anchor: `curl -N` draining the same scripted answer from the same server,
// plus the SQLite library itself (its C interface, in this process, on a
// connection of its own) running 4,000 transactions of one single-row
// UPDATE (the reply grown by the delta, as ours stores it) and one INSERT
// into the event log, each statement prepared once and bound per delta, on
// a database made by the db module (same schema and triggers), under the
// pragmas the db module sets on its connections. The `sqlite3` shell is
// not the anchor: it parses every statement again and is about 3 times
// slower on the same SQL. The two run in turn (support/pairs.h); goal ours
// / (curl + SQLite) ≤ 1.5.
//
// Ours stays in this process, the way the application runs a turn: building
// the runtime (migrations, recovery) is start-up work, not the turn's, and
// the anchor's curl start is a few milliseconds.
//
// Memory: "rss_reply_growth_kib" is how far the resident size rose from the
// first delta to the last one, "rss_peak_growth_kib" how far the peak
// resident size (reset through /proc/self/clear_refs before the turn) rose
// above the size before the turn: the medians over the measured turns, with
// the largest as "*_max_kib" (each turn's on stderr). They stay flat
// whatever the reply's length (TVL_BENCH_TURN_DELTAS sets the number of
// deltas); what one of the first turns adds is the database's page cache
// filling towards its fixed bound.
//
// The data folder and the anchor's database are made under
// TVL_BENCH_TURN_DIR (default /dev/shm, a tmpfs, so that what is measured is
// the work of the two sides rather than the disk's flushes; on a disk both
// sides wait for one flush per commit, as synchronous = FULL asks) and
// removed at exit.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/chat_strings/chat_strings.h"
#include "agent/events/events.h"
#include "agent/runtime/runtime.h"
#include "chat_script.h"
#include "files/transaction/engine.h"
#include "http_server.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/settings/settings.h"
#include "store/storage/storage.h"
#include "support/pairs.h"
#include "support/process_status.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tvl::agent::runtime;
namespace chat = tvl::test::chat;
using tvl::bench::status_kib;

constexpr std::size_t kDeltaBytes = 16;

int delta_count() {
  const char* n = std::getenv("TVL_BENCH_TURN_DELTAS");
  const int v = n ? std::atoi(n) : 4000;
  return v > 0 ? v : 4000;
}

fs::path work_dir() {
  const char* d = std::getenv("TVL_BENCH_TURN_DIR");
  return fs::path(d ? d : "/dev/shm") / fmt::format("tvl-turn-bench-{}", ::getpid());
}

// The k-th delta's text: 16 printable bytes that differ from delta to delta.
std::string delta_text(int k) { return fmt::format("{:>15} ", k); }

// The scripted answer: one content event per delta, the finish reason and
// the end marker.
std::string reply_body(int deltas) {
  std::string body;
  for (int k = 0; k < deltas; ++k) body += chat::content_event(delta_text(k));
  return body + chat::finish_event("stop") + chat::kDone;
}

// The anchor's writes through the SQLite library: the db module's
// connection pragmas (WAL is kept in the file), the reply emptied, then one
// transaction per delta; the seconds taken, or -1.
double sqlite_library_seconds(const fs::path& file, int deltas) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  bool ok = true;
  const auto exec = [&](const char* sql) { ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* insert = nullptr;
  const double s = tvl::bench::seconds_of([&] {
    exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA synchronous = FULL;");
    exec("UPDATE messages SET content='' WHERE id='msg_anchor'");
    ok = ok && sqlite3_prepare_v2(db, "UPDATE messages SET content=content||?1,reasoning='' WHERE id='msg_anchor'", -1,
                                  &update, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT INTO agent_events (turn_id,conversation_id,message_id,kind,payload_json,"
                                  "created_at) VALUES('turn_anchor','conv_anchor','msg_anchor','delta',?1,"
                                  "'2026-01-01T00:00:00.000Z')",
                                  -1, &insert, nullptr) == SQLITE_OK;
    for (int k = 0; k < deltas && ok; ++k) {
      const std::string text = delta_text(k);
      const std::string payload = fmt::format(R"({{"content":"{}","reasoning":""}})", text);
      exec("BEGIN");
      sqlite3_bind_text(update, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      ok = ok && sqlite3_step(update) == SQLITE_DONE;
      sqlite3_reset(update);
      sqlite3_bind_text(insert, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      ok = ok && sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
      exec("COMMIT");
    }
  });
  sqlite3_finalize(update);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ok ? s : -1;
}

// A data folder with the runtime over it, and the anchor's database beside.
struct World {
  fs::path root = work_dir();
  tvl::runtime::Runtime pool;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::transaction::FileEngine> engine;
  std::optional<rt::AgentRuntime> runtime;
  std::atomic<int> deltas_seen{0};
  std::atomic<long> rss_first_kib{0};
  std::atomic<long> rss_last_kib{0};
  int deltas = delta_count();

  World() {
    fs::remove_all(root);
    fs::create_directories(root);
    env = tvl::env::make_system_env({}, pool);
    auto paths = tvl::storage::AppPaths::create(root / "data");
    auto db = tvl::db::Db::open(root / "data" / "manager.db");
    if (!paths || !db) std::exit(1);
    engine.emplace(*db, *paths, *env);
    // The sink notes the resident size at the first and the last delta.
    auto sink = std::make_shared<const tvl::agent::events::Sink>([this](const tvl::agent::events::AgentEvent& e) {
      if (e.kind != "delta") return;
      const int n = ++deltas_seen;
      if (n == 1) rss_first_kib = status_kib("VmRSS:");
      if (n == deltas) rss_last_kib = status_kib("VmRSS:");
    });
    tvl::settings::Settings settings(*db, nullptr, *env);
    runtime.emplace(TVL_MUST(rt::AgentRuntime::with_runtime(*engine, std::move(settings), nullptr, sink, {})));

    // The anchor's database: the same schema, its own conversation and reply.
    auto anchor = TVL_MUST(tvl::db::Db::open(root / "anchor.db"));
    {
      auto conn = anchor.conn();
      TVL_MUST(conn->execute("INSERT INTO conversations(id,created_at,updated_at) VALUES('conv_anchor','t','t')"));
    }
    TVL_MUST(rt::append_message(anchor, "conv_anchor", "user", "hi", std::nullopt, std::nullopt));
    {
      auto conn = anchor.conn();
      TVL_MUST(conn->execute("INSERT INTO messages(id,conversation_id,role,content,created_at) "
                             "VALUES('msg_anchor','conv_anchor','assistant','','t')"));
    }
  }
  ~World() {
    runtime.reset();
    engine.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One turn in a fresh conversation (made before the clock starts); the
  // stored reply is checked afterwards.
  double turn(int n, const std::string& base_url) {
    const std::string conversation = fmt::format("conv_{}", n);
    const auto& db = runtime->db();
    {
      auto conn = db.conn();
      TVL_MUST(conn->execute("INSERT INTO conversations(id,created_at,updated_at) VALUES(?1,'t','t')", conversation));
    }
    TVL_MUST(rt::append_message(db, conversation, "user", "hi", std::nullopt, std::nullopt));
    tvl::runtime::CancellationToken cancel;
    {
      std::lock_guard lock(runtime->active_turns->mutex);
      runtime->active_turns->turns[conversation] = rt::ActiveTurn{fmt::format("turn_{}", n), cancel};
    }
    tvl::settings::AppSettings app;
    app.base_url = base_url;
    app.model = "bench-model";
    const rt::TurnRequest request{.conversation_id = conversation, .content = "hi"};
    std::string latest;
    deltas_seen = 0;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    tvl::Result<void> outcome;
    const double s = tvl::bench::seconds_of([&] {
      outcome = runtime->run_turn(app, request, tvl::agent::policy::PermissionMode::RequestApproval, cancel, latest,
                                  "zh-CN", tvl::agent::chat_strings::for_locale("zh-CN"));
    });
    const long peak = status_kib("VmHWM:");
    {
      std::lock_guard lock(runtime->active_turns->mutex);
      runtime->active_turns->turns.erase(conversation);
    }
    if (!outcome) {
      std::fprintf(stderr, "turn failed: %s\n", outcome.error().debug().c_str());
      return -1;
    }
    auto conn = db.conn();
    const auto length = TVL_MUST(conn->query_row<std::int64_t>("SELECT length(content) FROM messages WHERE id=?1", latest));
    if (deltas_seen != deltas || length != static_cast<std::int64_t>(kDeltaBytes) * deltas) {
      std::fprintf(stderr, "turn stored %lld bytes over %d deltas\n", static_cast<long long>(length),
                   deltas_seen.load());
      return -1;
    }
    std::fprintf(stderr, "  turn %d: resident size +%ld KiB from the first delta to the last, peak +%ld KiB\n", n,
                 rss_last_kib - rss_first_kib, peak - before);
    // The first turn is the unmeasured warm-up (the caches fill).
    if (n > 0) {
      reply_growth_kib.push_back(static_cast<double>(rss_last_kib - rss_first_kib));
      peak_growth_kib.push_back(static_cast<double>(peak - before));
    }
    return s;
  }
  std::vector<double> reply_growth_kib;
  std::vector<double> peak_growth_kib;
};

void BM_turn_vs_curl_and_sqlite(benchmark::State& state) {
  World world;
  const std::string body = reply_body(world.deltas);
  tvl::test::HttpServer server;
  server.route("/v1/chat/completions", [&body](tvl::test::HttpExchange& ex) {
    ex.reply(200, body, {{"Content-Type", "text/event-stream"}});
  });
  const std::string base_url = server.url("/v1");
  const std::string curl_command =
      fmt::format("curl -N -s -X POST -H 'Content-Type: application/json' --data-binary '{{}}' '{}' > /dev/null",
                  server.url("/v1/chat/completions"));
  int n = 0;
  std::vector<double> curl_times, sqlite_times;
  const auto ours = [&] { return world.turn(n++, base_url); };
  const auto anchor = [&] {
    const double c = tvl::bench::shell_seconds(curl_command);
    const double q = sqlite_library_seconds(world.root / "anchor.db", world.deltas);
    if (c < 0 || q < 0) return -1.0;
    curl_times.push_back(c);
    sqlite_times.push_back(q);
    return c + q;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "turn", "curl -N + SQLite library", ours, anchor)) return;
  state.counters["curl_s"] = tvl::bench::median(curl_times);
  state.counters["sqlite_s"] = tvl::bench::median(sqlite_times);
  state.counters["deltas"] = world.deltas;
  const auto largest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  state.counters["rss_reply_growth_kib"] = tvl::bench::median(world.reply_growth_kib);
  state.counters["rss_reply_growth_max_kib"] = largest(world.reply_growth_kib);
  state.counters["rss_peak_growth_kib"] = tvl::bench::median(world.peak_growth_kib);
  state.counters["rss_peak_growth_max_kib"] = largest(world.peak_growth_kib);
}
BENCHMARK(BM_turn_vs_curl_and_sqlite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
