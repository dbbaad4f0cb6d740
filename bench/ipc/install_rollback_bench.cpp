// modules: commands install_library install_inspection install transaction db storage env runtime plugins util
// The rollback of a library install as History runs it, against the tool
// that does the same moves by hand (support/pairs.h):
//  - BM_install_rollback/N: `rollback_transaction` of a committed install
//    of N files × 4 KiB (100 to a folder) through the command table,
//    against `mv` of the same N files out of the game folder + `sync`.
//    Goals: 5,000 within 3 ×; 50,000 within 10 × the 5,000 time (linear:
//    compare the two sizes' ours_s).
// The engine's own copies the rollback removes behind its answer are gone
// before the anchor starts (untimed). Before each of our runs the entry is
// installed again with
// `plan_library_install` + `apply_plan` (untimed; its payload cache stays,
// so only the first install extracts). Ours is timed in-process (a call
// inside the running application); each side starts after a sync so that
// neither meets the other's writeback. The larger size takes
// TVL_BENCH_LARGE_PAIRS pairs (default 1), the other TVL_BENCH_PAIRS.
// Run it on cores left free of other work (taskset).
//
// The folder is made under $TMPDIR (a disk, as a game folder is) and
// removed at exit.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/command_world.h"
#include "support/library_game.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl;

constexpr std::size_t kFileBytes = 4 * 1024;
constexpr std::size_t kPerFolder = 100;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The relative path of file i, as the archive and the anchor lay it out.
fs::path relative_of(std::size_t i) { return fs::path(fmt::format("d{:04}", i / kPerFolder)) / fmt::format("f{:06}.dat", i); }

void fill(const fs::path& dir, std::size_t files) {
  std::string data(kFileBytes, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path file = dir / relative_of(i);
    if (i % kPerFolder == 0) fs::create_directories(file.parent_path());
    for (std::size_t k = 0; k < kFileBytes; ++k) data[k] = static_cast<char>((k * 131 + i * 7919) >> 3);
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
}

struct World : bench::CommandWorld {
  std::optional<db::Db> database;
  fs::path game;
  std::map<std::size_t, std::string> entries;  // files -> library entry id

  World() : CommandWorld("tvl-install-rollback-bench") {
    fs::create_directories(base / "resources" / "seven-zip");
    fs::copy_file(bench::seven_zip(), base / "resources" / "seven-zip" / "7zz", fs::copy_options::overwrite_existing);
    env = env::make_system_env(base / "resources", runtime);
    auto layout = TVL_MUST(storage::AppPaths::create(base / "data"));
    database.emplace(TVL_MUST(db::Db::open(base / "data" / "manager.db")));
    states->manage(bench::library_services(*env, *database, layout));
    serve();
    game = base / "game";
    bench::register_plugin_game(*database, game);
  }

  json::Value ok(const std::string& command, const std::string& payload) const {
    auto r = bench::call_and_wait(*dispatcher, command, payload);
    if (!r.ok) bench::peer_failed(fmt::format("{}: {}", command, r.json.substr(0, 2000)));
    return TVL_MUST(json::parse(r.json));
  }

  // The library entry of a zip of `files` files under Data/, made once.
  const std::string& entry(std::size_t files) {
    auto& id = entries[files];
    if (!id.empty()) return id;
    const fs::path members = base / "members";
    fill(members / "Data", files);
    const fs::path archive = base / "picked" / fmt::format("mod-{}.zip", files);
    fs::create_directories(archive.parent_path());
    bench::must_run(fmt::format("cd {} && '{}' a -tzip -mx1 {} . >/dev/null", quoted(members), bench::seven_zip(), quoted(archive)));
    fs::remove_all(members);
    auto preview = ok("plan_import_archive", fmt::format(R"({{"path":"{}"}})", archive.string()));
    const std::string plan_id = bench::text_at(*preview.find("plan"), "id");
    ok("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id));
    id = bench::text_at(ok("register_imported_mod", fmt::format(R"({{"gameId":"game_1","transactionId":"{}"}})", plan_id)),
                 "artifactId");
    return id;
  }

  // plan_library_install + apply_plan of the entry; the plan's id.
  std::string install(const std::string& entry_id) const {
    const auto preview = ok("plan_library_install",
                            fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter",)"
                                        R"("modType":"plugin"}}}})",
                                        entry_id));
    const std::string plan_id = bench::text_at(*preview.find("plan"), "id");
    ok("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id));
    return plan_id;
  }
};

World& world() {
  static World w;
  return w;
}

int pairs_for(std::size_t files) {
  if (files < 50000) return bench::pair_count(3);
  const char* v = std::getenv("TVL_BENCH_LARGE_PAIRS");
  return std::max(1, v ? std::atoi(v) : 1);
}

// `mv` of the N files laid out as the install's out of their folder + `sync`.
double mv_anchor(std::size_t files) {
  World& w = world();
  const fs::path moved = w.base / "anchor-moved";
  const fs::path source = w.base / "anchor-source";
  fs::remove_all(moved);
  fs::remove_all(source);
  fs::create_directories(moved);
  fill(source, files);
  // One script of one `mv` per 5,000 files (a longer command line is more
  // than the system takes); no two files share a name, so each keeps its own.
  std::string command;
  for (std::size_t i = 0; i < files; ++i) {
    if (i % 5000 == 0) command += (i ? " && mv -t " : "mv -t ") + quoted(moved);
    command += fmt::format(" {}/{}", quoted(source), relative_of(i).string());
  }
  const fs::path script = w.base / "anchor-mv.sh";
  std::ofstream(script) << command << " && sync\n";
  ::sync();
  const double s = bench::shell_seconds("sh " + quoted(script));
  fs::remove_all(moved);
  fs::remove_all(source);
  return s;
}

void BM_install_rollback(benchmark::State& state) {
  World& w = world();
  const auto files = static_cast<std::size_t>(state.range(0));
  const std::string& entry_id = w.entry(files);
  for (auto _ : state)
    bench::run_pairs(
        state, fmt::format("install rollback {}", files), "mv + sync",
        [&] {
          const std::string plan_id = w.install(entry_id);
          if (!fs::exists(w.game / "Data" / relative_of(files - 1))) return -1.0;
          ::sync();
          bool done = false;
          const double s = bench::seconds_of([&] {
            done = bench::call_and_wait(*w.dispatcher, "rollback_transaction",
                                        fmt::format(R"({{"transactionId":"{}"}})", plan_id))
                       .ok;
          });
          if (!done || fs::exists(w.game / "Data" / relative_of(0))) return -1.0;
          // The rollback removes the engine's copies behind its answer: the
          // anchor starts once they are gone, so that neither meets the
          // other's disk work.
          const fs::path aside = w.base / "data" / "backups" / (plan_id + "-discarded");
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
          while (fs::exists(aside) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (fs::exists(aside) || fs::exists(w.game / ".tvl-retained")) return -1.0;
          return s;
        },
        [&] { return mv_anchor(files); }, {.pairs = pairs_for(files), .warm_up = files < 50000});
}

}  // namespace

BENCHMARK(BM_install_rollback)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
