// modules: diagnostics_pages
// The log reader and the keyword rules against the system tools that set
// their bar: reading a 1 GiB log page after page against `wc -l` over the
// same file (goal: within 1.5 times), and the keyword rules over 100,000 log
// lines against `grep -c -i -F -f phrases.txt` (goal: within 5 times).
//
// Run with a warm page cache on an otherwise idle machine; the inputs are
// made once per process in $TMPDIR (or /tmp) and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/diagnostics_pages/pages.h"
#include "diagnostics/diagnostics_pages/rules.h"

namespace fs = std::filesystem;
using namespace tvl;

namespace {

constexpr std::uint64_t kLogBytes = 1ull << 30;
constexpr std::size_t kRuleLines = 100000;

// Log-like lines of 100 bytes, a few of them with a signal.
std::string log_line(std::size_t i) {
  static const char* kinds[] = {"[INFO] Loading world chunk", "[WARN] Texture atlas resized",
                                "[ERROR] Failed to load mod", "[INFO] Missing dependency probe",
                                "[DEBUG] Tick took"};
  std::string line = fmt::format("{:08} {} {}", i, kinds[i % 5], i * 7919 % 100000);
  line.resize(99, ' ');
  return line + "\n";
}

struct Inputs {
  fs::path dir;
  fs::path log;
  fs::path rule_log;
  fs::path phrases;
  diagnostics::Context context;

  Inputs() {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp ? tmp : "/tmp") / fmt::format("tvl-diagnostics-bench-{}", ::getpid());
    fs::create_directories(dir / "game" / "logs");
    dir = fs::canonical(dir);
    log = dir / "game" / "logs" / "big.log";
    {
      std::ofstream out(log, std::ios::binary);
      std::string block;
      for (std::uint64_t written = 0, i = 0; written < kLogBytes; written += 100, ++i) {
        block += log_line(i);
        if (block.size() >= (1 << 20)) {
          out << block;
          block.clear();
        }
      }
      out << block;
    }
    rule_log = dir / "rules.log";
    {
      std::ofstream out(rule_log, std::ios::binary);
      for (std::size_t i = 0; i < kRuleLines; ++i) out << log_line(i);
    }
    phrases = dir / "phrases.txt";
    {
      std::ofstream out(phrases);
      for (const char* p :
           {"no errors", "0 errors", "no missing dependencies", "all dependencies satisfied", "no version mismatch",
            "unsupported runtime", "runtime version mismatch", "wrong game version", "incompatible version",
            "compiled against a different version", "newer version of skyrim", "newer version of fallout",
            "unsupported version", "requires version", "missing dependency", "missing dependencies",
            "requires the following mods", "could not find required mod", "missing master", "mandatory dependencies",
            "mod resolution encountered an incompatible mod set", "filenotfoundexception",
            "no such file or directory", "file not found", "could not find file", "missing file", "failed to load",
            "could not load", "loader not found", "not loaded", "skipped mods", "failed to initialize"})
        out << p << "\n";
    }
    context.game.id = "game_bench";
    context.game_root = dir / "game";
    context.engine_roots = {context.game_root};
    context.management_roots = {context.game_root};
    context.platform = plugins::Platform::Linux;
    context.adapter = *plugins::read_manifest(R"({
      "schemaVersion": 1, "slug": "bench", "name": "Bench", "version": "1.0.0", "platforms": ["linux"],
      "markers": [{"path": "bench.exe", "kind": "file", "required": true, "platforms": ["linux"]}],
      "steamAppId": null,
      "installRoots": [{"id": "game", "kind": "game", "relativePath": ".", "platforms": ["linux"],
                        "discoveryHints": [], "notes": ""}],
      "modTypes": [{"id": "pak", "name": "Pak", "root": "game", "extensions": ["pak"], "notes": ""}],
      "archiveRules": [{"modType": "pak", "layout": "manual", "requiredFiles": [], "notes": ""}],
      "loadOrder": {"kind": "none", "paths": [], "notes": ""},
      "savePaths": [], "logPaths": [{"root": "game", "path": "logs/big.log", "platforms": ["linux"]}],
      "uninstallNotes": ["Remove the pak files."],
      "sources": [{"title": "Guide", "url": "https://docs.example.com/guide", "checkedAt": "2024-05-01"}]
    })");
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void run_tool(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("tool failed");
  }
}

void BM_ReadLogPages(benchmark::State& state) {
  auto& in = inputs();
  diagnostics::ReadOptions options;
  options.max_bytes_per_file = 1048576;
  options.max_total_bytes = 4194304;
  options.max_lines_per_file = 10000;
  std::uint64_t pages = 0;
  std::uint64_t lines = 0;
  const diagnostics::paging::PageSink sink = [&](diagnostics::LogReport page) -> Result<void> {
    ++pages;
    for (const auto& f : page.files) lines += f.lines.size();
    return {};
  };
  for (auto _ : state) {
    pages = lines = 0;
    auto last = diagnostics::paging::stream(in.context, options, false, runtime::CancellationToken(), sink);
    if (!last) {
      state.SkipWithError(last.error().debug().c_str());
      return;
    }
    if (!last->issues.empty()) {
      state.SkipWithError(last->issues.front().message.c_str());
      return;
    }
    for (const auto& f : last->files) lines += f.lines.size();
    ++pages;
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

void BM_WcLines(benchmark::State& state) {
  run_tool(state, fmt::format("wc -l '{}' > /dev/null", inputs().log.string()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

void BM_KeywordRules(benchmark::State& state) {
  auto& in = inputs();
  diagnostics::LogReport report;
  diagnostics::DiagnosticFile file;
  file.file = in.rule_log.string();
  file.encoding = "utf-8";
  for (std::size_t i = 0; i < kRuleLines; ++i) {
    std::string text = log_line(i);
    text.pop_back();
    file.lines.push_back({i + 1, std::move(text), false});
  }
  report.files.push_back(std::move(file));
  diagnostics::ReadOptions options;
  options.max_evidence = diagnostics::UNBOUNDED;  // as the paged diagnosis runs the rules
  std::size_t evidence = 0;
  for (auto _ : state) {
    state.PauseTiming();
    diagnostics::LogReport copy = report;
    state.ResumeTiming();
    auto d = diagnostics::diagnose_collected(in.context, "game_bench", options, std::move(copy),
                                             runtime::CancellationToken());
    if (!d) {
      state.SkipWithError(d.error().debug().c_str());
      return;
    }
    evidence = d->evidence.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["evidence"] = static_cast<double>(evidence);
}

void BM_GrepPhrases(benchmark::State& state) {
  run_tool(state, fmt::format("grep -c -i -F -f '{}' '{}' > /dev/null", inputs().phrases.string(),
                              inputs().rule_log.string()));
}

BENCHMARK(BM_ReadLogPages)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_KeywordRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepPhrases)->Unit(benchmark::kMillisecond);

}  // namespace
