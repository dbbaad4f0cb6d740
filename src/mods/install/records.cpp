#include "mods/install/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "games/games/games.h"
#include "mods/artifacts/records.h"
#include "mods/mod_management/install_status.h"
#include "mods/mod_management/visibility.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::install {

Result<void> json_read(json::Node in, InstalledFile& out) {
  out.before.reset();
  json::ObjectReader r(in, "InstalledFile", json::Unknown::Ignore);
  r.required("path", out.path).required("sha256", out.sha256).required("size", out.size).optional("before", out.before);
  return r.finish();
}

void json_write(json::Writer& w, const InstalledFile& f) {
  w.begin_object().field("path", f.path).field("sha256", f.sha256).field("size", f.size).field("before", f.before);
  w.end_object();
}

void json_write(json::Writer& w, const InstalledMod& m) {
  w.begin_object()
      .field("tagIds", m.tag_ids)
      .field("id", m.id)
      .field("gameId", m.game_id)
      .field("name", m.name)
      .field("version", m.version)
      .field("source", m.source)
      .field("downloadOrigin", m.download_origin)
      .field("status", m.status)
      .field("installRoot", m.install_root)
      .field("files", m.files)
      .field("metadata", m.metadata)
      .field("installedAt", m.installed_at)
      .field("undo", m.undo)
      .end_object();
}

void json_write(json::Writer& w, const InstallReconciliation& r) {
  w.begin_object()
      .field("recommendedAction", r.recommended_action)
      .field("blockingInstallIds", r.blocking_install_ids)
      .field("rollbackTransactionId", r.rollback_transaction_id)
      .field("successorInstallId", r.successor_install_id)
      .field("reasons", r.reasons)
      .end_object();
}

InstalledMod InstalledMod::into_user_paths() && { return std::move(*this); }

bool active(std::string_view status) {
  return status == "enabled" || status == "installed" || status == "partially_restored";
}


namespace {

// A listing row's columns (RowView) with `status` as its status.
std::string columns_sql(const std::string& status) {
  return "SELECT installs.id, installs.game_id,"
         " COALESCE((SELECT o.display_name FROM install_organizations o WHERE o.install_id=installs.id), installs.name),"
         " installs.version, installs.source, " +
         status +
         ", installs.install_root, installs.files_json, installs.metadata_json, installs.installed_at,"
         " (SELECT COALESCE(json_group_array(tag_id),'[]') FROM (SELECT tag_id FROM install_mod_tags t"
         " WHERE t.install_id=installs.id ORDER BY tag_id))"
         " FROM installs";
}

constexpr std::string_view kListingOrder = " ORDER BY installs.installed_at DESC, installs.rowid DESC";

std::string listing_sql(bool include_active_elsewhere) {
  const std::string& status = mod_management::effective_status_sql();
  std::string filter;
  if (include_active_elsewhere) filter = " OR (" + status + ") IN ('enabled','installed','partially_restored')";
  return columns_sql(status) + " WHERE installs.game_id=?1" + filter + std::string(kListingOrder);
}

// The data version right after this process's last reconciliation
// committed. While the connection still reads that version nothing has
// been written since, and the stored statuses are the derived ones: the
// derivation reads nothing but the database.
class Reconciled {
 public:
  bool at(const db::Connection::DataVersion& version) {
    std::lock_guard lock(mutex_);
    return version_ == version;
  }
  void set(std::optional<db::Connection::DataVersion> version) {
    std::lock_guard lock(mutex_);
    version_ = version;
  }

