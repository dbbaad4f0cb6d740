// modules: artifacts db storage json library_intent download
// The first answer of a start with a long download history against the same
// start with none, in the same run (support/pairs.h):
//  - BM_first_answer_10000_downloads_vs_none: `tolvane-headless` started on
//    a data folder of 100 games with 5,000 installs (50 each) and 10,000
//    recorded downloads, each filed into the library (its ready entry, the
//    catalog naming the library and keeping where the download lay), timed
//    from the start of the process to the answer of the window's first
//    command, "get_app_locale"; against the same program on the same
//    folder without the downloads and their entries. Both sides start the
//    whole application (migration check, recovery, reconciliation, the
//    background jobs such as the start-up filing), so what differs is what
//    the history costs the first answer. Goal: ratio at most 1.1.
//  - BM_first_answer_vs_older_head: the same start on a folder of 100
//    games and 5,000 installs, no downloads, against the same start of
//    another build's tolvane-headless (the folder named by
//    TVL_BENCH_OLD_BINARY_DIR, an older head built side by side) on a
//    folder of its own made and filled the same way: what this head adds
//    to the path to the first answer. Goal: ratio at most 1.05. Skipped
//    without TVL_BENCH_OLD_BINARY_DIR.
// Each run is a whole process, started by the tests' headless client in a
// home of its own (analytics off, no outside address asked); its input is
// closed after the answer and its exit waited for outside the time.
// TVL_TEST_BINARY_DIR names another build's tolvane-headless (an older
// head, run side by side on the same folders).
//
// The folders are made under $TMPDIR and removed at exit.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "headless_client.h"
#include "mods/artifacts/records.h"
#include "mods/library_intent/intent.h"
#include "store/db/db.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGames = 100;
constexpr int kInstallsPerGame = 50;
constexpr int kDownloads = 10'000;

std::string hex(std::size_t digits, int seed) {
  std::string out = fmt::format("{:x}", static_cast<unsigned>(seed) * 2654435761u);
  out.resize(digits, 'a');
  return out;
}

std::string uuid(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

// Games, their installs (as an install from a download stores them), and
// when `downloads`, the filed download history with its library entries.
void fill(const tvl::db::Db& db, const fs::path& home, bool downloads) {
  auto conn = db.conn();
  auto tx = TVL_MUST(conn->begin());
  const fs::path data = home / ".local/share/com.brennix.tvl";
  for (int g = 0; g < kGames; ++g) {
    const std::string id = fmt::format("game_{:03}", g);
    const fs::path root = home / "games" / id;
    fs::create_directories(root);
    TVL_MUST(conn->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES(?1,?2,?1,?3,'t','t')", id,
        fmt::format("Game {}", g), root.string()));
    TVL_MUST(conn->execute("INSERT INTO mod_library_categories(key,directory) VALUES(?1,?2)", "game:" + id,
                           fmt::format("Game {}", g)));
    for (int k = 0; k < kInstallsPerGame; ++k) {
      const int i = g * kInstallsPerGame + k;
      const std::string install = fmt::format("install_{:06}", i);
      const std::string txn = fmt::format("tx_{:06}", i);
      const std::string files = fmt::format(
          R"([{{"path":"{}/mods/m{:06}.pak","sha256":"{}","size":{}}}])", root.string(), i, hex(64, i), 1000 + i);
      const std::string metadata = fmt::format(
          R"({{"adapterSlug":"plain","adapterVersion":"1.0.0","artifactSha256":"{}","ignoredFiles":[],)"
          R"("modType":"mods","rootId":"game","sourceModId":"p{}","transactionId":"{}","warnings":[]}})",
          hex(64, i), i, txn);
      TVL_MUST(conn->execute(
          "INSERT INTO installs(id,game_id,name,version,status,install_root,files_json,metadata_json,installed_at,"
          "updated_at) VALUES(?1,?2,?3,'1.0.0','enabled',?4,?5,?6,'t','t')",
          install, id, fmt::format("Mod number {}", i), root.string(), files, metadata));
      TVL_MUST(conn->execute(
          "INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) VALUES(?1,'files','committed',"
          "?2,'{}','t')",
          txn, id));
      TVL_MUST(conn->execute(
          "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES(?1,?2,'install','t')",
          install, txn));
    }
  }
  if (downloads) {
    for (int i = 0; i < kDownloads; ++i) {
      const std::string game = fmt::format("game_{:03}", i % kGames);
      const std::string id = uuid(i);
      const std::string filename = fmt::format("mod-{}.zip", i);
      const std::string entry_dir = fmt::format("Mods/Game {}/Mod {}--{}", i % kGames, i, id);
      tvl::artifacts::CatalogArtifact stored;
      stored.artifact.id = id;
      stored.artifact.path = data / entry_dir / "archive" / filename;
      stored.artifact.filename = filename;
      stored.artifact.size = 1'000'000 + static_cast<std::uint64_t>(i);
      stored.artifact.sha256 = hex(64, i);
      stored.artifact.sha512 = hex(128, i);
      stored.artifact.integrity_verified = true;
      stored.artifact.requires_review = true;
      stored.artifact.warnings = {"下载完成后必须审查归档路径、内容和安装计划"};
      stored.project_page = fmt::format("https://example.com/mods/{}", i);
      stored.transport_path = data / "downloads" / hex(64, i) / (id + "-" + filename);
      stored.native_library_intent =
          TVL_MUST(tvl::mod_library::NativeDownloadIntent::make(fmt::format("Game {}", i % kGames), game, {}));
      const std::string text = TVL_MUST(tvl::json::to_text(stored));
      TVL_MUST(conn->execute(
          "INSERT INTO download_artifacts(id,path,filename,artifact_json,source_id,project_id,version_id,name,version,"
          "created_at) VALUES(?1,?2,?3,?4,'modrinth',?5,?6,?7,'1.0',?8)",
          id, stored.artifact.path.string(), filename, text, fmt::format("p{}", i), fmt::format("v{}", i),
          fmt::format("Mod {}", i), fmt::format("2026-01-01T00:00:{:05}Z", i)));
      TVL_MUST(conn->execute(
          "INSERT INTO mod_library_entries(id,category_key,game_name,game_name_key,game_id,name,filename,"
          "archive_relative_path,payload_relative_path,size,sha256,sha512,source_id,project_id,version_id,version,"
          "integrity_verified,created_at,state) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'modrinth',?13,?14,"
          "'1.0',1,'t','ready')",
          id, "game:" + game, fmt::format("Game {}", i % kGames), fmt::format("game {}", i % kGames), game,
          fmt::format("Mod {}", i), filename, entry_dir + "/archive/" + filename, entry_dir + "/payload",
          static_cast<std::int64_t>(stored.artifact.size), stored.artifact.sha256, stored.artifact.sha512,
          fmt::format("p{}", i), fmt::format("v{}", i)));
    }
  }
  TVL_MUST(tx.commit());
}

