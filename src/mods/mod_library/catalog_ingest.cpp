#include "mods/mod_library/catalog_ingest.h"

#include <map>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "mods/artifacts/catalog.h"
#include "mods/artifacts/records.h"
#include "mods/mod_library/ingest.h"
#include "mods/mod_library/library_impl.h"
#include "platform/logging/logging.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

// Finished downloads lie directly in "downloads" as "{id}-{filename}", or
// one level down in a directory named by 32 or 64 hexadecimal digits.
Result<void> require_download_place(const storage::AppPaths& layout, const std::filesystem::path& source,
                                    const download::DownloadArtifact& artifact) {
  const auto downloads = layout.downloads();
  if (!paths::starts_with(source, downloads)) return fail(invalid_source());
  std::vector<std::string> parts;
  for (const auto& part : source.lexically_relative(downloads)) parts.push_back(part.native());
  const auto expected = artifact.id + "-" + artifact.filename;
  const bool direct = parts.size() == 1 && parts[0] == expected;
  const bool nested = parts.size() == 2 && utf8::is_valid(parts[0]) &&
                      (util::is_hex(parts[0], 32) || util::is_hex(parts[0], 64)) && parts[1] == expected;
  if (!direct && !nested) return fail(invalid_source());
  return {};
}

}  // namespace

Result<LibraryEntry> ingest_catalog(const transaction::FileEngine& engine, const artifacts::ArtifactRecord& record,
                                    std::string_view game_name, std::optional<std::string_view> game_id,
                                    const CatalogIngestMode& mode) {
  auto lock = transaction::write_lock();
  const auto current = TVL_TRY(artifacts::verify_catalog_entry(engine, record));

  std::string name;
  std::optional<std::string> id;
  std::optional<std::string> page;
  std::optional<std::string> hint;
  if (current.native_library_intent) {
    const auto& intent = *current.native_library_intent;
    TVL_TRY(intent.check_target(game_name, game_id));
    name = intent.game_name;
    if (game_id) id = std::string(*game_id);
    page = intent.project_page;
    hint = intent.author_hint;
  } else if (mode.kind == CatalogIngestMode::Kind::Fresh) {
    auto validated = TVL_TRY(validate_download_metadata(mode.metadata));
    name = std::string(game_name);
    if (game_id) id = std::string(*game_id);
    page = std::move(validated.project_page);
    hint = std::move(validated.author_hint);
  } else {
    return fail(AppError::denied("该完成下载没有可重试的本机归类记录"));
  }

  const auto& artifact = current.artifact;
  const auto source = current.transport_path ? *current.transport_path : artifact.path;
  TVL_TRY(require_download_place(engine.paths(), source, artifact));

  const auto origin = current.origin();
  IngestRequest request;
  request.id = artifact.id;
  request.source = source;
  request.filename = artifact.filename;
  request.sha256 = artifact.sha256;
  request.size = static_cast<std::int64_t>(artifact.size);
  if (!artifact.sha512.empty()) request.sha512 = artifact.sha512;
  request.name = current.name;
  request.source_id = origin ? std::string_view(origin->source_id)
                             : (current.source_id == "web" ? std::string_view("web") : std::string_view("local"));
  request.version = current.version;
  if (origin) {
    request.project_id = origin->project_id;
    request.version_id = origin->version_id;
  }
  if (current.project_page) request.project_page = *current.project_page;
  else if (page) request.project_page = *page;
  if (hint) request.author_hint = *hint;
  request.catalog_record = &current;
  request.integrity_verified = artifact.integrity_verified;
  std::optional<std::string_view> handed_id;
  if (id) handed_id = *id;
  return ingest_locked(engine, request, name, handed_id);
}

Result<std::vector<std::string>> file_interrupted_downloads(const transaction::FileEngine& engine,
                                                           const runtime::CancellationToken& stop) {
  const auto records = TVL_TRY(artifacts::list(engine));
  std::map<std::string, std::string> states;
  {
    auto conn = engine.db().conn();
    auto st = TVL_TRY(conn->prepare(
        "SELECT e.id,e.state FROM mod_library_entries e JOIN download_artifacts a ON a.id=e.id"));
    while (TVL_TRY(st.step())) states.emplace(TVL_TRY(st.get<std::string>(0)), TVL_TRY(st.get<std::string>(1)));
  }
  std::vector<std::string> filed;
  for (const auto& record : records) {
    if (stop.is_cancelled()) break;
    if (!record.native_library_intent) continue;
    const auto state = states.find(record.artifact.id);
    bool interrupted = state != states.end() && state->second == "pending";
    // No entry yet: stopped between the catalog's record and the library's
    // first transaction, the file still where the download put it. A record
    // the library took once names the library and keeps its transport path.
    if (state == states.end() && !record.transport_path) {
      auto there = mod_library::exists(record.artifact.path);
      interrupted = there && *there;
    }
    if (!interrupted) continue;
    const auto& intent = *record.native_library_intent;
    std::optional<std::string_view> game_id;
    if (intent.game_id) game_id = *intent.game_id;
    auto entry = ingest_catalog(engine, record, intent.game_name, game_id, CatalogIngestMode::retry());
    if (!entry) {
      TVL_WARN("tvl::mod_library", {{"artifactId", record.artifact.id}, {"error", entry.error().display()}},
               "interrupted download not filed");
      continue;
    }
    filed.push_back(record.artifact.id);
  }
  return filed;
}

}  // namespace tvl::mod_library
