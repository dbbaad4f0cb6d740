// modules: commands transaction db storage env runtime
// The page's file reads against real tools doing the same work in the same
// run (support/pairs.h):
//  - BM_read_dir_vs_find: `read_dir` of a 100,000-entry directory (the
//    first 2,000 names by bytes with their metadata) against
//    `find DIR -mindepth 1 -maxdepth 1 -printf '%f %s %T@\n' | LC_ALL=C sort
//    | head -2000`. Goal: within 2 ×.
//  - BM_read_file_vs_head: `read_file` of a 256 KiB text file against
//    `head -c 262144 FILE | wc -l`. Goal: within 3 ×.
// Ours is the whole command as the page's call runs it (the frame, the path
// resolution with its query of the registered roots, the read and the JSON
// answer), timed in-process: a read is a call inside the running
// application, whose start-up belongs to no read; the anchors' process
// starts are therefore on their side.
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

#include "files/transaction/engine.h"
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

constexpr int kEntries = 100000;
constexpr std::size_t kFileBytes = 262144;

struct World : tvl::bench::CommandWorld {

  World() : CommandWorld("tvl-file-commands-bench") {
    auto layout = TVL_MUST(tvl::storage::AppPaths::create(base / "data"));
    auto db = TVL_MUST(tvl::db::Db::open(base / "data" / "manager.db"));
    fs::create_directories(base / "game" / "big");
    {
      auto conn = db.conn();
      TVL_MUST(conn->execute("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) "
                             "VALUES('game_1','G','g',?1,'t','t')",
                             (base / "game").string()));
    }
    for (int i = 0; i < kEntries; ++i) std::ofstream(base / "game" / "big" / fmt::format("entry_{:06}.dat", (i * 7919) % kEntries));
    std::ofstream text(base / "game" / "notes.txt", std::ios::binary);
    std::string line;
    for (std::size_t written = 0; written < kFileBytes; written += line.size()) {
      line = fmt::format("line {:06} of the notes, with some words to make it a common length\r\n", written);
      if (written + line.size() > kFileBytes) line.resize(kFileBytes - written);
      text << line;
    }
    text.close();
    serve_files(std::move(db), layout);
  }

  // One call, answered inline; the answer's size, or -1 when it failed.
  long call(const std::string& command, const fs::path& path) const {
    long size = -1;
    tvl::commands::Invocation inv;
    inv.command = command;
    inv.payload = fmt::format(R"({{"path":"{}"}})", path.string());
    inv.resolve = [&size](tvl::commands::Reply r) { size = r.ok ? static_cast<long>(r.json.size()) : -1; };
    dispatcher->dispatch(std::move(inv));
    return size;
  }
};

World& world() {
  static World w;
  return w;
}

void pair(benchmark::State& state, std::string_view name, std::string_view anchor_name, const std::string& command,
          const fs::path& path, const std::string& anchor) {
  auto& w = world();
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, name, anchor_name,
        [&] {
          long size = 0;
          const double s = tvl::bench::seconds_of([&] { size = w.call(command, path); });
          return size > 0 ? s : -1.0;
        },
        [&] { return tvl::bench::shell_seconds(anchor); });
  }
}

void BM_read_dir_vs_find(benchmark::State& state) {
  const auto dir = world().base / "game" / "big";
  pair(state, "read_dir", "find | sort | head", "read_dir", dir,
       fmt::format("find '{}' -mindepth 1 -maxdepth 1 -printf '%f %s %T@\\n' | LC_ALL=C sort | head -2000", dir.string()));
}

void BM_read_file_vs_head(benchmark::State& state) {
  const auto file = world().base / "game" / "notes.txt";
  pair(state, "read_file", "head | wc", "read_file", file,
       fmt::format("head -c 262144 '{}' | wc -l", file.string()));
}

}  // namespace

BENCHMARK(BM_read_dir_vs_find)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_read_file_vs_head)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
