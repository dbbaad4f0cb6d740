// modules: commands transaction db storage env runtime
// Snapshots and the trash through the commands the window calls, each
// change applied with `apply_plan` as the window applies it (durable: the
// engine's journal and flushes as in use), against real tools doing the
// same work on the same volume in the same run (support/pairs.h):
//  - BM_snapshot_create/N: `snapshot_create` + `apply_plan` of a game root
//    of N files × 32 KiB (100 to a folder) against `cp -a ROOT COPY && sync`.
//  - BM_snapshot_restore/N: `restore_snapshot` + `apply_plan` of that
//    snapshot into the emptied root against `cp -a FILES ROOT && sync`.
//    Goals: 2,000 files each within 2 × the anchor; 20,000 within 12 × the
//    2,000-file time (compare the two sizes' ours_s).
//  - BM_snapshot_tenth_create: ten creates in a row over one 2,000-file root,
//    each leaving its transaction in the history; the last three against
//    the first three ("ratio" is the median of creates 8-10 over the median
//    of creates 1-3, so that one slow flush at either end does not decide
//    it; "pairs" the creates). Goal: 1.2 ×.
//  - BM_purge_trash/N: `purge_trash` of N trashed items × 4 KiB (5,000 ids a
//    call, the most one call takes) against `rm -rf` of the same tree
//    + `sync`. Goals: 5,000 within 3 ×; 50,000 within 12 × the 5,000 time.
//  - BM_trash_paths/N: `trash_paths` + `apply_plan` of N files × 4 KiB of the
//    game root against `mv` of the same files into one folder + `sync`.
//    Goal: 5,000 within 3 ×; 5,000 and 50,000 each within 1.5 × the
//    BM_trash_floor of the same size in the same run.
//  - BM_trash_floor/N: the file-system work alone that trashing N paths
//    asks for, without the application (no database, no hashing, no path
//    proofs), against the same `mv` + `sync`: per path an `lstat`, one
//    reading, the item's own folder and its "manifest.json" written under a
//    temporary name and renamed into place (both cores), one flush; then a
//    second reading, the rename into the item's payload between two
//    `fstatat`s, one flush. What the trash keeps on disk costs this much on
//    the machine at hand, so BM_trash_paths cannot get below its ratio.
// Ours is timed in-process (a call inside the running application); each
// side starts after a sync so that neither meets the other's writeback.
// Untimed set-up between runs (filling, emptying, trashing the items a purge
// then deletes) is outside both sides. The larger sizes take
// TVL_BENCH_LARGE_PAIRS pairs (default 1), the others TVL_BENCH_PAIRS.
//
// The folder is made under $TMPDIR and removed at exit.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/trash/trash.h"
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
using tvl::bench::peer_failed;

constexpr std::size_t kSnapshotFileBytes = 32 * 1024;
constexpr std::size_t kTrashFileBytes = 4 * 1024;
constexpr std::size_t kPerFolder = 100;

struct World : tvl::bench::CommandWorld {
  fs::path game;
  std::unique_ptr<tvl::storage::AppPaths> layout;
  int run = 0;

  World() : CommandWorld("tvl-snapshot-trash-bench") {
    game = base / "game";
    fs::create_directories(game);
    layout = std::make_unique<tvl::storage::AppPaths>(TVL_MUST(tvl::storage::AppPaths::create(base / "data")));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    {
      auto conn = db.conn();
      TVL_MUST(conn->execute("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) "
                             "VALUES('game_1','G','g',?1,'t','t')",
                             game.string()));
    }
    auto services = std::make_shared<tvl::commands::AppServices>();
    services->db = std::make_shared<tvl::db::Db>(db);
    services->paths = *layout;
    services->file_engine.emplace(std::move(db), *layout, *env);
    states->manage(services);
    serve();
  }