 private:
  std::mutex mutex_;
  std::optional<db::Connection::DataVersion> version_;
};

Reconciled& reconciled() {
  static Reconciled r;
  return r;
}

// Whether what the connection reads now is reconciled; outside a
// transaction, or inside a read transaction the caller began (whose
// snapshot this first read fixes).
Result<bool> reads_reconciled(db::Connection& conn) {
  return reconciled().at(TVL_TRY(conn.data_version()));
}

// The columns of one listing row, read in place.
struct RowView {
  std::string_view id, game_id, name;
  std::optional<std::string_view> version;
  std::string_view source, status, root, files_json, metadata_json, installed_at, tags;
};

Result<RowView> view_row(const db::Statement& st) {
  RowView r;
  r.id = TVL_TRY(st.text(0));
  r.game_id = TVL_TRY(st.text(1));
  r.name = TVL_TRY(st.text(2));
  r.version = TVL_TRY(st.optional_text(3));
  r.source = TVL_TRY(st.text(4));
  r.status = TVL_TRY(st.text(5));
  r.root = TVL_TRY(st.text(6));
  r.files_json = TVL_TRY(st.text(7));
  r.metadata_json = TVL_TRY(st.text(8));
  r.installed_at = TVL_TRY(st.text(9));
  r.tags = TVL_TRY(st.text(10));
  return r;
}

// A valid download origin in the metadata, as listed; null otherwise (an
// origin of the wrong shape lists as null, never as an error).
json::Value origin_in(const json::Value& metadata) {
  if (const json::Value* origin = metadata.find("downloadOrigin")) {
    if (auto read = json::from_value<artifacts::DownloadOrigin>(*origin)) {
      if (auto value = json::to_value(*read)) return std::move(*value);
    }
  }
  return json::Value();
}

}  // namespace

Result<std::vector<InstalledMod>> read_installs(const db::Db& db, std::string_view game_id,
                                                bool include_active_elsewhere) {
  return read_installs(db, game_id, include_active_elsewhere, std::nullopt);
}

