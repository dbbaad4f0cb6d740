// Install records over a real database: the status derived from the file
// transactions behind each install, listing, and the write-back.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>

#include "engine_fixture.h"
#include "mods/install/managed_installs.h"
#include "mods/install/records.h"
#include "mods/mod_management/managed_list.h"
#include "result_matchers.h"
#include "rows.h"

namespace {

namespace install = tvl::install;
namespace rows = tvl::test::rows;
using tvl::test::IsError;

// Builds install histories as plain rows, without running an install, and reads them back through
// the record functions. planned() gives an install its own transaction, and uninstalled() adds an
// uninstall with trash items and restores on top, so it needs the install to exist first.
// listed_status() then tells what the reader derives from those rows.
class Records : public tvl::test::EngineFixture {
 public:
  Records() : EngineFixture({.games = {{"game_1", "game"}, {"game_2", "other"}}}) {}

  // An install with its own install transaction of `status`.
  void planned(const std::string& id, const std::string& status, const std::string& game = "game_1",
               const std::string& at = "t") {
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_" + id, .status = status, .game_id = game}));
    // The stored status is "planned" whatever the transaction says. A different word in a list was
    // therefore derived, and a different word in the table was written by reconcile.
    TVL_ASSERT_OK(rows::insert_install(db(), {.id = id, .game_id = game, .installed_at = at, .status = "planned",
                                              .install_root = "/r"}));
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = "t_" + id}));
  }
  // An uninstall of `id` whose trash items are restored (`restored` of
  // `items`) by committed restores.
  void uninstalled(const std::string& id, const std::string& tag, int items, int restored,
                   const std::string& restore_status = "committed") {
    // The ids are built from the tag so that several uninstalls of one install stay apart: tag "1"
    // on "i" gives the transaction "u1_i", the item "u1_i_0" and the restore "r_u1_i_0".
    const std::string u = "u" + tag + "_" + id;
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = u, .status = "committed", .game_id = "game_1"}));
    TVL_ASSERT_OK(rows::insert_install_transaction(db(), {.install_id = id, .transaction_id = u, .action = "uninstall"}));
    for (int i = 0; i < items; ++i) {
      const std::string item = u + "_" + std::to_string(i);
      TVL_ASSERT_OK(rows::insert_trash_item(
          db(), {.id = item, .original_path = "/o/" + item, .trash_path = "/t/" + item, .transaction_id = u}));
      // The first `restored` items get a link to a restore transaction and the others get none.
      // With a `restore_status` other than "committed" the link exists but the restore has not
      // taken effect.
      if (i < restored) {
        TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "r_" + item, .status = restore_status}));
        run("INSERT INTO trash_restore_links(item_id, transaction_id) VALUES(?1, ?2)", item, "r_" + item);
      }
    }
  }
  std::string listed_status(const std::string& id) {
    auto got = install::read_installs(db(), "game_1", false);
    TVL_EXPECT_OK(got);
    if (got)
      for (const auto& m : *got)
        if (m.id == id) return m.status;
    // A failed read and an absent install both end in this word, which matches no real status, so
    // a comparison with it fails with a readable message.
    return "<missing>";
  }
};