  // One call as the window makes it; its answer, or none after saying why.
  std::optional<tvl::json::Value> call(const std::string& command, const std::string& payload) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<tvl::commands::Reply> reply;
    tvl::commands::Invocation inv;
    inv.command = command;
    inv.payload = payload;
    inv.resolve = [&](tvl::commands::Reply r) {
      std::lock_guard lock(m);
      reply = std::move(r);
      cv.notify_all();
    };
    dispatcher->dispatch(std::move(inv));
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(30), [&] { return reply.has_value(); })) {
      fmt::print(stderr, "{}: no answer\n", command);
      return std::nullopt;
    }
    if (!reply->ok) {
      fmt::print(stderr, "{} failed: {}\n", command, reply->json);
      return std::nullopt;
    }
    auto value = tvl::json::parse(reply->json);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  // apply_plan of the plan with that id; false after saying why.
  bool apply(const std::string& plan_id) {
    return call("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id)).has_value();
  }
};

World& world() {
  static World w;
  return w;
}

std::string text_of(const tvl::json::Value& v, std::string_view key) {
  const auto* found = v.find(key);
  return found && found->is_string() ? found->as_string() : std::string();
}

void write_bytes(const fs::path& path, std::size_t bytes, std::size_t seed) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131 + seed * 7919) >> 3);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// N files of `bytes` under `dir`, kPerFolder to a folder; their paths.
std::vector<fs::path> fill(const fs::path& dir, std::size_t files, std::size_t bytes) {
  std::vector<fs::path> out;
  out.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = dir / fmt::format("d{:04}", i / kPerFolder);
    if (i % kPerFolder == 0) fs::create_directories(folder);
    out.push_back(folder / fmt::format("f{:06}.dat", i));
    write_bytes(out.back(), bytes, i);
  }
  return out;
}

void empty_folder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

double anchor(const std::string& command) {
  ::sync();
  return tvl::bench::shell_seconds(command);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

int pairs_for(std::size_t size, std::size_t large) {
  if (size < large) return tvl::bench::pair_count(3);
  const char* v = std::getenv("TVL_BENCH_LARGE_PAIRS");
  return std::max(1, v ? std::atoi(v) : 1);
}

// snapshot_create + apply_plan of the game root: seconds and the snapshot's
// folder, or a negative time.
std::pair<double, fs::path> create_once() {
  World& w = world();
  std::optional<tvl::json::Value> planned;
  fs::path folder;
  ::sync();
  const double s = tvl::bench::seconds_of([&] {
    planned = w.call("snapshot_create", fmt::format(R"({{"gameId":"game_1","label":"bench {}"}})", w.run++));
    if (!planned || !planned->is_array() || planned->items().size() != 2) {
      planned.reset();
      return;
    }
    if (!w.apply(text_of(planned->items()[1], "id"))) planned.reset();
  });
  if (!planned) return {-1.0, {}};
  return {s, fs::path(text_of(planned->items()[0], "path"))};
}

void BM_snapshot_create(benchmark::State& state) {
  World& w = world();
  const auto files = static_cast<std::size_t>(state.range(0));
  empty_folder(w.game);
  fill(w.game, files, kSnapshotFileBytes);
  const fs::path copy = w.base / "anchor-copy";
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, fmt::format("snapshot_create {}", files), "cp -a + sync",
        [&] {
          auto [s, folder] = create_once();
          // The copy's bytes are not needed again; its rows and history stay.
          if (s >= 0) fs::remove_all(folder / "files");
          return s;
        },
        [&] {
          const double s = anchor(fmt::format("cp -a {} {} && sync", quoted(w.game), quoted(copy)));
          fs::remove_all(copy);
          return s;
        },
        {.pairs = pairs_for(files, 20000), .warm_up = files < 20000});
}

