// modules: settings encrypted_store db env runtime
// Saving one secret rewrites the whole credential store and syncs it, so its
// cost grows with what the store already holds. `set_secret`'s work (the
// settings' `write_secret` that the command runs as its one blocking
// closure: the store rewritten, synced and renamed, its folder synced, the
// reference row upserted) into a store of 127 entries of 16 KiB, against
// `dd conv=fsync` writing a file of the store's size on the same file
// system. Goal: at most 2 times the anchor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/settings/settings.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 127;
constexpr std::size_t kEntryBytes = 16 * 1024;

void BM_SetSecret_vs_dd(benchmark::State& state) {
  tvl::runtime::Runtime rt(tvl::runtime::RuntimeOptions{.workers = 2});
  // Beside the build tree rather than in /tmp, which may be a memory file
  // system where a sync costs nothing.
  const fs::path dir = fs::current_path() / ("tvl-bench-secret-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto env = tvl::env::make_system_env(dir, rt);
  auto db = tvl::db::Db::open(dir / "manager.db");
  auto store = tvl::encrypted_store::open(dir, std::nullopt);
  if (!db || !store) {
    state.SkipWithError("no database or credential store");
    fs::remove_all(dir);
    return;
  }
  const tvl::settings::Settings settings(*db, *store, *env);
  const std::string filler(kEntryBytes, 'k');
  for (int i = 0; i < kEntries; ++i) {
    if (!settings.write_secret("bench.entry_" + std::to_string(i), filler)) {
      state.SkipWithError("could not fill the store");
      fs::remove_all(dir);
      return;
    }
  }
  const fs::path store_file = dir / tvl::encrypted_store::kPrivateDirName / tvl::encrypted_store::kStoreFileName;
  const auto store_bytes = fs::file_size(store_file);
  const std::string anchor_file = (dir / "anchor.bin").string();
  const std::string dd = fmt::format("dd if=/dev/zero of='{}' bs={} count=1 conv=fsync status=none", anchor_file,
                                     store_bytes);
  int round = 0;
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "set_secret, 127 x 16 KiB", "dd conv=fsync",
        [&] {
          // A new value each time: the store is rewritten as it would be for a
          // changed key.
          const std::string value = fmt::format("{:016}", ++round) + filler.substr(16);
          tvl::Result<void> written;
          const double s = tvl::bench::seconds_of([&] { written = settings.write_secret("bench.entry_0", value); });
          if (!written) fmt::print(stderr, "set_secret failed: {}\n", written.error().display());
          return written ? s : -1.0;
        },
        [&] { return tvl::bench::shell_seconds(dd); }, {.pairs = tvl::bench::pair_count(7)});
  }
  state.counters["store_bytes"] = static_cast<double>(store_bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_SetSecret_vs_dd)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
