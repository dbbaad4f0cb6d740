// modules: mod_library util safe_fs
// The library's re-verification: one read in 128 KiB chunks feeds SHA-256
// (and SHA-512 when one is recorded) and, for an ingest copy, the temporary
// file. Measured against a plain SHA-256 of the same file, the floor any
// verification pays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mods/mod_library/verify.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl;

// Times a plain SHA-256 of one 64 MiB file against the library's hash_file on that same file,
// first without and then with an output descriptor. The three benchmarks share one input, built by
// the first call to archive() and reused afterwards. Each fetches it before its timing loop, so
// building it is not measured, and reports throughput over the same byte count, which makes the
// rates directly comparable.
constexpr std::size_t kBytes = 64u << 20;

struct Archive {
  fs::path dir;
  fs::path file;
  mod_library::LibraryEntry entry;
  std::string sha512;
};

const Archive& archive() {
  static const Archive a = [] {
    Archive out;
    char tmpl[] = "/tmp/tvl-bench-library-XXXXXX";
    out.dir = fs::canonical(::mkdtemp(tmpl));
    out.file = out.dir / "archive.bin";
    std::string bytes(kBytes, '\0');
    // Each byte is bits 13 to 20 of the product: i = 1 gives 2654435761 >> 13 = 324027, whose low
    // byte is 187. The pattern repeats every 2 MiB.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const int fd = ::open(out.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write aborts too, since size and digest below describe the full buffer.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    out.entry.size = kBytes;
    out.entry.sha256 = util::sha256_bytes(bytes);
    return out;
  }();
  return a;
}

void BM_Sha256Only(benchmark::State& state) {
  const auto& a = archive();
  for (auto _ : state) {
    auto fd = safe_fs::platform::open_regular(a.file);
    auto digest = util::sha256_reader(fd->get());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Sha256Only)->Unit(benchmark::kMillisecond);

void BM_VerifyInPlace(benchmark::State& state) {
  const auto& a = archive();
  for (auto _ : state) {
    auto fd = safe_fs::platform::open_regular(a.file);
    // The fifth argument is the output descriptor; nullopt means nothing is written.
    auto r = mod_library::hash_file(fd->get(), a.file, a.entry, std::nullopt, std::nullopt, nullptr);
    if (!r) state.SkipWithError(r.error().debug().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_VerifyInPlace)->Unit(benchmark::kMillisecond);

void BM_VerifiedCopy(benchmark::State& state) {
  const auto& a = archive();
  const auto target = a.dir / "copy.bin";
  for (auto _ : state) {
    // A copy may remain from the previous iteration or an earlier run of this function. Its
    // removal is untimed, and fs::remove accepts a missing file.
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    auto fd = safe_fs::platform::open_regular(a.file);
    auto out = safe_fs::platform::create_new(target);
    auto r = mod_library::hash_file(fd->get(), a.file, a.entry, std::nullopt, out->get(), nullptr);
    if (!r) state.SkipWithError(r.error().debug().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_VerifiedCopy)->Unit(benchmark::kMillisecond);

}  // namespace
