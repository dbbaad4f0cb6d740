#pragma once
// A download manager over a real data folder and a TLS file server on
// 127.0.0.1, reached under a name of a top-level domain that does not exist
// through the resolver seam (so that a broken pin could not reach a real
// host), trusted through the server's own CA only.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"
#include "mods/download_manager/download_manager.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "store/storage/storage.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::download::test_fixture {

inline constexpr std::string_view kHost = "files.mods.tvltest";
// A strong entity tag, which makes a partial resumable.
inline constexpr std::string_view kTag = "\"v1-strong\"";

// Counts the reads of the steady clock, so that a test moving a frozen
// clock can wait until the transfer has looked at it.
class CountingEnv : public env::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  env::SteadyClock::time_point steady_now() const override {
    reads.fetch_add(1);
    return EnvWrapper::steady_now();
  }
  mutable std::atomic<std::uint64_t> reads{0};
};

// The reports of one transfer, with runs of "downloading" folded into one.
struct Recorder {
  std::mutex mu;
  std::vector<DownloadProgress> all;

  ProgressFn fn() {
    return [this](const DownloadProgress& p) {
      std::lock_guard lock(mu);
      all.push_back(p);
    };
  }
  std::vector<std::pair<DownloadPhase, std::uint32_t>> phases() {
    std::lock_guard lock(mu);
    std::vector<std::pair<DownloadPhase, std::uint32_t>> out;
    for (const auto& p : all)
      if (out.empty() || out.back().first != DownloadPhase::Downloading || p.phase != DownloadPhase::Downloading)
        out.emplace_back(p.phase, p.attempt);
    return out;
  }
};

class DownloadTest : public testing::Test {
 protected:
  DownloadTest() {
    net.runtime = &rt;
    net.admit = [](const url::IpAddress& a) {
      const auto* v4 = std::get_if<url::Ipv4Address>(&a);
      return v4 && (v4->value >> 24) == 127;
    };
    net.system_resolver = [](const std::string& host, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
      if (host == kHost) return std::vector<url::IpAddress>{url::IpAddress(url::Ipv4Address{0x7f000001})};
      return fail(AppError::other("no such host"));
    };
    net.test_ca_file = files.ca_file();
    auto layout = storage::AppPaths::create(dir / "data");
    EXPECT_TRUE(layout.has_value());
    paths.emplace(std::move(*layout));
  }

  Result<DownloadManager> manager(DownloadOptions options = {}) const {
    return DownloadManager::with_options(*paths, options, env, net);
  }

  std::string url_of(std::string_view path) const { return fmt::format("https://{}:{}{}", kHost, files.port(), path); }

  TransferRequest request_for(std::string_view path, std::string_view filename = "mod.zip") const {
    TransferRequest r;
    r.url = url_of(path);
    r.filename = std::string(filename);
    return r;
  }

  std::filesystem::path downloads() const { return paths->root() / "downloads"; }

  // Every name in the download's directory.
  std::vector<std::string> names_in(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(downloads() / id)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A deterministic body of `size` bytes.
  static std::string body_of(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }

  test::TempDir dir;
  runtime::Runtime rt{{.workers = 2}};
  test::TestEnv base{&rt};
  CountingEnv env{base};
  test::HttpServer files{test::HttpServer::Options{.tls = true, .tls_names = {std::string(kHost)}}};
  sources::http::download_dns::Network net;
  std::optional<storage::AppPaths> paths;
  runtime::CancellationToken token;
};

}  // namespace tvl::download::test_fixture
