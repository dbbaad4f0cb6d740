// The Fabric mods-folder scan: ownership, listing and inspection into a
// temporary database, then the JARs in name order, 64 to a page.

#include "diagnostics/diagnostics_fabric_disk/fabric_disk.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_fabric/fabric.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "games/plugins/plugins.h"
#include "store/db/db.h"

namespace tvl::diagnostics::fabric_disk {

namespace fs = std::filesystem;

namespace {

// Lists the JARs of an instance's mods folder and states for each its metadata, whether a recorded
// install claims it, and how it compares with the mods in the log. `scan` first counts claimed
// paths in a temporary database, then stores one row per JAR, and reads the rows back sorted. This
// order matters: ownership needs the finished counts, and finding duplicate ids needs the finished
// rows. The folder's state is taken at the start and compared again before pages leave. `stream`
// decides whether the scan applies and turns failures other than cancellation into a status.
constexpr std::string_view kCreate =
    "PRAGMA journal_mode=OFF; PRAGMA cache_size=-1024;"
    "CREATE TABLE jars(name TEXT PRIMARY KEY,id TEXT,body TEXT NOT NULL);"
    "CREATE INDEX jars_id ON jars(id);"
    "CREATE TABLE owners(path TEXT PRIMARY KEY, count INTEGER NOT NULL);"
    "BEGIN;";
// COALESCE turns an unclaimed path into 0, so the query has a row to return in that case too.
constexpr std::string_view kClaims = "SELECT COALESCE((SELECT count FROM owners WHERE path=?1),0)";
constexpr std::string_view kInsertJar = "INSERT INTO jars VALUES(?1,?2,?3)";
// The first claim of a path inserts 1 and a further one adds 1, so two installs claiming one file
// leave a count of 2.
constexpr std::string_view kInsertOwner =
    "INSERT INTO owners(path,count) VALUES(?1,1) ON CONFLICT(path) DO UPDATE SET count=count+1";
// The second column is 1 when a JAR with another file name has the same id. Rows with a NULL id
// are kept out of that test, so JARs without metadata do not count as duplicates of one another.
constexpr std::string_view kReadBack =
    "SELECT body, id IS NOT NULL AND EXISTS(SELECT 1 FROM jars AS other WHERE other.id=jars.id AND "
    "other.name<>jars.name) FROM jars ORDER BY name";

// ?1 is the game, ?2 the size limit in bytes and ?3 the last id of the previous batch, or NULL for
// the first. An oversized list comes back as NULL while its row stays, so the caller learns that
// something was left out. The cast to BLOB makes `length` count bytes, not characters.
// `install_status_sql` is pasted in as text, so it must be an SQL expression that works inside
// this query; it replaces the stored status of installs that have a transaction row.
std::string owners_sql(std::string_view install_status_sql) {
  return fmt::format(
      "SELECT id,CASE WHEN length(CAST(files_json AS BLOB))<=?2 THEN files_json END\n"
      "FROM installs WHERE game_id=?1 AND (?3 IS NULL OR id>?3) AND\n"
      "CASE WHEN EXISTS (SELECT 1 FROM install_transactions WHERE install_id=installs.id)\n"
      "THEN {} ELSE status END='enabled' ORDER BY id LIMIT 32",
      install_status_sql);
}

// The scan's private folder and database; both go with it, the connection
// first.
class TempStore {
 public:
  static Result<TempStore> open() {
    std::string pattern = (fs::temp_directory_path() / "tvl-fabric-XXXXXX").string();
    // `mkdtemp` writes the real name over the X's, so `pattern` must be writable and names the
    // created folder afterwards.
    if (!::mkdtemp(pattern.data())) return fail(AppError::io_errno(errno, error::op("mkdtemp", pattern)));
    // Takes over the folder before the database is opened, so that a failure in the next steps
    // still removes it through the destructor.
    TempStore store(pattern);
    store.conn_.emplace(TVL_TRY(db::Connection::open(store.dir_ / "fabric.sqlite")));
    // The script ends with BEGIN and no COMMIT follows: the tables are filled and read in one open
    // transaction on this connection, and the file is deleted afterwards. With the journal off
    // there is no rollback to rely on.
    TVL_TRY(store.conn_->exec(kCreate));
    return store;
  }
  // Emptying the source's `dir_` keeps its destructor from deleting the folder that now belongs to
  // the new object.
  TempStore(TempStore&& other) noexcept : dir_(std::exchange(other.dir_, {})), conn_(std::move(other.conn_)) {}
  TempStore& operator=(TempStore&&) = delete;
  ~TempStore() {
    conn_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      // The error goes into `ec` and is ignored, so a folder that cannot be removed stays behind
      // without disturbing the scan's result.
      fs::remove_all(dir_, ec);
    }
  }
  db::Connection& conn() { return *conn_; }

