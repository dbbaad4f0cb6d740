// modules: mcp_redaction json
// Every tool result of a connection with secrets passes the credential
// filter. This redacts a 16 MiB result (a tools/call object whose text
// holds a few secrets) against `grep -F -o -f secrets.txt` over the same
// text, the secrets file holding the raw secrets (the filter also looks
// for each one's escaped, percent-encoded and base64 spellings).
// The two run in turn (support/pairs.h). Goal: ours / grep at most 2. Ours
// stays in this process: the filter works on a parsed result the client
// already holds; grep's start is a millisecond or two of its time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/redaction/redaction.h"
#include "support/pairs.h"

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
  const auto ours = [&] {
    auto copy = result;
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] {
      auto redacted = filter.redact_value(std::move(copy));
      ok = redacted.has_value();
      benchmark::DoNotOptimize(redacted);
    });
    return ok ? s : -1;
  };
  const std::vector<std::string> grep = {"grep", "-F", "-o", "-f", list.string(), data.string()};
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "redaction", "grep -F -o", ours, [&] { return tvl::bench::process_seconds(grep); }))
      break;
  fs::remove(data);
  fs::remove(list);
}
BENCHMARK(BM_Redact16MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
