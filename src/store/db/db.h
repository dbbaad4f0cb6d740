#pragma once
// tvl::db — SQLite connections, the shared "manager.db" handle and its schema.
//
// Owns:
//  * a thin RAII layer over the SQLite C API: `Connection` (one sqlite3
//    handle), `Statement` (one prepared statement with bind/step/column
//    helpers), `Transaction` (BEGIN DEFERRED/IMMEDIATE/EXCLUSIVE, rolled back
//    unless committed), `KeptStatement` (a statement the connection keeps
//    compiled for the statements run on every page). Every SQLite failure becomes AppError::db with the
//    library's primary code, extended code and message; a query that expects
//    one row and finds none is a Db error "Query returned no rows" (codes 0).
//  * `SharedConnection`: one connection behind one mutex, handed out through
//    `Locked` guards. Any module that keeps its own database (the storage
//    location's control database) builds one of these over its own
//    `Connection`.
//  * `Db`: the application's one shared handle to "manager.db" (a cheap copy
//    of a shared SharedConnection), `Db::open` with its connection options,
//    and `Db::migrate`: the idempotent schema script, the versioned steps up
//    to `user_version` kSchemaVersion in one transaction, and the steps that
//    run on every start after it ("phase B").
//  * the migration hooks: named slots through which the subsystems that own
//    data migrations (MCP server configuration, the conversation store, the
//    skills store) plug their code into the migration; start-up gathers them
//    and hands them to `Db::open`. An empty slot does nothing.
//
// Thread safety and locks: a `Connection` is not thread-safe (SQLite's own
// per-connection mutex is switched off); share it only through a
// SharedConnection. Holding a `Locked` guard is holding that connection's
// mutex. Callers hold it for one statement or one short transaction and never
// across file, network or hashing work. The database lock is always the
// innermost lock: take feature locks (file write lock, skills lock, plugin
// workflow lock) first. The credential store's mutex is never held together
// with it. Taking the same SharedConnection's lock twice on one thread is a
// program defect and aborts with a message instead of deadlocking.
// `lock_held_by_this_thread()` lets other modules assert the lock order.
//
// A `Locked` guard must be released on the thread that took it.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tvl::db {

// The schema version that a complete migration leaves in `user_version`.
inline constexpr int kSchemaVersion = 27;
// Busy timeout of the manager.db connection.
inline constexpr int kBusyTimeoutMs = 8000;
// How much of manager.db its connection maps for reading.
inline constexpr std::int64_t kMmapBytes = std::int64_t{256} << 20;

// The Db error of a single-row query that found no row.
AppError no_rows_error();
// True for the error of no_rows_error().
bool is_no_rows(const AppError& e);
// The primary SQLite result code of a Db error (SQLITE_CONSTRAINT, ...), or 0.
int sqlite_code(const AppError& e);
// The Db error of an unsigned integer too large for SQLite's 64-bit integer.
AppError integer_range_error();
// The Db error of a column whose stored text does not convert to the value
// the reader expects (JSON that does not parse or has the wrong shape):
// "Conversion error from type Text at index: 5, <cause>".
AppError conversion_error(int index, std::string_view cause);
// True for a Db error raised by a violated constraint (unique, check, foreign
// key, not null).
bool is_constraint_violation(const AppError& e);

// A BLOB value to bind.
struct BlobRef {
  std::span<const std::uint8_t> bytes;
};