 private:
  explicit TempStore(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  std::optional<db::Connection> conn_;
};

// Separates a folder that does not exist from other failures; `stream` reports the first as
// missing and the rest as unavailable.
bool not_found(const AppError& e) {
  const auto* io = e.io_error();
  return io && io->code == std::errc::no_such_file_or_directory;
}

// Size and modification time of an open JAR, compared before and after reading to notice a change
// in between.
struct Stat {
  std::uint64_t size = 0;
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  bool operator==(const Stat&) const = default;
};
Result<Stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno, error::op_fd("fstat", fd, "jar")));
  return Stat{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// `Unreadable` has no outcome here; `scan` sets it when `inspect_jar` itself fails.
MetadataStatus status_of(fabric_manifest::Outcome o) {
  switch (o) {
    case fabric_manifest::Outcome::Present: return MetadataStatus::Present;
    case fabric_manifest::Outcome::Absent: return MetadataStatus::Absent;
    case fabric_manifest::Outcome::Invalid: return MetadataStatus::Invalid;
    case fabric_manifest::Outcome::Limited: return MetadataStatus::Limited;
  }
  return MetadataStatus::Invalid;
}

// The paths one install's files list claims under the mods folder; none
// when the list is not a list of recorded paths. `complete` drops when a
// path is relative.
std::optional<std::set<std::string>> claimed_paths(std::string_view files_json, const fs::path& mods, bool& complete) {
  auto parsed = json::parse(files_json);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  // Being a set, it counts a path once even if the install lists it twice, so the numbers in
  // `owners` are numbers of installs.
  std::set<std::string> out;
  for (const auto& item : parsed->items()) {
    const json::Value* path = nullptr;
    if (item.is_string()) {
      path = &item;
    } else if (item.is_object()) {
      path = item.find("path");
      if (!path || !path->is_string()) return std::nullopt;
    } else {
      // One item of the wrong shape discards the install's whole list, whereas a relative path
      // below is skipped and the others are kept.
      return std::nullopt;
    }
    const fs::path p(path->as_string());
    if (!p.is_absolute()) {
      complete = false;
      continue;
    }
    // Keeps direct children of the folder: with mods at /g/mods, "/g/mods/a.jar" is taken and
    // "/g/mods/sub/a.jar" is not. The string is stored as recorded, and `kClaims` later looks it
    // up by exact text.
    if (p.has_relative_path() && p.relative_path().has_parent_path() && paths::same_path(p.parent_path(), mods))
      out.insert(path->as_string());
  }
  return out;
}

}  // namespace

std::span<const std::string_view> json_variants(ScanStatus) {
  static constexpr std::array<std::string_view, 4> names = {"scanned", "missing", "partial", "unavailable"};
  return names;
}
std::span<const std::string_view> json_variants(MetadataStatus) {
  static constexpr std::array<std::string_view, 5> names = {"present", "absent", "invalid", "limited", "unreadable"};
  return names;
}
std::span<const std::string_view> json_variants(Ownership) {
  static constexpr std::array<std::string_view, 4> names = {"recorded", "unrecorded", "ambiguous", "unverified"};
  return names;
}
std::span<const std::string_view> json_variants(RelationStatus) {
  static constexpr std::array<std::string_view, 5> names = {"exact", "version_differs", "ambiguous", "not_listed",
                                                            "unverified"};
  return names;
}

