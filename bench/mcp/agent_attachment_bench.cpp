// modules: agent_attachment
// A document attachment goes to the converter as a staged temporary file,
// written straight from the request buffer in 128 KiB chunks with a
// cancellation check before each. That must cost about what writing the
// same bytes with `dd bs=128k` into the same folder costs.
//
// BM_StageUpload_vs_dd: `stage_upload` of a 1 GiB body held in memory
// (TVL_BENCH_ATTACH_MIB sets the size) against
// `dd if=<the same bytes, cached> of=<folder>/x bs=128k`, paired in turn
// (support/pairs.h); goal ours / anchor at most 1.5. The folder is
// TVL_BENCH_ATTACH_DIR, else the system temporary directory. Ours runs in
// this process: the body is already in memory when the command runs, and
// a child would first have to read it again. Each side's file is removed
// after its run, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/agent_attachment/conversion.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

std::uint64_t mib() {
  const char* v = std::getenv("TVL_BENCH_ATTACH_MIB");
  return v ? std::strtoull(v, nullptr, 10) : 1024;
}

fs::path folder() {
  const char* v = std::getenv("TVL_BENCH_ATTACH_DIR");
  return v && *v ? fs::path(v) : tvl::agent_attachment::system_temp_dir();
}

void BM_StageUpload_vs_dd(benchmark::State& state) {
  const fs::path dir = folder() / "tvl-bench-attachment";
  fs::create_directories(dir);
  // The body: varied bytes, so that nothing on the way can skip zeros.
  std::vector<std::uint8_t> body(mib() << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < body.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < body.size(); ++k) body[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  const fs::path source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  const fs::path anchor_out = dir / "dd.bin";
  auto ours = [&]() -> double {
    tvl::Result<fs::path> staged = std::unexpected(tvl::AppError::cancelled());
    const double s = tvl::bench::seconds_of([&] { staged = tvl::agent_attachment::stage_upload(body, "doc.pdf", dir, {}); });
    if (!staged) return -1;
    fs::remove(*staged);
    return s;
  };
  auto anchor = [&]() -> double {
    const double s = tvl::bench::process_seconds(
        {"dd", "if=" + source.string(), "of=" + anchor_out.string(), "bs=128k", "status=none"});
    fs::remove(anchor_out);
    return s;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "stage_upload", "dd bs=128k", ours, anchor)) break;
  fs::remove_all(dir);
}
BENCHMARK(BM_StageUpload_vs_dd)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