void BM_snapshot_restore(benchmark::State& state) {
  World& w = world();
  const auto files = static_cast<std::size_t>(state.range(0));
  empty_folder(w.game);
  fill(w.game, files, kSnapshotFileBytes);
  auto [made, folder] = create_once();
  if (made < 0) peer_failed("snapshot_create did not run");
  const std::string snapshot_id = folder.filename().string();
  const fs::path stored = folder / "files";
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, fmt::format("restore_snapshot {}", files), "cp -a + sync",
        [&] {
          empty_folder(w.game);
          ::sync();
          bool ok = false;
          const double s = tvl::bench::seconds_of([&] {
            auto plan = w.call("restore_snapshot",
                               fmt::format(R"({{"gameId":"game_1","snapshotId":"{}"}})", snapshot_id));
            ok = plan && w.apply(text_of(*plan, "id"));
          });
          return ok ? s : -1.0;
        },
        [&] {
          const fs::path target = w.base / "anchor-root";
          const double s = anchor(fmt::format("cp -a {} {} && sync", quoted(stored), quoted(target)));
          fs::remove_all(target);
          return s;
        },
        {.pairs = pairs_for(files, 20000), .warm_up = files < 20000});
  fs::remove_all(stored);
}

void BM_snapshot_tenth_create(benchmark::State& state) {
  World& w = world();
  empty_folder(w.game);
  fill(w.game, 2000, kSnapshotFileBytes);
  for (auto _ : state) {
    const double load_before = tvl::bench::load_average();
    std::vector<double> times;
    for (int k = 0; k < 10; ++k) {
      auto [s, folder] = create_once();
      if (s < 0) peer_failed(fmt::format("create {} did not run", k + 1));
      fs::remove_all(folder / "files");
      times.push_back(s);
      fmt::print(stderr, "snapshot create {} of 10: {:.4f} s (load {:.2f})\n", k + 1, s, tvl::bench::load_average());
    }
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    const auto median_of_three = [&](std::size_t from) {
      std::vector<double> three(times.begin() + static_cast<std::ptrdiff_t>(from),
                                times.begin() + static_cast<std::ptrdiff_t>(from + 3));
      std::sort(three.begin(), three.end());
      return three[1];
    };
    const double first = median_of_three(0);
    const double tenth = median_of_three(times.size() - 3);
    state.SetIterationTime(tenth);
    state.counters["first_s"] = first;
    state.counters["tenth_s"] = tenth;
    state.counters["ratio"] = tenth / first;
    state.counters["min_s"] = *lo;
    state.counters["max_s"] = *hi;
    state.counters["pairs"] = static_cast<double>(times.size());
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = tvl::bench::load_average();
    fmt::print(stderr,
               "creates 8-10 / creates 1-3, medians {:.3f} ({:.4f} s / {:.4f} s; min {:.4f}, max {:.4f}); load {:.2f} before, {:.2f} after\n",
               tenth / first, tenth, first, *lo, *hi, load_before,
               tvl::bench::load_average());
  }
}

// The processor seconds of all this process's threads so far.
double process_cpu_seconds() {
  struct rusage used {};
  ::getrusage(RUSAGE_SELF, &used);
  const auto seconds = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

// The seconds of a trash's planning and of its apply, and the processor
// seconds the process spent on both (every thread: the commands run on the
// blocking pool and its helpers).
struct TrashSplit {
  double planning = 0;
  double applying = 0;
  double cpu = 0;
};

// Trashes `paths` through trash_paths + apply_plan; false after saying why.
// With `split`, what the trash took goes there.
bool trash_all(const std::vector<fs::path>& paths, TrashSplit* split = nullptr) {
  tvl::json::Value list = tvl::json::Value::array();
  for (const auto& p : paths) list.push_back(tvl::json::Value(p.string()));
  tvl::json::Value request = tvl::json::Value::object({{"paths", std::move(list)}, {"reason", tvl::json::Value("bench")}});
  tvl::json::Value payload = tvl::json::Value::object({{"request", std::move(request)}});
  auto text = tvl::json::to_text(payload);
  if (!text) return false;
  const auto started = std::chrono::steady_clock::now();
  const double cpu = process_cpu_seconds();
  auto plan = world().call("trash_paths", *text);
  const auto planned = std::chrono::steady_clock::now();
  const bool ok = plan && world().apply(text_of(*plan, "id"));
  if (split)
    *split = {std::chrono::duration<double>(planned - started).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - planned).count(),
              process_cpu_seconds() - cpu};
  return ok;
}