void json_write(json::Writer& w, const LogRelation& r) {
  w.begin_object().field("status", r.status).field("line", r.line).field("version", r.version).end_object();
}
Result<void> json_read(json::Node in, LogRelation& out) {
  json::ObjectReader r(in, "LogRelation");
  r.required("status", out.status).required("line", out.line).required("version", out.version);
  return r.finish();
}

// `scan` stores a JAR in this form in the temporary database and reads it back with `json_read`,
// so a key changed here has to change there as well.
void json_write(json::Writer& w, const JarEvidence& j) {
  w.begin_object()
      .field("file", j.file)
      .field("metadataStatus", j.metadata_status)
      .field("id", j.id)
      .field("version", j.version)
      .field("ownership", j.ownership)
      .field("logRelation", j.log_relation)
      .end_object();
}
Result<void> json_read(json::Node in, JarEvidence& out) {
  json::ObjectReader r(in, "JarEvidence");
  r.required("file", out.file)
      .required("metadataStatus", out.metadata_status)
      .required("id", out.id)
      .required("version", out.version)
      .required("ownership", out.ownership)
      .required("logRelation", out.log_relation);
  return r.finish();
}

FabricDiskEvidence FabricDiskEvidence::empty(ScanStatus status) {
  FabricDiskEvidence e;
  e.status = status;
  return e;
}

void FabricDiskEvidence::write(json::Writer& w) const {
  w.begin_object().field("directory", directory).field("status", status).field("jars", jars).end_object();
}

// The identity tells whether the path still leads to the same folder, and the modification time
// shows entries being added, removed or renamed. Rewriting an existing JAR in place does not alter
// the folder's time; `inspect_jar` watches for that during its read.
Result<DirectoryState> directory_state(const Context& context, const fs::path& directory) {
  TVL_TRY(context.guard(directory));
  TVL_TRY(stable_directory(directory));
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return fail(AppError::io_errno(errno, error::op("lstat", directory)));
  auto identity = TVL_TRY(safe_fs::platform::identity(directory));
  if (!identity) return fail(AppError::denied("无法核对 mods 目录").keyed("diag.mods_uncheckable", {{"folder", "mods"}}));
  return DirectoryState{*identity, st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

Result<void> confirm_directory(const Context& context, const fs::path& directory, const DirectoryState& state) {
  auto now = directory_state(context, directory);
  // A failure to read the state counts as a change too, and its own error is not kept. A folder
  // deleted in mid-scan is therefore reported as a conflict.
  if (!now || *now != state) return fail(AppError::conflict(std::string(DIRECTORY_CHANGED)).keyed("diag.mods_changed", {{"folder", "mods"}}));
  return {};
}

// Returns whether the lists of the selected installs could be used in full. An unusable list
// lowers the result to false and the loop goes on, because claims from the other installs still
// count.
Result<bool> read_owners(const db::Db& db, std::string_view game_id, const fs::path& mods, db::Connection& temp,
                         const runtime::CancellationToken& cancel, std::string_view install_status_sql) {
  const std::string sql = owners_sql(install_status_sql);
  auto insert = TVL_TRY(temp.prepare(kInsertOwner));
  bool complete = true;
  std::optional<std::string> last;
  for (;;) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    using Row = std::tuple<std::string, std::optional<std::string>>;
    std::vector<Row> rows;
    {
      // The inner block lets go of `conn` before the rows are parsed and written to the temporary
      // database.
      auto conn = db.conn();
      rows = TVL_TRY(conn->query_all<Row>(sql, game_id, static_cast<std::int64_t>(OWNER_FILES_BYTES), last));
    }
    // An empty batch marks the end, so 32 installs take two queries.
    if (rows.empty()) return complete;
    for (const auto& [id, files] : rows) {
      // Advanced before the row can be skipped. If a batch ended in skipped rows and `last` stayed
      // behind, the next query would return the same rows again.
      last = id;
      // NULL stands for a list above the size limit, or for one stored as NULL.
      if (!files) {
        complete = false;
        continue;
      }
      auto claimed = claimed_paths(*files, mods, complete);
      if (!claimed) {
        complete = false;
        continue;
      }
      for (const auto& path : *claimed) {
        // SQLite refuses new bindings on a statement that has run and was not reset.
        insert.reset();
        TVL_TRY(insert.bind(1, path));
        TVL_TRY(insert.run());
      }
    }
  }
}

// The path checks are made on both sides of the open and again after the read, to make sure that
// what was read is what the path names. The manifest is handed out after the last of them has
// passed.
Result<fabric_manifest::Manifest> inspect_jar(const Context& context, const fs::path& jar) {
  TVL_TRY(context.guard(jar));
  auto fd = TVL_TRY(safe_fs::platform::open_regular(jar));
  TVL_TRY(context.guard(jar));
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), jar));
  const Stat before = TVL_TRY(stat_of(fd.get()));
  auto manifest = fabric_manifest::inspect(fd.get(), before.size);
  TVL_TRY(context.guard(jar));
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), jar));
  const Stat after = TVL_TRY(stat_of(fd.get()));
  // A rewrite that keeps the same size is still noticed when it moves the modification time.
  if (after != before) return fail(AppError::conflict(std::string(JAR_CHANGED)));
  return manifest;
}

