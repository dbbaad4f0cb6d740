// modules: agent_sse
// Every model reply of the agent passes through the event-stream decoder, so
// it must keep up with a fast local model on a slow machine and must hold
// only the reply, never the stream. This decodes a recorded-style stream of
// about 50 MB (text deltas with tool-call fragments and a usage record) in
// 16 KiB chunks, and, as a yardstick, runs `jq -c .` over the same JSON
// events when jq is installed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/sse/sse.h"
#include "support/pairs.h"

namespace {

namespace sse = tvl::agent::sse;

constexpr std::size_t kTarget = 50u << 20;
constexpr std::size_t kChunk = 16 * 1024;

struct Recorded {
  std::string stream;  // the SSE body
  std::string lines;   // the same events' JSON, one per line
};

const Recorded& recorded() {
  static const Recorded r = [] {
    Recorded out;
    const char* words[] = {"The ", "mod ", "loader ", "needs ", "版本 ", "1.20 ", "of ", "the ", "game; ", "检查 "};
    std::size_t i = 0;
    auto add = [&out](const std::string& json) {
      out.stream += "data: ";
      out.stream += json;
      out.stream += "\n\n";
      out.lines += json;
      out.lines += '\n';
    };
    const std::string head =
        R"({"id":"chatcmpl-9f3a","object":"chat.completion.chunk","created":1767225600,"model":"local-model","choices":[{"index":0,"delta":{)";
    const std::string tail = R"(},"finish_reason":null}]})";
    while (out.stream.size() < kTarget - (2u << 20)) {
      add(head + R"("content":")" + words[i % 10] + "\"" + tail);
      ++i;
    }
    // Two tool calls whose arguments arrive in thousands of fragments.
    for (int call = 0; call < 2; ++call) {
      const std::string index = std::to_string(call);
      add(head + R"("tool_calls":[{"index":)" + index + R"(,"id":"call_)" + index +
          R"(","type":"function","function":{"name":"write_file","arguments":"{\"text\":\""}}])" + tail);
      for (int k = 0; k < 4000; ++k)
        add(head + R"("tool_calls":[{"index":)" + index + R"(,"function":{"arguments":"0123456789abcdef"}}])" + tail);
      add(head + R"("tool_calls":[{"index":)" + index + R"(,"function":{"arguments":"\"}"}}])" + tail);
    }
    add(R"({"id":"chatcmpl-9f3a","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    add(R"({"id":"chatcmpl-9f3a","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":300000,"total_tokens":301200}})");
    out.stream += "data: [DONE]\n\n";
    return out;
  }();
  return r;
}

void BM_DecodeStream(benchmark::State& state) {
  const auto& r = recorded();
  std::uint64_t reply_bytes = 0;
  for (auto _ : state) {
    sse::Completion completion(1ull << 30);
    sse::SseDecoder decoder(1ull << 30);
    std::size_t deltas = 0;
    const sse::DeltaSink sink = [&deltas](sse::Delta) -> tvl::Result<void> {
      ++deltas;
      return {};
    };
    std::string_view rest = r.stream;
    while (!rest.empty()) {
      auto piece = rest.substr(0, kChunk);
      rest.remove_prefix(piece.size());
      if (auto pushed = decoder.push(piece, completion, {}, std::nullopt, sink); !pushed) {
        state.SkipWithError(pushed.error().debug().c_str());
        return;
      }
    }
    if (!completion.done() || !completion.validate()) {
      state.SkipWithError("stream did not decode");
      return;
    }
    reply_bytes = completion.memory().reserved();
    benchmark::DoNotOptimize(deltas);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.stream.size()));
  state.counters["stream_MB"] = static_cast<double>(r.stream.size()) / (1 << 20);
  state.counters["reply_reserved_MB"] = static_cast<double>(reply_bytes) / (1 << 20);
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JqReference(benchmark::State& state) {
  if (std::system("command -v jq >/dev/null 2>&1") != 0) tvl::bench::peer_failed("jq (not installed)");
  const auto& r = recorded();
  const auto path = std::filesystem::temp_directory_path() / "tvl-sse-bench-events.jsonl";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << r.lines;
  }
  const std::string command = "jq -c . '" + path.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) tvl::bench::peer_failed("jq -c . (it failed)");
  }
  std::filesystem::remove(path);
  // Counted over the stream's size, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.stream.size()));
}
BENCHMARK(BM_JqReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
