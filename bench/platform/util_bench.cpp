// modules: util
// Hashing and copying of large files, against the system tools that set the
// bar: `openssl dgst -sha256` (SHA extensions of the processor) for
// util::sha256_reader, and `cp` followed by `sync` for util::atomic_copy.
// The data folder move and every install hash and copy files of this size.
//
// Each pair runs in turn (support/pairs.h) and reports ours / anchor. Ours
// stays in this process: hashing and copying run inside the application,
// and a tool's start is a few milliseconds against a 1 GiB pass.
//
// Run with a warm page cache; the 1 GiB input is made once per process in
// $TMPDIR (or /tmp) and removed at exit.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/util/util.h"
#include "support/pairs.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 1ull << 30;

struct Fixture {
  fs::path dir;
  fs::path file;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = (fs::path(tmp ? tmp : "/tmp") / "tvl-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    file = dir / "input.bin";
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(42);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        auto v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Sha256Reader_vs_openssl(benchmark::State& state) {
  auto& f = fixture();
  const auto ours = [&] {
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] {
      int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
      auto h = tvl::util::sha256_reader(fd);
      ::close(fd);
      ok = h.has_value();
      benchmark::DoNotOptimize(h);
    });
    return ok ? s : -1;
  };
  const std::vector<std::string> dgst = {"openssl", "dgst", "-sha256", f.file.string()};
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "sha256", "openssl dgst", ours, [&] { return tvl::bench::process_seconds(dgst); }))
      return;
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_Sha256Reader_vs_openssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Both sides end with the copy on disk; the copy is removed and the disk
// synced outside the timing.
void BM_AtomicCopy_vs_cp_sync(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.dir / "copy.bin";
  const auto settle = [&] {
    fs::remove(dest);
    ::sync();
  };
  const auto ours = [&] {
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] { ok = tvl::util::atomic_copy(f.file, dest).has_value(); });
    settle();
    return ok ? s : -1;
  };
  const std::string cp = "cp '" + f.file.string() + "' '" + dest.string() + "' && sync";
  const auto anchor = [&] {
    const double s = tvl::bench::shell_seconds(cp);
    settle();
    return s;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "atomic copy", "cp + sync", ours, anchor)) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_AtomicCopy_vs_cp_sync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
