// modules: publication_copy plugins json
// The listing's text rules on inputs far above what a listing holds, so
// that a hostile model reply cannot make them slow:
// - BM_PlainLine_vs_grep: `plain_line` of a 1 MiB line of letters, CJK
//   characters and allowed punctuation (the character pass, then the link
//   pattern) against `grep -P -c` with the link pattern over the same line.
// - BM_ListingFromReply_vs_jq: `listing_from_reply` of a reply at the
//   1 MiB cap against `jq -c . > /dev/null` of the same reply.
// Pairs as in support/pairs.h. Goals: ours / anchor at most 2 for both.
// Ours stays in this process: both are pure functions the publication
// calls in-process on text it already holds; the anchors' start is a
// millisecond or two of their time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "games/plugins/plugins.h"
#include "publishing/publication_copy/listing.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace pc = tvl::publication_copy;

// Words that pass the rules, none of them making a link.
std::string plain_text(std::size_t bytes) {
  static constexpr std::string_view kWords[] = {
      "Skyrim", "Special", "Edition", "上古卷轴", "天际", "，", "mods", "(UI)", "、", "Update 1.2", "—",
      "“整合包”", "Tom & Jerry", "loader", "！", "版本", "v2", "：", "plugins", "…", "Mod-Manager", "《模组》"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[(i * 7) % std::size(kWords)];
    out += ' ';
  }
  while (out.back() == ' ') out.pop_back();
  return out;
}

// The pattern as written for the rules; grep's own PCRE runs it.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void BM_PlainLine_vs_grep(benchmark::State& state) {
  const std::string text = plain_text(1u << 20);
  if (!pc::plain_line(text)) {
    state.SkipWithError("the text is not a plain line");
    return;
  }
  const fs::path data = fs::temp_directory_path() / "tvl-bench-plain-line.txt";
  std::ofstream(data, std::ios::binary) << text;
  const auto ours = [&] {
    bool plain = false;
    const double s = tvl::bench::seconds_of([&] { plain = pc::plain_line(text); });
    benchmark::DoNotOptimize(plain);
    return plain ? s : -1;
  };
  // grep -c exits 1 when it counted no match, which is the expected answer.
  const std::string grep = "LC_ALL=C.UTF-8 grep -P -c " + shell_quoted(pc::LINK) + " " + data.string() +
                           " > /dev/null; [ $? -eq 1 ]";
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "plain_line", "grep -P -c", ours, [&] { return tvl::bench::shell_seconds(grep); }))
      break;
  fs::remove(data);
}
BENCHMARK(BM_PlainLine_vs_grep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

constexpr std::string_view kManifest = R"({
  "schemaVersion": 1, "slug": "skyrim-se", "name": "Skyrim adapter", "version": "1.0.0",
  "platforms": ["windows", "linux"],
  "markers": [{"path": "SkyrimSE.exe", "kind": "file", "required": true, "platforms": ["linux"]}],
  "steamAppId": null,
  "installRoots": [{"id": "game", "kind": "game", "relativePath": ".", "platforms": ["linux"], "discoveryHints": [], "notes": ""}],
  "modTypes": [{"id": "plugin", "name": "Plugin", "root": "game", "extensions": ["esp"], "notes": ""}],
  "archiveRules": [{"modType": "plugin", "layout": "mod_directory", "requiredFiles": [], "notes": ""}],
  "loadOrder": {"kind": "bethesda_plugins", "paths": [], "notes": ""},
  "savePaths": [], "logPaths": [], "uninstallNotes": [], "sources": [],
  "gameName": "Skyrim Special Edition"
})";

// A reply of exactly the cap: a Markdown description of about a mebibyte.
std::string full_reply() {
  const std::string head =
      R"({"title":"Skyrim Special Edition Adapter","summary":"Install and sort Skyrim mods.","tags":["UI","整合包"],"description":")";
  const std::string tail = R"("})";
  std::string description;
  const std::string paragraph =
      "## 安装\\n\\n- 把模组放进 Data 目录\\n- 运行 [加载器](https://docs.example.com/loader)\\n\\n"
      "The adapter sorts plugins and checks \\\"masters\\\" before launch.\\n\\n";
  while (head.size() + description.size() + paragraph.size() + tail.size() <= pc::kMaxReplyBytes)
    description += paragraph;
  description.append(pc::kMaxReplyBytes - head.size() - description.size() - tail.size(), 'x');
  return head + description + tail;
}

void BM_ListingFromReply_vs_jq(benchmark::State& state) {
  const auto manifest = tvl::plugins::read_manifest(kManifest);
  const std::string reply = full_reply();
  if (!manifest || reply.size() != pc::kMaxReplyBytes || !pc::listing_from_reply(*manifest, reply)) {
    state.SkipWithError("the reply is not accepted");
    return;
  }
  const fs::path data = fs::temp_directory_path() / "tvl-bench-reply.json";
  std::ofstream(data, std::ios::binary) << reply;
  const auto ours = [&] {
    bool ok = false;
    const double s = tvl::bench::seconds_of([&] {
      auto listing = pc::listing_from_reply(*manifest, reply);
      ok = listing.has_value();
      benchmark::DoNotOptimize(listing);
    });
    return ok ? s : -1;
  };
  const std::string jq = "jq -c . " + data.string() + " > /dev/null";
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "listing_from_reply", "jq -c .", ours,
                               [&] { return tvl::bench::shell_seconds(jq); }))
      break;
  fs::remove(data);
}
BENCHMARK(BM_ListingFromReply_vs_jq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
