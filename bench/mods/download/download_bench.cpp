// modules: download_manager storage util
// A mod archive can be gigabytes, and every byte of it passes the per-chunk
// checks of the download engine and both digests. This fetches one file
// (1 GiB by default, TVL_BENCH_DOWNLOAD_MIB to change it) from a loopback
// HTTPS server into a data folder under TVL_BENCH_DOWNLOAD_DIR (default
// /dev/shm, a tmpfs, so that the disk is not what is measured):
//   BM_transfer_vs_curl  ours as a whole process (this executable started
//                        again with "--transfer", one transfer with the
//                        verification and the commit) against `curl -s -o`
//                        of the same URL, in interleaved pairs; "ratio" is
//                        the median of ours / curl (goal ≤ 1.1)
//   BM_transfer_vs_streaming_digests
//                        the same against the streaming anchor: `curl -s`
//                        of the same URL piped through `tee` into a file
//                        (as -o writes it) and into `openssl dgst -sha256`,
//                        and on into `openssl dgst -sha512`, so that both
//                        digests are computed while the body streams, as
//                        ours must (goal ≤ 1.0)
//   BM_transfer          one transfer in this process: the time up to the
//                        verifying phase (stream_s), the verifying phase
//                        and commit (verify_s), and the peak resident
//                        growth (rss_growth_mib, goal < 16)
// The server's connection thread runs on other cores than the client (the
// last two of the cores this process may use; ours, curl, the anchor's
// pipeline and the in-process transfer run on the others, every side
// started from a thread pinned to them, so that both sides of a pair have
// the same cores), so that the server's encryption does not compete with
// either client; on two cores (`taskset -c 6,7`) the client has both, as
// the anchor's pipeline does. Files are removed after each run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "http_server.h"
#include "mods/download_manager/download_manager.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"
#include "support/cores.h"
#include "support/pairs.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kHost = "files.mods.tvltest";
constexpr std::size_t kPiece = 1u << 20;

