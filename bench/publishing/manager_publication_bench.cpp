// modules: manager_publication manager_publication_auto manager_publication_remote publication_copy plugin_publish plugins json util db storage settings transaction env runtime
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
// - BM_Reconcile_vs_sdk_client: reconciling an "unknown" record without
//   snapshot whose plugin is the last of an account of 499 on the maker
//   site's stand-in (tests/support/mcp/peer.mjs): `reconcile_with` over one
//   open transport makes the seven calls the search allows (four full pages
//   of 100, one of 99, the stored texts holding the files above, the fifth
//   page again) and completes the record, against the same seven calls by
//   the MCP SDK's own client (tests/support/mcp/client.mjs, "call" mode)
//   over one session of the same stand-in, timed inside the client.
//   Connecting is outside both sides; the record is set back to "unknown"
//   between runs, outside the time.
// Pairs as in support/pairs.h. Goals: ours / anchor at most 2 for each.
// Ours stays in this process: the first two run in-process on a preview the
// flow already holds (the anchors' start is a millisecond or two of their
// time); the reconciliation is timed over an open session, as the client's
// calls are.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "games/plugins/plugins.h"
#include "mcp_peer.h"
#include "memory_secret_store.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/util/util.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication/reconciliation.h"
#include "publishing/manager_publication/records.h"
#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/manager_publication_remote/remote.h"
#include "publishing/publication_copy/copy.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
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

// The account of 499 plugins, the record and one open session for ours.
class ReconcileWorld {
 public:
  static constexpr std::int64_t kTarget = 499;

