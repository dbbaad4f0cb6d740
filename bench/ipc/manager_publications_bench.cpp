// modules: commands manager_publication plugin_publish publication_copy transaction db storage env runtime util json
// `list_manager_publications` of one page of 50 catalog publication records
// whose previews hold the largest publication copy files (adapter.json at
// its 256 KiB cap, SKILL.md at 128 KiB: about 400 KiB a record), against
// `sqlite3 manager.db "select preview_json from manager_publications order
// by rowid desc limit 50" | jq -c . > /dev/null` over the same rows. Goal:
// ours / anchor at most 2. BM_list_vs_sqlite3_jq pairs the two in turn
// (support/pairs.h).
//
// Ours is the whole command as the page's call runs it (the frame, the
// blocking closure, the page query, each record's load with its digest
// recomputed over both files and its checks, and the JSON answer), timed
// in-process: a listing is a call inside the running application, whose
// start-up belongs to no listing; the anchor's process starts are on its
// side. BM_list is ours alone.
//
// The database is made once per run under $TMPDIR and removed at exit.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/publication_copy/copy.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/adapter_package.h"
#include "support/command_world.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl;

constexpr int kRecords = 50;
constexpr std::size_t kAdapterBytes = 256 * 1024;
constexpr std::size_t kSkillBytes = 128 * 1024;

struct World : tvl::bench::CommandWorld {
  std::string anchor;

  World() : CommandWorld("tvl-manager-publications-bench") {
    auto layout = TVL_MUST(storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(db::Db::open(layout.database()));
    // The records name the site the commands use by default.
    const auto site = plugin_publish::MakerSite::configured();
    for (int i = 0; i < kRecords; ++i) {
      const std::string slug = fmt::format("bench-{:03}", i);
      std::string adapter = bench::adapter_manifest(slug);
      adapter.append(kAdapterBytes - adapter.size(), ' ');
      std::string skill = fmt::format("---\nname: {}\ndescription: Installs mods.\n---\n", slug);
      skill.append(kSkillBytes - skill.size(), 'x');
      manager_publication::PublicationPreview p;
      p.source = plugin_publish::PublicationSource{plugin_publish::DraftSource{util::new_id("draft"), util::new_id("txn")}};
      p.slug = slug;
      p.version = "1.0.0";
      p.tags = {"bench", "tools"};
      p.files = {publication_copy::file("adapter.json", adapter), publication_copy::file("SKILL.md", skill)};
      p.destination = site.endpoint;
      p.digest = TVL_MUST(p.checked_digest(site));
      auto conn = db.conn();
      TVL_MUST(conn->execute(
          "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,approved_digest,"
          "remote_json,state,created_at,updated_at) VALUES(?1,?2,?3,?4,'1.0.0',NULL,NULL,NULL,'intended',"
          "'2024-01-01T00:00:00.000Z','2024-01-01T00:00:00.000Z')",
          util::new_id("manager_publish"), TVL_MUST(json::to_text(p)), p.digest, slug));
    }
    anchor = fmt::format(
        "sqlite3 '{}' \"select preview_json from manager_publications order by rowid desc limit 50\" | jq -c . "
        ">/dev/null",
        layout.database().string());
    auto services = std::make_shared<commands::AppServices>();
    services->db = std::make_shared<db::Db>(db);
    services->paths = layout;
    services->file_engine.emplace(std::move(db), layout, *env);
    states->manage(services);
    serve();
  }

  // One page, answered inline; the answer's size, or -1 when it failed or
  // held fewer records than were made.
  long list() const {
    long size = -1;
    commands::Invocation inv;
    inv.command = "list_manager_publications";
    inv.resolve = [&size](commands::Reply r) {
      std::size_t records = 0;
      for (auto at = r.json.find(R"("state":"intended")"); at != std::string::npos;
           at = r.json.find(R"("state":"intended")", at + 1))
        ++records;
      size = r.ok && records == kRecords ? static_cast<long>(r.json.size()) : -1;
    };
    dispatcher->dispatch(std::move(inv));
    return size;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_list_vs_sqlite3_jq(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    if (!bench::run_pairs(
            state, "catalog publication page", "sqlite3 | jq -c",
            [&] {
              long size = 0;
              const double s = bench::seconds_of([&] { size = w.list(); });
              return size > 0 ? s : -1.0;
            },
            [&] { return bench::shell_seconds(w.anchor); }))
      return;
  }
  state.counters["records"] = kRecords;
}

void BM_list(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.list());
}

}  // namespace

BENCHMARK(BM_list_vs_sqlite3_jq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_list)->Unit(benchmark::kMillisecond)->Iterations(3);
