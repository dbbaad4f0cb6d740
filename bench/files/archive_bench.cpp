// modules: archive archive_zip util env runtime
// Listing and verification decode every member and hash it with SHA-256 in
// one streaming pass. The anchor for each format is the sum of the two tools
// that do those jobs separately: `7zz t -mmt1` (or `tar -tzf` for tar.gz) on
// the archive, plus `openssl dgst -sha256` over the extracted members.
// Goals (ours / anchor): zip (stored and deflated members) ≤ 1.1, tar.gz
// ≤ 1.1, 7z (LZMA2) ≤ 1.3.
//
// The data set is made once per run in $TMPDIR: TVL_BENCH_ARCHIVE_MIB
// (default 1024) MiB of members, half text-like (deflated in the zip), half
// random (stored), sizes from 4 KiB to 16 MiB. With TVL_BENCH_ARCHIVE_DIR the
// set is made in that directory once and reused by later runs.
//
// BM_<format>_vs_anchor runs one capture pass as a process of its own
// (capture_archive, since the anchors are processes too) and the anchor in
// turn (support/pairs.h); peak_rss_mib is the largest peak resident size of
// our passes.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "files/archive/archive.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

// The machine's own clock and disk, as the application runs.
const tvl::env::Env& machine() {
  static tvl::runtime::Runtime rt;
  static const auto env = tvl::env::make_system_env({}, rt);
  return *env;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void must(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

struct DataSet {
  fs::path root;
  fs::path zip, tar_gz, seven_z;
  fs::path zip_out, tar_out, seven_out;  // extracted trees for the hashing anchor
  std::uint64_t bytes = 0;
};

// Text that deflates about as well as mod text and scripts do (3-4×).
void write_text(std::ofstream& out, std::uint64_t size, std::mt19937_64& rng) {
  static const char* words[] = {"texture", "mesh",  "normal", "diffuse", "specular", "shader", "vertex", "bone",
                                "weight",  "alpha", "=",      "0.5",     "1",        "{",      "}",      "\n",
                                "float",   "vec3",  "return", "if",      "local",    "end",    "name",   "id"};
  std::string chunk;
  std::uint64_t written = 0;
  while (written < size) {
    chunk.clear();
    while (chunk.size() < 65536) {
      chunk += words[rng() % (sizeof words / sizeof words[0])];
      chunk += (rng() % 7 == 0) ? std::to_string(rng() % 100000) : " ";
    }
    const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

void write_random(std::ofstream& out, std::uint64_t size, std::mt19937_64& rng) {
  std::vector<std::uint64_t> block(8192);
  std::uint64_t written = 0;
  while (written < size) {
    for (auto& v : block) v = rng();
    const std::uint64_t n = std::min<std::uint64_t>(block.size() * 8, size - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// The set's folder goes at exit. Its path is kept apart from the set: a
// handler registered while the set is being made runs after the set is
// destroyed.
void remove_at_exit(const fs::path& root) {
  static fs::path removed;
  removed = root;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(removed, ec);
  });
}

const DataSet& data_set() {
  static DataSet d = [] {
    DataSet s;
    const char* mib_env = std::getenv("TVL_BENCH_ARCHIVE_MIB");
    const std::uint64_t total = (mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024) << 20;
    const char* tmp = std::getenv("TMPDIR");
    const char* keep = std::getenv("TVL_BENCH_ARCHIVE_DIR");
    s.root = keep ? fs::path(keep) : fs::path(tmp ? tmp : "/tmp") / fmt::format("tvl-archive-bench-{}", ::getpid());
    const fs::path src = s.root / "src";
    s.zip = s.root / "set.zip";
    s.tar_gz = s.root / "set.tar.gz";
    s.seven_z = s.root / "set.7z";
    s.zip_out = s.root / "x-zip";
    s.tar_out = s.root / "x-tar";
    s.seven_out = s.root / "x-7z";
    if (keep && fs::exists(s.root / "complete")) {
      for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file()) s.bytes += e.file_size();
      return s;
    }
    fs::create_directories(src / "text");
    fs::create_directories(src / "bin");
    std::mt19937_64 rng(42);
    std::lognormal_distribution<double> sizes(std::log(256.0 * 1024), 1.6);
    std::uint64_t text = 0, random = 0;
    for (int i = 0; text + random < total; ++i) {
      const std::uint64_t size = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(sizes(rng)), 4096, 16u << 20);
      const bool is_text = text <= random;
      std::ofstream out(src / (is_text ? "text" : "bin") / fmt::format("m{:05}.{}", i, is_text ? "txt" : "dat"),
                        std::ios::binary);
      if (is_text) {
        write_text(out, size, rng);
        text += size;
      } else {
        write_random(out, size, rng);
        random += size;
      }
    }
    s.bytes = text + random;
    // Mixed zip: text deflated, random stored, as mod archives usually are.
    must(fmt::format(
        "cd {} && python3 -c \"import os,zipfile\nwith zipfile.ZipFile('{}','w') as z:\n"
        " for d in ('text','bin'):\n"
        "  for n in sorted(os.listdir(d)): z.write(os.path.join(d,n), compress_type=zipfile.ZIP_DEFLATED if d=='text' "
        "else zipfile.ZIP_STORED)\"",
        q(src), s.zip.string()));
    must(fmt::format("cd {} && tar -czf {} text bin", q(src), q(s.tar_gz)));
    must(fmt::format("cd {} && 7zz a -bd -t7z -m0=LZMA2 {} text bin >/dev/null", q(src), q(s.seven_z)));
    must(fmt::format("7zz x -bd -y -o{} {} >/dev/null", q(s.zip_out), q(s.zip)));
    fs::create_directories(s.tar_out);
    must(fmt::format("tar -xzf {} -C {}", q(s.tar_gz), q(s.tar_out)));
    must(fmt::format("7zz x -bd -y -o{} {} >/dev/null", q(s.seven_out), q(s.seven_z)));
    std::fprintf(stderr, "data set: %.0f MiB in %s (zip %.0f MiB, tar.gz %.0f MiB, 7z %.0f MiB)\n",
                 static_cast<double>(s.bytes) / (1 << 20), s.root.c_str(),
                 static_cast<double>(fs::file_size(s.zip)) / (1 << 20),
                 static_cast<double>(fs::file_size(s.tar_gz)) / (1 << 20),
                 static_cast<double>(fs::file_size(s.seven_z)) / (1 << 20));
    if (keep)
      std::ofstream(s.root / "complete") << "1\n";
    else
      remove_at_exit(s.root);
    return s;
  }();
  return d;
}

void run_pair(benchmark::State& state, const char* name, const fs::path& archive,
              const std::vector<std::string>& decode, const fs::path& extracted) {
  const auto& d = data_set();
  const std::string hash = fmt::format("find {} -type f -print0 | xargs -0 openssl dgst -sha256", q(extracted));
  double peak = 0;
  const auto ours = [&] {
    const auto run = tvl::bench::run_process({TVL_BENCH_CAPTURE_ARCHIVE, archive.string()});
    peak = std::max(peak, run.peak_rss_mib);
    return run.seconds;
  };
  const auto anchor = [&] {
    const double decode_s = tvl::bench::process_seconds(decode);
    const double hash_s = tvl::bench::shell_seconds(hash);
    return decode_s < 0 || hash_s < 0 ? -1 : decode_s + hash_s;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, name, fmt::format("{} + openssl dgst", decode[0]), ours, anchor)) return;
  state.counters["MiB"] = static_cast<double>(d.bytes) / (1 << 20);
  state.counters["peak_rss_mib"] = peak;
}

void BM_zip_vs_anchor(benchmark::State& s) {
  run_pair(s, "zip", data_set().zip, {"7zz", "t", "-mmt1", data_set().zip.string()}, data_set().zip_out);
}
void BM_tar_gz_vs_anchor(benchmark::State& s) {
  run_pair(s, "tar.gz", data_set().tar_gz, {"tar", "-tzf", data_set().tar_gz.string()}, data_set().tar_out);
}
void BM_7z_vs_anchor(benchmark::State& s) {
  run_pair(s, "7z", data_set().seven_z, {"7zz", "t", "-mmt1", data_set().seven_z.string()}, data_set().seven_out);
}

// The verified listing adds two whole-file hashes around the decoding pass.
void BM_zip_verified_listing(benchmark::State& state) {
  const auto& d = data_set();
  const std::string digest = TVL_MUST(tvl::archive::hash_file_cancellable(d.zip, tvl::runtime::CancellationToken()));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        TVL_MUST(tvl::archive::list_verified_archive(d.zip, digest, tvl::runtime::CancellationToken(), machine())));
}

BENCHMARK(BM_zip_vs_anchor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_tar_gz_vs_anchor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_7z_vs_anchor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_zip_verified_listing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
