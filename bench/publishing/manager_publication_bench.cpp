// modules: manager_publication manager_publication_auto publication_copy plugin_publish plugins json util
// The catalog publication's work over the largest files a publication
// copy holds (adapter.json 256 KiB, SKILL.md 128 KiB):
// - BM_CheckedDigest_vs_sha256sum: `checked_digest` of a version-2 preview
//   (the rules, the package parse, then the compact JSON of the digest
//   input written straight into SHA-256 through a sink, never held as one
//   text) against `sha256sum` of the same bytes (schema, zero byte, JSON)
//   in a file.
// - BM_ContainsKey_vs_grep: `contains_key` of the key over the serialized
//   preview, twice as the preparation runs it, against `grep -F -c` of the
//   key over the same JSON text.
// Pairs as in support/pairs.h. Goals: ours / anchor at most 2 for both.
// Ours stays in this process: both run in-process on a preview the flow
// already holds; the anchors' start is a millisecond or two of their time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/publication_copy/copy.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
namespace mp = tvl::manager_publication;

constexpr std::string_view kSlug = "skyrim-se";
constexpr std::string_view kKey = "sk-bench-0123456789abcdef";

// A manifest padded with uninstall notes to exactly `bytes`.
std::string manifest_of(std::size_t bytes) {
  const std::string head = R"({
  "schemaVersion": 1, "slug": "skyrim-se", "name": "Skyrim adapter", "version": "1.0.0",
  "platforms": ["windows", "linux"],
  "markers": [{"path": "SkyrimSE.exe", "kind": "file", "required": true, "platforms": ["linux"]}],
  "steamAppId": null,
  "installRoots": [{"id": "game", "kind": "game", "relativePath": ".", "platforms": ["linux"], "discoveryHints": [], "notes": ""}],
  "modTypes": [{"id": "plugin", "name": "Plugin", "root": "game", "extensions": ["esp"], "notes": ""}],
  "archiveRules": [{"modType": "plugin", "layout": "mod_directory", "requiredFiles": [], "notes": ""}],
  "loadOrder": {"kind": "bethesda_plugins", "paths": [], "notes": ""},
  "savePaths": [], "logPaths": [],
  "sources": [{"title": "Guide", "url": "https://docs.example.com/guide", "checkedAt": "2024-05-01"}],
  "gameName": "Skyrim Special Edition",
  "uninstallNotes": [)";
  const std::string note = "\"移除 Data 目录中的插件，再运行 \\\"LOOT\\\" 整理顺序。\\n\\tThen check the masters.\"";
  std::string out = head;
  while (out.size() + note.size() + 4 <= bytes) {
    if (out.back() != '[') out += ',';
    out += note;
  }
  out += "]}";
  out.insert(out.size() - 3, bytes - out.size(), ' ');
  return out;
}

std::string skill_of(std::size_t bytes) {
  std::string out = "---\nname: skyrim-se\ndescription: Installs Skyrim mods.\n---\n";
  const std::string line = "- 把模组放进 Data 目录，运行加载器 \"LOOT\" \\ 整理顺序。\tTab\n";
  while (out.size() + line.size() <= bytes) out += line;
  out.append(bytes - out.size(), '.');
  return out;
}

mp::PublicationPreview large_preview(const std::string& endpoint) {
  mp::PublicationPreview p;
  p.source = {tvl::plugin_publish::DraftSource{"draft_" + std::string(32, 'a'), "txn_" + std::string(32, 'b')}};
  p.slug = std::string(kSlug);
  p.version = "1.0.0";
  p.tags = {"Skyrim Special Edition", "整合包"};
  p.files = {tvl::publication_copy::file("adapter.json", manifest_of(256 * 1024)),
             tvl::publication_copy::file("SKILL.md", skill_of(128 * 1024))};
  p.destination = endpoint;
  tvl::publication_copy::PublicationListing listing;
  listing.title = "Skyrim Special Edition Adapter";
  listing.summary = "Install and sort Skyrim mods.";
  listing.description = "## 安装\n\n- 把模组放进 Data 目录";
  listing.tags = p.tags;
  p.listing = listing;
  p.original_version = "1.0.0";
  mp::automatic::Snapshot snap;
  snap.source_sha256 = {p.files[0].sha256, p.files[1].sha256};
  snap.credential_binding = std::string(64, 'c');
  p.snapshot = snap;
  return p;
}

// The digest input as the reference writes it, for the anchor's file.
std::string digest_bytes(const mp::PublicationPreview& p) {
  std::string out(mp::kSchemaV2);
  out.push_back('\0');
  tvl::json::Writer w(out);
  w.begin_array().begin_array();
  w.value(p.source).value(p.target).value(p.slug).value(p.version).value(p.tags);
  w.begin_array().value(p.files[0]).value(p.files[1]).end_array().value(p.destination).end_array();
  w.value(*p.listing).value(p.original_version).value(p.remote_version).value(*p.snapshot).end_array();
  (void)w.finish();
  return out;
}

void BM_CheckedDigest_vs_sha256sum(benchmark::State& state) {
  const tvl::plugin_publish::MakerSite site{"https://maker.example.com/api/v1/mcp"};
  const auto p = large_preview(site.endpoint);
  const auto digest = p.checked_digest(site);
  if (!digest) {
    state.SkipWithError(digest.error().display().c_str());
    return;
  }
  const std::string bytes = digest_bytes(p);
  if (tvl::util::sha256_bytes(bytes) != *digest) {
    state.SkipWithError("the digest is not that of the written input");
    return;
  }
  const fs::path data = fs::temp_directory_path() / "tvl-bench-manager-digest.bin";
  std::ofstream(data, std::ios::binary) << bytes;
  const auto ours = [&] {
    tvl::Result<std::string> d;
    const double s = tvl::bench::seconds_of([&] { d = p.checked_digest(site); });
    benchmark::DoNotOptimize(d);
    return d ? s : -1;
  };
  const std::vector<std::string> anchor = {"sha256sum", data.string()};
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "checked_digest", "sha256sum", ours,
                               [&] { return tvl::bench::process_seconds(anchor); }))
      break;
  fs::remove(data);
}
BENCHMARK(BM_CheckedDigest_vs_sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ContainsKey_vs_grep(benchmark::State& state) {
  const auto p = large_preview("https://maker.example.com/api/v1/mcp");
  const auto text = tvl::json::to_text(p);
  const auto value = text ? tvl::json::parse(*text) : tvl::Result<tvl::json::Value>(std::unexpected(text.error()));
  if (!value || mp::automatic::contains_key(*value, kKey)) {
    state.SkipWithError("the preview does not serialize without the key");
    return;
  }
  const fs::path data = fs::temp_directory_path() / "tvl-bench-manager-preview.json";
  std::ofstream(data, std::ios::binary) << *text;
  const auto ours = [&] {
    bool found = true;
    const double s = tvl::bench::seconds_of([&] {
      found = mp::automatic::contains_key(*value, kKey) || mp::automatic::contains_key(*value, kKey);
    });
    benchmark::DoNotOptimize(found);
    return found ? -1 : s;
  };
  // grep -c exits 1 when it counted no match, the expected answer.
  const std::string grep = "grep -F -c '" + std::string(kKey) + "' " + data.string() + " > /dev/null; [ $? -eq 1 ]";
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "contains_key", "grep -F -c", ours,
                               [&] { return tvl::bench::shell_seconds(grep); }))
      break;
  fs::remove(data);
}
BENCHMARK(BM_ContainsKey_vs_grep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
