// modules: agent_events history db json util
// The conversation list against a real tool doing the same work in the same
// run (support/pairs.h):
//  - BM_list_conversations_vs_sqlite3: `list_conversations(false)` over
//    1,000 conversations (every tenth with a running turn waiting for an
//    approval, a third with their own permission mode, about 20 events
//    each) against one `sqlite3` process running the listing statement,
//    the 1,000 permission lookups and the 100 pending-interaction lookups
//    on the same file. Goal: within 2 ×.
// Ours is timed in-process, not as a whole process: the list is a call
// inside the running application, whose start-up belongs to no listing;
// the anchor's process start (a few milliseconds) is therefore on its side.
//
// The files are made once per run under $TMPDIR and removed at exit.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/events/events.h"
#include "agent/history/history.h"
#include "store/db/db.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kConversations = 1000;
constexpr int kTurns = 3;
constexpr int kEventsPerTurn = 7;

// The statements the list runs, as it runs them.
constexpr std::string_view kListSql =
    "WITH latest_turns AS (SELECT conversation_id, MAX(rowid) turn_row FROM agent_turns GROUP BY conversation_id) "
    "SELECT c.id,c.title,c.game_id,c.task_summary,c.archived,c.pinned,c.message_count,c.created_at,c.updated_at,"
    "t.id AS turn_id,t.status AS turn_status,"
    "COALESCE((SELECT MAX(seq) FROM agent_events WHERE conversation_id=c.id),0) AS event_seq,"
    "c.category,c.workspace_game_ids_json,c.auto_title_pending FROM conversations c "
    "LEFT JOIN latest_turns lt ON lt.conversation_id=c.id LEFT JOIN agent_turns t ON t.rowid=lt.turn_row "
    "WHERE c.archived=0 ORDER BY c.pinned DESC,c.updated_at DESC,c.rowid DESC;\n";

std::string conversation_id(int i) { return fmt::format("conv_{:06}", i); }
std::string turn_id(int i, int t) { return fmt::format("turn_{:06}_{}", i, t); }
bool running(int i) { return i % 10 == 0; }

struct World {
  fs::path base;
  std::optional<tvl::db::Db> db;

  World() {
    std::string templ = (fs::temp_directory_path() / "tvl-conversation-list-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = fs::canonical(templ);
    make_database();
    make_anchor_script();
  }
  ~World() {
    db.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void make_database() {
    db.emplace(TVL_MUST(tvl::db::Db::open(base / "manager.db")));
    const tvl::agent::events::Events events(*db, nullptr);
    auto conn = db->conn();
    auto tx = TVL_MUST(conn->begin(tvl::db::TransactionMode::Immediate));
    for (int i = 0; i < kConversations; ++i) {
      const auto conv = conversation_id(i);
      TVL_MUST(conn->execute(
          "INSERT INTO conversations(id,title,created_at,updated_at,pinned,message_count) VALUES(?1,?2,?3,?3,?4,?5)",
          conv, fmt::format("对话 {}", i), fmt::format("2025-01-{:02}T00:00:{:02}.000Z", 1 + i % 28, i % 60),
          i % 50 == 0, std::int64_t{kTurns * 2}));
      if (i % 3 == 0)
        TVL_MUST(conn->execute("INSERT INTO settings(key,value) VALUES(?1,'\"auto_approve\"')",
                               fmt::format("conversation.{}.permission_mode", conv)));
      for (int t = 0; t < kTurns; ++t) {
        const bool open = running(i) && t == kTurns - 1;
        const auto turn = turn_id(i, t);
        TVL_MUST(conn->execute("INSERT INTO agent_turns(id,conversation_id,status,created_at) VALUES(?1,?2,?3,'t')",
                               turn, conv, open ? "running" : "done"));
        for (int e = 0; e < kEventsPerTurn; ++e) {
          auto payload = tvl::json::Value::object();
          payload.add("delta", fmt::format("片段 {}", e));
          TVL_MUST(events.record(*conn, turn, conv, std::nullopt, "delta", payload));
        }
        // Every turn asked twice; the running one still waits for the first.
        for (int a = 0; a < 2; ++a) {
          const auto approval = fmt::format("{}_a{}", turn, a);
          TVL_MUST(conn->execute(
              "INSERT INTO approvals(id,conversation_id,kind,title,status,created_at) VALUES(?1,?2,'tool',?3,?4,'t')",
              approval, conv, a == 0 ? "ask_user" : "write_file", open && a == 0 ? "pending" : "approved"));
          auto payload = tvl::json::Value::object();
          payload.add("approvalId", approval);
          TVL_MUST(events.record(*conn, turn, conv, std::nullopt, "approval-request", payload));
        }
      }
    }
    TVL_MUST(tx.commit());
  }

  // The listing, then the lookups in the order the list makes them.
  void make_anchor_script() {
    std::ofstream out(base / "list.sql", std::ios::binary);
    out << kListSql;
    for (int i = 0; i < kConversations; ++i) {
      const auto conv = conversation_id(i);
      out << fmt::format("SELECT value FROM settings WHERE key='conversation.{}.permission_mode';\n", conv);
      if (!running(i)) continue;
      out << fmt::format(
          "SELECT a.id, CASE WHEN a.title='ask_user' THEN 'waiting-answer' ELSE 'waiting-approval' END "
          "FROM agent_events e JOIN approvals a ON a.id=json_extract(e.payload_json,'$.approvalId') "
          "WHERE e.conversation_id='{0}' AND e.turn_id='{1}' AND e.kind='approval-request' "
          "AND a.conversation_id='{0}' AND a.status='pending' ORDER BY e.seq DESC LIMIT 1;\n",
          conv, turn_id(i, kTurns - 1));
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_list_conversations_vs_sqlite3(benchmark::State& state) {
  auto& w = world();
  const tvl::history::History history(*w.db);
  const auto command = fmt::format("sqlite3 '{}' < '{}'", (w.base / "manager.db").string(), (w.base / "list.sql").string());
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "list_conversations", "sqlite3",
        [&] {
          return tvl::bench::seconds_of([&] {
            auto list = TVL_MUST(history.list_conversations(false));
            int waiting = 0;
            for (const auto& c : list) waiting += c.agent_status && c.agent_status->pending ? 1 : 0;
            if (list.size() != kConversations || waiting != kConversations / 10) std::exit(1);
            benchmark::DoNotOptimize(list);
          });
        },
        [&] { return tvl::bench::shell_seconds(command); });
  }
}

}  // namespace

BENCHMARK(BM_list_conversations_vs_sqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
