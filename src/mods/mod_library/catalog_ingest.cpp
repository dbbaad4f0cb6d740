#include "mods/mod_library/catalog_ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "mods/artifacts/catalog.h"
#include "mods/artifacts/records.h"
#include "mods/mod_library/ingest.h"
#include "mods/mod_library/install_archives.h"
#include "mods/mod_library/verify.h"
#include "mods/mod_library/library_impl.h"
#include "platform/logging/logging.h"
#include "platform/safe_fs/safe_fs.h"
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
                                    const CatalogIngestMode& mode, HeldArchive* proven,
                                    const runtime::CancellationToken* cancel) {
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
  request.proven = proven;
  request.cancel = cancel;
  std::optional<std::string_view> handed_id;
  if (id) handed_id = *id;
  return ingest_locked(engine, request, name, handed_id);
}

namespace {

// A download marked due for filing, with its library entry's row when it
// has one (a pending entry: the archive may already be in the library).
struct DueDownload {
  artifacts::ArtifactRecord record;
  std::optional<LibraryEntry> entry;
  bool entry_pending = false;
};

// Only the rows marked due, through their partial index: a long download
// history costs nothing here. A row that no longer reads is logged and left.
Result<std::vector<DueDownload>> due_downloads(const transaction::FileEngine& engine) {
  auto conn = engine.db().conn();
  auto st = TVL_TRY(conn->prepare(
      "SELECT a.artifact_json,a.source_id,a.project_id,a.version_id,a.name,a.version,a.created_at,e.id,e.filename,"
      "e.archive_relative_path,e.payload_relative_path,e.state FROM download_artifacts a LEFT JOIN "
      "mod_library_entries e ON e.id=a.id WHERE a.filing_state='due' ORDER BY a.created_at DESC,a.rowid DESC"));
  std::vector<DueDownload> out;
  while (TVL_TRY(st.step())) {
    auto record = artifacts::from_row(st);
    if (!record) {
      TVL_WARN("tvl::mod_library", {{"error", record.error().display()}}, "recorded download not readable");
      continue;
    }
    DueDownload due{std::move(*record), std::nullopt, false};
    if (auto id = TVL_TRY(st.get<std::optional<std::string>>(7))) {
      LibraryEntry entry;
      entry.id = std::move(*id);
      entry.filename = TVL_TRY(st.get<std::string>(8));
      entry.archive_relative_path = TVL_TRY(st.get<std::string>(9));
      entry.payload_relative_path = TVL_TRY(st.get<std::string>(10));
      due.entry_pending = TVL_TRY(st.get<std::string>(11)) == "pending";
      due.entry = std::move(entry);
    }
    out.push_back(std::move(due));
  }
  return out;
}

// Where the download's bytes are now: the pending entry's archive once it
// was published, else the file the download left, else nothing.
Result<std::optional<std::filesystem::path>> recorded_file(const transaction::FileEngine& engine,
                                                           const DueDownload& due) {
  if (due.entry) {
    const auto where = TVL_TRY(locations(engine.paths(), *due.entry));
    if (TVL_TRY(mod_library::exists(where.archive))) return std::optional(where.archive);
  }
  const auto& record = due.record;
  const auto source = record.transport_path ? *record.transport_path : record.artifact.path;
  TVL_TRY(require_download_place(engine.paths(), source, record.artifact));
  if (TVL_TRY(mod_library::exists(source))) return std::optional(source);
  return std::optional<std::filesystem::path>();
}

// Whether what stands at `path` is a regular file (a missing one counts:
// the check then finds it incomplete). A link, FIFO, folder or other
// special file put in a download's place is not what was downloaded; it is
// looked at without being followed or opened, so a link to a file
// elsewhere is never read and a FIFO never waited on.
Result<bool> plain_or_gone(const std::filesystem::path& path) {
  auto parent = TVL_TRY(safe_fs::platform::parent(path, safe_fs::OnMissing::Fail));
  struct stat st {};
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return fail(AppError::io_errno(errno, error::op("fstatat", path)));
  }
  return S_ISREG(st.st_mode);
}

// Removes the name `path`, never what a link there points at. A folder in
// its place is left as it is: its contents are nobody's download.
Result<void> remove_file(const std::filesystem::path& path) {
  auto parent = TVL_TRY(safe_fs::platform::parent(path, safe_fs::OnMissing::Fail));
  struct stat st {};
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>{} : fail(AppError::io_errno(errno, error::op("fstatat", path)));
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(AppError::io_errno(errno, error::op("unlinkat", path)));
  return {};
}