// Fills in the relation for one JAR. On the early returns `log_relation` keeps the value it came
// with, so a missing log, an incomplete selection or a JAR without id or version says nothing
// about the mod.
void compare_log(JarEvidence& jar, const fabric::FabricEvidence* log) {
  if (!log || log->status != fabric::FabricStatus::SelectionReported) return;
  if (!jar.id || !jar.version) return;
  // These ids name the runtime, the game and the loader themselves, so a JAR using one is not
  // compared with the list.
  if (*jar.id == "java" || *jar.id == "minecraft" || *jar.id == "fabricloader") return;
  const auto listed = std::ranges::find_if(log->mods, [&](const fabric::FabricMod& m) { return m.id == *jar.id; });
  if (listed == log->mods.end()) {
    // If the evidence left mods out, the id might be among those, so its absence is reported as
    // unverified.
    jar.log_relation = {log->omitted_count > 0 ? RelationStatus::Unverified : RelationStatus::NotListed, {}, {}};
    return;
  }
  // An entry marked nested does not show that this top-level file was the one loaded, so the
  // versions are not compared.
  if (listed->nested) {
    jar.log_relation = {RelationStatus::Unverified, {}, {}};
    return;
  }
  // Versions are compared as text: "1.0" and "1.0.0" count as different. The log's line and
  // version go along in both cases.
  jar.log_relation = {listed->version == *jar.version ? RelationStatus::Exact : RelationStatus::VersionDiffers,
                      listed->line, listed->version};
}

