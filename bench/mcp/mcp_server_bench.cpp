// modules: mcp_server json
// Every tool result of the local MCP server passes the token filter
// (`ServerSecret::value`) before it leaves. This filters a 1 MiB result
// against a plain serialise-and-parse of the same value by the JSON
// library, in turn (support/pairs.h). Goal: ours / anchor at most 1.5.
#include <benchmark/benchmark.h>

#include <string>

#include "mcp/mcp_server/server_secret.h"
#include "support/pairs.h"

namespace {

// An install listing just under the 1 MiB limit.
tvl::json::Value result_of(std::size_t bytes) {
  tvl::json::Value v = tvl::json::Value::object();
  v.add("files", tvl::json::Value::array());
  for (int i = 0;; ++i) {
    tvl::json::Value row = tvl::json::Value::object();
    row.add("path", "Data/Textures/armor_" + std::to_string(i) + ".dds");
    row.add("size", i * 4096);
    row.add("note", "the installer placed this file; nothing overwritten");
    v.find("files")->push_back(std::move(row));
    if (i % 256 == 0 && tvl::json::to_text(v)->size() + 256 * 128 > bytes) return v;
  }
}

void BM_ValueFilter_vs_parse(benchmark::State& state) {
  const tvl::mcp::mcp_server::ServerSecret secret(std::string(64, 'c'));
  const auto value = result_of(tvl::mcp::mcp_server::kMaxResultBytes);
  const auto ours = [&] {
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] {
      for (int i = 0; i < 20; ++i) {
        auto filtered = secret.value(value);
        ok = filtered.has_value();
        benchmark::DoNotOptimize(filtered);
      }
    });
    return ok ? s : -1;
  };
  const auto anchor = [&] {
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] {
      for (int i = 0; i < 20; ++i) {
        auto parsed = tvl::json::parse(*tvl::json::to_text(value));
        ok = parsed.has_value();
        benchmark::DoNotOptimize(parsed);
      }
    });
    return ok ? s : -1;
  };
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "token filter", "serialise and parse", ours, anchor)) break;
}
BENCHMARK(BM_ValueFilter_vs_parse)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
