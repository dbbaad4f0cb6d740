// modules: agent_install_tools agent_tools install_file_evidence transaction storage db env runtime util json
// verify_install_files over an enabled install of 256 files of 2 MiB each
// (512 MiB, the verification's own file and byte bounds), against one
// `openssl dgst -sha256` process over the same files: the fastest digest
// tool on the machine (OpenSSL uses the processor's SHA instructions where
// it has them, coreutils' sha256sum does not). The two run in turn
// (support/pairs.h). Goal: ours / anchor at most 1.3. Ours stays in this
// process: the tool runs inside the application's engine, and openssl's
// start is far below the hashing of 512 MiB.
//
// Counters besides the pair's: "matched" (files the last pass found
// unchanged; 256 unless a bound cut the pass short) and "size_bytes". The
// game folder (pseudo-random files) and the data folder live in a fresh
// temporary folder for the run.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/install_tools/install_tools.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace it = tvl::agent::install_tools;

constexpr int kFiles = 256;
constexpr std::uint64_t kFileSize = std::uint64_t{2} << 20;

struct World {
  fs::path root;
  fs::path game;
  std::vector<fs::path> files;
  tvl::runtime::Runtime runtime;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::transaction::FileEngine> engine;

  World() {
    root = fs::temp_directory_path() / fmt::format("tvl-install-tools-bench-{}", ::getpid());
    game = root / "game";
    fs::create_directories(game / "mods");
    env = tvl::env::make_system_env({}, runtime);
    auto paths = tvl::storage::AppPaths::create(root / "data");
    auto db = tvl::db::Db::open(root / "data" / "manager.db");
    if (!paths || !db) std::exit(1);
    engine.emplace(*db, *paths, *env);
    std::mt19937_64 random(63);
    std::vector<std::uint64_t> block(kFileSize / sizeof(std::uint64_t));
    auto manifest = tvl::json::Value::array();
    for (int i = 0; i < kFiles; ++i) {
      for (auto& word : block) word = random();
      const std::string_view bytes(reinterpret_cast<const char*>(block.data()), kFileSize);
      const fs::path file = game / "mods" / fmt::format("part-{:03}.bin", i);
      std::ofstream out(file, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out.flush()) std::exit(1);
      files.push_back(file);
      auto entry = tvl::json::Value::object();
      entry.add("path", file.string());
      entry.add("sha256", tvl::util::sha256_bytes(bytes));
      entry.add("size", kFileSize);
      entry.add("before", tvl::json::Value());
      manifest.push_back(std::move(entry));
    }
    // The rows an applied install leaves: the game, the install with its
    // manifest, and its committed install transaction.
    auto conn = engine->db().conn();
    const bool ok =
        conn->execute("INSERT INTO games(id,name,slug,root_path,platform,created_at,updated_at) "
                      "VALUES ('game_1','Game','base',?1,'linux','t','t')",
                      game.string()) &&
        conn->execute("INSERT INTO installs(id,game_id,name,status,install_root,files_json,installed_at,updated_at) "
                      "VALUES ('install_1','game_1','Big','enabled',?1,?2,'t','t')",
                      (game / "mods").string(), tvl::json::to_text(manifest).value()) &&
        conn->execute("INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) "
                      "VALUES ('txn_1','internal','committed','game_1','{}','t')") &&
        conn->execute("INSERT INTO install_transactions(install_id,transaction_id,action,created_at) "
                      "VALUES ('install_1','txn_1','install','t')");
    if (!ok) std::exit(1);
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

void BM_VerifyInstallFiles_vs_openssl(benchmark::State& state) {
  auto& w = world();
  const it::VerifyInstallFiles tool;
  const tvl::agent::tools::ToolContext context{.scope = tvl::sources::resolutions::ResolutionScope::mcp_session("s1"),
                                                .engine = *w.engine};
  const auto arguments = tvl::json::parse(R"({"game_id":"game_1","install_id":"install_1"})").value();
  std::uint64_t matched = 0;
  const auto ours = [&] {
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] {
      auto prepared = tool.prepare(context, arguments);
      if (!prepared) return;
      auto report = tool.execute(context, arguments, std::move(*prepared));
      if (!report) {
        std::fprintf(stderr, "verify failed: %s\n", report.error().debug().c_str());
        return;
      }
      matched = report->find("evidence")->find("matched")->as_unsigned();
      ok = true;
    });
    return ok ? s : -1;
  };
  std::vector<std::string> anchor_argv = {"openssl", "dgst", "-sha256"};
  for (const auto& f : w.files) anchor_argv.push_back(f.string());
  const auto anchor = [&] { return tvl::bench::process_seconds(anchor_argv); };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "verify_install_files", "openssl dgst -sha256", ours, anchor)) return;
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["size_bytes"] = static_cast<double>(kFiles * kFileSize);
}
BENCHMARK(BM_VerifyInstallFiles_vs_openssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