// A text to bind without SQLite taking a copy of it: for large texts, whose
// copy costs more than the statement's own work. The text must stay as it
// is until the statement has run and is reset with other bindings or gone.
struct TextRef {
  std::string_view text;
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL ("?1").
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  // Other integers; an unsigned value above INT64_MAX is a Db error rather
  // than a silently negative number.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, std::int64_t>)
  Result<void> bind(int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<I>(INT64_MAX)) return std::unexpected(integer_range_error());
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, BlobRef value);
  Result<void> bind(int index, TextRef value);
  template <typename T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Result<void> bind_all(const Args&... args) {
    Result<void> r;
    if constexpr (sizeof...(Args) > 0) {
      int index = 0;
      auto one = [&](const auto& arg) {
        if (r) r = bind(++index, arg);
      };
      (one(args), ...);
    }
    return r;
  }

  // Advances to the next row: true when a row is available, false when the
  // statement is done.
  Result<bool> step();
  // Steps until done; for statements that return no rows.
  Result<void> run();
  // Resets the statement for another run; bindings stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int index) const;
  // The 0-based position of the result column named `name`; a Db error
  // "Invalid column name: <name>" when the row has none.
  Result<int> column_index(std::string_view name) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }

  // Typed column reads of the current row (0-based). T is std::int64_t, int,
  // bool, double, std::string, std::vector<std::uint8_t>, or std::optional of
  // one of them. A NULL read into a non-optional type, or a value of another
  // storage class, is a Db error ("Invalid column type ..."); a REAL column
  // holding an integer reads as double.
  template <typename T>
  Result<T> get(int index) const;

  // The current row's columns 0..n-1 as one value (n = 1) or a tuple.
  template <typename T>
  Result<T> row() const;

  // A TEXT column of the current row without a copy; the view lasts until
  // the next step or reset. NULL and other storage classes are the same Db
  // error as get<std::string>; `optional_text` reads NULL as none.
  Result<std::string_view> text(int index) const;
  Result<std::optional<std::string_view>> optional_text(int index) const;

  // Raw access for the rare call the helpers above do not cover.
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Result<std::int64_t> get_int64(int index) const;
  Result<double> get_double(int index) const;
  Result<std::string> get_text(int index) const;
  Result<std::vector<std::uint8_t>> get_blob(int index) const;
  AppError type_error(int index) const;

  template <typename Tuple, std::size_t... I>
  Result<Tuple> tuple_row(std::index_sequence<I...>) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TransactionMode { Deferred, Immediate, Exclusive };

class Connection;

// A statement from Connection::kept: the connection's own compiled copy,
// handed out for one use. When the handle goes, the statement is reset (so
// that it holds no read transaction) and its bindings are cleared.
class KeptStatement {
 public:
  KeptStatement(KeptStatement&& other) noexcept;
  KeptStatement& operator=(KeptStatement&&) = delete;
  KeptStatement(const KeptStatement&) = delete;
  ~KeptStatement();

  Statement& operator*() const { return *st_; }
  Statement* operator->() const { return st_; }

 private:
  friend class Connection;
  KeptStatement(Statement* st, bool* busy) : st_(st), busy_(busy) {}
  explicit KeptStatement(Statement own);
  std::optional<Statement> own_;  // a fresh statement when the kept one is in use
  Statement* st_ = nullptr;
  bool* busy_ = nullptr;
};

// An open transaction. Rolled back when destroyed uncommitted (errors of that
// rollback are ignored: the connection then rolls back on its own when
// SQLite gives up the transaction).
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();
  Connection& conn() const { return *conn_; }

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  bool open_ = true;
};

struct OpenOptions {
  bool create = true;      // create the file when missing
  bool read_only = false;  // open read-only (implies no create)
  bool uri = true;         // accept "file:" URI names
  int busy_timeout_ms = 0; // 0 leaves SQLite's default (no waiting)
};

class Connection {
 public:
  // Opens the file with SQLite's per-connection mutex off (callers serialize
  // use). Does not create parent directories.
  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements without parameters (schema scripts, pragmas).
  Result<void> exec(std::string_view sql);
  // Prepares exactly one statement; trailing text other than blanks,
  // comments and ";" is refused.
  Result<Statement> prepare(std::string_view sql);
  // As prepare, but compiled once and kept with the connection under its
  // text, for the statements that run on every page (the games list and the
  // reconciliation before it): compiling them again was a quarter of such
  // a call. Only fixed texts belong here; at most kKeptLimit are kept, and
  // past that (or while the same text is in use further up the stack) the
  // statement is prepared afresh.
  Result<KeptStatement> kept(std::string_view sql);
  static constexpr std::size_t kKeptLimit = 64;

  // execute() over a kept statement.
  template <typename... Args>
  Result<std::int64_t> execute_kept(std::string_view sql, const Args&... args) {
    auto st = TVL_TRY(kept(sql));
    TVL_TRY(st->bind_all(args...));
    TVL_TRY(st->run());
    return changes();
  }