Result<std::vector<InstalledMod>> read_installs(const db::Db& db, std::string_view game_id,
                                                bool include_active_elsewhere,
                                                std::optional<std::string_view> files_of) {
  std::vector<InstalledMod> out;
  auto conn = db.conn();
  auto st = TVL_TRY(conn->prepare(listing_sql(include_active_elsewhere)));
  TVL_TRY(st.bind(1, game_id));
  while (TVL_TRY(st.step())) {
    const RowView r = TVL_TRY(view_row(st));
    InstalledMod m;
    m.id = r.id;
    m.game_id = r.game_id;
    m.name = r.name;
    if (r.version) m.version = std::string(*r.version);
    m.source = r.source;
    m.status = r.status;
    m.install_root = r.root;
    m.installed_at = r.installed_at;
    m.metadata = TVL_TRY(json::parse(r.metadata_json));
    m.download_origin = origin_in(m.metadata);
    m.tag_ids = TVL_TRY(json::from_text<std::vector<std::string>>(r.tags));
    // A user's history keeps every undone install with its whole file list:
    // a reader that looks only at one install and the active ones leaves
    // the others' lists unread.
    if (!files_of || r.id == *files_of || active(r.status))
      m.files = TVL_TRY(json::from_text<std::vector<InstalledFile>>(r.files_json));
    // A list without the files is an install no longer active, which no
    // uninstall takes.
    m.undo = undo_of(m.status, !m.files.empty(),
                     std::ranges::any_of(m.files, [](const InstalledFile& f) { return f.before.has_value(); }));
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// A stored column already in the form its writer gives (this system's own
// writers store them so) is copied into the record as it stands; any other
// text, as an older version or an edit by hand may have left it, is parsed
// and written back as before, which gives the same bytes and the same
// refusals.

// files_json as json_write(InstalledFile) writes each entry.
bool files_in_written_form(std::string_view text) {
  json::WrittenForm s(text);
  if (!s.take("[")) return false;
  if (s.take("]")) return s.at_end();
  do {
    if (!(s.take(R"({"path":)") && s.string() && s.take(R"(,"sha256":)") && s.string() && s.take(R"(,"size":)") &&
          s.unsigned_integer() && s.take(R"(,"before":)")))
      return false;
    // json_write(transaction::Fingerprint), or none.
    if (!s.take("null") &&
        !(s.take(R"({"kind":)") && s.string() && s.take(R"(,"size":)") && s.unsigned_integer() &&
          s.take(R"(,"sha256":)") && s.string() && s.take("}")))
      return false;
    if (!s.take("}")) return false;
  } while (s.take(","));
  return s.take("]") && s.at_end();
}

// An array of strings (the tags as SQLite groups them).
bool strings_in_written_form(std::string_view text) {
  json::WrittenForm s(text);
  if (!s.take("[")) return false;
  if (s.take("]")) return s.at_end();
  do {
    if (!s.string()) return false;
  } while (s.take(","));
  return s.take("]") && s.at_end();
}

// metadata_json in the form its value is written in (members in document
// order), and where in it the last top-level "downloadOrigin" value stands,
// the one origin_in reads (empty when there is none).
bool metadata_in_written_form(std::string_view text, std::string_view& origin) {
  origin = {};
  json::WrittenForm s(text);
  if (!s.take("{")) return s.value() && s.at_end();
  if (s.take("}")) return s.at_end();
  do {
    std::string_view key;
    if (!s.string(&key) || !s.take(":")) return false;
    const std::size_t at = s.offset();
    if (!s.value(1)) return false;
    // A key in the written form is its own text unless it holds an escape,
    // which this one does not.
    if (key == "downloadOrigin") origin = text.substr(at, s.offset() - at);
  } while (s.take(","));
  return s.take("}") && s.at_end();
}

// An origin as json_write(artifacts::DownloadOrigin) writes it.
bool origin_in_written_form(std::string_view text) {
  json::WrittenForm s(text);
  return s.take(R"({"artifactId":)") && s.string() && s.take(R"(,"sourceId":)") && s.string() &&
         s.take(R"(,"projectId":)") && s.string() && s.take(R"(,"versionId":)") && s.string() && s.take("}") &&
         s.at_end();
}

// One stored column as the record writes it: its own text, or the parsed
// value (`T`) when the text is in any other form.
template <typename T>
struct Column {
  std::string_view text;
  std::optional<T> parsed;

  void write(json::Writer& w) const {
    if (parsed) w.value(*parsed);
    else w.raw(text);
  }
};

// The manifest as the undo of its install reads it. In the written form a
// fingerprint follows "before": only where one was recorded (inside a path
// every quotation mark is escaped, so the text cannot stand there).
struct Manifest : Column<std::vector<InstalledFile>> {
  bool has_files() const { return parsed ? !parsed->empty() : text != "[]"; }
  bool replaced() const {
    if (parsed) return std::ranges::any_of(*parsed, [](const InstalledFile& f) { return f.before.has_value(); });
    return text.find(R"("before":{)") != std::string_view::npos;
  }
};

template <typename T>
Result<Column<T>> column(std::string_view text, bool written_form) {
  Column<T> c{text, std::nullopt};
  if (!written_form) {
    if constexpr (std::is_same_v<T, json::Value>) c.parsed = TVL_TRY(json::parse(text));
    else c.parsed = TVL_TRY(json::from_text<T>(text));
  }
  return c;
}

// The listed origin: the stored one copied when it is in the written form
// (the same bytes as reading it and writing it back), else read from the
// value and written, null when it is no valid origin.
void write_origin(json::Writer& w, const Column<json::Value>& metadata, std::string_view stored) {
  if (metadata.parsed) {
    w.value(origin_in(*metadata.parsed));
    return;
  }
  if (stored.empty()) {
    w.null();
  } else if (origin_in_written_form(stored)) {
    w.raw(stored);
  } else if (auto read = json::from_text<artifacts::DownloadOrigin>(stored)) {
    w.value(*read);
  } else {
    w.null();
  }
}

// Writes each listing row of the game in order into the text `into` names
// for it (appending), skipping a row it gives no text. Every row's columns
// are read and checked first, so that a stored text that is not JSON fails
// the listing whether or not its row is shown.
//
// The order is found first over the rows' keys alone and each row is then
// read by its rowid: sorting whole rows, manifests and all, took the sorter
// megabytes of memory or temporary files on every call. Both run in one
// snapshot. When that snapshot is the one the last reconciliation left,
// each row's stored status is its effective one and is read as it stands;
// else the status is derived as every reader derives it. `rows`, when
// given, receives the number of rows before the first one is written.
template <typename Into>
Result<void> write_rows(const db::Db& db, std::string_view game_id, std::size_t* rows, Into into) {
  static const std::string order =
      "SELECT installs.rowid FROM installs WHERE installs.game_id=?1" + std::string(kListingOrder);
  static const std::string derived = columns_sql(mod_management::effective_status_sql()) + " WHERE installs.rowid=?1";
  static const std::string stored = columns_sql("installs.status") + " WHERE installs.rowid=?1";
  auto conn = db.conn();
  std::optional<db::Transaction> snapshot;
  bool as_stored = false;
  if (!conn->in_transaction()) {
    snapshot.emplace(TVL_TRY(conn->begin()));
    as_stored = TVL_TRY(reads_reconciled(*conn));
  }
  std::vector<std::int64_t> ids;
  {
    auto st = TVL_TRY(conn->kept(order));
    TVL_TRY(st->bind(1, game_id));
    while (TVL_TRY(st->step())) ids.push_back(TVL_TRY(st->get<std::int64_t>(0)));
  }
  if (rows) *rows = ids.size();
  auto st = TVL_TRY(conn->kept(as_stored ? stored : derived));
  for (const std::int64_t id : ids) {
    st->reset();
    TVL_TRY(st->bind(1, id));
    if (!TVL_TRY(st->step())) continue;
    const RowView r = TVL_TRY(view_row(*st));
    std::string_view stored_origin;
    const auto metadata =
        TVL_TRY(column<json::Value>(r.metadata_json, metadata_in_written_form(r.metadata_json, stored_origin)));
    const auto tags = TVL_TRY(column<std::vector<std::string>>(r.tags, strings_in_written_form(r.tags)));
    const Manifest files{
        TVL_TRY(column<std::vector<InstalledFile>>(r.files_json, files_in_written_form(r.files_json)))};
    std::string* text = into(r.id, r.status);
    if (!text) continue;
    json::Writer w(*text);
    // The keys and values of json_write(InstalledMod), in its order.
    w.begin_object().key("tagIds");
    tags.write(w);
    w.field("id", r.id)
        .field("gameId", r.game_id)
        .field("name", r.name)
        .field("version", r.version)
        .field("source", r.source)
        .key("downloadOrigin");
    write_origin(w, metadata, stored_origin);
    w.field("status", r.status).field("installRoot", r.root).key("files");
    files.write(w);
    w.key("metadata");
    metadata.write(w);
    w.field("installedAt", r.installed_at).field("undo", undo_of(r.status, files.has_files(), files.replaced()));
    w.end_object();
    TVL_TRY(w.finish());
  }
  st->reset();
  if (snapshot) TVL_TRY(snapshot->commit());
  return {};
}

}  // namespace

Result<std::vector<mod_management::ListedInstall>> list_records(const db::Db& db, std::string_view game_id) {
  std::vector<mod_management::ListedInstall> out;
  // Each record's text gets the room its predecessor took, and a little
  // more: a long list's records are alike, and growing each from empty was
  // most of the writing.
  std::size_t room = 512;
  TVL_TRY(write_rows(db, game_id, nullptr, [&](std::string_view id, std::string_view status) {
    if (!out.empty()) room = out.back().record.size() + out.back().record.size() / 8 + 64;
    auto& listed = out.emplace_back(std::string(id), std::string(status), std::string());
    listed.record.reserve(room);
    return &listed.record;
  }));
  return out;
}

Result<std::string> write_records(const db::Db& db, std::string_view game_id,
                                  const mod_management::RemovedInstalls& removed) {
  // The answer is reserved once, after its first record: a long list's
  // records are alike, and regrowing a text of megabytes copied it at every
  // step and touched fresh pages each time. The room asked for is bounded,
  // in case the first record is an unusually large one; beyond it the text
  // grows as it would. A large room is backed by huge pages: written page
  // by page into fresh memory, its page faults were most of the copy.
  constexpr std::size_t kMostRoom = std::size_t{256} << 20;
  std::size_t rows = 0;
  std::string out = "[";
  bool reserved = false;
  TVL_TRY(write_rows(db, game_id, &rows, [&](std::string_view id, std::string_view status) -> std::string* {
    if (removed.hides(id, status)) return nullptr;
    if (out.size() > 1) {
      if (!reserved) {
        const std::size_t record = out.size();
        out.reserve(std::min(kMostRoom, std::max(out.capacity(), rows * (record + record / 4) + 2)));
        util::prefer_huge_pages(out);
        reserved = true;
      }
      out += ',';
    }
    return &out;
  }));
  out += ']';
  return out;
}

Result<InstalledMod> get_install(const db::Db& db, std::string_view install_id) {
  std::optional<std::string> game_id;
  {
    auto conn = db.conn();
    game_id = TVL_TRY(conn->query_optional<std::string>("SELECT game_id FROM installs WHERE id=?1", install_id));
  }
  if (!game_id) return std::unexpected(AppError::not_found(std::string(install_id)).keyed("install.missing", {}));
  TVL_TRY(games::get_game(db, *game_id));
  TVL_TRY(reconcile(db));
  for (auto& m : TVL_TRY(read_installs(db, *game_id, false)))
    if (m.id == install_id) return std::move(m);
  return std::unexpected(AppError::not_found(std::string(install_id)).keyed("install.missing", {}));
}

Result<void> reconcile(const db::Db& db) {
  auto conn = db.conn();
  // Nothing written since the last one: it would write nothing. A
  // transaction someone left open may hold writes the version does not
  // count yet, so then it runs.
  if (!conn->in_transaction() && TVL_TRY(reads_reconciled(*conn))) return {};
  reconciled().set(std::nullopt);
  auto txn = TVL_TRY(conn->begin());
  TVL_TRY(reconcile_from(*conn));
  // Read while the transaction still holds the write lock: what the
  // reconciliation saw is the newest version then.
  const auto seen = TVL_TRY(conn->data_version());
  TVL_TRY(txn.commit());
  // The commit counts as this connection's own; another connection's
  // commit after it leaves the version unmarked.
  const auto after = TVL_TRY(conn->data_version());
  if (after.others == seen.others) reconciled().set(after);
  return {};
}

Result<void> reconcile_from(db::Connection& conn) {
  // Only rows whose status or counters differ are written: every page calls
  // this, and a write of unchanged rows still dirtied their pages and made
  // the commit flush them.
  static const std::string installs =
      "UPDATE installs SET status=(" + mod_management::derived_status_sql() +
      ") WHERE EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id) AND status IS NOT (" +
      mod_management::derived_status_sql() + ")";
  // Legacy "installed" rows are active everywhere else, so they count as
  // enabled here too.
  static constexpr std::string_view installed =
      "(SELECT COUNT(*) FROM installs i WHERE i.game_id=games.id AND i.status IN "
      "('enabled','installed','partially_restored'))";
  static constexpr std::string_view enabled =
      "(SELECT COUNT(*) FROM installs i WHERE i.game_id=games.id AND i.status IN ('enabled','installed'))";
  static const std::string games = fmt::format(
      "UPDATE games SET installed_mod_count={0}, enabled_mod_count={1}"
      " WHERE installed_mod_count IS NOT {0} OR enabled_mod_count IS NOT {1}",
      installed, enabled);
  // The installs found missing from a game's folder, counted as they stand
  // now: one uninstalled since no longer counts.
  static constexpr std::string_view missing =
      "UPDATE game_folders SET missing_count=(SELECT COUNT(*) FROM game_folder_missing m JOIN installs i"
      " ON i.id=m.install_id WHERE m.game_id=game_folders.game_id AND i.status IN ('enabled','installed'))"
      " WHERE missing_count IS NOT (SELECT COUNT(*) FROM game_folder_missing m JOIN installs i"
      " ON i.id=m.install_id WHERE m.game_id=game_folders.game_id AND i.status IN ('enabled','installed'))";
  TVL_TRY(conn.execute_kept(installs));
  TVL_TRY(conn.execute_kept(games));
  TVL_TRY(conn.execute_kept(missing));
  return mod_management::restore_membership(conn);
}

namespace {

// Whether an install's file is there as it placed it: a regular file at its
// path, no link followed.
bool placed_there(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A directory where missing files would come back, and what it read when
// they were found missing (games::FolderStamp::reading).
using Watched = std::vector<std::vector<std::string>>;  // [directory, reading]

// At most this many such directories are kept for a game: each costs a
// statx on every read. Past it the installs found missing stay so until the
// folder changes.
constexpr std::size_t kMostWatched = 32;

struct FolderRecord {
  safe_fs::FileIdentity identity;
  std::int64_t missing = 0;
  Watched watched;
};

using FolderRecords = std::map<std::string, FolderRecord>;

// The records as last read, with the data version they were read in: while
// the connection still reads that version nothing was written since, and
// the list's reads take them without a query.
class ReadRecords {
 public:
  std::shared_ptr<const FolderRecords> at(const db::Connection::DataVersion& version) {
    std::lock_guard lock(mutex_);
    return version_ == version ? records_ : nullptr;
  }
  void set(std::optional<db::Connection::DataVersion> version, std::shared_ptr<const FolderRecords> records) {
    std::lock_guard lock(mutex_);
    version_ = version;
    records_ = std::move(records);
  }

 private:
  std::mutex mutex_;
  std::optional<db::Connection::DataVersion> version_;
  std::shared_ptr<const FolderRecords> records_;
};

ReadRecords& read_records() {
  static ReadRecords r;
  return r;
}

Result<std::shared_ptr<const FolderRecords>> folder_records(const db::Db& db) {
  using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::int64_t>,
                         std::optional<std::int64_t>, std::int64_t, std::string>;
  std::vector<Row> rows;
  std::optional<db::Connection::DataVersion> version;
  {
    auto conn = db.conn();
    if (!conn->in_transaction()) {
      version = TVL_TRY(conn->data_version());
      if (auto kept = read_records().at(*version)) return kept;
    }
    rows = TVL_TRY(conn->query_all<Row>(
        "SELECT game_id,volume,inode,birth_seconds,birth_nanoseconds,missing_count,watch_json FROM game_folders"));
  }
  auto records = std::make_shared<FolderRecords>();
  FolderRecords& out = *records;
  for (auto& [game, volume, inode, birth_s, birth_ns, missing, watch] : rows) {
    FolderRecord r;
    std::optional<safe_fs::Birth> birth;
    if (birth_s && birth_ns) birth = safe_fs::Birth{*birth_s, static_cast<std::uint32_t>(*birth_ns)};
    r.identity = games::identity_of(static_cast<std::uint64_t>(volume), static_cast<std::uint64_t>(inode), birth);
    r.missing = missing;
    // A list that does not read is one that says nothing changed: the next
    // change of the folder writes it again.
    if (watch != "[]") {
      if (auto w = json::from_text<Watched>(watch)) r.watched = std::move(*w);
    }
    out.emplace(std::move(game), std::move(r));
  }
  std::shared_ptr<const FolderRecords> read = std::move(records);
  read_records().set(version, read);
  return read;
}

// Whether every watched directory still reads as it did. The folder's own
// reading stands for the folder, so it costs no second statx.
Result<bool> unchanged(const FolderRecord& r, const std::filesystem::path& root, const games::FolderStamp& now) {
  for (const auto& entry : r.watched) {
    if (entry.size() != 2) return false;
    const std::string& dir = entry[0];
    const std::string& was = entry[1];
    if (dir == root.native()) {
      if (was != now.reading()) return false;
      continue;
    }
    const auto stamp = TVL_TRY(games::folder_stamp(dir));
    if (!stamp || stamp->reading() != was) return false;
  }
  return true;
}

// The game's enabled installs and the paths each placed; with `only_missing`
// those remembered missing only.
Result<std::map<std::string, std::vector<std::string>>> enabled_files(const db::Db& db, const std::string& game,
                                                                     bool only_missing) {
  static constexpr std::string_view all =
      "SELECT i.id, json_extract(f.value,'$.path') FROM installs i LEFT JOIN json_each(i.files_json) f"
      " WHERE i.game_id=?1 AND i.status IN ('enabled','installed')";
  static constexpr std::string_view missing =
      "SELECT i.id, json_extract(f.value,'$.path') FROM game_folder_missing m JOIN installs i ON i.id=m.install_id"
      " LEFT JOIN json_each(i.files_json) f"
      " WHERE m.game_id=?1 AND i.game_id=?1 AND i.status IN ('enabled','installed')";
  using Row = std::tuple<std::string, std::optional<std::string>>;
  std::vector<Row> rows;
  {
    auto conn = db.conn();
    rows = TVL_TRY(conn->query_all<Row>(only_missing ? missing : all, game));
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [id, path] : rows) {
    auto& files = out[id];
    if (path) files.push_back(std::move(*path));
  }
  return out;
}

// The nearest existing directory at or above `path`'s parent: where a file
// copied back at `path` adds an entry.
std::filesystem::path nearest_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  for (;;) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    if (!dir.has_relative_path()) return dir;
    dir = dir.parent_path();
  }
}

struct Looked {
  std::vector<std::string> missing;
  Watched watched;
};

// Looks at every file of `installs`; the missing installs, and the
// directories to watch for their files, each read before its missing files
// are looked at again, so that a file copied back after that reading changes
// what the directory reads.
Result<Looked> look(const std::map<std::string, std::vector<std::string>>& installs, const std::filesystem::path& root,
                    const games::FolderStamp& folder) {
  std::map<std::string, std::vector<std::string>> gone;  // install → its missing files
  for (const auto& [id, files] : installs) {
    for (const auto& f : files) {
      if (!placed_there(f)) gone[id].push_back(f);
    }
  }
  Looked out;
  if (gone.empty()) return out;
  std::map<std::string, std::string> dirs;
  for (const auto& [id, files] : gone) {
    for (const auto& f : files) {
      if (dirs.size() > kMostWatched) break;
      dirs.emplace(nearest_directory(f).native(), std::string());
    }
  }
  if (dirs.size() <= kMostWatched) {
    for (auto& [dir, was] : dirs) {
      if (dir == root.native()) {
        was = folder.reading();
      } else if (const auto stamp = TVL_TRY(games::folder_stamp(dir))) {
        was = stamp->reading();
      }
      out.watched.push_back({dir, was});
    }
  }
  for (const auto& [id, files] : gone) {
    if (!std::ranges::all_of(files, placed_there)) out.missing.push_back(id);
  }
  return out;
}

// The outcome remembered against the folder's identity, in one transaction.
// The reconciliation's mark stays valid: no install's status changed.
Result<void> remember(const db::Db& db, const std::string& game, const games::FolderStamp& folder,
                      const Looked& looked) {
  const std::string watch = TVL_TRY(json::to_text(looked.watched));
  auto conn = db.conn();
  const bool was_reconciled = !conn->in_transaction() && TVL_TRY(reads_reconciled(*conn));
  const auto before = TVL_TRY(conn->data_version());
  {
    auto txn = TVL_TRY(conn->begin());
    const auto& id = folder.identity;
    // A game removed since it was listed has nothing left to remember.
    const auto written = TVL_TRY(conn->execute(
        "INSERT INTO game_folders(game_id,volume,inode,birth_seconds,birth_nanoseconds,missing_count,watch_json,"
        "checked_at) SELECT ?1,?2,?3,?4,?5,?6,?7,?8 WHERE EXISTS(SELECT 1 FROM games WHERE id=?1)"
        " ON CONFLICT(game_id) DO UPDATE SET volume=excluded.volume,inode=excluded.inode,"
        "birth_seconds=excluded.birth_seconds,birth_nanoseconds=excluded.birth_nanoseconds,"
        "missing_count=excluded.missing_count,watch_json=excluded.watch_json,checked_at=excluded.checked_at",
        game, static_cast<std::int64_t>(id.volume), static_cast<std::int64_t>(games::inode_of(id)),
        id.birth ? std::optional<std::int64_t>(id.birth->seconds) : std::nullopt,
        id.birth ? std::optional<std::int64_t>(id.birth->nanoseconds) : std::nullopt,
        static_cast<std::int64_t>(looked.missing.size()), watch, util::now()));
    if (written > 0) {
      TVL_TRY(conn->execute("DELETE FROM game_folder_missing WHERE game_id=?1", game));
      for (const auto& install : looked.missing)
        TVL_TRY(conn->execute("INSERT INTO game_folder_missing(game_id,install_id) VALUES(?1,?2)", game, install));
    }
    TVL_TRY(txn.commit());
  }
  const auto after = TVL_TRY(conn->data_version());
  if (was_reconciled && after.others == before.others) reconciled().set(after);
  return {};
}

}  // namespace

