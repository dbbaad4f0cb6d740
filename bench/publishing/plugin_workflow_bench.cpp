// modules: plugin_workflow transaction trash plugins db storage util env runtime json
// Reconciling 100 installed adapter packages of about 50 KB each (both files
// read and hashed, each one's committed deployment record read and proved
// against its plan and draft) against `sha256sum` over the same 200 files
// plus `jq empty` over the 100 stored records. Goal: ours / anchor at most
// 3. BM_reconcile_vs_sha256sum_jq pairs the two in turn (support/pairs.h).
// Ours runs in this process on the open engine, as start-up and every apply
// run it: a child process would mostly time opening and migrating the
// database, which is not the reconciliation's work. The packages are
// already registered, so a run writes nothing. BM_reconcile is ours alone.
//
// The data folder is made once per run under $TMPDIR (through the real
// draft and install plans) and removed at exit.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "files/trash/trash.h"
#include "games/plugins/plugins.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "publishing/plugin_workflow/component.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/install.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/adapter_package.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using tvl::plugin_workflow::reconcile_deployments;

constexpr int kPackages = 100;
constexpr std::size_t kPackageBytes = 50 * 1024;

struct World {
  fs::path base;
  // The machine's own clock and disk space, and the runtime they need.
  std::unique_ptr<tvl::runtime::Runtime> runtime =
      std::make_unique<tvl::runtime::Runtime>(tvl::runtime::RuntimeOptions{.workers = 2});
  std::unique_ptr<tvl::env::Env> env = tvl::env::make_system_env(fs::path(), *runtime);
  std::optional<tvl::transaction::FileEngine> engine;
  std::vector<std::string> files;    // the 200 package files
  std::vector<std::string> records;  // the 100 records, one file each

  World() {
    std::string templ = (fs::temp_directory_path() / "tvl-workflow-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = fs::canonical(templ);
    auto paths = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    engine.emplace(db, paths, *env);
    engine->add_participant(tvl::trash::make_participant());
    engine->add_participant(tvl::plugin_workflow::make_participant());
    for (int i = 0; i < kPackages; ++i) {
      const std::string slug = fmt::format("bench-{:03}", i);
      const std::string adapter = tvl::bench::adapter_manifest(slug);
      std::string skill = fmt::format("---\nname: {}\ndescription: Installs mods.\n---\n", slug);
      skill.append(kPackageBytes - adapter.size() - skill.size(), 'x');
      auto draft = TVL_MUST(tvl::plugin_workflow::plan_write_draft(*engine, slug, adapter, skill));
      TVL_MUST(engine->approve_plan(draft.plan.id));
      TVL_MUST(engine->apply_file_ops(draft.plan.id));
      auto deployment = TVL_MUST(tvl::plugin_workflow::plan_install_plugin(*engine, draft.draft.id));
      TVL_MUST(engine->approve_plan(deployment.plan.id));
      auto applied = TVL_MUST(engine->apply_file_ops(deployment.plan.id));
      TVL_MUST(tvl::plugin_workflow::reconcile_after_apply(*engine, applied));
      const fs::path installed = base / "data" / "plugins" / "games" / slug;
      files.push_back((installed / "adapter.json").string());
      files.push_back((installed / "SKILL.md").string());
      const fs::path record = base / "records" / (slug + ".json");
      fs::create_directories(record.parent_path());
      std::string json;
      {
        auto conn = engine->db().conn();
        json = TVL_MUST(conn->query_row<std::string>(
            "SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", deployment.plan.id));
      }
      FILE* out = std::fopen(record.c_str(), "wb");
      if (out == nullptr || std::fwrite(json.data(), 1, json.size(), out) != json.size()) std::exit(1);
      std::fclose(out);
      records.push_back(record.string());
    }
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

double anchor_seconds() {
  auto& w = world();
  std::string command = "sha256sum";
  for (const auto& f : w.files) command += " '" + f + "'";
  command += " && jq empty";
  for (const auto& r : w.records) command += " '" + r + "'";
  return tvl::bench::shell_seconds(command);
}

double ours_seconds() {
  auto& w = world();
  std::size_t registered = 0;
  const double s = tvl::bench::seconds_of([&] {
    auto report = TVL_MUST(reconcile_deployments(*w.engine));
    registered = report.registered.size();
  });
  return registered == kPackages ? s : -1;
}

void BM_reconcile(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(TVL_MUST(reconcile_deployments(*w.engine)));
}

void BM_reconcile_vs_sha256sum_jq(benchmark::State& state) {
  world();
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "plugin reconciliation", "sha256sum + jq empty", ours_seconds, anchor_seconds))
      return;
  state.counters["packages"] = kPackages;
}

}  // namespace

BENCHMARK(BM_reconcile_vs_sha256sum_jq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_reconcile)->Unit(benchmark::kMillisecond)->Iterations(5);
