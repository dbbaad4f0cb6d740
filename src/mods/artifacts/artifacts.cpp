/*
 * Records completed downloads in the download_artifacts table and reads them back. A row holds the
 * artifact as JSON beside plain columns for its source, name, version and time, and from_row joins
 * the two into one record. Recording first checks the file on disk, then inserts; repeating the
 * same record succeeds, while a differing one is a conflict. Relocation changes the path in column
 * and JSON together and keeps the earlier path as the transport path, which lets
 * verify_catalog_entry still accept a record read before the move.
 */
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "mods/artifacts/catalog.h"
#include "mods/artifacts/records.h"
#include "mods/library_intent/text_rules.h"
#include "mods/project_page/project_page.h"
#include "platform/logging/logging.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::artifacts {
namespace {

// from_row reads these columns by position, 0 to 6, so a change of order here must be made there
// too.
constexpr std::string_view kColumns =
    "SELECT artifact_json,source_id,project_id,version_id,name,version,created_at FROM download_artifacts";

AppError different_record() { return AppError::conflict("已存在不同的完成下载记录"); }
AppError mismatch() { return AppError::conflict("完成下载的目录记录不匹配"); }

// One "/"-separated id of plain segments.
bool plain_origin_id(std::string_view id) {
  if (id.size() > 512) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = id.find('/', start);
    const auto segment = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Splitting on "/" makes a leading, trailing or doubled slash show up as an empty segment. For
    // "a/" the second round starts at 2, the end of the string, gets an empty segment and refuses
    // the id; an empty id fails in the first round.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.' || c == '_' || c == '~';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> catalog_json(const CatalogArtifact& a) { return json::to_text(a); }

template <typename... Args>
Result<std::optional<ArtifactRecord>> query_one(const transaction::FileEngine& engine, std::string_view where,
                                                const Args&... args) {
  // Reads at most one row. No row gives an empty optional, but a row that cannot be converted is
  // an error here, unlike in list(), which skips it. `where` becomes part of the SQL text, so
  // values belong in `args`, which are bound.
  auto conn = engine.db().conn();
  auto st = TVL_TRY(conn->prepare(fmt::format("{} {}", kColumns, where)));
  TVL_TRY(st.bind_all(args...));
  if (!TVL_TRY(st.step())) return std::optional<ArtifactRecord>{};
  return std::optional<ArtifactRecord>(TVL_TRY(from_row(st)));
}

}  // namespace

// ---- records ------------------------------------------------------------------

void json_write(json::Writer& w, const DownloadOrigin& o) {
  w.begin_object()
      .field("artifactId", o.artifact_id)
      .field("sourceId", o.source_id)
      .field("projectId", o.project_id)
      .field("versionId", o.version_id)
      .end_object();
}

Result<void> json_read(json::Node in, DownloadOrigin& out) {
  json::ObjectReader r(in, "DownloadOrigin", json::Unknown::Ignore);
  r.required("artifactId", out.artifact_id);
  r.required("sourceId", out.source_id);
  r.required("projectId", out.project_id);
  r.required("versionId", out.version_id);
  return r.finish();
}

void json_write(json::Writer& w, const CatalogArtifact& a) {
  w.begin_object();
  // The artifact's own fields lie on the same level as the three optional ones, not in a nested
  // object. An optional without a value is left out, and the reader accepts its absence.
  download::write_fields(w, a.artifact);
  if (a.project_page) w.field("project_page", *a.project_page);
  if (a.transport_path) w.field("transport_path", *a.transport_path);
  if (a.native_library_intent) w.field("native_library_intent", *a.native_library_intent);
  w.end_object();
}

Result<void> json_read(json::Node in, CatalogArtifact& out) {
  json::ObjectReader r(in, "CatalogArtifact", json::Unknown::Ignore);
  download::read_fields(r, out.artifact);
  r.optional("project_page", out.project_page);
  r.optional("transport_path", out.transport_path);
  r.optional("native_library_intent", out.native_library_intent);
  return r.finish();
}

bool ArtifactRecord::operator==(const ArtifactRecord& o) const {
  // Comparing has_value() first makes the dereference of the other side valid once this side has a
  // path. The paths are compared with same_path, not as optionals.
  const bool transport_equal = transport_path.has_value() == o.transport_path.has_value() &&
                               (!transport_path || paths::same_path(*transport_path, *o.transport_path));
  return artifact == o.artifact && source_id == o.source_id && project_id == o.project_id &&
         version_id == o.version_id && name == o.name && version == o.version && created_at == o.created_at &&
         project_page == o.project_page && transport_equal && native_library_intent == o.native_library_intent;
}

void json_write(json::Writer& w, const ArtifactRecord& r) {
  w.begin_object();
  write_fields(w, r);
  w.end_object();
}

void write_fields(json::Writer& w, const ArtifactRecord& r) {
  // Writes into an object the caller has opened, so more fields can be added around these. The
  // transport path and the library intent are not part of this form.
  w.field("artifact", r.artifact)
      .field("sourceId", r.source_id)
      .field("projectId", r.project_id)
      .field("versionId", r.version_id)
      .field("name", r.name)
      .field("version", r.version)
      .field("createdAt", r.created_at)
      .field("projectPage", r.project_page);
}

// Gives an origin only when the name the file was downloaded under proves the id: it must be the
// artifact id, "-" and the file name, as in "<id>-mod.zip".
std::optional<DownloadOrigin> ArtifactRecord::origin() const {
  if (source_id == "web") return std::nullopt;
  if (!mod_library::is_canonical_uuid(artifact.id)) return std::nullopt;
  // A relocated file may bear another name, so the check uses the path it had before the move.
  const auto& named = transport_path ? *transport_path : artifact.path;
  const auto file_name = named.filename().string();
  if (!utf8::is_valid(file_name) || file_name != artifact.id + "-" + artifact.filename) return std::nullopt;
  if (!plain_origin_id(source_id) || !plain_origin_id(project_id) || !plain_origin_id(version_id))
    return std::nullopt;
  return DownloadOrigin{artifact.id, source_id, project_id, version_id};
}

// ---- catalog ------------------------------------------------------------------

Result<void> record_with_metadata(const transaction::FileEngine& engine, const download::DownloadArtifact& artifact,
                                  const CatalogMetadata& metadata) {
  const auto& layout = engine.paths();
  TVL_TRY(layout.stable_directory(layout.root()));
  const auto downloads = layout.downloads();
  TVL_TRY(layout.stable_directory(downloads));
  const std::filesystem::path roots[] = {downloads};
  const auto resolved = TVL_TRY(paths::ensure_within(artifact.path, roots));
  const auto not_canonical = [] { return fail(AppError::denied("完成下载路径不再是规范普通文件")); };
  // A path that lies within the downloads directory but resolves to a different one, for instance
  // through a link, is refused here.
  if (!paths::same_path(resolved, artifact.path)) return not_canonical();
  struct stat st {};
  // lstat does not follow a link in the last component, so a link fails the S_ISREG test even when
  // its target is a regular file. A missing file gets the same refusal as a wrong one; other errno
  // values stay I/O errors.
  if (::lstat(artifact.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return not_canonical();
    return fail(AppError::io_errno(errno, error::op("lstat", artifact.path)));
  }
  if (!S_ISREG(st.st_mode)) return not_canonical();

  std::optional<mod_library::NativeDownloadIntent> intent;
  // The validated form is what gets stored and what a repeated call is compared with, so
  // validation has to come before both.
  if (metadata.native_library_intent) intent = TVL_TRY(metadata.native_library_intent->validated());

  auto conn = engine.db().conn();
  CatalogArtifact stored{artifact, std::nullopt, std::nullopt, intent};
  if (metadata.project_page) stored.project_page = public_project_page(*metadata.project_page);
  const auto text = TVL_TRY(catalog_json(stored));
  const auto path_text = paths::display_path(artifact.path);
  // A download classified for the library is due for filing until the
  // library takes it (relocate_catalog_entry clears the mark).
  std::optional<std::string_view> filing;
  if (intent) filing = "due";
  // Insert and clean-up share one transaction: the older row disappears only if the new one is
  // committed with it.
  auto txn = TVL_TRY(conn->begin());
  // A uniqueness conflict is no error but yields 0 inserted rows, which leads to the comparison
  // with the existing row below.
  const auto inserted = TVL_TRY(conn->execute(
      "INSERT INTO download_artifacts(id,path,filename,artifact_json,source_id,project_id,version_id,name,version,"
      "created_at,filing_state) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT DO NOTHING",
      artifact.id, path_text, artifact.filename, text, metadata.source_id, metadata.project_id, metadata.version_id,
      metadata.name, metadata.version, util::timestamp(engine.env()), filing));
  if (inserted == 1) {
    // The same file of the same source downloaded again replaces a record
    // whose file was found changed or incomplete (its bytes are gone).
    if (!metadata.project_id.empty() && !metadata.version_id.empty())
      TVL_TRY(conn->execute(
          "DELETE FROM download_artifacts WHERE filing_state IN ('changed','incomplete') AND source_id=?1 AND "
          "project_id=?2 AND version_id=?3 AND filename=?4 AND id<>?5",
          metadata.source_id, metadata.project_id, metadata.version_id, artifact.filename, artifact.id));
    return txn.commit();
  }
  TVL_TRY(txn.commit());

  // Nothing was inserted, so the call succeeds only if the existing row says the same in all these
  // columns. The creation time, the filing state and the project page are not compared; a repeated
  // call leaves the stored ones as they are.
  auto existing = TVL_TRY(conn->query_optional<std::string>(
      "SELECT artifact_json FROM download_artifacts WHERE id=?1 AND path=?2 AND filename=?3 AND source_id=?4 AND "
      "project_id=?5 AND version_id=?6 AND name=?7 AND version=?8",
      artifact.id, path_text, artifact.filename, metadata.source_id, metadata.project_id, metadata.version_id,
      metadata.name, metadata.version));
  if (!existing) return fail(different_record());
  auto read = json::from_text<CatalogArtifact>(*existing);
  // Stored JSON that cannot be read counts as a different record, so a damaged row is not taken as
  // a match.
  if (!read || !(read->artifact == artifact) || read->native_library_intent != intent) return fail(different_record());
  return {};
}

Result<void> record_resolved(const transaction::FileEngine& engine, const download::DownloadArtifact& artifact,
                             const sources::ResolvedMod& resolved,
                             const std::optional<mod_library::NativeDownloadIntent>& intent) {
  CatalogMetadata metadata;
  metadata.source_id = resolved.source_id;
  metadata.project_id = resolved.project_id;
  metadata.version_id = resolved.version_id;
  metadata.name = resolved.name;
  metadata.version = resolved.version;
  // A homepage that is the same endpoint as the download URL is not recorded as the project page.
  // The intent gets its counterpart of this rule through without_transport_page.
  if (resolved.homepage_url && !same_public_endpoint(*resolved.homepage_url, resolved.download_url))
    metadata.project_page = resolved.homepage_url;
  if (intent) metadata.native_library_intent = intent->without_transport_page(resolved.download_url);
  return record_with_metadata(engine, artifact, metadata);
}

Result<void> record_brennix_file_with_library_intent(const transaction::FileEngine& engine,
                                                     const download::DownloadArtifact& artifact, std::uint64_t work_id,
                                                     std::uint64_t file_id,
                                                     const mod_library::NativeDownloadIntent& intent) {
  CatalogMetadata metadata;
  metadata.source_id = "brennix_http";
  // The numbers become decimal text, 12 giving "12". They are thus never empty, so a new download
  // can replace an older changed or incomplete row of the same file. The version stays empty.
  metadata.project_id = std::to_string(work_id);
  metadata.version_id = std::to_string(file_id);
  metadata.name = artifact.filename;
  metadata.native_library_intent = intent;
  return record_with_metadata(engine, artifact, metadata);
}

Result<ArtifactRecord> from_row(const db::Statement& row) {
  const auto text = TVL_TRY(row.get<std::string>(0));
  auto stored = json::from_text<CatalogArtifact>(text);
  // Unreadable JSON is reported as a conversion error of column 0. The artifact, transport path
  // and intent come from the JSON, everything else from the columns.
  if (!stored) return fail(db::conversion_error(0, stored.error().detail()));
  ArtifactRecord out;
  out.artifact = std::move(stored->artifact);
  out.source_id = TVL_TRY(row.get<std::string>(1));
  out.project_id = TVL_TRY(row.get<std::string>(2));
  out.version_id = TVL_TRY(row.get<std::string>(3));
  out.name = TVL_TRY(row.get<std::string>(4));
  out.version = TVL_TRY(row.get<std::string>(5));
  out.created_at = TVL_TRY(row.get<std::string>(6));
  // A page stored under older rules is dropped when it no longer qualifies.
  if (stored->project_page) out.project_page = public_project_page(*stored->project_page);
  out.transport_path = std::move(stored->transport_path);
  out.native_library_intent = std::move(stored->native_library_intent);
  return out;
}

Result<std::vector<ArtifactRecord>> list(const transaction::FileEngine& engine) {
  auto conn = engine.db().conn();
  // The rowid gives records with an equal creation time a fixed order, the higher rowid first.
  auto st = TVL_TRY(conn->prepare(fmt::format("{} ORDER BY created_at DESC,rowid DESC", kColumns)));
  std::vector<ArtifactRecord> out;
  while (TVL_TRY(st.step())) {
    // Only a failed conversion is skipped; an error from step() still ends the listing.
    auto record = from_row(st);
    if (!record) {
      // One damaged row must not make every later listing fail; it stays in
      // the table for whoever repairs it.
      TVL_WARN("tvl::artifacts", {{"error", record.error().display()}}, "完成下载记录无法读取，已跳过");
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::optional<ArtifactRecord>> for_id(const transaction::FileEngine& engine, std::string_view id) {
  return query_one(engine, "WHERE id=?1", id);
}

Result<std::optional<ArtifactRecord>> for_path(const transaction::FileEngine& engine,
                                               const std::filesystem::path& path) {
  // Uses the same display_path text that record_with_metadata stores, as the lookup is an exact
  // match.
  return query_one(engine, "WHERE path=?1", paths::display_path(path));
}

Result<ArtifactRecord> verify_catalog_entry(const transaction::FileEngine& engine, const ArtifactRecord& record) {
  auto current = TVL_TRY(for_id(engine, record.artifact.id));
  if (!current) return fail(mismatch());
  // The second lookup uses the path from the row's JSON. If the path column disagrees with it,
  // this finds no row or another one, and the entry is refused.
  auto by_path = TVL_TRY(for_path(engine, current->artifact.path));
  if (!by_path || !(*by_path == *current)) return fail(mismatch());
  if (record == *current) return std::move(*current);
  // Accepts a record read before a relocation. If the file went from A to B, the row has path B
  // and transport path A; undoing that gives path A without a transport path, which is what the
  // caller still holds. The current record is returned, so the caller continues with B.
  if (current->transport_path) {
    auto before = *current;
    before.artifact.path = *current->transport_path;
    before.transport_path.reset();
    if (record == before) return std::move(*current);
  }
  return fail(mismatch());
}

Result<void> relocate_catalog_entry(db::Connection& conn, const ArtifactRecord& record,
                                    const std::filesystem::path& new_path) {
  // The file stays where it is, so only the filing mark is cleared. The row count is not checked:
  // an entry without a mark is a success too.
  if (paths::same_path(new_path, record.artifact.path)) {
    TVL_TRY(conn.execute("UPDATE download_artifacts SET filing_state=NULL WHERE id=?1 AND filing_state IS NOT NULL",
                         record.artifact.id));
    return {};
  }
  // An entry moves only once. A second move would overwrite the transport path, from which
  // origin() takes the downloaded name.
  if (record.transport_path) return fail(AppError::conflict("完成下载已归档到其他位置"));
  // fault: the library builds the new path from a checked UTF-8 file name and its own folders
  if (!utf8::is_valid(new_path.native())) return fail(AppError::invalid("归档路径编码无效"));
  CatalogArtifact moved{record.artifact, record.project_page, record.artifact.path, record.native_library_intent};
  moved.artifact.path = new_path;
  const auto text = TVL_TRY(catalog_json(moved));
  std::optional<std::string> old_text;
  if (utf8::is_valid(record.artifact.path.native())) old_text = record.artifact.path.native();
  // Path, JSON and filing mark change in one statement, so no reader sees them disagree. No
  // transaction is opened here; the statement runs in whatever transaction the caller has on
  // `conn`.
  const auto changed = TVL_TRY(conn.execute(
      "UPDATE download_artifacts SET path=?1,artifact_json=?2,filing_state=NULL WHERE id=?3 AND path=?4",
      new_path.native(), text,
      record.artifact.id, old_text));
  // The condition on the old path makes this a compare-and-set: if the row was moved or deleted
  // since `record` was read, no row changes and the caller gets a conflict.
  if (changed != 1) return fail(AppError::conflict("完成下载记录在归档期间已变化"));
  return {};
}

}  // namespace tvl::artifacts
