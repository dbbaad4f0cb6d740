// modules: util
// Hashing and copying of large files, against the system tools that set the
// bar: `openssl dgst -sha256` (SHA extensions of the processor) for
// util::sha256_reader, and `cp` followed by `sync` for util::atomic_copy.
// The data folder move and every install hash and copy files of this size.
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

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_Sha256Reader(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    auto h = tvl::util::sha256_reader(fd);
    ::close(fd);
    if (!h) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256Reader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OpensslDgst(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd = "openssl dgst -sha256 '" + f.file.string() + "' > /dev/null";
  for (auto _ : state) run(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AtomicCopy(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.dir / "copy.bin";
  for (auto _ : state) {
    auto r = tvl::util::atomic_copy(f.file, dest);
    if (!r) state.SkipWithError("copy failed");
    state.PauseTiming();
    fs::remove(dest);
    ::sync();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_AtomicCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CpSync(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.dir / "cp.bin";
  const std::string cmd = "cp '" + f.file.string() + "' '" + dest.string() + "' && sync";
  for (auto _ : state) {
    run(cmd);
    state.PauseTiming();
    fs::remove(dest);
    ::sync();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