  ReconcileWorld() {
    std::string templ = (fs::temp_directory_path() / "tvl-reconcile-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) tvl::bench::peer_failed("no temporary folder");
    base_ = fs::canonical(templ);
    auto paths = TVL_MUST(tvl::storage::AppPaths::create(base_ / "data"));
    db_.emplace(TVL_MUST(tvl::db::Db::open(base_ / "data" / "manager.db")));
    engine_.emplace(*db_, paths, *env_);
    settings_.emplace(*db_, std::make_shared<tvl::test::MemorySecretStore>(), *env_);
    TVL_MUST(settings_->write_secret(mp::automatic::kApiKeySecret, kKey));

    // An older record (no snapshot) of the largest copy files.
    auto p = large_preview("");
    p.listing.reset();
    p.original_version.reset();
    p.snapshot.reset();
    mp::PublishedPlugin plugin;
    plugin.id = kTarget;
    plugin.release_id = 100'000 + kTarget;
    plugin.slug = p.slug;
    plugin.version = p.version;
    plugin.tags = p.tags;
    std::string plugins;
    for (std::int64_t id = 1; id < kTarget; ++id) {
      plugins += fmt::format(R"({{"id":{},"releaseId":{},"slug":"gen-{}","version":"1.0.0","tags":[],"hidden":false}},)",
                             id, 100'000 + id, id);
    }
    plugins += TVL_MUST(tvl::json::to_text(plugin));
    tvl::json::Value stored = tvl::json::Value::object();
    stored.add("adapter", tvl::json::Value(p.files[0].text));
    stored.add("skill", tvl::json::Value(p.files[1].text));
    stored.add("tags", TVL_MUST(tvl::json::to_value(p.tags)));
    const fs::path options = base_ / "peer.json";
    std::ofstream(options, std::ios::binary)
        << R"({"account":{"plugins":[)" << plugins << R"(],"texts":{")" << kTarget
        << R"(":)" << TVL_MUST(tvl::json::to_text(stored)) << "}}}";
    peer_ = std::make_unique<tvl::test::McpHttpPeer>("maker", "@" + options.string());
    site_ = tvl::plugin_publish::MakerSite{fmt::format("http://127.0.0.1:{}/api/v1/mcp", peer_->port())};

    p.destination = site_.endpoint;
    p.digest = TVL_MUST(p.checked_digest(site_));
    const auto id = tvl::util::new_id("manager_publish");
    {
      auto conn = db_->conn();
      TVL_MUST(conn->execute(
          "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,approved_digest,"
          "remote_json,state,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,NULL,?3,NULL,'unknown',"
          "'2024-01-01T00:00:00.000Z','2024-01-02T00:00:00.000Z')",
          id, TVL_MUST(tvl::json::to_text(p)), p.digest, p.slug, p.version));
    }
    record_.emplace(TVL_MUST(mp::get_publication(*db_, id, site_)));
    auto transport = mp::remote::Transport::connect(*settings_, token_, site_);
    if (!transport) tvl::bench::peer_failed("the stand-in did not take the connection: " + transport.error().display());
    transport_.emplace(std::move(*transport));

    tvl::json::Value calls = tvl::json::Value::array();
    const auto call = [&](std::string_view name, std::string arguments) {
      tvl::json::Value c = tvl::json::Value::object();
      c.add("name", tvl::json::Value(name));
      c.add("arguments", TVL_MUST(tvl::json::parse(arguments)));
      calls.push_back(std::move(c));
    };
    for (int page = 0; page < 5; ++page) call(mp::remote::kListOwn, fmt::format(R"({{"limit":100,"offset":{}}})", page * 100));
    call(mp::remote::kOwnTexts, fmt::format(R"({{"plugin_id":{}}})", kTarget));
    call(mp::remote::kListOwn, R"({"limit":100,"offset":400})");
    tvl::json::Value client = tvl::json::Value::object();
    client.add("url", tvl::json::Value(site_.endpoint));
    client.add("token", tvl::json::Value(kKey));
    client.add("timed", tvl::json::Value(true));
    client.add("calls", std::move(calls));
    client_options_ = TVL_MUST(tvl::json::to_text(client));
  }
  ~ReconcileWorld() {
    transport_.reset();
    peer_.reset();
    engine_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The record back to "unknown" as it was read, then the reconciliation.
  double ours() {
    {
      auto conn = db_->conn();
      if (!conn->execute("UPDATE manager_publications SET state='unknown',remote_json=NULL,updated_at=?2 WHERE id=?1",
                         record_->id, record_->updated_at))
        return -1;
    }
    tvl::Result<mp::ReconciliationOutcome> outcome = mp::ReconciliationOutcome::Unconfirmed;
    const double s = tvl::bench::seconds_of(
        [&] { outcome = mp::reconcile_with(*engine_, *transport_, *record_, token_, site_); });
    return outcome == mp::ReconciliationOutcome::Verified ? s : -1;
  }
  // The client's own time of the seven calls, when each answered a result.
  double anchor() const {
    const auto lines = tvl::test::run_mcp_client("call", client_options_);
    if (lines.size() != 8) return -1;
    for (std::size_t i = 0; i < 7; ++i) {
      const auto result = tvl::json::parse(lines[i]);
      if (!result || result->find("error") || !result->find("structuredContent")) return -1;
    }
    const auto timing = tvl::json::parse(lines[7]);
    const auto* seconds = timing ? timing->find("callSeconds") : nullptr;
    return seconds && seconds->is_number() ? seconds->as_double() : -1;
  }

 private:
  fs::path base_;
  std::unique_ptr<tvl::runtime::Runtime> runtime_ =
      std::make_unique<tvl::runtime::Runtime>(tvl::runtime::RuntimeOptions{.workers = 2});
  std::unique_ptr<tvl::env::Env> env_ = tvl::env::make_system_env(fs::path(), *runtime_);
  std::optional<tvl::db::Db> db_;
  std::optional<tvl::transaction::FileEngine> engine_;
  std::optional<tvl::settings::Settings> settings_;
  std::unique_ptr<tvl::test::McpHttpPeer> peer_;
  tvl::plugin_publish::MakerSite site_;
  std::optional<mp::PublicationRecord> record_;
  tvl::runtime::CancellationToken token_;
  std::optional<mp::remote::Transport> transport_;
  std::string client_options_;
};

void BM_Reconcile_vs_sdk_client(benchmark::State& state) {
  ReconcileWorld world;
  for (auto _ : state)
    if (!tvl::bench::run_pairs(state, "reconcile_with", "SDK client", [&] { return world.ours(); },
                               [&] { return world.anchor(); }))
      break;
}
BENCHMARK(BM_Reconcile_vs_sdk_client)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
