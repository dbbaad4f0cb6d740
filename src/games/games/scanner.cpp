// The scan's working state: its private store, warnings and budgets, and the
// records a scan hands out (options, warnings, report pages).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "games/games/scan_impl.h"
#include "platform/logging/logging.h"
#include "base/paths/paths.h"
#include "platform/util/util.h"
#include "base/utf8/utf8.h"

namespace tvl::games {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- UUIDs and paging

namespace pages {

namespace {

// Returns -1 for a non-hex character, so that parse can test both digits of a byte with one sign
// check.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Takes four spellings: 36 characters with dashes, 32 bare digits, the dashed form in braces (38)
// and the dashed form after "urn:uuid:" (9 + 36 = 45). Only the dashed form may be wrapped: 32
// digits in braces make 34 characters and are refused. Digits may be in either case; text() writes
// them in lower case.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 45 && detail::ascii_lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses a missing dash at places 8, 13, 18 and 23 as well as a stray dash elsewhere. With
      // 36 characters and four dashes, exactly 32 are left in `digits`, which the byte loop below
      // relies on for its indexes.
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Byte i comes from digits 2i and 2i + 1, high half first: "a7" gives 10 << 4 | 7 = 167.
    // Characters that are not hex get this far and are refused here.
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The result of parse is dereferenced unchecked, so util::uuid_hex() has to return one of the
// forms parse accepts.
Uuid Uuid::random() { return *parse(util::uuid_hex()); }

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12. These are the
    // same places parse checks, so its output can be read back.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

void json_write(json::Writer& w, const Uuid& id) { w.value(id.text()); }

// A value that is not a string and a string that is no UUID give different errors. `out` is
// assigned only after a successful parse, so a failure leaves it as it was.
Result<void> json_read(json::Node in, Uuid& out) {
  if (!in->is_string()) return std::unexpected(json::invalid_type(in, "UUID"));
  auto parsed = Uuid::parse(in->as_string());
  if (!parsed) return std::unexpected(json::invalid_value(in, "UUID"));
  out = *parsed;
  return {};
}

// Results of the single fields are not looked at here; finish() gives the outcome of the whole
// read. Unknown members are ignored.
Result<void> json_read(json::Node in, PageRequest& out) {
  json::ObjectReader r(in, "PageRequest", json::Unknown::Ignore);
  r.optional("cursor", out.cursor);
  r.optional("requestId", out.request_id);
  r.optional("cancel", out.cancel);
  return r.finish();
}

}  // namespace pages

// ---------------------------------------------------------------- Records

Result<void> json_read(json::Node in, ScanOptions& out) {
  // Unlike the readers of PageRequest and DiscoverySource, this one does not ask for unknown
  // members to be ignored, so the default of ObjectReader decides about them.
  json::ObjectReader r(in, "ScanOptions");
  r.optional("userRoots", out.user_roots);
  r.optional("steamRoots", out.steam_roots);
  r.optional("epicRoots", out.epic_roots);
  r.optional("epicManifestDirs", out.epic_manifest_dirs);
  r.optional("legendaryInstalledFiles", out.legendary_installed_files);
  r.optional("includeCommonRoots", out.include_common_roots);
  r.optional("maxDepth", out.max_depth);
  r.optional("maxDirectories", out.max_directories);
  r.optional("maxEntries", out.max_entries);
  r.optional("page", out.page);
  return r.finish();
}

void json_write(json::Writer& w, const ScanWarning& warning) {
  w.begin_object();
  w.field("path", warning.path);
  w.field("key", warning.key);
  w.field("args", warning.args);
  w.field("message", warning.message);
  w.end_object();
}

void json_write(json::Writer& w, const ScanReport& report) {
  w.begin_object();
  w.field("candidates", report.candidates);
  w.field("warnings", report.warnings);
  w.field("directoriesChecked", report.directories_checked);
  w.field("entriesChecked", report.entries_checked);
  w.field("truncated", report.truncated);
  w.field("nextCursor", report.next_cursor);
  w.end_object();
}

// `kind` is the one required member, and unknown members are ignored.
Result<void> json_read(json::Node in, DiscoverySource& out) {
  json::ObjectReader r(in, "DiscoverySource", json::Unknown::Ignore);
  r.required("kind", out.kind);
  r.optional("metadataPath", out.metadata_path);
  r.optional("displayName", out.display_name);
  r.optional("steamAppId", out.steam_app_id);
  r.optional("completeInstall", out.complete_install);
  return r.finish();
}

// ---------------------------------------------------------------- Store

namespace detail {

namespace {

// Enough for the statements the walk runs for every directory.
constexpr std::size_t kRecentStatements = 16;
// Rows of one held kind written by one statement.
constexpr std::size_t kWalkRowsPerStatement = 64;

}  // namespace

// An error that carries no I/O part gives false. Comparing with std::errc matches the portable
// condition rather than a raw errno number.
bool is_not_found(const AppError& e) {
  const auto* io = e.io_error();
  return io && io->code == std::errc::no_such_file_or_directory;
}

ScanStore::~ScanStore() {
  // Statements have to go before the connection, since SQLite cannot fully close a connection that
  // still has prepared statements. The pointers in `recent` dangle from here on and must not be
  // used.
  statements.clear();
  conn.reset();
  // An empty path means that no directory was made, so there is nothing to remove.
  if (directory.empty()) return;
  std::error_code ec;
  fs::remove_all(directory, ec);
  // A destructor has no way to return the failure, so it is only logged and the directory stays
  // behind.
  if (ec) TVL_WARN("tvl::games", "could not remove scan store {}: {}", paths::display_path(directory), ec.message());
}

// The returned pointer is to a shared object: asking for the same text again resets it and drops
// its bindings. A caller must finish stepping and reading a statement before anything it calls can
// ask for the same text. `conn` must be open.
Result<db::Statement*> ScanStore::statement(std::string_view sql) {
  for (const auto& [text, st] : recent) {
    if (text == sql) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. Clearing
      // the bindings also drops references to text that may since have been freed.
      st->reset();
      st->clear_bindings();
      return st;
    }
  }
  // Reached when the text is not in `recent`, which fills up with the first 16 texts; later ones
  // are found here each time. The entry added to `recent` views the map's own key, not `sql`,
  // because the caller's text may be gone after the call.
  auto it = statements.find(sql);
  if (it == statements.end()) {
    auto st = TVL_TRY(conn->prepare(sql));
    it = statements.emplace(std::string(sql), std::move(st)).first;
  } else {
    it->second.reset();
    it->second.clear_bindings();
  }
  // The map's keys and values stay where they are while the store lives.
  if (recent.size() < kRecentStatements) recent.emplace_back(it->first, &it->second);
  return &it->second;
}

namespace {

// The text of a multi-row insert: `head` followed by `rows` value lists, the
// one of row i (0-based) made by `row(i)`.
template <class Row>
std::string rows_sql(std::string_view head, std::size_t rows, Row row) {
  std::string sql(head);
  // The comma comes before every list but the first. With the source rows below, rows = 3 appends
  // "(?2,?1),(?3,?1),(?4,?1)" to the head.
  for (std::size_t i = 0; i < rows; ++i) sql += fmt::format("{}({})", i ? "," : "", row(i));
  return sql;
}

// The texts for 1 to kWalkRowsPerStatement rows, made once.
template <class Make>
const std::string& held_rows_sql(std::size_t rows, Make make) {
  // Each lambda passed as `make` has its own type, so each caller gets its own instantiation and
  // its own static table. Passing the same callable type for two different texts would make them
  // share the first one's table.
  static const std::array<std::string, kWalkRowsPerStatement> texts = [&] {
    std::array<std::string, kWalkRowsPerStatement> out;
    for (std::size_t n = 1; n <= kWalkRowsPerStatement; ++n) out[n - 1] = make(n);
    return out;
  }();
  // `rows` must be from 1 to 64; 1 picks texts[0]. The writers return early when nothing is held,
  // so 0 does not get here.
  return texts[rows - 1];
}

// The walk's sources share one text (?1); each root is ?2, ?3, …
const std::string& sources_sql(std::size_t rows) {
  // Sharing ?1 keeps a full statement of 64 rows at 65 parameters. A root and source pair already
  // stored is ignored.
  return held_rows_sql(rows, [](std::size_t n) {
    return rows_sql("INSERT OR IGNORE INTO sources(root,source) VALUES ", n,
                    [](std::size_t i) { return fmt::format("?{},?1", i + 2); });
  });
}

const std::string& listings_sql(std::size_t rows) {
  // Each row takes two parameters, so 64 rows need 128. There is no OR IGNORE: `root` is the
  // primary key, so writing a root a second time makes the whole statement fail.
  return held_rows_sql(rows, [](std::size_t n) {
    return rows_sql("INSERT INTO listings(root,hint) VALUES ", n,
                    [](std::size_t i) { return fmt::format("?{},?{}", 2 * i + 1, 2 * i + 2); });
  });
}

// Each held text outlives the statement's run: SQLite need not copy it.
Result<void> write_held_sources(ScanStore& store) {
  const auto& roots = store.walk_source_roots;
  const std::size_t held = store.walk_sources_held;
  if (held == 0) return {};
  auto* st = TVL_TRY(store.statement(sources_sql(held)));
  TVL_TRY(st->bind(1, db::TextRef{store.walk_source}));
  // Parameter 1 is the shared source, so root i binds to i + 2. The loop stops at `held`, since
  // strings past it are left over from earlier rows.
  for (std::size_t i = 0; i < held; ++i) TVL_TRY(st->bind(static_cast<int>(i + 2), db::TextRef{roots[i]}));
  TVL_TRY(st->run());
  store.walk_sources_held = 0;
  return {};
}

Result<void> write_held_listings(ScanStore& store) {
  const auto& rows = store.walk_listings;
  const std::size_t held = store.walk_listings_held;
  if (held == 0) return {};
  auto* st = TVL_TRY(store.statement(listings_sql(held)));
  for (std::size_t i = 0; i < held; ++i) {
    // Row i binds parameters 2i + 1 and 2i + 2, matching listings_sql: the row with i = 3 uses ?7
    // and ?8.
    TVL_TRY(st->bind(static_cast<int>(2 * i + 1), db::TextRef{rows[i].first}));
    TVL_TRY(st->bind(static_cast<int>(2 * i + 2), rows[i].second));
  }
  TVL_TRY(st->run());
  store.walk_listings_held = 0;
  return {};
}

}  // namespace

// Writes partly filled batches too, so it must run before anything reads `sources` or `listings`
// and expects the held rows there. If writing the sources fails, the listings are not tried.
Result<void> ScanStore::flush_walk_rows() {
  TVL_TRY(write_held_sources(*this));
  return write_held_listings(*this);
}

Result<void> ScanStore::hold_walk_source(const std::string& root) {
  // The vector grows only when every slot is in use. After a write the count starts again at 0 and
  // the old strings are assigned over.
  if (walk_sources_held == walk_source_roots.size()) walk_source_roots.emplace_back();
  walk_source_roots[walk_sources_held++].assign(root);
  if (walk_sources_held >= kWalkRowsPerStatement) TVL_TRY(write_held_sources(*this));
  return {};
}

Result<void> ScanStore::hold_walk_listing(const std::string& root, bool hint) {
  if (walk_listings_held == walk_listings.size()) walk_listings.emplace_back();
  // The reference is taken after the vector may have grown, because growth moves the rows.
  auto& row = walk_listings[walk_listings_held++];
  row.first.assign(root);
  row.second = hint;
  if (walk_listings_held >= kWalkRowsPerStatement) TVL_TRY(write_held_listings(*this));
  return {};
}

}  // namespace detail

namespace {

// Pages of 16 KiB make the trees of path keys shallower and split them less
// often than the default 4 KiB: the walk inserts a few rows per directory.
// The cache stays at 2 MiB.
constexpr std::string_view kStoreScript =
    "PRAGMA page_size=16384; PRAGMA cache_size=-2048; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;\n"
    "CREATE TABLE probes(root TEXT PRIMARY KEY, hint INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;\n"
    "CREATE TABLE sources(root TEXT NOT NULL, source TEXT NOT NULL, UNIQUE(root,source));\n"
    "CREATE TABLE listings(root TEXT PRIMARY KEY, hint INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE children(root TEXT NOT NULL, path TEXT NOT NULL, PRIMARY KEY(root,path)) WITHOUT ROWID;\n"
    "CREATE TABLE queue(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, level INTEGER NOT NULL,\n"
    "remaining INTEGER NOT NULL, raised INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX queue_raised ON queue(id) WHERE raised=1;\n"
    "CREATE TABLE steam_queue(id INTEGER PRIMARY KEY,path TEXT NOT NULL UNIQUE,pending INTEGER NOT NULL DEFAULT 1);\n"
    "CREATE INDEX steam_pending ON steam_queue(pending,id);\n"
    "CREATE TABLE steam_seen(path TEXT NOT NULL PRIMARY KEY);\n"
    "CREATE TABLE steam_non_game_dirs(common TEXT PRIMARY KEY, roots TEXT NOT NULL);\n"
    "BEGIN;";

}  // namespace

// ---------------------------------------------------------------- Scanner

Scanner::Scanner(std::unique_ptr<detail::ScanStore> store, const std::vector<plugins::GameAdapter>& adapters,
                 const ScanOptions& options, runtime::CancellationToken cancel)
    : store_(std::move(store)), adapters_(&adapters), options_(options), cancel_(std::move(cancel)) {}

// The moves and the destructor are defaulted here because destroying the unique_ptr needs
// ScanStore as a complete type, which scan_impl.h provides.
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

// The scanner keeps a pointer to `adapters`, so that vector must outlive it and stay at its
// address. The options are kept in the scanner itself.
Result<Scanner> Scanner::create(const std::vector<plugins::GameAdapter>& adapters, const ScanOptions& options,
                                runtime::CancellationToken cancel) {
  std::error_code ec;
  const auto tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(AppError::io(ec));
  std::string templ = (tmp / "tvl-scan-XXXXXX").native();
  // mkdtemp overwrites the X characters in place, so `templ` must be a writable string and holds
  // the real directory name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(AppError::io_errno(errno, error::op("mkdtemp", templ)));
  auto store = std::make_unique<detail::ScanStore>();
  // Set before the database is opened: if opening it or running the script fails, the store's
  // destructor removes the new directory.
  store->directory = templ;
  db::OpenOptions open;
  open.create = true;
  open.uri = true;
  store->conn = TVL_TRY(db::Connection::open(store->directory / "scan.sqlite", open));
  // The page size has to be set before the first table is created, as it is fixed from then on.
  // With the journal off, SQLite cannot roll back, which is bearable for a database that is
  // deleted with its scan. The script ends in BEGIN, so later writes share one open transaction
  // instead of committing one by one.
  TVL_TRY(store->conn->exec(kStoreScript));
  return Scanner(std::move(store), adapters, options, std::move(cancel));
}

db::Connection& Scanner::conn() { return *store_->conn; }

const fs::path& Scanner::store_directory() const { return store_->directory; }

void Scanner::warn(const fs::path& path, const error::NativeMessage& message) {
  // Once the list is full, further warnings are dropped without a sign in the report; the earliest
  // ones are kept.
  if (report.warnings.size() >= SCAN_MAX_WARNINGS) return;
  report.warnings.push_back(ScanWarning{paths::display_path(path), message.key, message.args, message.message});
}

void Scanner::warn_error(const fs::path& path, const AppError& error) { warn(path, error.presentation()); }

// The path is checked here before the source is turned into JSON. Passing false for `walk` has the
// source row written at once instead of held.
Result<bool> Scanner::record_probe(const fs::path& path, const DiscoverySource& source) {
  if (!utf8::is_valid(path.native())) return std::unexpected(AppError::invalid("扫描目录不是 Unicode 路径"));
  return record_probe_text(path.native(), TVL_TRY(json::to_text(source)), false);
}

// Returns false when the directory limit refuses the root, and an error only for a path that is
// not UTF-8 or a failing store.
Result<bool> Scanner::record_probe_text(const std::string& root, const std::string& text, bool walk) {
  if (!utf8::is_valid(root)) return std::unexpected(AppError::invalid("扫描目录不是 Unicode 路径"));
  // The limit counts distinct roots, so a known root may still gain sources after it is reached.
  // With max_directories = 2 and /a and /b recorded, /a is allowed through the lookup below, while
  // /c is refused, marks the report truncated and adds a warning.
  bool allowed = report.directories_checked < options_.max_directories;
  if (!allowed) {
    auto* st = TVL_TRY(store_->statement("SELECT EXISTS(SELECT 1 FROM probes WHERE root = ?1)"));
    TVL_TRY(st->bind(1, root));
    TVL_TRY(st->step());
    allowed = TVL_TRY(st->get<bool>(0));
  }
  if (!allowed) {
    report.truncated = true;
    warn(fs::path(root), error::NativeMessage::make("scan.limit"));
    return false;
  }
  {
    auto* st = TVL_TRY(store_->statement("INSERT OR IGNORE INTO probes(root) VALUES (?1)"));
    TVL_TRY(st->bind(1, db::TextRef{root}));
    TVL_TRY(st->run());
    // changes() is 1 for a new root and 0 for one that was ignored as a duplicate. It must be read
    // before another statement changes rows.
    report.directories_checked += static_cast<std::uint64_t>(conn().changes());
  }
  // The walk's sources are all the same text, written several at a time.
  if (walk) {
    // `text` is not used on this path: the row gets the store's `walk_source`, which must be set
    // before the held rows are written.
    TVL_TRY(store_->hold_walk_source(root));
    return true;
  }
  // Both texts outlive the statement's run: SQLite need not copy them.
  auto* st = TVL_TRY(store_->statement("INSERT OR IGNORE INTO sources(root, source) VALUES (?1, ?2)"));
  TVL_TRY(st->bind(1, db::TextRef{root}));
  TVL_TRY(st->bind(2, db::TextRef{text}));
  TVL_TRY(st->run());
  return true;
}

// A directory that cannot be resolved ends in success, with at most a warning, so one bad root
// does not stop the scan. Cancellation and store failures are returned as errors.
Result<void> Scanner::probe(const fs::path& path, const DiscoverySource& source) {
  if (cancel_.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto canon = canonical_directory(path);
  if (!canon) {
    if (detail::is_not_found(canon.error())) {
      // A missing directory is worth a warning only if launcher metadata named it; otherwise it is
      // skipped silently.
      if (source.metadata_path) warn(path, error::NativeMessage::make("scan.launcher_directory_missing"));
    } else {
      warn_error(path, canon.error());
    }
    return {};
  }
  // The bool is dropped because a refusal by the limit has already been put in the report.
  TVL_TRY(record_probe(*canon, source));
  return {};
}

// ---------------------------------------------------------------- Launcher directory listing

struct ScanEntries::State {
  // Declared before `reader` and so destroyed after it, because the reader was opened on this
  // descriptor.
  safe_fs::Fd fd;
  std::optional<safe_fs::platform::DirReader> reader;
};

ScanEntries::ScanEntries(ScanEntries&&) noexcept = default;
ScanEntries& ScanEntries::operator=(ScanEntries&&) noexcept = default;
ScanEntries::~ScanEntries() = default;

std::optional<Result<safe_fs::DirEntry>> ScanEntries::next() {
  // A listing that could not be opened has no state and simply ends at the first call, so callers
  // need no separate check.
  if (!state_ || !state_->reader) return std::nullopt;
  return state_->reader->next();
}

// Failures become warnings and an empty listing, not an error. A directory that does not exist
// gives no warning.
ScanEntries Scanner::entries(const fs::path& dir) {
  ScanEntries out;
  // Launcher folders are often reached through links (~/.steam/steam), so
  // the listing follows them; the files inside are read without following.
  safe_fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // errno is saved first, since the calls that build the warning may change it.
    const int err = errno;
    if (err != ENOENT) warn_error(dir, AppError::io_errno(err, error::op("open", dir)));
    return out;
  }
  auto reader = safe_fs::platform::DirReader::open(fd.get());
  if (!reader) {
    warn_error(dir, reader.error());
    return out;
  }
  out.state_ = std::make_unique<ScanEntries::State>();
  out.state_->fd = std::move(fd);
  out.state_->reader.emplace(std::move(*reader));
  return out;
}

}  // namespace tvl::games