  // Runs one statement with the given parameters and returns the number of
  // rows it changed.
  template <typename... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto st = TVL_TRY(prepare(sql));
    TVL_TRY(st.bind_all(args...));
    TVL_TRY(st.run());
    return changes();
  }
  // The first row of a query; no row is the "Query returned no rows" error.
  template <typename T, typename... Args>
  Result<T> query_row(std::string_view sql, const Args&... args) {
    auto st = TVL_TRY(prepare(sql));
    TVL_TRY(st.bind_all(args...));
    if (!TVL_TRY(st.step())) return std::unexpected(no_rows_error());
    return st.row<T>();
  }
  // The first row of a query, or none.
  template <typename T, typename... Args>
  Result<std::optional<T>> query_optional(std::string_view sql, const Args&... args) {
    auto st = TVL_TRY(prepare(sql));
    TVL_TRY(st.bind_all(args...));
    if (!TVL_TRY(st.step())) return std::optional<T>{};
    return std::optional<T>(TVL_TRY(st.row<T>()));
  }
  // Every row of a query.
  template <typename T, typename... Args>
  Result<std::vector<T>> query_all(std::string_view sql, const Args&... args) {
    auto st = TVL_TRY(prepare(sql));
    TVL_TRY(st.bind_all(args...));
    std::vector<T> out;
    while (TVL_TRY(st.step())) out.push_back(TVL_TRY(st.row<T>()));
    return out;
  }

  Result<Transaction> begin(TransactionMode mode = TransactionMode::Deferred);
  // True while a transaction is open on this connection.
  bool in_transaction() const;

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // What the connection has seen of the file's contents. Two equal values
  // mean that nothing was committed to the file in between: not by this
  // connection (its commits are counted as they happen) nor by any other,
  // in this process or another (SQLite's data_version). Writes of a
  // transaction still open are not counted until it commits, so a caller
  // relying on an equal value reads it outside a write transaction. Inside
  // a read transaction it is the version of what the transaction reads.
  struct DataVersion {
    std::uint64_t connection = 0;  // no other connection of the process has it
    std::uint64_t commits = 0;     // this connection's
    std::int64_t others = 0;       // PRAGMA data_version
    bool operator==(const DataVersion&) const = default;
  };
  Result<DataVersion> data_version();

  Result<bool> has_table(std::string_view table);
  // Whether `table` lists a column of that name (PRAGMA table_info).
  Result<bool> has_column(std::string_view table, std::string_view column);
  Result<std::int64_t> user_version();
  Result<void> set_user_version(std::int64_t version);

  // The Db error for the connection's last failure with result code rc.
  AppError error(int rc) const;

  sqlite3* raw() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::filesystem::path path);
  struct Kept;
  struct Commits;
  void drop_kept();
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::unique_ptr<Kept> kept_;
  std::unique_ptr<Commits> commits_;  // where SQLite's commit hook counts, moved with the connection
};

class SharedConnection;

// Exclusive access to a shared connection; the mutex is held until the guard
// is destroyed (or release() is called).
class Locked {
 public:
  Locked(Locked&& other) noexcept;
  Locked& operator=(Locked&&) = delete;
  Locked(const Locked&) = delete;
  ~Locked();

  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }
  void release();

 private:
  friend class SharedConnection;
  Locked(const SharedConnection* owner, std::unique_lock<std::mutex> lock, Connection* conn);
  const SharedConnection* owner_;
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// One connection behind one mutex. The connection is closed when the object
// is destroyed.
class SharedConnection {
 public:
  explicit SharedConnection(Connection conn) : conn_(std::move(conn)) {}
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // Blocks until the mutex is free. Never fails: C++ mutexes carry no poison,
  // so a holder that failed leaves the connection usable as it was.
  Locked lock() const;

 private:
  mutable std::mutex mutex_;
  mutable Connection conn_;
};

// True while the calling thread holds the lock of any SharedConnection.
bool lock_held_by_this_thread();

class Db;

// The slots through which other subsystems plug their data migrations into
// Db::migrate. A versioned-step slot receives the connection while the
// migration transaction is open: it must run its statements on that
// connection and never take the Db lock. Its error is passed on unchanged and
// rolls the whole versioned transaction back. An empty versioned-step slot
// stops the migration before its step on a file that holds data (the steps
// before it commit and the version stays below it, so that a start with the
// hook installed goes on from there); a new file needs none. An empty
// `skills` slot does nothing.
struct MigrationHooks {
  using DataStep = std::function<Result<void>(Connection&)>;
  using Step = std::function<Result<void>(const Db&)>;

