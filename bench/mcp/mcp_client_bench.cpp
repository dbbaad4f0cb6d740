// modules: mcp_client mcp_protocol
// What an MCP server sends passes through two readers: the stdio frame
// reader on a child's standard output, and the event-stream reader of a
// streamable-HTTP connection. Both must keep up with a fast local server.
// Each pairs ours with its anchor in turn (support/pairs.h) and reports
// ours / anchor (goal for both: at most 2).
//
// BM_StdioFrameReader_vs_wc: newline-delimited JSON (1 GiB by default,
// TVL_BENCH_MCP_MIB sets the size) from a `cat` child's pipe through the
// frame reader, its lines counted as `wc -l` counts them, against
// `cat f | wc -l`. BM_SseLoopback_vs_curl: a loopback event stream of
// 256 MiB through the bounded HTTP operations and the event parser,
// against `curl -N -s`. Ours runs in this process rather than as one of its
// own: the readers are parts of the client, and the start of a process
// (a few milliseconds, which the anchors pay) is small next to streams of
// this size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "http_server.h"
#include "mcp/client/bounded_http.h"
#include "mcp/client/memory.h"
#include "support/pairs.h"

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

// Ours: a `cat` child writes the file into a pipe that the frame reader
// reads, as it reads a server's standard output.
double frame_reader_seconds(const fs::path& file, std::uint64_t& lines) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
  bool ok = true;
  const double s = tvl::bench::seconds_of([&] {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ok = false;
      return;
    }
    ::close(pipe_fds[1]);
    mc::StdioFrameReader reader(pipe_fds[0], mc::FrameLimit(mc::kMaxFrame, "stdio 单条消息", {}), mc::McpMemory());
    std::vector<char> buffer(64 * 1024);
    lines = 0;
    for (;;) {
      auto n = reader.read(std::span<char>(buffer.data(), buffer.size()));
      if (!n) ok = false;
      if (!n || *n == 0) break;
      lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + *n, '\n'));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  posix_spawn_file_actions_destroy(&actions);
  return ok ? s : -1;
}

void BM_StdioFrameReader_vs_wc(benchmark::State& state) {
  const auto& file = ndjson();
  std::uint64_t lines = 0;
  for (auto _ : state) {
    if (!tvl::bench::run_pairs(
            state, "stdio frames", "cat | wc -l", [&] { return frame_reader_seconds(file, lines); },
            [&] { return tvl::bench::shell_seconds("cat '" + file.string() + "' | wc -l"); }))
      return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file)));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_StdioFrameReader_vs_wc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_SseLoopback_vs_curl(benchmark::State& state) {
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
  std::uint64_t events = 0;
  const auto ours = [&] {
    tvl::runtime::CancellationToken connection;
    mc::BoundedHttp http(p::curl_http_ops({}), mc::FrameLimit(mc::kMaxFrame, "HTTP SSE 事件", connection));
    p::HttpExchange ex;
    ex.url = url;
    events = 0;
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] {
      ok = http.open_stream(ex, [&](p::SseEvent) { ++events; return true; }, {}).has_value();
    });
    return ok ? s : -1;
  };
  for (auto _ : state) {
    if (!tvl::bench::run_pairs(state, "event stream", "curl -N", ours,
                               [&] { return tvl::bench::process_seconds({"curl", "-N", "-s", url}); }))
      return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_SseLoopback_vs_curl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
