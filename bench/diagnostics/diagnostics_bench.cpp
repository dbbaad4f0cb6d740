// modules: diagnostics_pages
// The log reader and the keyword rules against the system tools that set
// their bar, each pair run in turn (support/pairs.h), ratio ours / anchor:
//
// - BM_ReadLogPages_vs_wc: paging through a 1 GiB log with the reader's
//   ceilings, as a whole process (page_logs), against `wc -l` over the same
//   file. Goal: at most 1.5. A process of its own, as the anchor is: inside
//   this one the reader would meet an allocator already grown by making
//   the input, and skip the faults a fresh process pays.
// - BM_KeywordRules_vs_grep: the keyword rules over 100,000 log lines
//   against `grep -c -i -F -f phrases.txt` over the same lines. Goal: at
//   most 5. Ours runs in this process: the rules work on lines a page
//   already holds, and a process of its own would first read and split
//   the file, which is the measurement above; grep's start is about a
//   millisecond of its time.
//
// Run with a warm page cache; the inputs are made once per process in
// $TMPDIR (or /tmp) and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/diagnostics_pages/rules.h"
#include "diagnostics/log_context.h"
#include "platform/runtime/cancellation.h"
#include "support/pairs.h"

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
    context = bench::log_context(dir);
    // Written back before the pairs run: the flusher writing the fresh
    // gibibyte out while they read it would slow both sides unevenly.
    ::sync();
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

void BM_ReadLogPages_vs_wc(benchmark::State& state) {
  auto& in = inputs();
  for (auto _ : state) {
    if (!bench::run_pairs(
            state, "log pages", "wc -l", [&] { return bench::process_seconds({TVL_BENCH_PAGE_LOGS, in.dir.string()}); },
            [&] { return bench::process_seconds({"wc", "-l", in.log.string()}); }))
      return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

void BM_KeywordRules_vs_grep(benchmark::State& state) {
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
  const auto ours = [&] {
    diagnostics::LogReport copy = report;  // the rules take their page
    bool ok = false;
    const double s = bench::seconds_of([&] {
      auto d = diagnostics::diagnose_collected(in.context, "game_bench", options, std::move(copy),
                                               runtime::CancellationToken());
      ok = d.has_value();
      if (ok) evidence = d->evidence.size();
    });
    return ok ? s : -1;
  };
  const std::vector<std::string> grep = {"grep", "-c", "-i", "-F", "-f", in.phrases.string(), in.rule_log.string()};
  for (auto _ : state) {
    if (!bench::run_pairs(state, "keyword rules", "grep", ours, [&] { return bench::process_seconds(grep); })) return;
  }
  state.counters["evidence"] = static_cast<double>(evidence);
}

BENCHMARK(BM_ReadLogPages_vs_wc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_KeywordRules_vs_grep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