  // MCP server configuration (mcp::config::migrate_*), by versioned step.
  DataStep mcp_markitdown_to_launcher_index;  // step 3
  DataStep mcp_credential_urls;               // step 4, after adding credential_url
  DataStep mcp_r7q_to_http;                   // step 6
  DataStep mcp_descriptions;                  // step 7, after adding description
  DataStep mcp_unpinned_presets;              // step 8
  DataStep mcp_playwright_downloads;          // step 9
  DataStep mcp_bundled_playwright;            // step 13
  DataStep mcp_playwright_storage;            // step 15 (captures the storage root)
  // Conversation store.
  DataStep conversation_categories;  // step 16, after adding category
  DataStep conversation_workspaces;  // step 17, after adding workspace_game_ids_json
  // Skills store (skills::migrate), phase B step 2, after the skills tables
  // are created. Takes and releases the lock itself.
  Step skills;
};

class Db {
 public:
  // Creates the parent directory when missing (Io error on failure), opens
  // or creates the file, sets WAL, foreign keys, the busy timeout,
  // synchronous FULL and reads through a map of kMmapBytes, and migrates
  // with `hooks` (the first form with none: start-up gathers the
  // subsystems' hooks and passes them). Every SQLite failure is a Db error;
  // a hook's error is passed on.
  static Result<Db> open(const std::filesystem::path& path);
  static Result<Db> open(const std::filesystem::path& path, const MigrationHooks& hooks);

  // Exclusive access to the connection.
  Locked conn() const { return shared_->lock(); }

  // Phase A under one lock: the schema script, the column-presence checks,
  // the versioned steps (only when user_version < kSchemaVersion) in one
  // deferred transaction; then phase B, each step under its own lock: the
  // application-locale settings move, the skills tables and skills hook, the
  // publication tables, the identity-search cache. Run by open().
  Result<void> migrate(const MigrationHooks& hooks) const;
  // The skills store's tables (`skills_deployments` with its name index,
  // `system_skill_preferences`), each "IF NOT EXISTS", as one batch under
  // the lock: phase B's step, which the skills store's own migration runs too.
  Result<void> create_skills_tables() const;

  // Wraps an already configured connection without migrating (tests, tools).
  static Db adopt(Connection conn);

 private:
  explicit Db(std::shared_ptr<SharedConnection> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SharedConnection> shared_;
};

// Moves the interface language kept by older databases under
// "mod_organization_locale" into "app_locale" (an existing choice wins) and
// deletes the old row, in one deferred transaction on the given connection.
// The caller holds the lock. This is app_locale::migrate's body; it lives here
// because Db::migrate runs it and the database layer sits below app_locale.
Result<void> migrate_locale_setting(Connection& conn);

// ---- template definitions ---------------------------------------------------

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {
  using value_type = T;
};
template <typename T>
struct is_tuple : std::false_type {};
template <typename... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};
}  // namespace detail

template <typename T>
Result<T> Statement::get(int index) const {
  if constexpr (detail::is_optional<T>::value) {
    if (column_is_null(index)) return T{};
    return T(TVL_TRY(get<typename detail::is_optional<T>::value_type>(index)));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return get_int64(index);
  } else if constexpr (std::is_same_v<T, int>) {
    return static_cast<int>(TVL_TRY(get_int64(index)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return TVL_TRY(get_int64(index)) != 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return get_double(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return get_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

template <typename Tuple, std::size_t... I>
Result<Tuple> Statement::tuple_row(std::index_sequence<I...>) const {
  Tuple out;
  Result<void> r;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (!r) return;
    auto v = get<std::tuple_element_t<J, Tuple>>(static_cast<int>(J));
    if (v) std::get<J>(out) = std::move(*v);
    else r = std::unexpected(std::move(v).error());
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

template <typename T>
Result<T> Statement::row() const {
  if constexpr (detail::is_tuple<T>::value) {
    return tuple_row<T>(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    return get<T>(0);
  }
}

}  // namespace tvl::db