TEST_F(Records, DerivedStatusFollowsTheTransactions) {
  struct Case {
    const char* name;
    std::function<void(Records&)> build;
    const char* status;
  };
  // The cases pin which fact wins. A rolled-back install stays so despite a later uninstall.
  // Restores are weighed per uninstall: with one uninstall fully restored and another not at all,
  // the answer is "uninstalled", not "partially_restored", although one of the two items is back.
  // A restore counts only once its transaction is committed.
  const Case cases[] = {
      {"never applied", [](Records& r) { r.planned("i", "planned"); }, "planned"},
      {"committed", [](Records& r) { r.planned("i", "committed"); }, "enabled"},
      {"rolled back, whatever came later",
       [](Records& r) {
         r.planned("i", "rolled_back");
         r.uninstalled("i", "1", 1, 0);
       },
       "rolled_back"},
      {"superseded",
       [](Records& r) {
         r.planned("i", "committed");
         r.planned("n", "committed");
         TVL_ASSERT_OK(rows::insert_install_replacement(
             r.db(), {.transaction_id = "t_n", .replaced_install_id = "i", .replacement_install_id = "n"}));
       },
       "superseded"},
      {"uninstalled",
       [](Records& r) {
         r.planned("i", "committed");
         r.uninstalled("i", "1", 2, 0);
       },
       "uninstalled"},
      {"partially restored",
       [](Records& r) {
         r.planned("i", "committed");
         r.uninstalled("i", "1", 2, 1);
       },
       "partially_restored"},
      {"two uninstalls, one left unrestored items",
       [](Records& r) {
         r.planned("i", "committed");
         r.uninstalled("i", "1", 1, 1);
         r.uninstalled("i", "2", 1, 0);
       },
       "uninstalled"},
      {"every item restored",
       [](Records& r) {
         r.planned("i", "committed");
         r.uninstalled("i", "1", 2, 2);
       },
       "enabled"},
      {"a planned restore is no restore",
       [](Records& r) {
         r.planned("i", "committed");
         r.uninstalled("i", "1", 1, 1, "planned");
       },
       "uninstalled"},
      {"a rolled-back restore is no restore",
       [](Records& r) {
         r.planned("i", "committed");
         r.uninstalled("i", "1", 1, 1, "rolled_back");
       },
       "uninstalled"},
      {"removed missing",
       [](Records& r) {
         r.planned("i", "committed");
         r.run("INSERT INTO install_missing_removals(install_id, removed_at) VALUES('i','t')");
       },
       "removed_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same ids, so every table is emptied first. Rows that refer to others go
    // before the rows they name, which leaves no dangling reference on the way.
    run("DELETE FROM trash_restore_links");
    run("DELETE FROM trash_items");
    run("DELETE FROM install_missing_removals");
    run("DELETE FROM install_replacements");
    run("DELETE FROM install_transactions");
    run("DELETE FROM installs");
    run("DELETE FROM file_transactions");
    c.build(*this);
    // The list is read before reconcile, while the stored word is still "planned", so this tests
    // the derivation on reading; the query after reconcile tests that the same word is written
    // back.
    EXPECT_EQ(listed_status("i"), c.status);
    TVL_ASSERT_OK(install::reconcile(db()));
    EXPECT_EQ(query<std::string>("SELECT status FROM installs WHERE id='i'"), c.status);
  }
}

TEST_F(Records, LegacyRowsKeepTheirStoredWordAndCountAsEnabled) {
  // These two installs have no transaction to derive a status from, so their stored words must
  // survive reconcile, even one that no rule knows.
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "old", .status = "installed", .install_root = "/r"}));
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "odd", .status = "whatever", .install_root = "/r"}));
  planned("p", "committed");
  planned("q", "committed");
  uninstalled("q", "1", 2, 1);
  TVL_ASSERT_OK(install::reconcile(db()));
  EXPECT_EQ(listed_status("old"), "installed");
  EXPECT_EQ(listed_status("odd"), "whatever");
  // The two counters are kept apart: of the four installs three count as installed and two as
  // enabled.
  EXPECT_EQ(query<std::int64_t>("SELECT installed_mod_count FROM games WHERE id='game_1'"), 3);
  EXPECT_EQ(query<std::int64_t>("SELECT enabled_mod_count FROM games WHERE id='game_1'"), 2);
}

TEST_F(Records, ListsNewestFirstWithActiveInstallsOfOtherGames) {
  // A game without installs gives a good Result with an empty list, not an error.
  EXPECT_TRUE(install::read_installs(db(), "game_1", false)->empty());
  // "a" and "b" share one time, so the expected order also pins the tie: "b", with the greater id,
  // comes first.
  planned("a", "committed", "game_1", "2024-01-01");
  planned("b", "planned", "game_1", "2024-01-01");
  planned("c", "committed", "game_1", "2023-01-01");
  planned("e", "committed", "game_2", "2022-01-01");
  planned("f", "committed", "game_2");
  // This takes "f" out of the wider list: of the other game's installs only active ones are added,
  // so "e" appears and "f" does not.
  uninstalled("f", "1", 1, 0);
  auto mine = install::read_installs(db(), "game_1", false);
  TVL_ASSERT_OK(mine);
  std::vector<std::string> ids;
  for (const auto& m : *mine) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  auto all = install::read_installs(db(), "game_1", true);
  TVL_ASSERT_OK(all);
  ids.clear();
  for (const auto& m : *all) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "e"}));
}

