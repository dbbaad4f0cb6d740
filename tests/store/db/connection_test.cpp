// The SQLite wrapper: statements, typed reads, errors, transactions and the
// shared, mutex-guarded connection.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "store/db/db.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

using tvl::db::BlobRef;
using tvl::db::Connection;
using tvl::db::SharedConnection;
using tvl::db::TransactionMode;

Connection memory() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, r REAL, b BLOB)"));
  return std::move(*c);
}

TEST(Statement, BindsAndReadsEachStorageClass) {
  auto c = memory();
  const std::uint8_t bytes[] = {0, 1, 255};
  ASSERT_TRUE(c.execute("INSERT INTO t (name, n, r, b) VALUES (?1, ?2, ?3, ?4)", std::string("a"), 7, 1.5,
                        BlobRef{bytes}));
  ASSERT_TRUE(c.execute("INSERT INTO t (name, n, r, b) VALUES (?1, ?2, ?3, ?4)", std::string_view(""),
                        std::optional<int>{}, 2, BlobRef{}));
  auto rows = c.query_all<std::tuple<std::string, std::optional<std::int64_t>, double, std::vector<std::uint8_t>>>(
      "SELECT name, n, r, b FROM t ORDER BY id");
  TVL_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], std::make_tuple(std::string("a"), std::optional<std::int64_t>(7), 1.5,
                                         std::vector<std::uint8_t>{0, 1, 255}));
  // The empty text is text, not NULL; an empty blob is a blob.
  EXPECT_EQ(std::get<0>((*rows)[1]), "");
  EXPECT_EQ(std::get<1>((*rows)[1]), std::nullopt);
  EXPECT_EQ(std::get<2>((*rows)[1]), 2.0);  // an integer in a REAL read as double
  EXPECT_EQ(*c.query_row<std::string>("SELECT typeof(name) FROM t WHERE id = 2"), "text");
  EXPECT_EQ(*c.query_row<std::string>("SELECT typeof(b) FROM t WHERE id = 2"), "blob");
  EXPECT_EQ(c.last_insert_rowid(), 2);
  // Unsigned integers bind as numbers; one beyond the signed range is refused.
  EXPECT_EQ(*c.query_row<std::int64_t>("SELECT ?1 + ?2", std::size_t{40}, std::uint8_t{2}), 42);
  EXPECT_EQ(c.query_row<std::int64_t>("SELECT ?1", std::uint64_t{1} << 63).error().detail(),
            "Integer out of range for SQLite");
}

// A text bound without a copy is stored as the text it names, the empty one
// as text, and the same prepared statement run again stores the next text
// bound to it, not the first.
TEST(Statement, BindsTextsWithoutACopy) {
  auto c = memory();
  auto st = c.prepare("INSERT INTO t (name, n) VALUES (?1, ?2)");
  TVL_ASSERT_OK(st);
  const std::string texts[] = {std::string(100000, 'x') + "end", "", "short"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    st->reset();
    ASSERT_TRUE(st->bind_all(tvl::db::TextRef{texts[i]}, static_cast<std::int64_t>(i)));
    ASSERT_TRUE(st->run());
  }
  auto rows = c.query_all<std::tuple<std::string, std::string>>("SELECT name, typeof(name) FROM t ORDER BY n");
  TVL_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::get<0>((*rows)[i]), texts[i]);
    EXPECT_EQ(std::get<1>((*rows)[i]), "text");
  }
}