Result<std::map<std::string, std::int64_t>> enabled_without_files(const db::Db& db,
                                                                  const std::vector<GameFolder>& folders) {
  std::map<std::string, std::int64_t> out;
  if (folders.empty()) return out;
  const auto kept = TVL_TRY(folder_records(db));
  const FolderRecords& records = *kept;
  for (const GameFolder& folder : folders) {
    std::optional<games::FolderStamp> stamp = folder.stamp;
    if (!stamp) stamp = TVL_TRY(games::folder_stamp(folder.root));
    // Gone or replaced since its check: the next read tells it.
    if (!stamp) continue;
    const auto record = records.find(folder.game_id);
    const bool same = record != records.end() && record->second.identity == stamp->identity;
    if (same && TVL_TRY(unchanged(record->second, folder.root, *stamp))) {
      if (record->second.missing > 0) out[folder.game_id] = record->second.missing;
      continue;
    }
    // The same folder where missing files may have come back: only the
    // installs that were missing are looked at again.
    const auto installs = TVL_TRY(enabled_files(db, folder.game_id, same));
    const Looked looked = TVL_TRY(look(installs, folder.root, *stamp));
    TVL_TRY(remember(db, folder.game_id, *stamp, looked));
    if (!looked.missing.empty()) out[folder.game_id] = static_cast<std::int64_t>(looked.missing.size());
  }
  return out;
}

Result<std::optional<std::string>> committed_install_transaction(const db::Db& db, std::string_view install_id) {
  auto conn = db.conn();
  return conn->query_optional<std::string>(
      "SELECT it.transaction_id FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id"
      " WHERE it.install_id=?1 AND it.action='install' AND ft.status='committed'"
      " ORDER BY ft.created_at DESC, ft.rowid DESC LIMIT 1",
      install_id);
}

}  // namespace tvl::install