// One start: from the process's start to the first answer; -1 on failure.
double first_answer(tvl::test::HeadlessClient& client) {
  const auto began = std::chrono::steady_clock::now();
  if (!client.start()) return -1;
  const auto answer = client.call("get_app_locale");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int status = client.finish();
  if (!answer.ok || status != 0) {
    fmt::print(stderr, "start failed: {} (exit {}): {}\n", answer.value, status, client.errors());
    return -1;
  }
  return seconds;
}

void BM_first_answer_10000_downloads_vs_none(benchmark::State& state) {
  tvl::test::HeadlessClient with;
  tvl::test::HeadlessClient without;
  for (auto* client : {&with, &without})
    if (!client->prepare()) tvl::bench::peer_failed("tolvane-headless did not prepare its data folder");
  {
    auto db = TVL_MUST(tvl::db::Db::open(with.database()));
    fill(db, with.home(), true);
  }
  {
    auto db = TVL_MUST(tvl::db::Db::open(without.database()));
    fill(db, without.home(), false);
  }
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, "first answer, 10,000 downloads", "no downloads", [&] { return first_answer(with); },
        [&] { return first_answer(without); }, {.pairs = tvl::bench::pair_count(11)});
}
BENCHMARK(BM_first_answer_10000_downloads_vs_none)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Runs `fn` with TVL_TEST_BINARY_DIR set to `dir` (the older build) or, with
// none, as this process was started.
template <typename Fn>
auto with_binary_dir(const char* dir, Fn&& fn) {
  const char* before = std::getenv("TVL_TEST_BINARY_DIR");
  const std::string kept = before ? before : "";
  if (dir) ::setenv("TVL_TEST_BINARY_DIR", dir, 1);
  auto result = fn();
  if (dir) {
    if (before) ::setenv("TVL_TEST_BINARY_DIR", kept.c_str(), 1);
    else ::unsetenv("TVL_TEST_BINARY_DIR");
  }
  return result;
}

void BM_first_answer_vs_older_head(benchmark::State& state) {
  const char* old = std::getenv("TVL_BENCH_OLD_BINARY_DIR");
  if (!old) {
    state.SkipWithError("TVL_BENCH_OLD_BINARY_DIR names no older build");
    for (auto _ : state) {
    }
    return;
  }
  tvl::test::HeadlessClient ours;
  tvl::test::HeadlessClient older;
  if (!ours.prepare()) tvl::bench::peer_failed("tolvane-headless did not prepare its data folder");
  if (!with_binary_dir(old, [&] { return older.prepare(); }))
    tvl::bench::peer_failed("the older tolvane-headless did not prepare its data folder");
  for (auto* client : {&ours, &older}) {
    auto db = TVL_MUST(tvl::db::Db::open(client->database()));
    fill(db, client->home(), false);
  }
  for (auto _ : state)
    tvl::bench::run_pairs(
        state, "first answer", "first answer, older head", [&] { return first_answer(ours); },
        [&] { return with_binary_dir(old, [&] { return first_answer(older); }); },
        {.pairs = tvl::bench::pair_count(15)});
}
BENCHMARK(BM_first_answer_vs_older_head)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
