// modules: agent_source_tools agent_tools resolutions download_manager download_dns transaction storage db env runtime util json
// download_mod of one resolved 1 GiB file (TVL_BENCH_DOWNLOAD_MIB to change
// it) from a loopback HTTPS server, from prepare to the library receipt:
// the approval preview, the take, the transfer with both digests and the
// size check, the catalog record and the filing into the mod library.
// Anchor: `curl -s -o` of the same URL, then `sha256sum`, `sha512sum` and
// `cp` of the file into a library folder, as one shell command. The two run
// in turn (support/pairs.h); goal ours / anchor ≤ 1.5.
//
// Ours stays in this process, the way the agent runs a tool; the anchor's
// process starts are far below a second of hashing. Each of ours gets a
// fresh data folder (made before its clock starts) under
// TVL_BENCH_DOWNLOAD_DIR (default /dev/shm, a tmpfs, so that the disk is
// not what is measured); everything is removed afterwards.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/source_tools/source_tools.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "http_server.h"
#include "mods/resolutions/resolutions.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/settings/settings.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace st = tvl::agent::source_tools;
using tvl::sources::resolutions::ResolutionScope;
constexpr std::string_view kHost = "cdn.modrinth.tvltest";
constexpr std::size_t kPiece = 1u << 20;

std::uint64_t target_bytes() {
  const char* mib = std::getenv("TVL_BENCH_DOWNLOAD_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

fs::path work_dir() {
  const char* d = std::getenv("TVL_BENCH_DOWNLOAD_DIR");
  return fs::path(d ? d : "/dev/shm") / fmt::format("tvl-source-tools-bench-{}", ::getpid());
}

// No secrets: the download tools read none.
class NoSecrets : public tvl::settings::SecretStore {
 public:
  tvl::Result<std::optional<tvl::settings::SecretText>> read(std::string_view) const override {
    return std::optional<tvl::settings::SecretText>{};
  }
  tvl::Result<void> write(std::string_view, std::string_view) const override { return {}; }
};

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
    s[0] = 'P';
    s[1] = 'K';
    return s;
  }();
  tvl::test::HttpServer http{tvl::test::HttpServer::Options{.tls = true, .tls_names = {std::string(kHost)}}};
  std::string url = fmt::format("https://{}:{}/big.zip", kHost, http.port());
  std::string sha512;

  Server() {
    http.route("/big.zip", [this](tvl::test::HttpExchange& ex) {
      ex.head(200, {{"ETag", "\"bench\""}}, tvl::test::Framing::ContentLength, size);
      for (std::uint64_t sent = 0; sent < size; sent += kPiece)
        if (!ex.write(std::string_view(piece).substr(0, std::min<std::uint64_t>(kPiece, size - sent)))) return;
    });
    // The expected digest, as a source would declare it.
    const auto file = work_dir() / "digest";
    if (FILE* p = ::popen(fmt::format("sha512sum > '{}'", file.string()).c_str(), "w")) {
      for (std::uint64_t sent = 0; sent < size; sent += kPiece)
        std::fwrite(piece.data(), 1, std::min<std::uint64_t>(kPiece, size - sent), p);
      ::pclose(p);
    }
    std::FILE* in = std::fopen(file.c_str(), "r");
    char hex[129] = {};
    if (in && std::fread(hex, 1, 128, in) == 128) sha512 = hex;
    if (in) std::fclose(in);
  }
};

// One data folder with its engine and the tool over it.
struct World {
  fs::path root;
  tvl::runtime::Runtime& runtime;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::transaction::FileEngine> engine;
  std::shared_ptr<tvl::sources::resolutions::Resolutions> resolutions;
  std::shared_ptr<st::SourceTool> tool;

