// modules: commands transaction db storage env runtime diagnostics_pages plugins
// The page's log reading against real tools doing the same work in the same
// run (support/pairs.h), over a game whose adapter declares 16 logs of
// 256 KiB each:
//  - BM_read_logs_page_vs_cat_wc: one `read_logs` page with the default
//    limits, the session start included (its worker and the game's
//    context), against `cat` of the same 16 files into `wc -l`. Goal:
//    within 2 ×. The session the page leaves open is ended after the
//    measurement, outside it.
//  - BM_read_logs_all_pages_vs_cat_wc: the whole read, with limits that take
//    in every byte and line of the 16 files, from the first call through
//    every page its cursor leads to, against the same anchor. No goal: it
//    shows what a page walk over everything costs.
// Ours is the whole command as the page's calls run it (the frame, the
// session, the read and the JSON answers), timed in-process: a read is a
// call inside the running application, whose start-up belongs to no read;
// the anchor's process starts are therefore on its side.
//
// The files are made once per run under $TMPDIR and removed at exit.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/pages.h"
#include "files/transaction/engine.h"
#include "games/plugins/plugins.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/command_world.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLogs = 16;
constexpr std::size_t kLogBytes = 262144;

std::string adapter_json() {
  std::string logs;
  for (int i = 0; i < kLogs; ++i)
    logs += fmt::format(R"({}{{"root": "game", "path": "logs/log_{:02}.log", "platforms": ["linux"]}})",
                        i ? ", " : "", i);
  return fmt::format(R"({{
    "schemaVersion": 1, "slug": "bench", "name": "Bench", "version": "1.0.0", "platforms": ["linux"],
    "markers": [{{"path": "bench.exe", "kind": "file", "required": true, "platforms": ["linux"]}}],
    "steamAppId": null,
    "installRoots": [{{"id": "game", "kind": "game", "relativePath": ".", "platforms": ["linux"],
                      "discoveryHints": [], "notes": ""}}],
    "modTypes": [{{"id": "pak", "name": "Pak", "root": "game", "extensions": ["pak"], "notes": ""}}],
    "archiveRules": [{{"modType": "pak", "layout": "manual", "requiredFiles": [], "notes": ""}}],
    "loadOrder": {{"kind": "none", "paths": [], "notes": ""}},
    "savePaths": [], "logPaths": [{}],
    "uninstallNotes": ["Remove the pak files."],
    "sources": [{{"title": "Guide", "url": "https://docs.example.com/guide", "checkedAt": "2024-05-01"}}]
  }})",
                     logs);
}

struct World : tvl::bench::CommandWorld {
  std::string files;  // the logs, quoted for the shell

  World() : CommandWorld("tvl-diagnostics-commands-bench") {
    auto layout = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    const auto root = base / "game";
    fs::create_directories(root / "logs");
    std::ofstream(root / "bench.exe").close();
    {
      auto conn = db.conn();
      TVL_MUST(conn->execute("INSERT INTO games(id,name,slug,root_path,platform,adapter_slug,adapter_version,"
                             "created_at,updated_at) VALUES('game_1','G','g',?1,'linux','bench','1.0.0','t','t')",
                             root.string()));
      TVL_MUST(conn->execute("INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,"
                             "adapter_json,created_at,updated_at) "
                             "VALUES('bench','Bench','Bench','1.0.0','external',1,1,'/p',?1,'t','t')",
                             adapter_json()));
    }
    for (int i = 0; i < kLogs; ++i) {
      const auto path = root / "logs" / fmt::format("log_{:02}.log", i);
      std::ofstream out(path, std::ios::binary);
      std::string line;
      for (std::size_t written = 0; written < kLogBytes; written += line.size()) {
        line = fmt::format("[12:00:{:02}] [main/INFO] file {} at {:07}: the loader reports its progress\n",
                           written % 60, i, written);
        if (written + line.size() > kLogBytes) line.resize(kLogBytes - written);
        out << line;
      }
      files += fmt::format(" '{}'", path.string());
    }
    auto services = std::make_shared<tvl::commands::AppServices>();
    services->db = std::make_shared<tvl::db::Db>(db);
    services->paths = layout;
    services->file_engine.emplace(std::move(db), layout, *env);
    states->manage(services);
    states->manage(std::make_shared<tvl::diagnostics::paging::LogPageSessions>());
    serve();
  }