TEST_F(Records, ReadsTheRecordAndItsMetadata) {
  // The stored texts are deliberately uneven: the file has an unknown key and no "before", and the
  // download origin lacks its fields. All of this must be read without an error.
  TVL_ASSERT_OK(rows::insert_install(
      db(), {.id = "i",
             .name = "Stored",
             .files_json = R"([{"path":"/r/a","sha256":"ab","size":3,"extra":1}])",
             .metadata_json = R"({"downloadOrigin":{"bad":true},"x":1})",
             .status = "installed",
             .install_root = "/r"}));
  // A display name set here takes the place of the stored name in the record.
  run("INSERT INTO install_organizations(install_id, display_name) VALUES('i','Shown')");
  auto got = install::get_install(db(), "i");
  TVL_ASSERT_OK(got);
  EXPECT_EQ(got->name, "Shown");
  // An origin that lacks its expected fields reads as null and does not make the record fail.
  EXPECT_TRUE(got->download_origin.is_null());
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].size, 3u);
  EXPECT_FALSE(got->files[0].before);
  auto text = tvl::json::to_text(*got);
  TVL_ASSERT_OK(text);
  // The beginning is compared as text because it fixes the order of the keys, and shows that an
  // absent version is written as null and not left out.
  EXPECT_TRUE(text->starts_with(R"({"tagIds":[],"id":"i","gameId":"game_1","name":"Shown","version":null)")) << *text;

  // An object where the array of files belongs makes the whole list fail; the row is not skipped.
  run("UPDATE installs SET files_json='{}' WHERE id='i'");
  EXPECT_FALSE(install::read_installs(db(), "game_1", false));
  EXPECT_THAT(install::get_install(db(), "nope"), IsError(tvl::error::Kind::NotFound, "nope"));
}

TEST_F(Records, CommittedInstallTransactionIsTheLatestCommittedOne) {
  planned("i", "planned");
  // Having no committed transaction is a normal answer, a good Result holding nothing, and not an
  // error.
  EXPECT_EQ(*install::committed_install_transaction(db(), "i"), std::nullopt);
  run("UPDATE file_transactions SET status='committed'");
  EXPECT_EQ(*install::committed_install_transaction(db(), "i"), std::optional<std::string>("t_i"));
}

TEST_F(Records, ManagedListReadsTheRecordsThroughTheInstallRecordsInterface) {
  planned("i", "committed");
  const tvl::install::ManagedInstalls installs;
  TVL_ASSERT_OK(installs.reconcile(engine()));
  auto listed = installs.read_installs(engine(), "game_1");
  TVL_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, "enabled");
  // The record travels as JSON text beside the separate status field, so it is parsed to show that
  // the text is valid and has a status of its own.
  TVL_ASSIGN_OR_FAIL(auto record, tvl::json::parse((*listed)[0].record));
  const auto* status = record.find("status");
  ASSERT_NE(status, nullptr);
  EXPECT_THAT(installs.inspect_install(engine(), "i"), tvl::test::IsErrorKind(tvl::error::Kind::Unsupported));
}

