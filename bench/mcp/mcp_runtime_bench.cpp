// modules: mcp_runtime runtime process util
// First use of a 150 MB runtime archive (hash, check against the recorded
// digest, extract into a staging directory, verify the layout, rename)
// against `openssl dgst -sha256` plus `unzip -q -d` of the same archive into
// a fresh directory (goal: ours / anchor at most 1.5).
// `BM_first_use_vs_anchor` runs the two in turn (support/pairs.h); each pass
// extracts into a new extraction root, removed outside the timing. Ours
// stays in this process: the first use runs on the application's runtime,
// and the anchors' process starts are milliseconds against seconds.
//
// The archive is made once per run under $TMPDIR by Info-ZIP's `zip` (level
// 6, as the build's archive): a runtime-like mix of large incompressible
// members, a large text-like member and 2,000 small script files, about
// 150 MB in all; `TVL_BENCH_RUNTIME_DIR=<dir>` makes it there once and reuses
// it on later runs.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mcp/runtime/runtime.h"
#include "platform/process/process.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct World {
  fs::path base;
  fs::path zip;
  std::string digest;
  bool owned = false;

  World() {
    if (const char* keep = std::getenv("TVL_BENCH_RUNTIME_DIR")) {
      base = keep;
    } else {
      base = fs::temp_directory_path() / fmt::format("tvl-runtime-bench-{}", tvl::util::uuid_hex().substr(0, 8));
      owned = true;
    }
    zip = base / "runtime.zip";
    if (!fs::exists(zip)) make();
    digest = tvl::util::sha256_bytes(read(zip));
  }
  ~World() {
    std::error_code ec;
    if (owned) fs::remove_all(base, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void make() {
    const auto src = base / "src";
    std::mt19937_64 rng(7);
    auto random_bytes = [&](std::size_t n) {
      std::string s(n, '\0');
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto v = rng();
        std::memcpy(&s[i], &v, 8);
      }
      return s;
    };
    // A native program's worth of bytes that deflate barely shrinks.
    write(src / "bin/node", random_bytes(std::size_t{96} << 20));
    for (int i = 0; i < 8; ++i) write(src / fmt::format("bin/lib/blob{}.node", i), random_bytes(std::size_t{4} << 20));
    std::string text;
    while (text.size() < (std::size_t{40} << 20))
      text += fmt::format("function f{}(a, b) {{ return a + b * {}; }} // {}\n", text.size(), rng() % 1000,
                          rng());
    write(src / "bin/node_modules/playwright-core/lib/bundle.js", text);
    for (int i = 0; i < 2000; ++i)
      write(src / fmt::format("npm/node_modules/pkg{}/index.js", i), text.substr(static_cast<std::size_t>(i) * 4096, 12288));
    for (const char* f : {"bin/uv", "bin/uvx"}) write(src / f, "#!/bin/sh\nexit 1\n");
    write(src / "npm/bin/npx-cli.js", "// npx\n");
    write(src / "npm/bin/npm-cli.js", "// npm\n");
    tvl::process::Command zipper("zip");
    zipper.search_path(true).current_dir(src).args({"-q", "-r", "-X", "-6", zip.native(), "."});
    auto out = tvl::process::run(zipper);
    if (!out || !out->status.success()) std::abort();
    fs::remove_all(src);
  }
};

World& world() {
  static World w;
  return w;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_first_use_vs_anchor(benchmark::State& state) {
  auto& w = world();
  tvl::runtime::Runtime rt({.workers = 2});
  int pass = 0;
  const auto fresh_home = [&] {
    const auto home = w.base / fmt::format("home-{}", pass++);
    fs::create_directories(home / "private");
    ::chmod((home / "private").c_str(), 0700);
    return home;
  };
  const auto ours = [&] {
    const auto home = fresh_home();
    auto runtime = tvl::mcp::runtime::McpRuntime::with_digest(w.zip, home / "private/mcp-runtime", w.digest);
    const auto start = Clock::now();
    auto root = runtime.prepare_root(rt, tvl::runtime::CancellationToken(), tvl::mcp::runtime::Selector::Root);
    const double a = seconds_since(start);
    if (!root) std::fprintf(stderr, "first use failed: %s\n", root.error().debug().c_str());
    std::error_code ec;
    fs::remove_all(home, ec);
    return root ? a : -1;
  };
  const auto anchor = [&] {
    const auto home = fresh_home();
    const auto plain = home / "unzip";
    const auto start = Clock::now();
    tvl::process::Command dgst("openssl");
    dgst.search_path(true).args({"dgst", "-sha256", w.zip.native()});
    auto hashed = tvl::process::run(dgst);
    tvl::process::Command unzip("unzip");
    unzip.search_path(true).args({"-q", "-d", plain.native(), w.zip.native()});
    auto unpacked = tvl::process::run(unzip);
    const double b = seconds_since(start);
    std::error_code ec;
    fs::remove_all(home, ec);
    return hashed && unpacked && unpacked->status.success() ? b : -1;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "runtime first use", "openssl dgst + unzip", ours, anchor)) return;
  state.counters["archive_mib"] = static_cast<double>(fs::file_size(w.zip)) / (1 << 20);
}

BENCHMARK(BM_first_use_vs_anchor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
