// modules: commands install_library install_inspection install transaction db storage env runtime plugins util
// The install of a filed library archive as the window runs it, against
// the tools that do the same work by hand (support/pairs.h):
//  - BM_LibraryInstall_vs_7zz_openssl_cp/<MiB>: `plan_library_install` of a
//    zip of hardly compressible files (512 MiB of 1,000 files; with
//    TVL_BENCH_LIBRARY_LARGE=1 also 2 GiB of 4,000) through the command
//    table, then `apply_plan` of the plan, against `7zz x` of the same
//    archive into a scratch folder, `openssl dgst -sha256` of the archive
//    and of every extracted file (the hash library ours uses), `cp -a` of
//    the extracted files into a root and `sync`. Goal ≤ 1.5. Each of our
//    runs starts from a library entry without its payload cache (as the
//    first install of a download does) and is undone afterwards, outside
//    the time; the anchor's folders are removed after each of its runs.
//    Counter "hashed_per_byte": the bytes our install fed to SHA-256 per
//    byte of the archive (the median over our runs); goal ≤ 4. Counter
//    "ours_cpu_s": the CPU time of our runs (every thread, and the 7-Zip
//    child), less moved by the machine's load than the wall time;
//    "planning_s": the median time of the planning call alone. The files
//    live under TVL_BENCH_LIBRARY_DIR (default /dev/shm, a tmpfs, so that
//    the disk is not what is measured).
// Ours is the two calls as the page makes them (the frame, the work and the
// JSON answers), timed in-process: calls inside the running application,
// whose start-up belongs to no call; the anchor's process starts are on its
// side. Run it on cores left free of other work (taskset).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "platform/util/util.h"
#include "rows.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/command_world.h"
#include "support/library_game.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl;

// Two files to the MiB, as the sizes the install was measured at have it.
constexpr std::uint64_t kFilesPerMiB = 2;

fs::path library_dir(std::uint64_t mib) {
  const char* d = std::getenv("TVL_BENCH_LIBRARY_DIR");
  return fs::path(d ? d : "/dev/shm") / fmt::format("tvl-library-install-bench-{}-{}", ::getpid(), mib);
}

struct World {
  std::uint64_t bytes;  // of the members together
  int files;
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

  explicit World(std::uint64_t mib) : bytes(mib << 20), files(static_cast<int>(mib * kFilesPerMiB)) {
    base = library_dir(mib);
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

  std::uint64_t file_bytes() const { return bytes / static_cast<std::uint64_t>(files); }

  // Files of hardly compressible bytes under Data/, zipped.
  void make_archive() {
    const fs::path members = base / "members";
    std::string content(file_bytes(), '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < files; ++i) {
      for (auto& c : content) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      const fs::path file = members / "Data" / fmt::format("part{:02}", i / 100) / fmt::format("f{:04}.esp", i);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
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
  fs::path last_file() const {
    const int i = files - 1;
    return game / "Data" / fmt::format("part{:02}", i / 100) / fmt::format("f{:04}.esp", i);
  }

  // plan_library_install then apply_plan; the plan's id, empty on failure.
  // The seconds the last install spent planning (the rest was its apply).
  double planned_s = 0;

  std::string install() {
    const auto started = std::chrono::steady_clock::now();
    auto planned = call("plan_library_install",
                        fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter",)"
                                    R"("modType":"plugin"}}}})",
                                    entry_id));
    planned_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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

// CPU time of this process's threads and of its children waited for (the
// 7-Zip that decodes the payload), user and system.
double cpu_seconds() {
  const auto of = [](int who) {
    struct rusage u {};
    ::getrusage(who, &u);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
  };
  return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
}

void BM_LibraryInstall_vs_7zz_openssl_cp(benchmark::State& state) {
  World w(static_cast<std::uint64_t>(state.range(0)));
  const auto archive_size = static_cast<double>(fs::file_size(w.archive));
  const fs::path scratch = w.base / "scratch";
  const fs::path root = w.base / "anchor-root";
  const std::string anchor = fmt::format(
      "'{0}' x -y -bd -o'{1}' '{2}' >/dev/null && openssl dgst -sha256 '{2}' >/dev/null && "
      "find '{1}' -type f -exec openssl dgst -sha256 {{}} + >/dev/null && mkdir '{3}' && cp -a '{1}/.' '{3}' && sync",
      bench::seven_zip(), scratch.string(), w.archive.string(), root.string());
  std::vector<double> hashed;
  std::vector<double> cpu;
  std::vector<double> planning;
  for (auto _ : state) {
    bench::run_pairs(
        state, fmt::format("library install {} MiB", state.range(0)), "7zz x + openssl dgst + cp -a + sync",
        [&] {
          w.reset({});
          std::string plan_id;
          const std::uint64_t hashed_before = util::sha256_bytes_hashed();
          const double cpu_before = cpu_seconds();
          const double s = bench::seconds_of([&] { plan_id = w.install(); });
          cpu.push_back(cpu_seconds() - cpu_before);
          planning.push_back(w.planned_s);
          fmt::print(stderr, "  ours: planning {:.3f} s, apply {:.3f} s\n", w.planned_s, s - w.planned_s);
          hashed.push_back(static_cast<double>(util::sha256_bytes_hashed() - hashed_before) / archive_size);
          if (plan_id.empty()) return -1.0;
          if (fs::file_size(w.last_file()) != w.file_bytes()) return -1.0;
          w.reset(plan_id);
          return s;
        },
        [&] {
          const double s = bench::shell_seconds(anchor, bench::CpuTimes::print);
          std::error_code ec;
          fs::remove_all(scratch, ec);
          fs::remove_all(root, ec);
          return s;
        });
  }
  state.counters["hashed_per_byte"] = bench::median(hashed);
  state.counters["ours_cpu_s"] = bench::median(cpu);
  state.counters["planning_s"] = bench::median(planning);
  fmt::print(stderr, "bytes hashed per byte of archive: {:.2f}; our CPU time (with 7-Zip's) median {:.2f} s\n",
             bench::median(hashed), bench::median(cpu));
}

void register_sizes() {
  auto* b = benchmark::RegisterBenchmark("BM_LibraryInstall_vs_7zz_openssl_cp", BM_LibraryInstall_vs_7zz_openssl_cp);
  b->Arg(512);
  const char* large = std::getenv("TVL_BENCH_LIBRARY_LARGE");
  if (large && std::string_view(large) == "1") b->Arg(2048);
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  register_sizes();
  return tvl::bench::run_benchmarks(argc, argv);
}