  World(fs::path dir, tvl::runtime::Runtime& rt, const std::string& ca) : root(std::move(dir)), runtime(rt) {
    env = tvl::env::make_system_env({}, runtime);
    auto paths = tvl::storage::AppPaths::create(root / "data");
    auto db = tvl::db::Db::open(root / "data" / "manager.db");
    if (!paths || !db) std::exit(1);
    engine.emplace(*db, *paths, *env);
    resolutions = std::make_shared<tvl::sources::resolutions::Resolutions>(*env);
    st::Services services;
    services.network.runtime = &runtime;
    services.network.admit = [](const tvl::url::IpAddress& a) {
      const auto* v4 = std::get_if<tvl::url::Ipv4Address>(&a);
      return v4 && (v4->value >> 24) == 127;
    };
    services.network.system_resolver = [](const std::string&, std::uint16_t)
        -> tvl::Result<std::vector<tvl::url::IpAddress>> {
      return std::vector<tvl::url::IpAddress>{tvl::url::IpAddress(tvl::url::Ipv4Address{0x7f000001})};
    };
    services.network.test_ca_file = ca;
    tvl::settings::Settings settings(*db, std::make_shared<NoSecrets>(), *env);
    tool = std::make_shared<st::SourceTool>("download_mod", settings, resolutions, services);
  }
  ~World() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A resolution of the server's file for an outside session.
  std::string publish(const Server& server) {
    tvl::sources::ResolveResult answer;
    tvl::sources::ResolvedMod file;
    file.source_id = "modrinth";
    file.project_id = "BenchPr1";
    file.version_id = "BenchVr1";
    file.name = "Bench";
    file.version = "1.0";
    file.file_name = "big.zip";
    file.download_url = server.url;
    file.size = server.size;
    file.hashes.sha512 = server.sha512;
    answer.file = file;
    answer.status = tvl::sources::SourceStatus::make("modrinth", tvl::sources::SourceState::Available, "");
    auto published = resolutions->publish(ResolutionScope::mcp_session("bench"), std::move(answer));
    if (!published || !published->download) std::exit(1);
    return published->download->resolution_id;
  }
};

void BM_DownloadMod_vs_curl_and_sums(benchmark::State& state) {
  const auto dir = work_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  Server server;
  if (server.sha512.size() != 128) {
    state.SkipWithError("digest");
    return;
  }
  tvl::runtime::Runtime rt;
  const std::string ca = server.http.ca_file().string();
  const fs::path library = dir / "library";
  const std::string anchor_command = fmt::format(
      "curl -s -o '{0}/curl.zip' --cacert '{1}' --resolve {2}:{3}:127.0.0.1 '{4}' && sha256sum '{0}/curl.zip' "
      ">/dev/null && sha512sum '{0}/curl.zip' >/dev/null && mkdir -p '{5}' && cp '{0}/curl.zip' '{5}/'",
      dir.string(), ca, kHost, server.http.port(), server.url, library.string());
  int run = 0;
  const auto ours = [&] {
    World world(dir / fmt::format("ours-{}", run++), rt, ca);
    const std::string id = world.publish(server);
    const auto args = tvl::json::parse(
                          fmt::format(R"({{"resolution_id":"{}","gameName":"Bench Game"}})", id))
                          .value();
    const tvl::agent::tools::ToolContext context{ResolutionScope::mcp_session("bench"), *world.engine, {}, {}};
    bool ok = true;
    const double s = tvl::bench::seconds_of([&] {
      auto prepared = world.tool->prepare(context, args);
      auto receipt = prepared ? world.tool->execute(context, args, std::move(*prepared))
                              : tvl::Result<tvl::json::Value>(std::unexpected(prepared.error()));
      if (!receipt) std::fprintf(stderr, "download_mod failed: %s\n", receipt.error().debug().c_str());
      ok = receipt.has_value();
      benchmark::DoNotOptimize(receipt);
    });
    return ok ? s : -1;
  };
  const auto anchor = [&] {
    const double s = tvl::bench::shell_seconds(anchor_command);
    std::error_code ec;
    fs::remove(dir / "curl.zip", ec);
    fs::remove_all(library, ec);
    return s;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "download_mod", "curl + sha256sum + sha512sum + cp", ours, anchor)) break;
  state.SetBytesProcessed(static_cast<std::int64_t>(server.size));
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadMod_vs_curl_and_sums)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