std::vector<std::string> listed_ids() {
  std::vector<std::string> out;
  auto listed = world().call("list_trash", R"({"includeRestored":true})");
  if (!listed) return out;
  for (const auto& item : listed->items()) out.push_back(text_of(item, "id"));
  return out;
}

void BM_purge_trash(benchmark::State& state) {
  World& w = world();
  const auto items = static_cast<std::size_t>(state.range(0));
  const fs::path copy = w.base / "anchor-trash";
  // Ours runs on items trashed just before; the anchor on a copy of a trash
  // holding as many.
  const auto prepare = [&] {
    empty_folder(w.game);
    for (std::size_t done = 0; done < items; done += 5000) {
      const fs::path part = w.game / fmt::format("p{:03}", done / 5000);
      fs::create_directories(part);
      if (!trash_all(fill(part, std::min<std::size_t>(5000, items - done), kTrashFileBytes)))
        peer_failed("trashing the items to purge did not run");
    }
  };
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, fmt::format("purge_trash {}", items), "rm -rf + sync",
        [&] {
          prepare();
          const auto ids = listed_ids();
          if (ids.size() < items) return -1.0;
          ::sync();
          bool ok = true;
          const double s = tvl::bench::seconds_of([&] {
            for (std::size_t at = 0; ok && at < ids.size(); at += tvl::trash::kMaxPurgeIds) {
              tvl::json::Value list = tvl::json::Value::array();
              for (std::size_t i = at; i < std::min(ids.size(), at + tvl::trash::kMaxPurgeIds); ++i)
                list.push_back(tvl::json::Value(ids[i]));
              auto payload = tvl::json::to_text(tvl::json::Value::object(
                  {{"ids", std::move(list)}, {"confirmation", tvl::json::Value(std::string(tvl::trash::kPurgeConfirmation))}}));
              ok = payload && w.call("purge_trash", *payload).has_value();
            }
          });
          return ok ? s : -1.0;
        },
        [&] {
          fs::remove_all(copy);
          fs::create_directories(copy);
          for (std::size_t i = 0; i < items; ++i) {
            const fs::path item = copy / fmt::format("trash_{:032}", i);
            fs::create_directory(item);
            write_bytes(item / "payload", kTrashFileBytes, i);
            std::ofstream(item / "manifest.json") << "{}";
          }
          return anchor(fmt::format("rm -rf {} && sync", quoted(copy)));
        },
        {.pairs = pairs_for(items, 50000), .warm_up = items < 50000});
}

// `mv` of `files` files × 4 KiB, laid out as the game root's, into one
// folder + `sync`; seconds.
double mv_anchor(std::size_t files) {
  World& w = world();
  const fs::path moved = w.base / "anchor-moved";
  const fs::path source = w.base / "anchor-source";
  fs::remove_all(moved);
  fs::remove_all(source);
  fs::create_directories(moved);
  fs::create_directories(source);
  fill(source, files, kTrashFileBytes);
  // The same paths, one to an argument, as the request names them, at most
  // kMvArguments to a command: a command line may not be longer than the
  // system's limit for one program's arguments.
  constexpr std::size_t kMvArguments = 5000;
  std::string command;
  for (std::size_t i = 0; i < files; ++i) {
    if (i % kMvArguments == 0) command += (i == 0 ? "" : " && ") + ("mv -t " + quoted(moved));
    command += fmt::format(" {}/d{:04}/f{:06}.dat", quoted(source), i / kPerFolder, i);
  }
  // One script: the command line is longer than one argument may be.
  const fs::path script = w.base / "anchor-mv.sh";
  std::ofstream(script) << command << " && sync\n";
  const double s = anchor("sh " + quoted(script));
  fs::remove_all(moved);
  fs::remove_all(source);
  return s;
}

// The floor's reading of one source: open without following a link, fstat,
// read, close. False when the file is not there.
bool read_once(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char buf[2 * kTrashFileBytes];
  const bool ok = ::fstat(fd, &st) == 0 && ::read(fd, buf, sizeof buf) >= 0;
  ::close(fd);
  return ok;
}

