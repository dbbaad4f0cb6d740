// The RAII layer over the SQLite C API and the shared, mutex-guarded
// connection.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "store/db/db.h"

namespace tvl::db {

namespace {

// is_no_rows recognises the error by this exact text together with code 0, so both sides must use
// this constant.
constexpr std::string_view kNoRows = "Query returned no rows";

// Builds the error from the primary code, the extended code and SQLite's message. The primary code
// is the low byte: a foreign-key violation has the extended code 787, and 787 & 0xff is 19,
// SQLITE_CONSTRAINT. Without a handle the message is the generic text for rc.
AppError sqlite_failure(sqlite3* db, int rc) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's error state can belong to a later call when rc came
  // from an API that does not set it (sqlite3_close); keep rc authoritative.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return AppError::db({rc & 0xff, extended, std::move(message)});
}

// Code 0 is SQLITE_OK, which is no failure code of SQLite, so it marks errors raised by this layer
// itself.
AppError plain_db_error(std::string message) { return AppError::db({0, 0, std::move(message)}); }

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

// Locks held by the current thread, to catch re-entry (which would deadlock
// silently) and to let other modules check the lock order.
thread_local std::vector<const SharedConnection*> t_held;

}  // namespace

AppError no_rows_error() { return plain_db_error(std::string(kNoRows)); }

AppError integer_range_error() { return plain_db_error("Integer out of range for SQLite"); }

AppError conversion_error(int index, std::string_view cause) {
  return plain_db_error(fmt::format("Conversion error from type Text at index: {}, {}", index, cause));
}

bool is_no_rows(const AppError& e) {
  const auto* s = e.sqlite();
  return s && s->code == 0 && s->message == kNoRows;
}

// Gives 0 both for errors that did not come from the database and for this layer's own, so 0 means
// "no SQLite code", not success.
int sqlite_code(const AppError& e) {
  const auto* s = e.sqlite();
  return s ? s->code : 0;
}

// Compares the primary code, so unique, foreign-key, not-null and check violations all count.
bool is_constraint_violation(const AppError& e) { return sqlite_code(e) == SQLITE_CONSTRAINT; }