TEST(Statement, TypeMismatchesAreErrors) {
  auto c = memory();
  ASSERT_TRUE(c.execute("INSERT INTO t (name, n) VALUES ('x', NULL)"));
  struct Case {
    const char* name;
    tvl::Result<void> result;
    const char* text;
  };
  auto as_void = [](auto r) -> tvl::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"null into integer", as_void(c.query_row<std::int64_t>("SELECT n FROM t")),
       "Invalid column type Null at index: 0, name: n"},
      {"text into integer", as_void(c.query_row<std::int64_t>("SELECT name FROM t")),
       "Invalid column type Text at index: 0, name: name"},
      {"integer into text", as_void(c.query_row<std::string>("SELECT id FROM t")),
       "Invalid column type Integer at index: 0, name: id"},
      {"no rows", as_void(c.query_row<std::int64_t>("SELECT id FROM t WHERE id = 99")), "Query returned no rows"},
      {"column out of range", as_void(c.query_row<std::tuple<std::int64_t, std::int64_t>>("SELECT id FROM t")),
       "Invalid column index: 1"},
      {"two statements", as_void(c.execute("UPDATE t SET n = 1; UPDATE t SET n = 2")),
       "Multiple statements provided"},
      {"syntax", as_void(c.execute("UPDATE nowhere SET n = 1")), "no such table: nowhere"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.result);
    EXPECT_EQ(k.result.error().kind(), tvl::error::Kind::Db);
    EXPECT_EQ(k.result.error().detail(), k.text);
  }
  EXPECT_TRUE(tvl::db::is_no_rows(cases[3].result.error()));
  EXPECT_FALSE(tvl::db::is_no_rows(cases[0].result.error()));
  // Trailing blanks, semicolons and comments are not a second statement.
  EXPECT_TRUE(c.execute("UPDATE t SET n = 1;  -- done\n"));
  EXPECT_TRUE(*c.query_optional<std::int64_t>("SELECT n FROM t WHERE id = 99") == std::nullopt);
}

TEST(Statement, ConstraintErrorsCarryCodes) {
  auto c = memory();
  ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('a')"));
  auto dup = c.execute("INSERT INTO t (name) VALUES ('a')");
  ASSERT_FALSE(dup);
  ASSERT_NE(dup.error().sqlite(), nullptr);
  EXPECT_EQ(dup.error().sqlite()->code, 19);
  EXPECT_EQ(dup.error().sqlite()->extended_code, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(dup.error().detail(), "UNIQUE constraint failed: t.name");
  EXPECT_TRUE(tvl::db::is_constraint_violation(dup.error()));
  // The statement's failure does not poison the connection.
  EXPECT_TRUE(c.execute("INSERT INTO t (name) VALUES ('b')"));
}

TEST(Transaction, CommitsRollsBackAndRollsBackWhenDropped) {
  auto c = memory();
  {
    auto tx = c.begin(TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = c.begin();
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('dropped')"));
  }
  {
    auto tx = c.begin(TransactionMode::Exclusive);
    ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('rolled back')"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(*c.query_all<std::string>("SELECT name FROM t"), std::vector<std::string>{"kept"});
  // A nested BEGIN is an error, not a silent no-op.
  auto outer = c.begin();
  EXPECT_FALSE(c.begin());
}

TEST(Transaction, FailedCommitLeavesNoOpenTransaction) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c->exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE k (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = c->begin();
  ASSERT_TRUE(c->execute("INSERT INTO k (p) VALUES (5)"));
  auto r = tx->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(*c->query_row<std::int64_t>("SELECT count(*) FROM k"), 0);
}

// How many times the statement behind `st` has run: a kept statement
// counts every use since it was compiled.
int runs(const tvl::db::KeptStatement& st) { return sqlite3_stmt_status(st->raw(), SQLITE_STMTSTATUS_RUN, 0); }

TEST(KeptStatement, IsCompiledOnceAndHandedBackReset) {
  auto c = memory();
  ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('a'), ('b')"));
  const std::string_view sql = "SELECT name FROM t WHERE ?1 IS NULL OR name = ?1 ORDER BY id";
  for (int use = 1; use <= 3; ++use) {
    TVL_ASSIGN_OR_FAIL(auto st, c.kept(sql));
    // Unbound: the last use's binding was cleared, so both rows come.
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get<std::string>(0), "a");
    EXPECT_EQ(runs(st), use);
    // Left on its first row: the handle's end resets it.
  }
  {
    TVL_ASSIGN_OR_FAIL(auto st, c.kept(sql));
    EXPECT_EQ(sqlite3_stmt_busy(st->raw()), 0);
    ASSERT_TRUE(st->bind(1, std::string_view("b")));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get<std::string>(0), "b");
    EXPECT_FALSE(*st->step());
    // The same text in use further up: a statement of its own, which works.
    TVL_ASSIGN_OR_FAIL(auto inner, c.kept(sql));
    EXPECT_NE(inner->raw(), st->raw());
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(*inner->get<std::string>(0), "a");
  }
  EXPECT_EQ(*c.execute_kept("UPDATE t SET n = ?1 WHERE name = ?2", 5, std::string("a")), 1);
  EXPECT_EQ(*c.execute_kept("UPDATE t SET n = ?1 WHERE name = ?2", 6, std::string("b")), 1);
  EXPECT_EQ(*c.query_all<std::int64_t>("SELECT n FROM t ORDER BY id"), (std::vector<std::int64_t>{5, 6}));

  // A schema change under a kept statement: it is compiled again by SQLite.
  ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'"));
  {
    TVL_ASSIGN_OR_FAIL(auto st, c.kept("SELECT * FROM t"));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_count(), 6);
  }
  // Moved with its connection.
  Connection moved = std::move(c);
  TVL_ASSIGN_OR_FAIL(auto again, moved.kept(sql));
  EXPECT_EQ(runs(again), 4);  // not yet stepped in this use
  ASSERT_TRUE(*again->step());
  EXPECT_GT(runs(again), 4);  // SQLite counts its own recompile as a run too
}