// The file work of trashing `paths` into `trash` (see BM_trash_floor):
// seconds, or a negative time when a step failed.
double trash_floor(const std::vector<fs::path>& paths, const fs::path& trash) {
  const int dir = ::open(trash.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir < 0) return -1.0;
  const std::string manifest(420, ' ');  // about the size of an item's record
  std::atomic<bool> ok{true};
  const auto item = [](std::size_t i) { return fmt::format("trash_{:032x}", i); };
  const auto record = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && ok; ++i) {
      struct stat st {};
      const std::string id = item(i);
      int folder = -1, fd = -1;
      bool done = ::lstat(paths[i].c_str(), &st) == 0 && read_once(paths[i]) && ::mkdirat(dir, id.c_str(), 0755) == 0 &&
                  (folder = ::openat(dir, id.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)) >= 0 &&
                  (fd = ::openat(folder, ".manifest.json.new", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644)) >= 0 &&
                  ::write(fd, manifest.data(), manifest.size()) == static_cast<ssize_t>(manifest.size());
      if (fd >= 0) ::close(fd);
      done = done && ::renameat2(folder, ".manifest.json.new", folder, "manifest.json", RENAME_NOREPLACE) == 0;
      if (folder >= 0) ::close(folder);
      if (!done) ok = false;
    }
  };
  std::chrono::steady_clock::time_point recorded;
  const auto started = std::chrono::steady_clock::now();
  const double s = tvl::bench::seconds_of([&] {
    {
      std::jthread other(record, paths.size() / 2, paths.size());
      record(0, paths.size() / 2);
    }
    if (!ok || ::syncfs(dir) != 0) {
      ok = false;
      return;
    }
    recorded = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < paths.size() && ok; ++i) {
      struct stat st {};
      const std::string payload = item(i) + "/payload";
      ok = read_once(paths[i]) && ::fstatat(dir, payload.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           ::renameat2(AT_FDCWD, paths[i].c_str(), dir, payload.c_str(), RENAME_NOREPLACE) == 0 &&
           ::fstatat(dir, payload.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    ok = ok && ::syncfs(dir) == 0;
  });
  ::close(dir);
  // The halves, as the trash's planning and apply are split.
  if (ok)
    fmt::print(stderr, "trash floor {}: items {:.4f} s, moves {:.4f} s\n", paths.size(),
               std::chrono::duration<double>(recorded - started).count(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - recorded).count());
  return ok ? s : -1.0;
}

void BM_trash_paths(benchmark::State& state) {
  World& w = world();
  const auto files = static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, fmt::format("trash_paths {}", files), "mv + sync",
        [&] {
          empty_folder(w.game);
          const auto paths = fill(w.game, files, kTrashFileBytes);
          ::sync();
          bool ok = false;
          TrashSplit split;
          const double s = tvl::bench::seconds_of([&] { ok = trash_all(paths, &split); });
          fmt::print(stderr, "trash_paths {}: planning {:.4f} s, applying {:.4f} s, processor {:.4f} s\n", files,
                     split.planning, split.applying, split.cpu);
          return ok ? s : -1.0;
        },
        [&] { return mv_anchor(files); },
        {.pairs = pairs_for(files, 20000)});
}

void BM_trash_floor(benchmark::State& state) {
  World& w = world();
  const auto files = static_cast<std::size_t>(state.range(0));
  const fs::path source = w.base / "floor-source";
  const fs::path trash = w.base / "floor-trash";
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, fmt::format("trash floor {}", files), "mv + sync",
        [&] {
          fs::remove_all(source);
          fs::remove_all(trash);
          fs::create_directories(trash);
          const auto paths = fill(source, files, kTrashFileBytes);
          ::sync();
          const double s = trash_floor(paths, trash);
          fs::remove_all(source);
          fs::remove_all(trash);
          return s;
        },
        [&] { return mv_anchor(files); }, {.pairs = pairs_for(files, 20000)});
}

}  // namespace

BENCHMARK(BM_snapshot_create)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_snapshot_restore)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_snapshot_tenth_create)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_purge_trash)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_trash_paths)->Arg(5000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_trash_floor)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