// The list is written straight from the records; its bytes are those of
// the records passing through an in-memory tree, for records of every
// shape the table holds.
TEST_F(Records, TheWrittenListIsTheTreesText) {
  // `files` and `metadata` are stored byte for byte, so that the spacing, escapes and number forms
  // of a row reach the reader as written.
  struct Row {
    const char* id;
    const char* name;
    std::optional<std::string> version;
    const char* files;
    const char* metadata;
    std::vector<std::string> tags;
  };
  // The rows cover forms in which copying the stored text and parsing it could differ: repeated
  // keys, escapes with another spelling, spaces between tokens, numbers such as 1E2 or -0, and
  // integers at and past the 64-bit limits (18446744073709551615 fits, 18446744073709551616 does
  // not). The ids "plain", "escapes" and "spaced" are used again below.
  const Row table[] = {
      {"plain", "Plain", "1.0", "[]", "{}", {}},
      {"escapes", "Quote \" back\\ tab\t nl\n \x01 / \x7f", std::nullopt,
       R"([{"path":"/r/a b","sha256":"00","size":0}])", R"({"note":"\u00e9\ud83d\ude00","x":null})", {"t2", "t1"}},
      {"unicode", "Lanterne éclairée 灯笼 😀", "v2-β", R"([{"path":"/r/é","sha256":"ff","size":18446744073709551615}])",
       R"({"nested":{"a":[1,-2,3.5,1e3,-0.0,0.1,true,false,null],"b":{}},"dup":1,"dup":2})", {"only"}},
      {"origin", "With origin", "3", R"([{"path":"/r/x","sha256":"ab","size":7,"before":{"kind":"file","sha256":"cd","size":2,"mode":1}}])",
       R"({"downloadOrigin":{"artifactId":"a","sourceId":"s","projectId":"p","versionId":"v","more":1},"w":1.25})",
       {}},
      {"bad-origin", "Bad origin", std::nullopt,
       R"([{"path":"/r/y","sha256":"ab","size":1,"before":null,"extra":[1]}])",
       R"({"downloadOrigin":["a","s","p"],"libraryEntryId":"lib"})", {"a", "b", "c"}},
      {"array-origin", "Array origin", "", "[]", R"({"downloadOrigin":["a","s","p","v"]})", {}},
      {"spaced", "Spaced", "1", " [ {\"path\" : \"/r/s\", \"size\" : 3, \"sha256\":\"0\\u0030\" } ]\n",
       "{ \"downloadOrigin\" : { \"versionId\":\"v\", \"artifactId\":\"a\", \"sourceId\":\"s\", \"projectId\":\"p\" } ,"
       "\n\t\"k\" : [ 1 , 2.50 , 1E2 , \"\\/\" ] }",
       {}},
      // In the form the writers store: copied as they stand.
      {"written", "Written", "2",
       R"([{"path":"/r/w a","sha256":"00ff","size":12,"before":null},)"
       R"({"path":"/r/\u001f\n","sha256":"aa","size":0,"before":{"kind":"file","size":5,"sha256":"bb"}}])",
       R"({"downloadOrigin":{"artifactId":"a\"1","sourceId":"s","projectId":"p","versionId":"v"},)"
       R"("libraryEntryId":"lib","nested":{"a":[1,-2,3.5,1e16,-0.0,true,null],"b":{}},"note":"\u001f\t 灯 😀"})",
       {"q\"t", "c\x1f", "t1"}},
      {"written-other-origin", "Other origin", std::nullopt, "[]",
       R"({"downloadOrigin":{"versionId":"v","artifactId":"a","sourceId":"s","projectId":"p","more":[1]},"x":1})",
       {}},
      {"written-later-origin", "Later origin", "1", "[]",
       R"({"downloadOrigin":{"artifactId":"a","sourceId":"s","projectId":"p","versionId":"v"},)"
       R"("downloadOrigin":["a2","s2","p2","v2"],"k":{"downloadOrigin":null}})",
       {}},
      {"written-no-object", "No object", "1", "[]",
       R"([{"downloadOrigin":{"artifactId":"a","sourceId":"s","projectId":"p","versionId":"v"}}])", {}},
      {"written-null", "Null", "1", "[]", "null", {}},
      // Compact, but not as the writers give it: parsed and written back.
      {"other-form", "Other form", "1",
       R"([{"sha256":"0","path":"/r/o","size":2,"before":{"kind":"file","sha256":"cd","size":2}},["/r/arr","0",4]])",
       R"({"s":"\/\u0041\u001F","n":[1E2,-0,1.50,18446744073709551616,-9223372036854775809],)"
       R"("downloadOrigin":{"artifactId":"\u0061","sourceId":"s","projectId":"p","versionId":"v"}})",
       {}},
  };
  int n = 0;
  for (const auto& r : table) {
    // Rows at even places are planned and those at odd places committed, and the three dates
    // repeat, so the order among equal times is tested too. The checks on hidden installs rely on
    // the places: "plain" (0) and "spaced" (6) are planned, "escapes" (1) is enabled.
    planned(r.id, n % 2 ? "committed" : "planned", "game_1", "2024-01-0" + std::to_string(n % 3));
    run("UPDATE installs SET name=?2, version=?3, files_json=?4, metadata_json=?5 WHERE id=?1", std::string(r.id),
        std::string(r.name), r.version, std::string(r.files), std::string(r.metadata));
    // Rows without tags get no organization row here, so the list also meets installs that have
    // none.
    if (!r.tags.empty()) run("INSERT INTO install_organizations(install_id) VALUES(?1)", std::string(r.id));
    for (const auto& tag : r.tags) {
      // A tag may belong to several installs, as "t1" does, so its second mention must not insert
      // it again.
      run("INSERT OR IGNORE INTO mod_tags(id, game_id, name, name_key, color) VALUES(?1, 'game_1', ?1, ?1, 'red')",
          tag);
      run("INSERT INTO install_mod_tags(install_id, tag_id) VALUES(?1, ?2)", std::string(r.id), tag);
    }
    ++n;
  }
  // "plain" has no tags, so the loop gave it no organization row and this one is its first. The
  // quotes in the name must come out escaped in both texts.
  run("INSERT INTO install_organizations(install_id, display_name) VALUES('plain','Shown \"name\"')");

  TVL_ASSIGN_OR_FAIL(auto records, install::read_installs(db(), "game_1", false));
  // The texts are only compared with each other, so a row lost by both readings would go unnoticed
  // without this count.
  ASSERT_EQ(records.size(), std::size(table));
  // The expected text takes the long way: stored text to record, record to tree, tree to text.
  auto tree = tvl::json::Value::array();
  for (const auto& m : records) {
    TVL_ASSIGN_OR_FAIL(auto v, tvl::json::to_value(m));
    tree.push_back(std::move(v));
  }
  TVL_ASSIGN_OR_FAIL(auto expected, tvl::json::to_text(tree));

  const tvl::install::ManagedInstalls installs;
  TVL_ASSIGN_OR_FAIL(auto listed, installs.read_installs(engine(), "game_1"));
  EXPECT_EQ(tvl::mod_management::records_text(listed), expected);
  EXPECT_EQ(tvl::mod_management::records_text({}), "[]");
  // Written in one piece: the same bytes, less the removed installs the
  // list hides (a planned one here; an enabled one stays).
  TVL_ASSIGN_OR_FAIL(auto whole, installs.write_installs(engine(), "game_1", {}));
  EXPECT_EQ(whole, expected);
  // "plain" is planned and gets hidden, "escapes" is enabled and stays although it is named, and
  // "unknown" matches no row. Hence the list is shorter by exactly one.
  const tvl::mod_management::RemovedInstalls removed{{"plain", "escapes", "unknown"}};
  // A copy is filtered because the full list is still needed for its size.
  auto shown = listed;
  std::erase_if(shown, [&](const auto& i) { return removed.hides(i.id, i.status); });
  ASSERT_EQ(shown.size(), listed.size() - 1);
  TVL_ASSIGN_OR_FAIL(auto fewer, installs.write_installs(engine(), "game_1", removed));
  EXPECT_EQ(fewer, tvl::mod_management::records_text(shown));

  // A stored text that is not JSON, or not the record, fails both readings
  // alike, also where its row is hidden.
  const struct {
    const char* column;
    std::string text;
  } refused[] = {
      {"files_json", "{"},
      {"metadata_json", "{"},
      {"files_json", R"([{"path":"/r","sha256":"0","size":-1,"before":null}])"},
      {"files_json", R"([{"path":"/r","sha256":"0","size":1.5,"before":null}])"},
      {"files_json", R"([{"path":"/r","sha256":"0","size":1,"before":{"kind":"file","size":1}}])"},
      {"metadata_json", std::string(128, '[') + std::string(128, ']')},
      {"metadata_json", "{\"a\":\"\xff\"}"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.column) + " " + r.text);
    // A placeholder can stand for a value but not for a column, so the column name is joined into
    // the statement while the text is bound, which also carries the raw byte through unchanged.
    run(std::string("UPDATE installs SET ") + r.column + "=?1 WHERE id='spaced'", r.text);
    const auto read = install::read_installs(db(), "game_1", false);
    ASSERT_FALSE(read);
    // The error of read_installs is the measure, not a fixed text: both forms of the list must
    // give the same kind and the same message.
    EXPECT_THAT(installs.read_installs(engine(), "game_1"), IsError(read.error().kind(), read.error().display()));
    EXPECT_THAT(installs.write_installs(engine(), "game_1", {}), IsError(read.error().kind(), read.error().display()));
    // "spaced" is planned, so this call would hide it, yet its bad text must still fail the list.
    // Hiding a row does not excuse it from being checked.
    EXPECT_THAT(installs.write_installs(engine(), "game_1", {{"spaced"}}),
                IsError(read.error().kind(), read.error().display()));
    // Both columns are made valid again, so that the next entry fails for its own reason and not
    // for the one before.
    run("UPDATE installs SET files_json='[]', metadata_json='{}' WHERE id='spaced'");
  }
}

