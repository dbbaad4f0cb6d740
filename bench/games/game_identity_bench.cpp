// modules: game_identity game_actions games transaction db storage util env runtime
// The identity snapshots of 200 folders of 512 entries (the most one
// snapshot reads) against `find <the folders> -maxdepth 1 -printf … | sort
// | sha256sum` over the same folders (goal: no slower), and the program
// evidence of a 1 GiB program against `openssl dgst -sha256` (goal: within
// 1.2 ×). Each *_vs_* benchmark reports the median of ours / anchor.
//
// BM_snapshot_vs_find pairs whole processes: this executable started again
// with "--snapshot <data folder> <folders…>" opens the file engine and
// snapshots each folder, against the shell pipeline; with one folder both
// would mostly time process start-up. BM_evidence_vs_openssl runs ours in
// this process: hashing 1 GiB dwarfs openssl's start.
//
// The folders are made once per run under $TMPDIR (a folder below /dev is a
// system directory, which the snapshot refuses), the program under /dev/shm
// (or $TMPDIR when it is missing); both are removed at exit.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "files/transaction/engine.h"
#include "games/game_actions/program_evidence.h"
#include "mods/game_identity/snapshot.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 512;
constexpr int kFolders = 200;
constexpr std::size_t kProgramBytes = std::size_t{1} << 30;

struct World {
  fs::path base;
  fs::path program_base;
  std::vector<std::string> folders;
  fs::path program;
  tvl::runtime::Runtime runtime;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::transaction::FileEngine> engine;

  World() {
    base = temporary(fs::temp_directory_path());
    program_base = temporary(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    for (int k = 0; k < kFolders; ++k) {
      const fs::path folder = base / "games" / fmt::format("game_{:03}", k);
      fs::create_directories(folder);
      folders.push_back(folder.string());
      for (int i = 0; i < kEntries; ++i) {
        const auto p = folder / fmt::format("entry_{:03}", i);
        if (i % 8 == 0) {
          fs::create_directory(p);
        } else {
          std::FILE* f = std::fopen(p.c_str(), "w");
          std::fputs("x", f);
          std::fclose(f);
        }
      }
    }
    program = program_base / "program";
    const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    std::vector<char> block(std::size_t{1} << 20, 'p');
    for (std::size_t done = 0; done < kProgramBytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::exit(1);
    }
    ::close(fd);
    env = tvl::env::make_system_env({}, runtime);
    auto paths = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    engine.emplace(std::move(db), std::move(paths), *env);
  }
  ~World() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::remove_all(program_base, ec);
  }
  static fs::path temporary(const fs::path& under) {
    std::string templ = (under / "tvl-identity-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    return fs::canonical(templ);
  }
};

World& world() {
  static World w;
  return w;
}

std::vector<std::string> find_command() {
  std::string folders;
  for (const auto& f : world().folders) folders += fmt::format(" '{}'", f);
  return {"sh", "-c",
          fmt::format("find{} -maxdepth 1 -printf '%f %y %s %T@ %D %i %C@ %m\\n' | sort | sha256sum > /dev/null",
                      folders)};
}

std::vector<std::string> snapshot_command() {
  std::vector<std::string> argv = {tvl::bench::self_path(), "--snapshot", (world().base / "data").string()};
  argv.insert(argv.end(), world().folders.begin(), world().folders.end());
  return argv;
}

double openssl_seconds() {
  const double s = tvl::bench::shell_seconds(fmt::format("openssl dgst -sha256 '{}'", world().program.string()));
  if (s < 0) std::exit(1);
  return s;
}

double evidence_seconds() {
  auto& w = world();
  return tvl::bench::seconds_of([&] {
    auto e = TVL_MUST(tvl::game_actions::review::program_evidence(w.program));
    benchmark::DoNotOptimize(e);
  });
}

template <double (*Ours)(), double (*Theirs)()>
void versus(benchmark::State& state, const char* ours_name, const char* theirs_name) {
  world();
  Ours();
  Theirs();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double a = Ours();
    const double b = Theirs();
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters[fmt::format("{}_ms", ours_name)] = ours * 1000 / n;
  state.counters[fmt::format("{}_ms", theirs_name)] = theirs * 1000 / n;
  state.counters["ratio"] = ours / theirs;
  std::fprintf(stderr, "%s / %s = %.2f\n", ours_name, theirs_name, ours / theirs);
}

void BM_snapshot_vs_find(benchmark::State& state) {
  world();
  const auto ours = snapshot_command();
  const auto find = find_command();
  for (auto _ : state) {
    if (!tvl::bench::run_process_pairs(state, "snapshot", "find | sort | sha256sum", ours, find,
                                       {.pairs = tvl::bench::pair_count(5)}))
      return;
  }
}
void BM_evidence_vs_openssl(benchmark::State& state) {
  versus<evidence_seconds, openssl_seconds>(state, "evidence", "openssl");
}

}  // namespace

BENCHMARK(BM_snapshot_vs_find)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_evidence_vs_openssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The child side of BM_snapshot_vs_find: the file engine over the data
// folder argv[2], then one snapshot of each folder after it.
int snapshot_child(int argc, char** argv) {
  tvl::runtime::Runtime runtime;
  auto env = tvl::env::make_system_env({}, runtime);
  auto paths = TVL_MUST(tvl::storage::AppPaths::create(argv[2]));
  auto db = TVL_MUST(tvl::db::Db::open(fs::path(argv[2]) / "manager.db"));
  tvl::transaction::FileEngine engine(std::move(db), std::move(paths), *env);
  for (int i = 3; i < argc; ++i) {
    auto s = TVL_MUST(tvl::game_identity::snapshot(engine, argv[i]));
    std::puts(s.fingerprint.c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--snapshot") return snapshot_child(argc, argv);
  return tvl::bench::run_benchmarks(argc, argv);
}
