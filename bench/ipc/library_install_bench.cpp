// modules: commands install_library install_inspection install transaction db storage env runtime plugins util
// The install of a filed library archive as the window runs it, against
// the tools that do the same work by hand (support/pairs.h):
//  - BM_LibraryInstall_vs_7zz_x_sha256sum: `plan_library_install` of a
//    512 MiB zip of 1,000 files (TVL_BENCH_LIBRARY_MIB to change its size)
//    through the command table, then `apply_plan` of the plan, against
//    `7zz x` of the same archive into a scratch folder plus `sha256sum` of
//    the archive. Goal ≤ 1.5. Each of our runs starts from a library entry
//    without its payload cache (as the first install of a download does)
//    and is undone afterwards, outside the time; the anchor's folder
//    is removed after each of its runs. The files live under
//    TVL_BENCH_LIBRARY_DIR (default /dev/shm, a tmpfs, so that the disk is
//    not what is measured).
// Ours is the two calls as the page makes them (the frame, the work and the
// JSON answers), timed in-process: calls inside the running application,
// whose start-up belongs to no call; the anchor's process starts are on its
// side. Run it on cores left free of other work (taskset).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/command_world.h"
#include "support/library_game.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl;

constexpr int kFiles = 1000;

fs::path library_dir() {
  const char* d = std::getenv("TVL_BENCH_LIBRARY_DIR");
  return fs::path(d ? d : "/dev/shm") / fmt::format("tvl-library-install-bench-{}", ::getpid());
}

std::uint64_t archive_bytes() {
  const char* mib = std::getenv("TVL_BENCH_LIBRARY_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 512) << 20;
}

struct World {
  fs::path base;
  runtime::Runtime runtime;
  std::unique_ptr<env::Env> env;
  std::shared_ptr<commands::StateRegistry> states = std::make_shared<commands::StateRegistry>();
  std::optional<commands::Dispatcher> dispatcher;
  std::optional<db::Db> database;
  fs::path archive;  // the picked file, outside the data folder
  fs::path game;
  std::string entry_id;
  fs::path cache;  // the entry's payload cache, removed before each of our runs

  World() {
    base = library_dir();
    fs::create_directories(base / "resources" / "seven-zip");
    base = fs::canonical(base);
    fs::copy_file(bench::seven_zip(), base / "resources" / "seven-zip" / "7zz", fs::copy_options::overwrite_existing);
    env = env::make_system_env(base / "resources", runtime);
    auto layout = TVL_MUST(storage::AppPaths::create(base / "data"));
    database.emplace(TVL_MUST(db::Db::open(base / "data" / "manager.db")));
    auto services = bench::library_services(*env, *database, layout);
    states->manage(services);
    dispatcher.emplace(states, commands::runtime_executor(runtime), nullptr);
    commands::register_commands(*dispatcher);

    game = base / "game";
    bench::register_plugin_game(*database, game);
    make_archive();
    file_archive();
  }
  ~World() {
    dispatcher.reset();
    states.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // 1,000 files of hardly compressible bytes under Data/, zipped.
  void make_archive() {
    const fs::path members = base / "members";
    const std::uint64_t each = archive_bytes() / kFiles;
    std::string bytes(each, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < kFiles; ++i) {
      for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      const fs::path file = members / "Data" / fmt::format("part{:02}", i / 100) / fmt::format("f{:04}.esp", i);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    archive = base / "picked" / "mod.zip";
    fs::create_directories(archive.parent_path());
    bench::must_run(fmt::format("cd '{}' && '{}' a -tzip -mx1 '{}' . >/dev/null", members.string(), bench::seven_zip(),
                     archive.string()));
    fs::remove_all(members);
  }

  // One call, answered when this returns.
  commands::Reply call(const std::string& command, const std::string& payload) const {
    return bench::call_and_wait(*dispatcher, command, payload);
  }
  json::Value ok(const std::string& command, const std::string& payload) const {
    auto r = call(command, payload);
    if (!r.ok) bench::peer_failed(fmt::format("{}: {}", command, r.json));
    return TVL_MUST(json::parse(r.json));
  }

  // The picked archive imported and filed into the game's library, as the
  // page's import does.
  void file_archive() {
    auto preview = ok("plan_import_archive", fmt::format(R"({{"path":"{}"}})", archive.string()));
    const std::string plan_id = bench::text_at(*preview.find("plan"), "id");
    ok("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id));
    auto entry = ok("register_imported_mod", fmt::format(R"({{"gameId":"game_1","transactionId":"{}"}})", plan_id));
    entry_id = bench::text_at(entry, "artifactId");
    cache = base / "data" / bench::text_at(entry, "payloadRelativePath") / bench::text_at(entry, "sha256");
  }

  // plan_library_install then apply_plan; the plan's id, empty on failure.
  std::string install() const {
    auto planned = call("plan_library_install",
                        fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter",)"
                                    R"("modType":"plugin"}}}})",
                                    entry_id));
    if (!planned.ok) {
      fmt::print(stderr, "plan_library_install: {}\n", planned.json);
      return {};
    }
    const auto preview = TVL_MUST(json::parse(planned.json));
    const std::string plan_id = bench::text_at(*preview.find("plan"), "id");
    auto applied = call("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id));
    if (!applied.ok) {
      fmt::print(stderr, "apply_plan: {}\n", applied.json);
      return {};
    }
    return plan_id;
  }
  // Back to an entry not installed and without its cache. The install's
  // files go and its transaction is marked rolled back by hand, which is
  // quicker than a rollback (bench_install_rollback measures that).
  void reset(const std::string& plan_id) const {
    std::error_code ec;
    if (!plan_id.empty()) {
      auto conn = database->conn();
      TVL_MUST(conn->execute("UPDATE file_transactions SET status='rolled_back' WHERE id=?1", plan_id));
      fs::remove_all(game / "Data", ec);
      fs::create_directories(game / "Data", ec);
    }
    fs::remove_all(cache, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_LibraryInstall_vs_7zz_x_sha256sum(benchmark::State& state) {
  auto& w = world();
  const fs::path scratch = w.base / "scratch";
  const std::string anchor = fmt::format("'{}' x -y -bd -o'{}' '{}' >/dev/null && sha256sum '{}' >/dev/null",
                                         bench::seven_zip(), scratch.string(), w.archive.string(), w.archive.string());
  for (auto _ : state) {
    bench::run_pairs(
        state, "library install", "7zz x + sha256sum",
        [&] {
          w.reset({});
          std::string plan_id;
          const double s = bench::seconds_of([&] { plan_id = w.install(); });
          if (plan_id.empty()) return -1.0;
          if (fs::file_size(w.game / "Data" / "part09" / "f0999.esp") != archive_bytes() / kFiles) return -1.0;
          w.reset(plan_id);
          return s;
        },
        [&] {
          const double s = bench::shell_seconds(anchor);
          std::error_code ec;
          fs::remove_all(scratch, ec);
          return s;
        });
  }
}

}  // namespace

BENCHMARK(BM_LibraryInstall_vs_7zz_x_sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
