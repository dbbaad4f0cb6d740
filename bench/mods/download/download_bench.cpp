// modules: download_manager storage util
// A mod archive can be gigabytes, and every byte of it passes the per-chunk
// checks of the download engine and a second, hashing read. This fetches one
// file (1 GiB by default, TVL_BENCH_DOWNLOAD_MIB to change it) from a
// loopback HTTPS server into a data folder under TVL_BENCH_DOWNLOAD_DIR
// (default /dev/shm, a tmpfs, so that the disk is not what is measured) and
// compares:
//   BM_transfer   the download up to the verifying phase (stream_ratio:
//                 curl time / ours, goal ≥ 0.8), the whole transfer with
//                 its second, hashing read (throughput_ratio), and the peak
//                 resident growth (rss_growth_mib, goal < 16)
//   verify_ratio  the verifying phase (SHA-256 and SHA-512 in one read, and
//                 the commit) against `openssl dgst -sha256` followed by
//                 `openssl dgst -sha512` on the same file (goal ≤ 1.1)
// The anchors run `curl -s -o` against the same server and `openssl dgst`
// over the committed file. Files are removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "http_server.h"
#include "mods/download_manager/download_manager.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"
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

double seconds_of(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_transfer(benchmark::State& state) {
  const std::uint64_t size = target_bytes();
  const std::string piece = [] {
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
  tvl::test::HttpServer server(tvl::test::HttpServer::Options{.tls = true, .tls_names = {std::string(kHost)}});
  server.route("/big.zip", [&piece, size](tvl::test::HttpExchange& ex) {
    ex.head(200, {{"ETag", "\"bench\""}}, tvl::test::Framing::ContentLength, size);
    for (std::uint64_t sent = 0; sent < size; sent += kPiece)
      if (!ex.write(std::string_view(piece).substr(0, std::min<std::uint64_t>(kPiece, size - sent)))) return;
  });
  const auto dir = work_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string url = fmt::format("https://{}:{}/big.zip", kHost, server.port());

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
  net.test_ca_file = server.ca_file();

  for (auto _ : state) {
    auto paths = tvl::storage::AppPaths::create(dir / "data");
    if (!paths) return state.SkipWithError("no data folder");
    auto manager = tvl::download::DownloadManager::with_options(*paths, {}, env, net);
    if (!manager) return state.SkipWithError("no manager");
    tvl::download::TransferRequest req;
    req.url = url;
    req.filename = "big.zip";
    req.expected_size = size;
    Clock::time_point verifying{}, completed{};
    tvl::download::ProgressFn progress = [&](const tvl::download::DownloadProgress& p) {
      if (p.phase == tvl::download::DownloadPhase::Verifying) verifying = Clock::now();
      if (p.phase == tvl::download::DownloadPhase::Completed) completed = Clock::now();
    };
    // Peak resident size restarts here ("5" resets VmHWM).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = rss_kib().first;
    const auto start = Clock::now();
    auto artifact = manager->transfer(req, progress, tvl::runtime::CancellationToken());
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = rss_kib().second;
    if (!artifact) return state.SkipWithError(artifact.error().debug().c_str());
    state.SetIterationTime(ours);
    const double verify = std::chrono::duration<double>(completed - verifying).count();
    const double stream = std::chrono::duration<double>(verifying - start).count();

    const double curl = seconds_of(fmt::format("curl -s -o '{}' --cacert '{}' --resolve {}:{}:127.0.0.1 '{}'",
                                               (dir / "curl.bin").string(), server.ca_file().string(), kHost,
                                               server.port(), url));
    const std::string file = artifact->path.string();
    const double dgst = seconds_of(fmt::format("openssl dgst -sha256 '{0}' >/dev/null && openssl dgst -sha512 '{0}' >/dev/null", file));
    state.counters["ours_s"] = ours;
    state.counters["curl_s"] = curl;
    state.counters["throughput_ratio"] = curl / ours;
    state.counters["stream_s"] = stream;
    state.counters["stream_ratio"] = curl / stream;
    state.counters["rss_growth_mib"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["verify_s"] = verify;
    state.counters["dgst_s"] = dgst;
    state.counters["verify_ratio"] = verify / dgst;
    state.SetBytesProcessed(static_cast<std::int64_t>(size));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_transfer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
