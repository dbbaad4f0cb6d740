// modules: plugin_publish publication_copy db util json
// Loading one page of 100 legacy publication records of about 400 KB each,
// where every load parses the stored preview, rebuilds its stored ZIP in one
// buffer reserved at the two texts plus 1,024 bytes and hashes the files,
// the archive and the digest input, against `zip -0 -X` building the same
// 100 archives plus `sha256sum` over the texts and the archives. Goal: ours
// / anchor at most 2. BM_list_vs_zip_sha256sum pairs the two in turn
// (support/pairs.h). Ours runs in this process on the open database, as the
// page's command runs it: a child process would mostly time opening and
// migrating the database. BM_list is ours alone.
//
// The database and the texts are made once per run under $TMPDIR and
// removed at exit.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/util/util.h"
#include "publishing/plugin_publish/records.h"
#include "publishing/publication_copy/copy.h"
#include "store/db/db.h"
#include "support/adapter_package.h"
#include "support/pairs.h"

namespace {

namespace fs = std::filesystem;
using namespace tvl;

constexpr int kRecords = 100;
constexpr std::size_t kAdapterBytes = 250 * 1024;
constexpr std::size_t kSkillBytes = 150 * 1024;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::exit(1);
  std::fclose(out);
}

struct World {
  fs::path base;
  std::optional<db::Db> db;
  plugin_publish::MakerSite site{"https://maker.example/api/v1/mcp"};
  std::string anchor;

  World() {
    std::string templ = (fs::temp_directory_path() / "tvl-publish-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = fs::canonical(templ);
    db.emplace(TVL_MUST(db::Db::open(base / "manager.db")));
    std::string zips = "set -e";
    std::string sums = "sha256sum";
    for (int i = 0; i < kRecords; ++i) {
      const std::string slug = fmt::format("bench-{:03}", i);
      std::string adapter = tvl::bench::adapter_manifest(slug);
      adapter.append(kAdapterBytes - adapter.size(), ' ');
      std::string skill = fmt::format("---\nname: {}\ndescription: Installs mods.\n---\n", slug);
      skill.append(kSkillBytes - skill.size(), 'x');
      const fs::path dir = base / "texts" / slug;
      write(dir / "adapter.json", adapter);
      write(dir / "SKILL.md", skill);
      zips += fmt::format("; cd '{}' && zip -q -0 -X a.zip adapter.json SKILL.md", dir.string());
      sums += fmt::format(" '{0}/adapter.json' '{0}/SKILL.md' '{0}/a.zip'", dir.string());
      plugin_publish::PublicationSource source{plugin_publish::DraftSource{util::new_id("draft"), util::new_id("txn")}};
      plugin_publish::PublicationMetadata listing{"Bench adapter " + slug, "Installs mods.", "A description.", {"bench"}, {1}};
      auto built = TVL_MUST(plugin_publish::build_preview(source, slug,
                                                          {publication_copy::file("adapter.json", adapter), publication_copy::file("SKILL.md", skill)},
                                                          listing, site));
      const auto json = TVL_MUST(json::to_text(built.preview));
      auto conn = db->conn();
      TVL_MUST(conn->execute(
          "INSERT INTO plugin_publications(id,preview_json,digest,approved_digest,state,phase,last_step,file_id,"
          "work_id,created_at,updated_at) VALUES (?1,?2,?3,?3,'intended','uploadReady','completeUpload',5,NULL,"
          "'2024-01-01T00:00:00.000Z','2024-01-01T00:00:00.000Z')",
          util::new_id("publish"), json, built.preview.digest));
    }
    // The archives are rebuilt on every run, as ours rebuilds them.
    anchor = fmt::format("rm -f '{}'/texts/*/a.zip && {} && {} >/dev/null", base.string(), zips, sums);
  }
  ~World() {
    db.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

World& world() {
  static World w;
  return w;
}

double anchor_seconds() { return bench::shell_seconds(world().anchor); }

double ours_seconds() {
  auto& w = world();
  std::size_t loaded = 0;
  const double s = bench::seconds_of([&] {
    loaded = TVL_MUST(plugin_publish::list_publications(*w.db, std::nullopt, w.site)).size();
  });
  return loaded == kRecords ? s : -1;
}

void BM_list(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(TVL_MUST(plugin_publish::list_publications(*w.db, std::nullopt, w.site)));
}

void BM_list_vs_zip_sha256sum(benchmark::State& state) {
  world();
  for (auto _ : state)
    if (!bench::run_pairs(state, "legacy publication page", "zip -0 -X + sha256sum", ours_seconds, anchor_seconds))
      return;
  state.counters["records"] = kRecords;
}

}  // namespace

BENCHMARK(BM_list_vs_zip_sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_list)->Unit(benchmark::kMillisecond)->Iterations(3);
