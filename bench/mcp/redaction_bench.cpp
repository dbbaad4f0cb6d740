// modules: mcp_redaction json
// Every tool result of a connection with secrets passes the credential
// filter. This redacts a 16 MiB result (a tools/call object whose text
// holds a few secrets) against `grep -F -o -f secrets.txt` over the same
// text, the secrets file holding the raw secrets (the filter also looks
// for each one's escaped, percent-encoded and base64 spellings).
// Goal: within 2 × grep (`ratio_ours_over_grep` at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mcp/redaction/redaction.h"

namespace {

namespace fs = std::filesystem;

void BM_Redact16MiB(benchmark::State& state) {
  const std::vector<std::string> secrets = {"sk-live-4f9a2c7d1e", "ghp_Xq8LmN2pR5tV", "tok-123"};
  std::string text;
  for (int i = 0; text.size() < (16u << 20); ++i) {
    text += "line " + std::to_string(i) + ": the mod loader reported version 1.20.4 and nothing unusual. ";
    if (i % 5000 == 0) text += secrets[static_cast<std::size_t>(i / 5000) % secrets.size()];
  }
  tvl::json::Value result = tvl::json::Value::object();
  tvl::json::Value item = tvl::json::Value::object();
  item.add("type", "text");
  item.add("text", text);
  result.add("content", tvl::json::Value::array({item}));
  auto filter = *tvl::mcp::redaction::ConnectionSecrets::create(secrets);

  const fs::path dir = fs::temp_directory_path();
  const fs::path data = dir / "tvl-bench-redact.txt", list = dir / "tvl-bench-secrets.txt";
  std::ofstream(data, std::ios::binary) << text;
  {
    std::ofstream out(list);
    for (const auto& s : secrets) out << s << '\n';
  }
  auto start = std::chrono::steady_clock::now();
  std::system(("grep -F -o -f '" + list.string() + "' '" + data.string() + "' > /dev/null").c_str());
  const double grep_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  double ours = 0;
  for (auto _ : state) {
    auto copy = result;
    auto t0 = std::chrono::steady_clock::now();
    auto redacted = filter.redact_value(std::move(copy));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!redacted) state.SkipWithError("withheld");
    benchmark::DoNotOptimize(redacted);
  }
  state.counters["grep_s"] = grep_s;
  state.counters["ratio_ours_over_grep"] = (ours / static_cast<double>(state.iterations())) / grep_s;
  fs::remove(data);
  fs::remove(list);
}
BENCHMARK(BM_Redact16MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