// A reconciliation that finds nothing changed writes no row, so that the
// commit after it has nothing to flush; a changed status is still written.
TEST_F(Records, AReconciliationWithNothingChangedWritesNoRow) {
  planned("a", "committed");
  planned("b", "planned");
  // The first run has work to do, as "a" is still stored as "planned" while its transaction is
  // committed. Only after it can a second run find nothing changed.
  TVL_ASSERT_OK(install::reconcile(db()));
  // SQLite counts here the rows that this connection has inserted, updated or deleted since it was
  // opened, so an equal count before and after means that no row was written, not even with its
  // old value.
  const auto changes = [&] { return sqlite3_total_changes64(db().conn()->raw()); };
  const auto before = changes();
  TVL_ASSERT_OK(install::reconcile(db()));
  EXPECT_EQ(changes(), before);

  run("UPDATE file_transactions SET status='committed' WHERE id='t_b'");
  // Taken after the update above, so that its own row is not counted as one of reconcile's.
  const auto moved = changes();
  TVL_ASSERT_OK(install::reconcile(db()));
  EXPECT_EQ(changes(), moved + 2);  // b's status and the game's counters
  EXPECT_EQ(query<std::string>("SELECT status FROM installs WHERE id='b'"), "enabled");
  EXPECT_EQ(query<std::int64_t>("SELECT enabled_mod_count FROM games WHERE id='game_1'"), 2);
}