TEST(KeptStatement, RefusesWhatPrepareRefusesAndStaysBounded) {
  auto c = memory();
  for (std::string_view bad : {"SELEC 1", "SELECT 1; SELECT 2", "", "SELECT nope FROM t"}) {
    SCOPED_TRACE(bad);
    auto prepared = c.prepare(bad);
    auto kept = c.kept(bad);
    ASSERT_FALSE(prepared);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().detail(), prepared.error().detail());
  }
  // Past the limit every text still runs, compiled afresh.
  for (std::size_t i = 0; i < Connection::kKeptLimit + 8; ++i) {
    TVL_ASSIGN_OR_FAIL(auto st, c.kept(fmt::format("SELECT {}", i)));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get<std::int64_t>(0), static_cast<std::int64_t>(i));
  }
  TVL_ASSIGN_OR_FAIL(auto first, c.kept("SELECT 0"));
  EXPECT_EQ(runs(first), 1);
  ASSERT_TRUE(*first->step());
  EXPECT_EQ(runs(first), 2);
  TVL_ASSIGN_OR_FAIL(auto last, c.kept(fmt::format("SELECT {}", Connection::kKeptLimit + 7)));
  ASSERT_TRUE(*last->step());
  EXPECT_EQ(runs(last), 1);
}

TEST(SharedConnection, SerializesThreads) {
  SharedConnection shared(memory());
  {
    auto c = shared.lock();
    ASSERT_TRUE(c->execute("INSERT INTO t (id, n) VALUES (1, 0)"));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto c = shared.lock();
        // Read-modify-write across two statements: only correct when the
        // lock really excludes the other threads.
        auto n = *c->query_row<std::int64_t>("SELECT n FROM t WHERE id = 1");
        ASSERT_TRUE(c->execute("UPDATE t SET n = ?1 WHERE id = 1", n + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*shared.lock()->query_row<std::int64_t>("SELECT n FROM t WHERE id = 1"), 400);
}

TEST(SharedConnection, TracksHeldLocksPerThread) {
  SharedConnection a(memory());
  SharedConnection b(memory());
  EXPECT_FALSE(tvl::db::lock_held_by_this_thread());
  {
    auto la = a.lock();
    auto lb = b.lock();  // a different connection may be taken
    EXPECT_TRUE(tvl::db::lock_held_by_this_thread());
    bool other_thread_sees = true;
    std::thread([&] { other_thread_sees = tvl::db::lock_held_by_this_thread(); }).join();
    EXPECT_FALSE(other_thread_sees);
    la.release();
    EXPECT_TRUE(tvl::db::lock_held_by_this_thread());
  }
  EXPECT_FALSE(tvl::db::lock_held_by_this_thread());
}

TEST(SharedConnectionDeathTest, ReentryAbortsInsteadOfDeadlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedConnection a(memory());
  EXPECT_DEATH(
      {
        auto first = a.lock();
        auto second = a.lock();
      },
      "database lock taken twice on one thread");
}

// A second database with its own connection, opened the way a control
// database is: exclusive locking mode keeps every other process out.
TEST(Connection, ExclusiveLockingKeepsOtherConnectionsOut) {
  tvl::test::TempDir dir;
  const auto path = dir / "control.db";
  auto owner = Connection::open(path, {.busy_timeout_ms = 15000});
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->exec("PRAGMA synchronous = FULL; PRAGMA locking_mode = EXCLUSIVE"));
  {
    auto tx = owner->begin(TransactionMode::Exclusive);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(owner->exec("CREATE TABLE IF NOT EXISTS location (id INTEGER PRIMARY KEY CHECK (id = 1))"));
    ASSERT_TRUE(tx->commit());
  }
  SharedConnection shared(std::move(*owner));
  auto other = Connection::open(path, {.create = false});
  ASSERT_TRUE(other);
  auto r = other->query_row<std::int64_t>("SELECT count(*) FROM location");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlite()->code, 5);  // SQLITE_BUSY
  EXPECT_TRUE(shared.lock()->query_row<std::int64_t>("SELECT count(*) FROM location"));
}