// ---- Statement ----------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would finalize the statement and then keep the dead
  // pointer.
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Parameter indexes start at 1, while column indexes start at 0. SQLite refuses a bind on a
// statement that was stepped and not yet reset.
Result<void> Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return std::unexpected(sqlite_failure(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK)
    return std::unexpected(sqlite_failure(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK)
    return std::unexpected(sqlite_failure(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  // An empty view may have a null data pointer, which SQLite would bind as
  // NULL rather than as the empty text.
  static const char kEmpty[] = "";
  const char* data = value.empty() ? kEmpty : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller may free it
  // straight after.
  if (int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK)
    return std::unexpected(sqlite_failure(db_, rc));
  return {};
}

// Binds without a copy: the text must stay alive and unchanged until the parameter is bound again,
// the bindings are cleared or the statement is finalized. Use it for text that outlives the
// execution.
Result<void> Statement::bind(int index, TextRef value) {
  static const char kEmpty[] = "";
  const char* data = value.text.empty() ? kEmpty : value.text.data();
  if (int rc = sqlite3_bind_text64(stmt_, index, data, value.text.size(), SQLITE_STATIC, SQLITE_UTF8); rc != SQLITE_OK)
    return std::unexpected(sqlite_failure(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, BlobRef value) {
  // A null pointer would bind NULL; the one-byte placeholder with length 0 keeps an empty blob an
  // empty blob.
  static const std::uint8_t kEmpty[1] = {0};
  const void* data = value.bytes.empty() ? kEmpty : value.bytes.data();
  if (int rc = sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT); rc != SQLITE_OK)
    return std::unexpected(sqlite_failure(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured before the reset, as later calls may replace the connection's message.
  // The reset leaves the statement ready to be bound and run again. After SQLITE_DONE there is no
  // reset here, so the caller needs reset() before new bindings.
  auto err = sqlite_failure(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

// Steps to the end and discards the rows, so a statement that returns some, such as INSERT with
// RETURNING, still runs to completion.
Result<void> Statement::run() {
  while (TVL_TRY(step())) {
  }
  return {};
}

// Keeps the bindings. sqlite3_reset returns the error of the last step again, which step() has
// already reported, so its result is dropped.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

// The match is case-sensitive, and with duplicate names the first column wins: for a join that
// yields "id" twice, this finds the left one.
Result<int> Statement::column_index(std::string_view name) const {
  for (int i = 0, n = column_count(); i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return std::unexpected(plain_db_error(fmt::format("Invalid column name: {}", name)));
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// Serves both causes of a failed getter: the index is tested first, since type and name can be
// read only for a column that exists.
AppError Statement::type_error(int index) const {
  if (index < 0 || index >= column_count())
    return plain_db_error(fmt::format("Invalid column index: {}", index));
  return plain_db_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                    type_name(column_type(index)), index, column_name(index)));
}

// Refuses instead of converting: SQLite itself would read the text "12" as 12 and NULL as 0, which
// would hide a wrong column or a missing value.
Result<std::int64_t> Statement::get_int64(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Integer)
    return std::unexpected(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::get_double(int index) const {
  if (index < 0 || index >= column_count()) return std::unexpected(type_error(index));
  auto t = column_type(index);
  // Integers are accepted too, so a stored 3 reads as 3.0; NULL and text are refused.
  if (t != ColumnType::Real && t != ColumnType::Integer) return std::unexpected(type_error(index));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::get_text(int index) const { return std::string(TVL_TRY(text(index))); }

// The view points into SQLite's memory and ends with the next step, reset or finalize; get_text
// makes the copy that outlives them. The length is asked for after the text, so it is the size in
// UTF-8 bytes, and embedded zero bytes are kept.
Result<std::string_view> Statement::text(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Text)
    return std::unexpected(type_error(index));
  const auto* p = sqlite3_column_text(stmt_, index);
  if (!p) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<std::optional<std::string_view>> Statement::optional_text(int index) const {
  // NULL alone gives none. A bad index falls through to text(), which reports it, as does a column
  // of another type.
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::optional<std::string_view>();
  return TVL_TRY(text(index));
}

Result<std::vector<std::uint8_t>> Statement::get_blob(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Blob)
    return std::unexpected(type_error(index));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a blob of length zero, which is an empty value here and not
  // an error.
  if (!p || n <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- KeptStatement ----------------------------------------------------------

KeptStatement::KeptStatement(Statement own) : own_(std::move(own)) { st_ = &*own_; }

// An owned statement moves along with its holder, so the pointer must be set to the new object's
// copy. A borrowed one stays in the connection's cache, and its pointer and busy flag are handed
// over, so just one holder gives it back.
KeptStatement::KeptStatement(KeptStatement&& other) noexcept
    : own_(std::move(other.own_)),
      st_(own_ ? &*own_ : std::exchange(other.st_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)) {
  other.st_ = nullptr;
}

// Gives a borrowed statement back to the cache. The reset ends an unfinished read, which would
// otherwise hold its read transaction open; clearing the bindings drops references to text bound
// without a copy. The busy flag falls last, when the statement is ready for its next user.
KeptStatement::~KeptStatement() {
  if (!busy_) return;  // a fresh statement is finalized by its own destructor
  st_->reset();
  st_->clear_bindings();
  *busy_ = false;
}

// ---- Transaction ------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // SQLite can end a transaction by itself after some errors, such as a full disk, and a ROLLBACK
  // would then fail; hence the test before it. The destructor has no way to report a failure, so
  // the result is dropped.
  if (open_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Cleared before the attempt, because a failed COMMIT is rolled back right here and the
  // destructor has nothing left to do.
  open_ = false;
  if (auto r = conn_->exec("COMMIT"); !r) {
    // A failed COMMIT (SQLITE_BUSY, a deferred foreign-key violation) leaves
    // the transaction open; roll it back so the connection is usable again.
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    return r;
  }
  return {};
}

Result<void> Transaction::rollback() {
  open_ = false;
  // A transaction that SQLite has already rolled back counts as success.
  if (!conn_->in_transaction()) return {};
  return conn_->exec("ROLLBACK");
}

// ---- Connection ---------------------------------------------------------------

struct Connection::Commits {
  // Tells connections apart, so versions taken from two of them differ even when their commit
  // counts are equal.
  std::uint64_t connection = 0;
  std::uint64_t count = 0;
};

namespace {

// Numbers start at 1 and are not reused; the counter is atomic because connections may be opened
// on several threads at once.
std::uint64_t next_connection_number() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

struct Connection::Kept {
  struct Entry {
    Statement statement;
    bool busy = false;
  };
  // Keyed by the exact SQL text. A KeptStatement holds raw pointers into its entry, so entries are
  // not removed singly; drop_kept lets go of them all together, and no borrowed statement may be
  // in use by then.
  std::unordered_map<std::string, std::unique_ptr<Entry>> by_text;
};

namespace {

// SQLite counts every allocation it makes under one process-wide mutex for
// sqlite3_memory_used, which nothing here reads; a scan's store or a large
// plan makes millions of them. It can only be turned off before SQLite first
// initialises, which the first open does; a later call is refused and ignored.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  configure_sqlite_once();
  // SQLite then does no locking of its own for this connection, so two threads must not use it at
  // the same time; SharedConnection supplies the mutex for shared use.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It carries the message, so the error is built
    // before the handle is closed.
    auto err = sqlite_failure(db, rc);
    if (db) sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  // From here on result codes carry the extended detail, which is why comparisons elsewhere mask
  // the low byte.
  sqlite3_extended_result_codes(db, 1);
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return Connection(db, path);
}

// The counter lives on the heap because the hook keeps its raw address: moving the Connection
// moves the pointer's owner, while the counter itself stays where SQLite expects it.
Connection::Connection(sqlite3* db, std::filesystem::path path)
    : db_(db), path_(std::move(path)), commits_(std::make_unique<Commits>(Commits{next_connection_number(), 0})) {
  // SQLite calls the hook before every commit of a write transaction on the
  // connection (never for a read); a commit that then fails was still
  // counted, which only makes a version look changed when it is not.
  sqlite3_commit_hook(
      db_,
      [](void* commits) {
        ++static_cast<Commits*>(commits)->count;
        // Zero lets the commit proceed; any other value would turn it into a rollback.
        return 0;
      },
      commits_.get());
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      kept_(std::move(other.kept_)),
      commits_(std::move(other.commits_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The kept statements are finalized first so that the close can complete at once, and the old
    // handle is closed before the counter its hook points at is replaced.
    drop_kept();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    kept_ = std::move(other.kept_);
    commits_ = std::move(other.commits_);
  }
  return *this;
}

Connection::~Connection() {
  drop_kept();
  // close_v2 defers the close until every statement is finalized, so a
  // Statement outliving its Connection by mistake does not crash.
  if (db_) sqlite3_close_v2(db_);
}

void Connection::drop_kept() { kept_.reset(); }

AppError Connection::error(int rc) const { return sqlite_failure(db_, rc); }

// Runs all statements in the text, one after another, and discards their rows; it stops at the
// first error. Earlier statements keep their effect unless a surrounding transaction is rolled
// back.
Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view need not have.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    int extended = sqlite3_extended_errcode(db_);
    if ((extended & 0xff) != (rc & 0xff)) extended = rc;
    std::string m = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(AppError::db({rc & 0xff, extended, std::move(m)}));
  }
  sqlite3_free(message);
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(sqlite_failure(db_, rc));
  }
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (!stmt) return std::unexpected(plain_db_error("SQL contains no statement"));
  Statement out(db_, stmt);
  // Refuse a second statement after the first: binding and stepping would
  // silently ignore it.
  std::size_t used = static_cast<std::size_t>(tail - sql.data());
  // "SELECT 1; SELECT 2" has 18 bytes and the first statement ends after 9, so the rest is
  // compiled as a probe and refused. A trailing blank or comment compiles to nothing and passes; a
  // tail that does not compile returns SQLite's error.
  if (used < sql.size()) {
    sqlite3_stmt* extra = nullptr;
    std::string_view rest = sql.substr(used);
    int rc2 = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    if (extra) {
      sqlite3_finalize(extra);
      return std::unexpected(plain_db_error("Multiple statements provided"));
    }
    if (rc2 != SQLITE_OK) return std::unexpected(sqlite_failure(db_, rc2));
  }
  return out;
}

// Returns a prepared statement that is reused for the same SQL text. Callers should pass changing
// values as parameters: text with values formatted into it would take a new cache entry each time.
Result<KeptStatement> Connection::kept(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<Kept>();
  auto& by_text = kept_->by_text;
  if (auto it = by_text.find(std::string(sql)); it != by_text.end()) {
    auto& entry = *it->second;
    // The same SQL is already running further up, for example in a loop over its rows. Sharing the
    // statement would reset that loop, so the inner use gets one of its own.
    if (entry.busy) return KeptStatement(TVL_TRY(prepare(sql)));
    entry.busy = true;
    return KeptStatement(&entry.statement, &entry.busy);
  }
  auto statement = TVL_TRY(prepare(sql));
  // Nothing is evicted: once the cache is full, new texts are prepared on each call and finalized
  // by their holder.
  if (by_text.size() >= kKeptLimit) return KeptStatement(std::move(statement));
  auto& entry = *by_text.emplace(std::string(sql), std::make_unique<Kept::Entry>(Kept::Entry{std::move(statement)}))
                     .first->second;
  entry.busy = true;
  return KeptStatement(&entry.statement, &entry.busy);
}

// Immediate takes the write lock at the start, while deferred waits until the first write, which
// can then fail as busy halfway through. SQLite refuses a BEGIN inside an open transaction, so
// these do not nest.
Result<Transaction> Connection::begin(TransactionMode mode) {
  const char* sql = mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  TVL_TRY(exec(sql));
  return Transaction(this);
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, including a
// rollback of its own.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Result<Connection::DataVersion> Connection::data_version() {
  auto st = TVL_TRY(kept("PRAGMA data_version"));
  if (!TVL_TRY(st->step())) return std::unexpected(no_rows_error());
  const auto others = TVL_TRY(st->get<std::int64_t>(0));
  return DataVersion{commits_->connection, commits_->count, others};
}

// The name is compared case-sensitively, although SQL itself treats "Mods" and "mods" as one
// table. Views and temporary tables are not found.
Result<bool> Connection::has_table(std::string_view table) {
  auto row = TVL_TRY(query_optional<std::int64_t>(
      "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", table));
  return row.has_value();
}

Result<bool> Connection::has_column(std::string_view table, std::string_view column) {
  auto row = TVL_TRY(
      query_optional<std::int64_t>("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", table, column));
  return row.has_value();
}

Result<std::int64_t> Connection::user_version() { return query_row<std::int64_t>("PRAGMA user_version"); }

Result<void> Connection::set_user_version(std::int64_t version) {
  // PRAGMA takes no parameters; the value is a plain integer we format.
  return exec(fmt::format("PRAGMA user_version = {}", version));
}

// ---- SharedConnection -------------------------------------------------------

Locked::Locked(const SharedConnection* owner, std::unique_lock<std::mutex> lock, Connection* conn)
    : owner_(owner), lock_(std::move(lock)), conn_(conn) {
  t_held.push_back(owner_);
}

// Does not add to t_held again: the entry passes to the new object, and the emptied owner makes
// the old one's release do nothing.
Locked::Locked(Locked&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), conn_(other.conn_) {}

Locked::~Locked() { release(); }

// Must run on the thread that took the lock, since both t_held and the ownership of the mutex
// belong to that thread. Calling it twice is harmless because the owner is cleared.
void Locked::release() {
  if (!owner_) return;
  auto it = std::find(t_held.rbegin(), t_held.rend(), owner_);
  // A reverse iterator's base() lies one element further on, so stepping once first makes it name
  // the element that was found.
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
  owner_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
}

Locked SharedConnection::lock() const {
  // The test must come before the mutex, where a second lock on this thread would hang. It
  // compares addresses, so holding a different SharedConnection is allowed.
  if (std::find(t_held.begin(), t_held.end(), this) != t_held.end()) {
    std::fprintf(stderr, "internal failure: database lock taken twice on one thread\n");
    std::abort();
  }
  std::unique_lock<std::mutex> guard(mutex_);
  return Locked(this, std::move(guard), &conn_);
}

// True for a lock on any SharedConnection, not on a particular one.
bool lock_held_by_this_thread() { return !t_held.empty(); }

}  // namespace tvl::db