namespace {

// Besides the game, the adapter has to offer a "mods" root inside the game folder for the current
// platform.
bool fabric_instance(const Context& context) {
  if (context.adapter.slug != "minecraft-java") return false;
  return std::ranges::any_of(context.adapter.install_roots, [&](const plugins::InstallRoot& r) {
    return r.id == "mods" && r.kind == plugins::RootKind::Game && r.relative_path == "mods" &&
           std::ranges::find(r.platforms, context.platform) != r.platforms.end();
  });
}

Result<FabricDiskEvidence> scan(const db::Db& db, const Context& context, const fabric::FabricEvidence* log,
                                const runtime::CancellationToken& cancel, const PageSink& sink,
                                std::string_view install_status_sql) {
  const fs::path mods = TVL_TRY(context.root("mods"));
  // The configured root must be the mods folder directly under this instance; a root pointing
  // elsewhere is refused before anything is listed.
  if (!paths::same_path(mods, context.game_root / "mods"))
    return fail(AppError::denied("无法确认实例的 mods 目录").keyed("diag.mods_unconfirmed", {{"folder", "mods"}}));
  const DirectoryState state = TVL_TRY(directory_state(context, mods));
  TempStore store = TVL_TRY(TempStore::open());
  // Runs before the listing because the ownership of a JAR is settled as soon as it is met, from
  // the final counts.
  const bool owners_complete =
      TVL_TRY(read_owners(db, context.game.id, mods, store.conn(), cancel, install_status_sql));

  bool partial = false;
  auto claims = TVL_TRY(store.conn().prepare(kClaims));
  auto insert = TVL_TRY(store.conn().prepare(kInsertJar));
  auto listing = TVL_TRY(safe_fs::platform::directory_entries(mods, state.identity));
  while (auto item = listing.next()) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    // An entry that cannot be read makes the result partial, and the listing continues with the
    // next.
    if (!*item) {
      partial = true;
      continue;
    }
    const std::string& name = (*item)->name;
    // Comes before the extension test, so an undecodable name makes the scan partial even if the
    // file is not a JAR.
    if (!utf8::is_valid(name)) {
      partial = true;
      continue;
    }
    // These entries are passed over without making the scan partial. The ending is compared with
    // case, so "a.JAR" is skipped, and ".jar" alone falls out through its leading dot.
    if (name.empty() || (*item)->is_dir() || name.front() == '.' || name.size() < 4 || !name.ends_with(".jar"))
      continue;
    if (name.size() > 255 || !plugins::validate_relative_path(name, plugins::DotPath::Refused)) {
      partial = true;
      continue;
    }
    const fs::path jar_path = mods / name;
    JarEvidence jar;
    // The cleaned name is for the evidence; the raw one builds the path and is the key in the
    // table.
    jar.file = clean_text(name);
    auto manifest = inspect_jar(context, jar_path);
    if (!manifest) {
      // Cancellation ends the scan, while another error marks this one JAR as unreadable.
      if (manifest.error().is(error::Kind::Cancelled)) return fail(std::move(manifest).error());
      jar.metadata_status = MetadataStatus::Unreadable;
    } else {
      jar.metadata_status = status_of(manifest->outcome);
      if (manifest->outcome == fabric_manifest::Outcome::Present) {
        jar.id = manifest->metadata.id;
        jar.version = manifest->metadata.version;
      }
    }
    // A JAR without a manifest is a complete finding, so `Absent` does not make the scan partial;
    // invalid, limited and unreadable ones do.
    if (jar.metadata_status != MetadataStatus::Present && jar.metadata_status != MetadataStatus::Absent) partial = true;

    claims.reset();
    const std::string full = jar_path.native();
    if (utf8::is_valid(full)) TVL_TRY(claims.bind(1, full));
    else TVL_TRY(claims.bind(1, nullptr));
    // fault: a count always returns its one row
    if (!TVL_TRY(claims.step())) return fail(AppError::other("claims query returned no row"));
    const std::int64_t count = TVL_TRY(claims.get<std::int64_t>(0));
    // Two claims settle the matter even when some lists were unusable, since more claims would not
    // change it. A count of 0 or 1 could still grow, so without complete lists it is unverified.
    if (count >= 2) jar.ownership = Ownership::Ambiguous;
    else if (owners_complete) jar.ownership = count == 1 ? Ownership::Recorded : Ownership::Unrecorded;
    else jar.ownership = Ownership::Unverified;

    // The relation to the log is still at its default here; it is decided on reading back, when
    // duplicate ids can be seen.
    const std::string body = TVL_TRY(json::to_text(jar));
    insert.reset();
    TVL_TRY(insert.bind(1, name));
    TVL_TRY(insert.bind(2, jar.id));
    TVL_TRY(insert.bind(3, body));
    TVL_TRY(insert.run());
  }
  // Makes sure the folder held still during the listing before results are built from it.
  TVL_TRY(confirm_directory(context, mods, state));

