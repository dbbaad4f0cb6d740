// modules: agent_tools transaction storage db env runtime archive json
// One extract_preview page (offset 5000, limit 200) of a zip with 10,000
// entries, against `7zz l` of the same archive. The page is read from the
// verified listing, so a page costs one listing and check of the whole
// central directory, as `7zz l` reads it. The two run in turn
// (support/pairs.h), each kPasses times (the anchor as kPasses processes).
// Goal: ours / anchor at most 2. Ours stays in this process: the page is
// served by the application's engine; 7zz's start is a few percent of a
// listing of 10,000 entries.
//
// `BM_FirstPreviewPage_vs_7zz`: the page a fresh process serves first,
// what an agent's first look at a downloaded archive costs: this
// executable started again (`--preview <data folder> <archive>`: the
// database opened, the file engine made, one page, exit) against one
// `7zz l` process, as whole processes in pairs. Goal: at most 1.2. Beside
// the pairs, "start_s" is the median of as many runs of this executable
// started with `--exit` (loaded, and ended at once): the part of ours that
// is the process's own start, its shared libraries mapped and bound.
//
// The archive (10,000 small members, made with 7zz) lives in a fresh
// temporary folder for the run; 7zz is found on PATH or at /usr/bin/7zz.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/tools/builtin.h"
#include "files/transaction/engine.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

void must(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string seven_zip() {
  for (const char* candidate : {"7zz"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", candidate).c_str()) == 0) return candidate;
  }
  return "/usr/bin/7zz";
}

// The page arguments of both benchmarks.
tvl::json::Value page_arguments(const fs::path& archive) {
  auto args = tvl::json::Value::object();
  args.add("path", archive.string());
  args.add("offset", 5000);
  args.add("limit", 200);
  return args;
}

// The child mode: one page in a process of its own over the data folder
// the parent made.
int preview_child(const fs::path& data, const fs::path& archive) {
  tvl::runtime::Runtime runtime;
  auto env = tvl::env::make_system_env({}, runtime);
  auto paths = tvl::storage::AppPaths::create(data);
  auto db = tvl::db::Db::open(data / "manager.db");
  if (!paths || !db) return 1;
  const tvl::transaction::FileEngine engine(*db, *paths, *env);
  auto page = tvl::agent::tools::preview_archive(engine, page_arguments(archive), {});
  if (!page) {
    std::fprintf(stderr, "preview failed: %s\n", page.error().debug().c_str());
    return 1;
  }
  const auto* entries = page->find("entries");
  return entries && entries->is_array() && entries->items().size() == 200 ? 0 : 1;
}

struct World {
  fs::path root;
  fs::path archive;
  tvl::runtime::Runtime runtime;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::transaction::FileEngine> engine;

  World() {
    root = fs::temp_directory_path() / fmt::format("tvl-tools-bench-{}", ::getpid());
    const fs::path members = root / "members";
    fs::create_directories(members);
    for (int dir = 0; dir < 100; ++dir) {
      const fs::path d = members / fmt::format("dir{:03}", dir);
      fs::create_directories(d);
      for (int i = 0; i < 100; ++i) std::ofstream(d / fmt::format("file{:03}.txt", i)) << "member " << dir << i;
    }
    const fs::path game = root / "game";
    fs::create_directories(game);
    archive = game / "sample.zip";
    must(fmt::format("cd '{}' && {} a -tzip -mx1 '{}' . >/dev/null", members.string(), seven_zip(), archive.string()));
    env = tvl::env::make_system_env({}, runtime);
    auto paths = tvl::storage::AppPaths::create(root / "data");
    auto db = tvl::db::Db::open(root / "data" / "manager.db");
    if (!paths || !db) std::exit(1);
    engine.emplace(*db, *paths, *env);
    auto conn = db->conn();
    auto r = conn->execute(
        "INSERT INTO games (id, name, slug, root_path, created_at, updated_at) VALUES ('game_1','G','g',?1,'t','t')",
        game.string());
    if (!r) std::exit(1);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

constexpr int kPasses = 10;

void BM_ExtractPreviewPage_vs_7zz(benchmark::State& state) {
  auto& w = world();
  const auto args = page_arguments(w.archive);
  const tvl::runtime::CancellationToken cancel;
  const auto ours = [&] {
    bool ok = true;
    const double s = tvl::bench::seconds_of([&] {
      for (int i = 0; i < kPasses && ok; ++i) {
        auto page = tvl::agent::tools::preview_archive(*w.engine, args, cancel);
        if (!page) std::fprintf(stderr, "preview failed: %s\n", page.error().debug().c_str());
        ok = page.has_value();
        benchmark::DoNotOptimize(page);
      }
    });
    return ok ? s : -1;
  };
  const std::vector<std::string> list = {seven_zip(), "l", w.archive.string()};
  const auto anchor = [&] {
    double total = 0;
    for (int i = 0; i < kPasses; ++i) {
      const double s = tvl::bench::process_seconds(list);
      if (s < 0) return -1.0;
      total += s;
    }
    return total;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "extract preview", "7zz l", ours, anchor)) return;
  state.counters["passes"] = kPasses;
}
BENCHMARK(BM_ExtractPreviewPage_vs_7zz)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_FirstPreviewPage_vs_7zz(benchmark::State& state) {
  auto& w = world();
  const std::vector<std::string> ours = {tvl::bench::self_path(), "--preview", (w.root / "data").string(),
                                         w.archive.string()};
  const std::vector<std::string> anchor = {seven_zip(), "l", w.archive.string()};
  for (auto _ : state) {
    if (!tvl::bench::run_process_pairs(state, "first preview page", "7zz l", ours, anchor)) return;
    std::vector<double> starts;
    for (int k = 0; k < tvl::bench::pair_count(); ++k) {
      const double s = tvl::bench::process_seconds({tvl::bench::self_path(), "--exit"});
      if (s < 0) tvl::bench::peer_failed("first preview page: the process start did not run");
      starts.push_back(s);
    }
    state.counters["start_s"] = tvl::bench::median(starts);
    std::fprintf(stderr, "first preview page: the process's own start, median %.4f s over %zu runs\n",
                 tvl::bench::median(starts), starts.size());
  }
}
BENCHMARK(BM_FirstPreviewPage_vs_7zz)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--preview") return preview_child(argv[2], argv[3]);
  if (argc == 2 && std::string_view(argv[1]) == "--exit") return 0;
  return tvl::bench::run_benchmarks(argc, argv);
}