// A due download whose bytes are not the ones downloaded: under the write
// lock, and only while the row is still due, its bytes go (the file the
// check read, and a pending entry's whole directory, whose row goes too),
// then the row is marked with what was found, which the downloads list
// shows. Files go first: a stop between the two leaves a due row whose file
// is gone, which the next start marks incomplete.
Result<void> discard_unfiled(const transaction::FileEngine& engine, const DueDownload& due,
                             const std::optional<std::filesystem::path>& file, ArchiveCheck found) {
  auto lock = transaction::write_lock();
  const auto& id = due.record.artifact.id;
  {
    auto conn = engine.db().conn();
    const auto state = TVL_TRY(conn->query_optional<std::optional<std::string>>(
        "SELECT filing_state FROM download_artifacts WHERE id=?1", id));
    if (!state || *state != std::optional<std::string>("due")) return {};
  }
  if (file) TVL_TRY(remove_file(*file));
  if (due.entry && due.entry_pending) {
    const auto where = TVL_TRY(locations(engine.paths(), *due.entry));
    const auto entry_dir = where.payload.parent_path();
    if (auto identity = TVL_TRY(safe_fs::platform::identity(entry_dir)))
      TVL_TRY(safe_fs::StagingCleanup(std::move(*identity), entry_dir).remove_now());
  }
  auto conn = engine.db().conn();
  auto txn = TVL_TRY(conn->begin());
  if (due.entry && due.entry_pending)
    TVL_TRY(conn->execute("DELETE FROM mod_library_entries WHERE id=?1 AND state='pending'", id));
  TVL_TRY(conn->execute("UPDATE download_artifacts SET filing_state=?2 WHERE id=?1 AND filing_state='due'", id,
                        found == ArchiveCheck::Incomplete ? "incomplete" : "changed"));
  return txn.commit();
}

}  // namespace

Result<std::vector<std::string>> file_interrupted_downloads(const transaction::FileEngine& engine,
                                                           const runtime::CancellationToken& stop) {
  const auto due = TVL_TRY(due_downloads(engine));
  std::vector<std::string> filed;
  for (const auto& download : due) {
    if (stop.is_cancelled()) break;
    const auto& record = download.record;
    if (!record.native_library_intent) continue;
    const auto& id = record.artifact.id;
    // Proven before the write lock, so that a user's change does not wait
    // on the hash; the ingest then reads the same file again only if it
    // changed meanwhile.
    // An entry already ready is the library's: its file is never removed
    // here, only confirmed (which clears the mark) by the ingest.
    const bool library_owns = download.entry && !download.entry_pending;
    HeldArchive held;
    auto checked = [&]() -> Result<ArchiveCheck> {
      if (library_owns) return ArchiveCheck::Same;
      const auto file = TVL_TRY(recorded_file(engine, download));
      if (!file) return ArchiveCheck::Incomplete;
      if (!TVL_TRY(plain_or_gone(*file))) return ArchiveCheck::Changed;
      return check_recorded_archive(*file, record.artifact.size, utf8::ascii_lower(record.artifact.sha256),
                                    record.artifact.sha512.empty()
                                        ? std::nullopt
                                        : std::optional(utf8::ascii_lower(record.artifact.sha512)),
                                    stop, held);
    }();
    if (!checked) {
      if (checked.error().is(error::Kind::Cancelled)) break;
      TVL_WARN("tvl::mod_library", {{"artifactId", id}, {"error", checked.error().display()}},
               "interrupted download not filed");
      continue;
    }
    if (*checked != ArchiveCheck::Same) {
      auto file = recorded_file(engine, download);
      auto discarded = discard_unfiled(engine, download, file ? *file : std::nullopt, *checked);
      if (!discarded)
        TVL_WARN("tvl::mod_library", {{"artifactId", id}, {"error", discarded.error().display()}},
                 "changed download not cleaned");
      else
        TVL_WARN("tvl::mod_library",
                 {{"artifactId", id}, {"found", *checked == ArchiveCheck::Incomplete ? "incomplete" : "changed"}},
                 "recorded download is not what was downloaded; its bytes were removed");
      continue;
    }
    const auto& intent = *record.native_library_intent;
    std::optional<std::string_view> game_id;
    if (intent.game_id) game_id = *intent.game_id;
    auto entry =
        ingest_catalog(engine, record, intent.game_name, game_id, CatalogIngestMode::retry(), &held, &stop);
    if (!entry) {
      if (entry.error().is(error::Kind::Cancelled)) break;
      TVL_WARN("tvl::mod_library", {{"artifactId", id}, {"error", entry.error().display()}},
               "interrupted download not filed");
      continue;
    }
    filed.push_back(id);
  }
  return filed;
}

}  // namespace tvl::mod_library
