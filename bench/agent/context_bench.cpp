// modules: agent_context agent_client json
// Before every model request a turn estimates its context's size and asks
// whether compaction is due, so both must stay cheap on a long conversation.
// BM_estimate_vs_jq: the request estimate (`Compression::tokens` with the
// turn's tool definitions) and the due test (`Compression::is_due` without a
// measured prompt, so it estimates everything again) over a context of about
// 10 MB (typed texts in English and Chinese, assistant replies, tool calls,
// tool results and image parts), against `jq -c .` over the same messages
// written as JSON lines. Goal: ours / anchor ≤ 1.
//
// Ours runs in this process: the context lives in the turn's memory, and
// reading it from a file is no part of the estimate. The anchor's process
// start is a millisecond or so beside its work on 10 MB.
// "peak_rss_growth_kib" is how far the peak resident size rose during one
// more estimate (reset through /proc/self/clear_refs first): the estimate
// counts each message's compact text as it is written, so it holds at most
// one message's text (here: none at all) beside the context;
// "largest_message_kib" is the size of the largest message for comparison.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/context/context.h"
#include "support/pairs.h"
#include "support/process_status.h"

namespace {

namespace fs = std::filesystem;
namespace context = tvl::agent::context;
using tvl::bench::status_kib;
using tvl::json::Value;

constexpr std::size_t kTarget = 10'000'000;

Value text_message(std::string_view role, std::string content) {
  auto m = Value::object();
  m.add("role", role);
  m.add("content", std::move(content));
  return m;
}

struct World {
  fs::path base;
  std::vector<Value> messages;
  std::vector<Value> tools;
  std::size_t bytes = 0;
  std::size_t largest = 0;

  World() {
    std::string templ = (fs::temp_directory_path() / "tvl-context-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = fs::canonical(templ);
    make_tools();
    make_messages();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  void make_tools() {
    for (int i = 0; i < 40; ++i) {
      auto schema = TVL_MUST(tvl::json::parse(
          R"({"type":"object","properties":{"gameId":{"type":"string","description":"The registered game's id"},)"
          R"("path":{"type":"string"},"dryRun":{"type":"boolean"}},"required":["gameId"]})"));
      auto fn = Value::object();
      fn.add("name", fmt::format("tool_{}", i));
      fn.add("description", "Reads or changes the mods of a registered game; 先预览再执行。");
      fn.add("parameters", std::move(schema));
      auto tool = Value::object();
      tool.add("type", "function");
      tool.add("function", std::move(fn));
      tools.push_back(std::move(tool));
    }
  }

  void add(Value m) {
    const auto text = TVL_MUST(tvl::json::to_canonical_text(m));
    bytes += text.size() + 1;
    largest = std::max(largest, text.size());
    lines += text;
    lines += '\n';
    messages.push_back(std::move(m));
  }

  void make_messages() {
    messages.push_back(text_message("system", std::string(6000, 's')));
    const char* words[] = {"install ", "the ", "mod ", "loader ", "版本 ", "1.20.1 ", "检查依赖 ", "C:\\Games\\x ",
                           "\"quoted\" ", "done.\n"};
    auto prose = [&words](std::size_t n, std::size_t seed) {
      std::string out;
      for (std::size_t k = 0; out.size() < n; ++k) out += words[(seed + k * 7) % 10];
      return out;
    };
    const std::string image_url = "data:image/png;base64," + std::string(20'000, 'A');
    for (std::size_t i = 0; bytes < kTarget; ++i) {
      switch (i % 4) {
        case 0: {
          if (i % 40 == 0) {
            auto text = Value::object();
            text.add("type", "text");
            text.add("text", prose(300, i));
            auto url = Value::object();
            url.add("url", image_url);
            auto image = Value::object();
            image.add("type", "image_url");
            image.add("image_url", std::move(url));
            auto m = Value::object();
            m.add("role", "user");
            m.add("content", Value::array({std::move(text), std::move(image)}));
            add(std::move(m));
          } else {
            add(text_message("user", prose(400, i)));
          }
          break;
        }
        case 1: {
          auto call = Value::object();
          call.add("id", fmt::format("call_{}", i));
          call.add("type", "function");
          auto fn = Value::object();
          fn.add("name", "install_library_mod");
          fn.add("arguments", fmt::format(R"({{"gameId":"game_{}","modId":"mod_{}","dryRun":false}})", i % 7, i));
          call.add("function", std::move(fn));
          auto m = text_message("assistant", prose(200, i));
          m.add("tool_calls", Value::array({std::move(call)}));
          add(std::move(m));
          break;
        }
        case 2: {
          auto m = text_message("tool", fmt::format(R"({{"status":"committed","files":["{}"],"log":"{}"}})",
                                                    prose(2000, i), prose(4000, i + 1)));
          m.add("tool_call_id", fmt::format("call_{}", i - 1));
          add(std::move(m));
          break;
        }
        default: add(text_message("assistant", prose(1500, i)));
      }
    }
    std::ofstream(base / "messages.jsonl", std::ios::binary) << lines;
    lines.clear();
    lines.shrink_to_fit();
  }

  std::string lines;
};

World& world() {
  static World w;
  return w;
}

context::Compression compression() {
  context::Compression c;
  c.window = 1'000'000'000;  // known and large: the whole estimate runs, and nothing is due
  c.model.model_id = "local-chat";
  c.tools = world().tools;
  return c;
}

void BM_estimate_vs_jq(benchmark::State& state) {
  auto& w = world();
  const auto c = compression();
  const std::vector<std::string> jq = {"jq", "-c", ".", (w.base / "messages.jsonl").string()};
  std::uint64_t estimate = 0;
  for (auto _ : state) {
    tvl::bench::run_pairs(
        state, "estimate", "jq -c .",
        [&] {
          return tvl::bench::seconds_of([&] {
            estimate = c.tokens(w.messages, c.tools);
            if (c.is_due(w.messages, std::nullopt)) std::exit(1);
          });
        },
        [&] { return tvl::bench::process_seconds(jq); });
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  benchmark::DoNotOptimize(c.tokens(w.messages, c.tools));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(status_kib("VmHWM:") - before);
  state.counters["largest_message_kib"] = static_cast<double>(w.largest) / 1024.0;
  state.counters["context_mb"] = static_cast<double>(w.bytes) / 1e6;
  state.counters["estimate"] = static_cast<double>(estimate);
}

}  // namespace

BENCHMARK(BM_estimate_vs_jq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
