// modules: mcp_client mcp_protocol
// What an MCP server sends passes through two readers: the stdio frame
// reader on a child's standard output, and the event-stream reader of a
// streamable-HTTP connection. Both must keep up with a fast local server.
//
// BM_StdioFrameReader reads newline-delimited JSON (1 GiB by default,
// TVL_BENCH_MCP_MIB sets the size) from a file through the frame reader,
// against `cat f | wc -l`. BM_SseLoopback reads a loopback event stream of
// 256 MiB through the bounded HTTP operations, against `curl -N -s`. Each
// reports the anchor's time and the ratio anchor / ours (goal: >= 0.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http_server.h"
#include "mcp/client/bounded_http.h"
#include "mcp/client/memory.h"

namespace {

namespace fs = std::filesystem;
namespace mc = tvl::mcp::client;
namespace p = tvl::mcp::protocol;

std::uint64_t mib() {
  const char* v = std::getenv("TVL_BENCH_MCP_MIB");
  return v ? std::strtoull(v, nullptr, 10) : 1024;
}

const fs::path& ndjson() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("tvl-bench-mcp-" + std::to_string(mib()) + ".ndjson");
    if (fs::exists(p) && fs::file_size(p) >= mib() << 20) return p;
    std::ofstream out(p, std::ios::binary);
    std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":)";
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i)
      block += line + std::to_string(i) + R"(,"message":")" + std::string(static_cast<std::size_t>(i % 300), 'x') + "\"}}\n";
    for (std::uint64_t written = 0; written < mib() << 20; written += block.size()) out << block;
    return p;
  }();
  return path;
}

double seconds_of(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StdioFrameReader(benchmark::State& state) {
  const auto& file = ndjson();
  const double anchor = seconds_of("cat '" + file.string() + "' | wc -l > /dev/null");
  double ours = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    mc::StdioFrameReader reader(fd, mc::FrameLimit(mc::kMaxFrame, "stdio 单条消息", {}), mc::McpMemory());
    std::vector<char> buffer(64 * 1024);
    auto start = std::chrono::steady_clock::now();
    std::uint64_t lines = 0;
    for (;;) {
      auto n = reader.read(std::span<char>(buffer.data(), buffer.size()));
      if (!n || *n == 0) break;
      bytes += *n;
      for (std::size_t i = 0; i < *n; ++i) lines += buffer[i] == '\n';
    }
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["anchor_s"] = anchor;
  state.counters["ratio_anchor_over_ours"] = anchor / (ours / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StdioFrameReader)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_SseLoopback(benchmark::State& state) {
  constexpr std::size_t kTotal = 256u << 20;
  const std::string event = "data: " + std::string(4000, 'e') + "\n\n";
  tvl::test::HttpServer server;
  server.route("/mcp", [&](tvl::test::HttpExchange& ex) {
    ex.head(200, {{"Content-Type", "text/event-stream"}});
    std::string block;
    while (block.size() < (1u << 20)) block += event;
    for (std::size_t sent = 0; sent < kTotal; sent += block.size())
      if (!ex.write(block)) return;
  });
  const std::string url = server.url("/mcp");
  const double anchor = seconds_of("curl -N -s '" + url + "' > /dev/null");
  double ours = 0;
  for (auto _ : state) {
    tvl::runtime::CancellationToken connection;
    mc::BoundedHttp http(p::curl_http_ops({}), mc::FrameLimit(mc::kMaxFrame, "HTTP SSE 事件", connection));
    p::HttpExchange ex;
    ex.url = url;
    std::uint64_t events = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = http.open_stream(ex, [&](p::SseEvent) { ++events; return true; }, {});
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * state.iterations()));
  state.counters["anchor_s"] = anchor;
  state.counters["ratio_anchor_over_ours"] = anchor / (ours / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SseLoopback)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