  // One call, answered inline; the answer, or none when it failed.
  std::optional<tvl::json::Value> call(const std::string& payload) const {
    std::optional<tvl::json::Value> out;
    tvl::commands::Invocation inv;
    inv.command = "read_logs";
    inv.payload = payload;
    inv.resolve = [&out](tvl::commands::Reply r) {
      if (r.ok) out = tvl::json::parse(r.json).value_or(tvl::json::Value());
    };
    dispatcher->dispatch(std::move(inv));
    return out;
  }

  // The first page with the default limits; the lines read, or -1 when the
  // call failed. The session it leaves open is ended by `end`.
  long first_page(std::string& cursor) const {
    auto page = call(R"({"gameId":"game_1"})");
    if (!page || !page->is_object()) return -1;
    long lines = 0;
    for (const auto& f : page->find("files")->items()) lines += static_cast<long>(f.find("lines")->items().size());
    const auto* next = page->find("nextCursor");
    cursor = next && next->is_string() ? next->as_string() : std::string();
    return lines;
  }
  void end(const std::string& cursor) const {
    if (!cursor.empty())
      call(fmt::format(R"({{"gameId":"game_1","options":{{"page":{{"cursor":"{}","cancel":true}}}}}})", cursor));
  }

  // The whole read, page after page; the lines read, or -1 when a call failed.
  long read_all() const {
    const std::string limits = R"("maxTotalBytes":4194304,"maxLinesPerFile":10000)";
    std::string payload = fmt::format(R"({{"gameId":"game_1","options":{{{}}}}})", limits);
    long lines = 0;
    for (;;) {
      auto page = call(payload);
      if (!page || !page->is_object()) return -1;
      for (const auto& f : page->find("files")->items()) lines += static_cast<long>(f.find("lines")->items().size());
      const auto* next = page->find("nextCursor");
      if (!next || !next->is_string()) return lines;
      payload = fmt::format(R"({{"gameId":"game_1","options":{{{},"page":{{"cursor":"{}"}}}}}})", limits,
                            next->as_string());
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_read_logs_page_vs_cat_wc(benchmark::State& state) {
  auto& w = world();
  std::string cursor;
  const long expected = w.first_page(cursor);
  w.end(cursor);
  if (expected <= 0) tvl::bench::peer_failed("read_logs did not read the logs");
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "read_logs page", "cat | wc -l",
        [&] {
          long lines = 0;
          std::string open;
          const double s = tvl::bench::seconds_of([&] { lines = w.first_page(open); });
          w.end(open);
          return lines == expected ? s : -1.0;
        },
        [&] { return tvl::bench::shell_seconds("cat" + w.files + " | wc -l"); });
  }
  state.counters["lines"] = static_cast<double>(expected);
}

void BM_read_logs_all_pages_vs_cat_wc(benchmark::State& state) {
  auto& w = world();
  const long expected = w.read_all();
  if (expected <= 0) tvl::bench::peer_failed("read_logs did not read the logs");
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "read_logs all pages", "cat | wc -l",
        [&] {
          long lines = 0;
          const double s = tvl::bench::seconds_of([&] { lines = w.read_all(); });
          return lines == expected ? s : -1.0;
        },
        [&] { return tvl::bench::shell_seconds("cat" + w.files + " | wc -l"); });
  }
  state.counters["lines"] = static_cast<double>(expected);
}

}  // namespace

BENCHMARK(BM_read_logs_page_vs_cat_wc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_read_logs_all_pages_vs_cat_wc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