// Equal versions mean nothing was committed in between, by this connection
// or another on the same file; reads and rolled-back writes leave it.
TEST(Connection, DataVersionChangesWithEveryCommitToTheFile) {
  tvl::test::TempDir dir;
  const auto path = dir / "versions.db";
  auto c = Connection::open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (n INTEGER)"));
  auto other = Connection::open(path);
  ASSERT_TRUE(other);
  const struct {
    const char* name;
    std::function<void()> act;
    bool changes;
  } cases[] = {
      {"a read", [&] { ASSERT_TRUE(c->query_row<std::int64_t>("SELECT count(*) FROM t")); }, false},
      {"a read transaction",
       [&] {
         auto tx = c->begin();
         ASSERT_TRUE(c->query_row<std::int64_t>("SELECT count(*) FROM t"));
         ASSERT_TRUE(tx->commit());
       },
       false},
      {"a rolled-back write",
       [&] {
         auto tx = c->begin();
         ASSERT_TRUE(c->execute("INSERT INTO t (n) VALUES (1)"));
         ASSERT_TRUE(tx->rollback());
       },
       false},
      {"another connection's read", [&] { ASSERT_TRUE(other->query_row<std::int64_t>("SELECT count(*) FROM t")); },
       false},
      {"an own write", [&] { ASSERT_TRUE(c->execute("INSERT INTO t (n) VALUES (2)")); }, true},
      {"an own write changing no row", [&] { ASSERT_TRUE(c->execute("UPDATE t SET n = 0 WHERE 0")); }, true},
      {"an own transaction",
       [&] {
         auto tx = c->begin(TransactionMode::Immediate);
         ASSERT_TRUE(c->execute("INSERT INTO t (n) VALUES (3)"));
         ASSERT_TRUE(tx->commit());
       },
       true},
      {"another connection's write", [&] { ASSERT_TRUE(other->execute("INSERT INTO t (n) VALUES (4)")); }, true},
      {"another connection's schema change", [&] { ASSERT_TRUE(other->exec("CREATE TABLE u (n INTEGER)")); }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto before = c->data_version();
    ASSERT_TRUE(before);
    k.act();
    auto after = c->data_version();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after != *before, k.changes);
  }
  // Inside a read transaction it stays the transaction's own view.
  auto tx = c->begin();
  auto seen = c->data_version();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(other->execute("INSERT INTO t (n) VALUES (5)"));
  EXPECT_EQ(*c->data_version(), *seen);
  ASSERT_TRUE(tx->commit());
  EXPECT_NE(*c->data_version(), *seen);
  // No two connections share a version, even over the same file and
  // before either wrote.
  auto fresh = Connection::open(path);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh->data_version(), *c->data_version());
  // It moves with the connection.
  const auto now = *c->data_version();
  Connection moved(std::move(*c));
  EXPECT_EQ(*moved.data_version(), now);
  ASSERT_TRUE(moved.execute("INSERT INTO t (n) VALUES (6)"));
  EXPECT_NE(*moved.data_version(), now);
}

TEST(Connection, OpenWithoutCreateRefusesMissingFile) {
  tvl::test::TempDir dir;
  auto c = Connection::open(dir / "missing.db", {.create = false});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().sqlite()->code, 14);  // SQLITE_CANTOPEN
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

}  // namespace
