// modules: plugin_workflow transaction trash plugins db storage util env runtime json
// The agent-draft clean-up's two queries: cleanup_consumed_agent_drafts
// without a draft id over 1,000 committed agent drafts of which none is
// consumed (each with one committed deployment row and one publication in
// progress, so nothing moves), against the sqlite3 command-line tool running
// the same candidate query and the same consumption statement once per
// candidate on a copy of the same file. Goal: ours / sqlite3 at most 2.
// BM_cleanup_vs_sqlite3 pairs the two in turn (support/pairs.h). Ours runs
// in this process on the open engine, as start-up and every apply run it
// (a child would mostly time opening and migrating the database); the
// anchor is one sqlite3 process, whose start is a few milliseconds.
//
// The rows are written directly (the benchmark measures the queries, not
// the plans that would make them); the data folder lives under $TMPDIR and
// is removed at exit.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/draft_cleanup/cleanup.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace cleanup = tvl::plugin_workflow::draft_cleanup;

constexpr int kDrafts = 1000;

struct Draft {
  std::string id, slug, adapter_path, write_transaction;
};

// One SQL text quoted for the sqlite3 shell.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

struct World {
  fs::path base;
  std::unique_ptr<tvl::runtime::Runtime> runtime =
      std::make_unique<tvl::runtime::Runtime>(tvl::runtime::RuntimeOptions{.workers = 2});
  std::unique_ptr<tvl::env::Env> env = tvl::env::make_system_env(fs::path(), *runtime);
  std::optional<tvl::transaction::FileEngine> engine;
  std::vector<Draft> drafts;
  fs::path copy;
  fs::path script;

  World() {
    std::string templ = (fs::temp_directory_path() / "tvl-cleanup-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = fs::canonical(templ);
    auto paths = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    engine.emplace(db, paths, *env);
    {
      auto conn = db.conn();
      auto tx = TVL_MUST(conn->begin());
      for (int i = 0; i < kDrafts; ++i) {
        Draft d;
        d.slug = fmt::format("bench-{:04}", i);
        d.id = tvl::util::new_id("draft");
        d.write_transaction = tvl::util::new_id("txn");
        const fs::path dir = paths.staging() / "plugin-drafts" / d.id / d.slug;
        d.adapter_path = (dir / "adapter.json").string();
        const std::string deployment = tvl::util::new_id("txn");
        TVL_MUST(conn->execute(
            "INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES(?1,'files','committed','{}','t')",
            d.write_transaction));
        TVL_MUST(conn->execute(
            "INSERT INTO plugin_drafts(id,slug,path,write_transaction_id,created_at) VALUES(?1,?2,?3,?4,'t')", d.id,
            d.slug, dir.string(), d.write_transaction));
        TVL_MUST(conn->execute("INSERT INTO agent_plugin_drafts(draft_id) VALUES(?1)", d.id));
        const std::string plan = fmt::format(R"({{"entries":[{{"operation":{{"op":"copy","src":"{}"}}}}]}})", d.adapter_path);
        TVL_MUST(conn->execute(
            "INSERT INTO file_transactions(id,kind,status,plan_json,created_at) VALUES(?1,'files','committed',?2,'t')",
            deployment, plan));
        TVL_MUST(conn->execute(
            "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
            "VALUES(?1,?2,'{}',?3,'t')",
            deployment, d.slug, (paths.plugins() / "games" / d.slug).string()));
        TVL_MUST(conn->execute(
            "INSERT INTO plugin_publications(id,preview_json,digest,state,phase,created_at,updated_at) "
            "VALUES(?1,?2,?3,'pending','upload','t','t')",
            tvl::util::new_id("pub"),
            fmt::format(R"({{"source":{{"draftId":"{}","writeTransactionId":"{}"}}}})", d.id, d.write_transaction),
            tvl::util::new_id("digest")));
        drafts.push_back(std::move(d));
      }
      TVL_MUST(tx.commit());
      TVL_MUST(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    copy = base / "copy.db";
    fs::copy_file(base / "data" / "manager.db", copy);
    std::string text = ".parameter init\n.parameter set ?1 NULL\n" + std::string(cleanup::candidates_sql()) + ";\n";
    for (const auto& d : drafts) {
      text += fmt::format(".parameter set ?1 {}\n.parameter set ?2 {}\n.parameter set ?3 {}\n.parameter set ?4 {}\n",
                          sql_text(d.slug), sql_text(d.adapter_path), sql_text(d.id), sql_text(d.write_transaction));
      text += std::string(cleanup::consumed_sql()) + ";\n";
    }
    script = base / "anchor.sql";
    FILE* out = std::fopen(script.c_str(), "wb");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) std::exit(1);
    std::fclose(out);
  }
  ~World() {
    engine.reset();
    env.reset();
    runtime.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

World& world() {
  static World w;
  return w;
}

double ours_seconds() {
  auto& w = world();
  const double s = tvl::bench::seconds_of([&] { cleanup::cleanup_consumed_agent_drafts(*w.engine, std::nullopt); });
  return s;
}

double anchor_seconds() {
  auto& w = world();
  return tvl::bench::shell_seconds(fmt::format("sqlite3 '{}' < '{}'", w.copy.string(), w.script.string()));
}

void BM_cleanup_vs_sqlite3(benchmark::State& state) {
  world();
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "agent draft clean-up", "sqlite3", ours_seconds, anchor_seconds)) return;
  // Nothing may have moved.
  auto conn = world().engine->db().conn();
  state.counters["deletions"] = static_cast<double>(TVL_MUST(conn->query_row<std::int64_t>("SELECT count(*) FROM plugin_draft_deletions")));
  state.counters["drafts"] = kDrafts;
}

}  // namespace

BENCHMARK(BM_cleanup_vs_sqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