  // `partial` is final by now, so the pages share one status.
  FabricDiskEvidence result = FabricDiskEvidence::empty(partial ? ScanStatus::Partial : ScanStatus::Scanned);
  auto rows = TVL_TRY(store.conn().prepare(kReadBack));
  while (TVL_TRY(rows.step())) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    // A full page is sent when another row arrives, not when it fills up, so the last page is left
    // for the return value. With 64 to a page, 130 JARs send two pages and return 2, and 64 JARs
    // send none and return 64.
    if (result.jars.size() >= JARS_PER_PAGE) {
      TVL_TRY(confirm_directory(context, mods, state));
      FabricDiskEvidence page = FabricDiskEvidence::empty(result.status);
      page.directory = result.directory;
      page.jars = std::move(result.jars);
      result.jars.clear();
      TVL_TRY(sink(std::move(page)));
    }
    const std::string body = TVL_TRY(rows.get<std::string>(0));
    const bool same_id = TVL_TRY(rows.get<std::int64_t>(1)) != 0;
    JarEvidence jar = TVL_TRY(json::from_text<JarEvidence>(body));
    // Two files with the same id cannot be told apart by the log, which lists ids, so no
    // comparison is made.
    if (same_id) jar.log_relation = {RelationStatus::Ambiguous, {}, {}};
    else compare_log(jar, log);
    result.jars.push_back(std::move(jar));
  }
  // Covers the returned page. Pages already handed to `sink` are not taken back if this fails.
  TVL_TRY(confirm_directory(context, mods, state));
  return result;
}

}  // namespace

// An empty optional means the scan does not apply to this instance. Otherwise there is evidence,
// and a failure, including one from `sink`, becomes an empty page with a status; cancellation
// alone is passed on as an error.
Result<std::optional<FabricDiskEvidence>> stream(const db::Db& db, const Context& context,
                                                 const fabric::FabricEvidence* log,
                                                 const runtime::CancellationToken& cancel, const PageSink& sink,
                                                 std::string_view install_status_sql) {
  if (!fabric_instance(context)) return std::optional<FabricDiskEvidence>{};
  auto scanned = scan(db, context, log, cancel, sink, install_status_sql);
  if (scanned) return std::optional<FabricDiskEvidence>(std::move(*scanned));
  const AppError& e = scanned.error();
  if (e.is(error::Kind::Cancelled)) return fail(std::move(scanned).error());
  return std::optional<FabricDiskEvidence>(
      FabricDiskEvidence::empty(not_found(e) ? ScanStatus::Missing : ScanStatus::Unavailable));
}

void register_analyzer(AnalyzerHooks& hooks) {
  hooks.fabric_disk = [](const db::Db& db, const Context& context, const FabricStartup* slot,
                         const runtime::CancellationToken& cancel, const Analyzers::EmitChunk& emit_chunk,
                         std::string_view install_status_sql) -> Result<std::shared_ptr<const AnalyzerEvidence>> {
    // The cast gives null both for a null `slot` and for evidence of another type, and
    // `compare_log` then leaves the relations alone.
    const auto* log = dynamic_cast<const fabric::FabricEvidence*>(slot);
    const PageSink sink = [&](FabricDiskEvidence page) -> Result<void> {
      return emit_chunk(std::make_shared<FabricDiskEvidence>(std::move(page)));
    };
    auto last = TVL_TRY(stream(db, context, log, cancel, sink, install_status_sql));
    // A null pointer tells the caller that there is no evidence of this kind, as opposed to an
    // empty result with a status.
    if (!last) return std::shared_ptr<const AnalyzerEvidence>{};
    return std::shared_ptr<const AnalyzerEvidence>(std::make_shared<FabricDiskEvidence>(std::move(*last)));
  };
}

}  // namespace tvl::diagnostics::fabric_disk