// A list read after a reconciliation takes the stored statuses as they
// stand only while nothing was written since: a write by this connection or
// by another one on the file shows in the very next list, in both of its
// forms, and makes the next reconciliation run.
TEST_F(Records, AListAfterAReconciliationSeesEveryWriteSinceIt) {
  const tvl::install::ManagedInstalls installs;
  // A second, separate connection to the same database file. Its writes do not pass through db(),
  // so the list has to notice them by some other means than this connection's own change count.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().conn()->path().c_str(), &other), SQLITE_OK);
  const struct {
    const char* name;
    std::function<void(const std::string&)> write;
  } writers[] = {
      {"this connection", [&](const std::string& sql) { run(sql); }},
      {"another connection",
       [&](const std::string& sql) {
         // ASSERT_EQ leaves only this lambda, so after a failed write the test body goes on and
         // its later checks fail as well.
         ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
       }},
  };
  // The list as the records give it, every status derived.
  const auto derived = [&]() -> std::string {
    auto records = install::read_installs(db(), "game_1", false);
    TVL_EXPECT_OK(records);
    auto tree = tvl::json::Value::array();
    if (records)
      for (const auto& m : *records) tree.push_back(*tvl::json::to_value(m));
    return *tvl::json::to_text(tree);
  };
  // The second form of the list, read afresh on each call; the newest install comes first.
  const auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& i : *installs.read_installs(engine(), "game_1")) out.push_back(i.status);
    return out;
  };
  int n = 0;
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string id = "i" + std::to_string(n++);
    // n has already gone up, so "i0" is dated 2024-01-01 and "i1" 2024-01-02. The install just
    // added is therefore the newest, and front() below speaks of it.
    planned(id, "planned", "game_1", "2024-01-0" + std::to_string(n));
    // The stored statuses are now up to date, which is the state in which a list may take them as
    // they stand.
    TVL_ASSERT_OK(install::reconcile(db()));
    TVL_ASSIGN_OR_FAIL(auto before, installs.write_installs(engine(), "game_1", {}));
    EXPECT_EQ(before, derived());
    EXPECT_EQ(statuses().front(), "planned");

    // Only the transaction changes, not the install row, so nothing in `installs` itself hints
    // that a status is out of date.
    w.write("UPDATE file_transactions SET status='committed' WHERE id='t_" + id + "'");
    // The stored word is still the old one, so the "enabled" found below can only have been
    // derived for that list.
    EXPECT_EQ(query<std::string>("SELECT status FROM installs WHERE id=?1", id), "planned");
    TVL_ASSIGN_OR_FAIL(auto after, installs.write_installs(engine(), "game_1", {}));
    EXPECT_EQ(after, derived());
    // Without this, two equally stale texts would pass the comparison above.
    EXPECT_NE(after, before);
    EXPECT_EQ(statuses().front(), "enabled");
    // This run must not be skipped on the strength of the earlier one; the query after it shows
    // that the new status has reached the table.
    TVL_ASSERT_OK(install::reconcile(db()));
    EXPECT_EQ(query<std::string>("SELECT status FROM installs WHERE id=?1", id), "enabled");
  }
  sqlite3_close(other);
}

}  // namespace