std::uint64_t target_bytes() {
  const char* mib = std::getenv("TVL_BENCH_DOWNLOAD_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

fs::path work_dir() {
  const char* d = std::getenv("TVL_BENCH_DOWNLOAD_DIR");
  return fs::path(d ? d : "/dev/shm") / "tvl-download-bench";
}

// Resident and peak resident size in KiB.
std::pair<long, long> rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// The transfer of one file with a manager over `data`; its result, and the
// times at which the verifying and completed reports came.
struct Run {
  tvl::Result<tvl::download::DownloadArtifact> artifact;
  Clock::time_point verifying{}, completed{};
};

Run transfer_once(const std::string& url, const fs::path& ca_file, const fs::path& data, std::uint64_t size) {
  tvl::runtime::Runtime rt;
  tvl::test::TestEnv env(&rt);
  tvl::sources::http::download_dns::Network net;
  net.runtime = &rt;
  net.admit = [](const tvl::url::IpAddress& a) {
    const auto* v4 = std::get_if<tvl::url::Ipv4Address>(&a);
    return v4 && (v4->value >> 24) == 127;
  };
  net.system_resolver = [](const std::string&, std::uint16_t) -> tvl::Result<std::vector<tvl::url::IpAddress>> {
    return std::vector<tvl::url::IpAddress>{tvl::url::IpAddress(tvl::url::Ipv4Address{0x7f000001})};
  };
  net.test_ca_file = ca_file;
  Run run{tvl::fail(tvl::AppError::other("no data folder"))};
  auto paths = tvl::storage::AppPaths::create(data);
  if (!paths) return run;
  auto manager = tvl::download::DownloadManager::with_options(*paths, {}, env, net);
  if (!manager) return run;
  tvl::download::TransferRequest req;
  req.url = url;
  req.filename = "big.zip";
  req.expected_size = size;
  tvl::download::ProgressFn progress = [&](const tvl::download::DownloadProgress& p) {
    if (p.phase == tvl::download::DownloadPhase::Verifying) run.verifying = Clock::now();
    if (p.phase == tvl::download::DownloadPhase::Completed) run.completed = Clock::now();
  };
  run.artifact = manager->transfer(req, progress, tvl::runtime::CancellationToken());
  return run;
}

// The loopback server of one benchmark, its handler pinned to the server's cores.
struct Server {
  std::uint64_t size = target_bytes();
  std::string piece = [] {
    std::string s(kPiece, '\0');
    std::uint32_t x = 88172645u;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }();
  tvl::test::HttpServer http{tvl::test::HttpServer::Options{.tls = true, .tls_names = {std::string(kHost)}}};
  std::string url = fmt::format("https://{}:{}/big.zip", kHost, http.port());

  Server() {
    http.route("/big.zip", [this](tvl::test::HttpExchange& ex) {
      tvl::bench::pin_to(tvl::bench::cores().server);
      ex.head(200, {{"ETag", "\"bench\""}}, tvl::test::Framing::ContentLength, size);
      for (std::uint64_t sent = 0; sent < size; sent += kPiece)
        if (!ex.write(std::string_view(piece).substr(0, std::min<std::uint64_t>(kPiece, size - sent)))) return;
    });
    // This thread, and what it starts (the runtime's threads, ours and curl), on the client's cores.
    tvl::bench::pin_to(tvl::bench::cores().client);
  }
};

void BM_transfer_vs_curl(benchmark::State& state) {
  Server server;
  const auto dir = work_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string ca = server.http.ca_file().string();
  const std::vector<std::string> ours = {tvl::bench::self_path(), "--transfer", server.url, ca,
                                         (dir / "data").string(), std::to_string(server.size)};
  const std::vector<std::string> curl = {"curl", "-s", "-o", (dir / "curl.bin").string(), "--cacert", ca, "--resolve",
                                         fmt::format("{}:{}:127.0.0.1", kHost, server.http.port()), server.url};
  using tvl::bench::CpuTimes;
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "download", "curl -o",
        [&] {
          const double s = tvl::bench::process_seconds(ours, CpuTimes::print);
          fs::remove_all(dir / "data");
          return s;
        },
        [&] {
          const double s = tvl::bench::process_seconds(curl, CpuTimes::print);
          fs::remove(dir / "curl.bin");
          return s;
        },
        {.pairs = tvl::bench::pair_count(5)});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(server.size));
  fs::remove_all(dir);
}
BENCHMARK(BM_transfer_vs_curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_transfer_vs_streaming_digests(benchmark::State& state) {
  Server server;
  const auto dir = work_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string ca = server.http.ca_file().string();
  const std::vector<std::string> ours = {tvl::bench::self_path(), "--transfer", server.url, ca,
                                         (dir / "data").string(), std::to_string(server.size)};
  const std::string pipeline = fmt::format(
      "curl -s --cacert '{}' --resolve '{}:{}:127.0.0.1' '{}' | tee '{}' >(openssl dgst -sha256 > /dev/null) | "
      "openssl dgst -sha512 > /dev/null",
      ca, kHost, server.http.port(), server.url, (dir / "curl.bin").string());
  const std::vector<std::string> anchor = {"bash", "-c", "set -o pipefail; " + pipeline};
  using tvl::bench::CpuTimes;
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "download", "curl | tee >(sha256) | sha512",
        [&] {
          const double s = tvl::bench::process_seconds(ours, CpuTimes::print);
          fs::remove_all(dir / "data");
          return s;
        },
        [&] {
          const double s = tvl::bench::process_seconds(anchor, CpuTimes::print);
          fs::remove(dir / "curl.bin");
          return s;
        },
        {.pairs = tvl::bench::pair_count(5)});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(server.size));
  fs::remove_all(dir);
}
BENCHMARK(BM_transfer_vs_streaming_digests)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_transfer(benchmark::State& state) {
  Server server;
  const auto dir = work_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (auto _ : state) {
    // Peak resident size restarts here ("5" resets VmHWM).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = rss_kib().first;
    const auto start = Clock::now();
    auto run = transfer_once(server.url, server.http.ca_file(), dir / "data", server.size);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = rss_kib().second;
    if (!run.artifact) return state.SkipWithError(run.artifact.error().debug().c_str());
    state.SetIterationTime(ours);
    state.counters["stream_s"] = std::chrono::duration<double>(run.verifying - start).count();
    state.counters["verify_s"] = std::chrono::duration<double>(run.completed - run.verifying).count();
    state.counters["rss_growth_mib"] = static_cast<double>(peak - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(server.size));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_transfer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The child side of BM_transfer_vs_curl: url, CA file, data folder, size.
int transfer_child(char** argv) {
  auto run = transfer_once(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  if (!run.artifact) {
    std::fprintf(stderr, "transfer failed: %s\n", run.artifact.error().debug().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--transfer") return transfer_child(argv);
  return tvl::bench::run_benchmarks(argc, argv);
}
