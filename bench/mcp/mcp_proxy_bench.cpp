// modules: mcp_server db encrypted_store env runtime
// The --mcp-stdio proxy's frame throughput against `cat`: one driver writes
// ping requests to the child's standard input, at most 4 unanswered, and
// reads the answers (cat echoes each line), in turn with the same driver
// against cat. The proxy is this program in its child mode, relaying to a
// local server in the parent. `BM_Proxy100B_vs_cat`: 2,000 frames of 100
// bytes; `BM_Proxy256KiB_vs_cat`: 200 frames of 256 KiB (padding in
// params._meta). Goals: ours / cat at most 100 and at most 10 (frames per
// second at least 0.01 and 0.1 times cat's); the proxy's peak RSS grows by
// less than 64 MiB over its start (counter "rss_growth_mib").
// `BM_ProxyRoundTrip100B_vs_cat`: one 100-byte message at a time, its round
// trip's median (goal 0.25 ms) and 90th percentile (goal 1 ms).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "mcp/mcp_server/local_server.h"
#include "mcp/mcp_server/stdio_proxy.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/encrypted_store/encrypted_store.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) return {};
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    for (int fd : {to[0], to[1], from[0], from[1]}) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

bool write_all(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    auto n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads whole lines from a descriptor.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool next() {
    for (;;) {
      if (auto nl = buf_.find('\n', from_); nl != std::string::npos) {
        from_ = nl + 1;
        if (from_ > (1u << 20)) {
          buf_.erase(0, from_);
          from_ = 0;
        }
        return true;
      }
      char chunk[65536];
      auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t from_ = 0;
};

std::string ping(int id, std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"_meta":{"p":")";
  const std::string tail = "\"}}}\n";
  const std::size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  return head + std::string(pad, 'x') + tail;
}

// Drives `count` frames through the child, at most 4 unanswered; seconds.
// The writer has a thread of its own: cat echoes while it reads, and a full
// pipe on either side would otherwise stop both. It waits for a credit on
// a semaphore, never spinning on the cores the child runs on.
double drive(Child& c, int count, std::size_t bytes) {
  std::vector<std::string> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(ping(1000 + i, bytes));
  Lines lines(c.out);
  std::counting_semaphore<4> credits(4);
  std::atomic<bool> failed{false};
  bool ok = true;
  const double s = tvl::bench::seconds_of([&] {
    std::thread writer([&] {
      for (int sent = 0; sent < count; ++sent) {
        credits.acquire();
        if (failed.load() || !write_all(c.in, frames[static_cast<std::size_t>(sent % 8)])) return;
      }
    });
    for (int got = 0; got < count; ++got) {
      if (!lines.next()) {
        ok = false;
        failed = true;
        break;
      }
      credits.release();
    }
    credits.release();  // a writer that waits on a failed run goes on and stops
    writer.join();
  });
  return ok ? s : -1;
}

// One frame of `bytes` at a time, `count` times: each round trip, seconds.
std::vector<double> round_trips(Child& c, int count, std::size_t bytes) {
  const std::string frame = ping(2000, bytes);
  Lines lines(c.out);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!write_all(c.in, frame) || !lines.next()) return {};
    out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return out;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct World {
  World() : rt(tvl::runtime::RuntimeOptions{.workers = 4}) {
    dir = fs::temp_directory_path() / ("tvl-bench-proxy-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    env = tvl::env::make_system_env(dir, rt);
    auto db = tvl::db::Db::open(dir / "manager.db");
    auto store = tvl::encrypted_store::open(dir, std::nullopt);
    if (!db || !store) return;
    tvl::mcp::mcp_server::Desktop desktop;
    desktop.settings = std::make_shared<const tvl::settings::Settings>(*db, *store, *env);
    desktop.runtime = &rt;
    server.emplace(std::move(desktop));
    auto started = server->start();
    if (!started) return;
    endpoint = *started;
    auto token_read = server->desktop().settings->read_secret(tvl::mcp::mcp_server::kTokenKey);
    if (token_read && *token_read) token = std::string((*token_read)->view());
  }
  ~World() {
    if (server) (void)server->stop();
    server.reset();
    fs::remove_all(dir);
  }
  tvl::runtime::Runtime rt;
  fs::path dir;
  std::unique_ptr<tvl::env::Env> env;
  std::optional<tvl::mcp::mcp_server::LocalMcpServer> server;
  std::string endpoint, token;
};

void end(Child& c) {
  ::close(c.in);
  ::close(c.out);
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
}

// The proxy started and through its handshake with the server; pid -1 when
// it failed.
Child start_proxy(const World& world) {
  Child c = spawn({tvl::bench::self_path(), "--proxy-child"},
                  {{"TVL_MCP_ENDPOINT", world.endpoint}, {"TVL_MCP_TOKEN", world.token}});
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  Lines first(c.out);
  if (!write_all(c.in, init) || !first.next() ||
      !write_all(c.in, R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n")) {
    end(c);
    c.pid = -1;
  }
  return c;
}

void run(benchmark::State& state, int count, std::size_t bytes) {
  World world;
  if (world.token.empty()) tvl::bench::peer_failed("the local MCP server the proxy relays to");
  double growth = 0;
  const auto ours = [&] {
    Child c = start_proxy(world);
    if (c.pid < 0) return -1.0;
    const double at_start = peak_rss_mib(c.pid);
    const double s = drive(c, count, bytes);
    growth = std::max(growth, peak_rss_mib(c.pid) - at_start);
    end(c);
    return s;
  };
  const auto cat = [&] {
    Child c = spawn({"cat"}, {});
    const double s = drive(c, count, bytes);
    end(c);
    return s;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, bytes < 1024 ? "proxy 100 B" : "proxy 256 KiB", "cat", ours, cat)) break;
  state.counters["rss_growth_mib"] = growth;
}

// A 100-byte message's round trip, one at a time (1,000 per side and pair):
// each side's median, the pairs' ratio, and the proxy's 90th percentile
// (counters "p50_ms" and "p90_ms": the medians over the pairs, "p90_max_ms"
// the worst pair). Goals: a median within 0.25 ms, a p90 within 1 ms.
void BM_ProxyRoundTrip100B_vs_cat(benchmark::State& state) {
  World world;
  if (world.token.empty()) tvl::bench::peer_failed("the local MCP server the proxy relays to");
  std::vector<double> p50, p90;
  const auto ours = [&] {
    Child c = start_proxy(world);
    if (c.pid < 0) return -1.0;
    auto trips = round_trips(c, 1000, 100);
    end(c);
    if (trips.empty()) return -1.0;
    p50.push_back(quantile(trips, 0.5));
    p90.push_back(quantile(trips, 0.9));
    return p50.back();
  };
  const auto cat = [&] {
    Child c = spawn({"cat"}, {});
    auto trips = round_trips(c, 1000, 100);
    end(c);
    return trips.empty() ? -1.0 : quantile(trips, 0.5);
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "proxy round trip 100 B", "cat", ours, cat)) break;
  state.counters["p50_ms"] = tvl::bench::median(p50) * 1e3;
  state.counters["p90_ms"] = tvl::bench::median(p90) * 1e3;
  state.counters["p90_max_ms"] = p90.empty() ? -1 : *std::max_element(p90.begin(), p90.end()) * 1e3;
}

void BM_Proxy100B_vs_cat(benchmark::State& state) { run(state, 2000, 100); }
void BM_Proxy256KiB_vs_cat(benchmark::State& state) { run(state, 200, 256 * 1024); }
BENCHMARK(BM_Proxy100B_vs_cat)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Proxy256KiB_vs_cat)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyRoundTrip100B_vs_cat)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--proxy-child") == 0) {
    const char* endpoint = std::getenv("TVL_MCP_ENDPOINT");
    const char* token = std::getenv("TVL_MCP_TOKEN");
    if (!endpoint || !token) return 1;
    return tvl::mcp::mcp_server::run_stdio_proxy(endpoint, token) ? 0 : 1;
  }
  return tvl::bench::run_benchmarks(argc, argv);
}
