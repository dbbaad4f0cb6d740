// Purging trash items: the confirmation and id checks, descriptor-relative
// deletion that no planted link can redirect, partial failures, and the
// rollback refusal of a transaction whose items were purged.

#include <signal.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "fixture.h"
#include "result_matchers.h"

namespace tvl::trash::testing {
namespace {

class PurgeTest : public TrashFixture {
 protected:
  Result<std::uint64_t> purge(std::vector<std::string> ids, std::string_view word = kPurgeConfirmation) {
    return purge_trash(engine(), layout(), ids, word);
  }
  std::optional<std::string> purge_status(const std::string& id) {
    return query<std::optional<std::string>>(
        "SELECT (SELECT status FROM trash_purges WHERE item_id=?1)", id);
  }
};

// Every time stamp the trash stores is read from the engine's environment.
TEST_F(PurgeTest, TimeStampsComeFromTheEnvironmentsClock) {
  env_.set_wall(std::chrono::sys_days{std::chrono::year{2030} / 1 / 2});
  test::write_file(game_ / "old.txt", "o");
  const auto ids = trashed({(game_ / "old.txt").string()});
  ASSERT_EQ(ids.size(), 1u);
  env_.advance(std::chrono::seconds(3));
  TVL_ASSERT_OK(purge({ids[0]}));
  struct Case {
    const char* column;
    const char* sql;
    const char* at;
  } cases[] = {
      {"item created", "SELECT created_at FROM trash_items WHERE id=?1", "2030-01-02T00:00:00.000Z"},
      {"purge confirmed", "SELECT confirmed_at FROM trash_purges WHERE item_id=?1", "2030-01-02T00:00:03.000Z"},
      {"purge finished", "SELECT finished_at FROM trash_purges WHERE item_id=?1", "2030-01-02T00:00:03.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(query<std::string>(c.sql, ids[0]), c.at);
  }
}

TEST_F(PurgeTest, PurgedItemsBlockRollbackOfTheirTransaction) {
  test::write_file(game_ / "big.bin", std::string(1000, 'x'));
  const auto ids = trashed({(game_ / "big.bin").string()});
  ASSERT_EQ(ids.size(), 1u);
  const std::string txn = trash_transaction(ids[0]);

  auto freed = purge({ids[0]});
  TVL_ASSERT_OK(freed);
  EXPECT_EQ(*freed, 1000u);
  EXPECT_FALSE(fs::exists(layout().trash_entry(ids[0])));
  EXPECT_EQ(purge_status(ids[0]), "done");
  EXPECT_FALSE(query<std::optional<std::string>>("SELECT finished_at FROM trash_purges WHERE item_id=?1", ids[0])
                   .value_or("")
                   .empty());
  EXPECT_TRUE(listed_ids(Restored::Include).empty());
  // The row stays; only the purge record hides it.
  EXPECT_EQ(count("trash_items"), 1);

  auto restore = plan_restore(engine(), ids, Overwrite::Refuse);
  ASSERT_FALSE(restore);
  EXPECT_TRUE(restore.error().is(error::Kind::NotFound));

  auto rolled = engine().rollback_desktop_transaction(txn);
  ASSERT_FALSE(rolled);
  EXPECT_TRUE(rolled.error().is(error::Kind::Conflict));
  EXPECT_EQ(rolled.error().detail(), "此事务包含用户已确认永久清空的回收站项，不能回滚");
  EXPECT_FALSE(fs::exists(game_ / "big.bin"));
}

// A change that could not be fully undone may have left the user's only
// copy of a file in the trash: neither the item it moved there nor the item
// a restore took from is deleted for good until that change is rolled back.
TEST_F(PurgeTest, ItemsOfAPartlyRolledBackChangeAreKept) {
  // The trash lists the items such a change still needs, marked as kept
  // for it, and refuses the purge of each for that reason.
  const struct {
    const char* name;
    bool restored;  // the partly undone change is the item's restore
    const char* key;
  } cases[] = {{"the change that trashed it", false, "trash.kept_for_rollback"},
               {"a restore of it", true, "trash.kept_for_rollback"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = game_ / c.name / "kept.txt";
    test::write_file(file, "kept");
    const auto ids = trashed({file.string()});
    ASSERT_EQ(ids.size(), 1u);
    std::string change = trash_transaction(ids[0]);
    if (c.restored) {
      auto restore = plan_restore(engine(), ids, Overwrite::Refuse);
      TVL_ASSERT_OK(restore);
      ASSERT_TRUE(apply(restore->id));
      change = restore->id;
    }
    run("UPDATE file_transactions SET status='partly_rolled_back' WHERE id=?1", change);

    auto refused = purge({ids[0]});
    ASSERT_FALSE(refused);
    auto shown = refused.error().presentation();
    EXPECT_EQ(shown.key, c.key) << refused.error().debug();
    EXPECT_TRUE(refused.error().is(error::Kind::Conflict));
    EXPECT_EQ(shown.args["path"], tvl::paths::display_path(file));
    auto listed = list_trash(engine(), Restored::Include);
    TVL_ASSERT_OK(listed);
    const auto item = std::ranges::find(*listed, ids[0], &TrashItem::id);
    ASSERT_NE(item, listed->end()) << "listed";
    // Marked kept only while its bytes are in the trash: restored, they are
    // in the game, and only its folder is kept for the restore's undo.
    EXPECT_EQ(item->kept_for_rollback, !c.restored);
    EXPECT_TRUE(fs::exists(layout().trash_entry(ids[0])));
    EXPECT_EQ(purge_status(ids[0]), std::nullopt);

    // Once the change is settled the item purges as any other.
    run("UPDATE file_transactions SET status='committed' WHERE id=?1", change);
    TVL_ASSERT_OK(purge({ids[0]}));
    EXPECT_FALSE(fs::exists(layout().trash_entry(ids[0])));
  }
}

// A restored item purged afterwards: undoing the restore would have to bring
// the file back into an item the user emptied for good.
TEST_F(PurgeTest, PurgedRestoredItemBlocksRollbackOfTheRestore) {
  test::write_file(game_ / "save" / "slot1.sav", "slot");
  const auto ids = trashed({(game_ / "save" / "slot1.sav").string()});
  ASSERT_EQ(ids.size(), 1u);
  auto restore = plan_restore(engine(), ids, Overwrite::Refuse);
  TVL_ASSERT_OK(restore);
  ASSERT_TRUE(apply(restore->id));
  auto freed = purge({ids[0]});
  TVL_ASSERT_OK(freed);

  auto rolled = engine().rollback_desktop_transaction(restore->id);
  ASSERT_FALSE(rolled);
  EXPECT_TRUE(rolled.error().is(error::Kind::Conflict)) << rolled.error().debug();
  EXPECT_EQ(rolled.error().detail(), "此事务包含用户已确认永久清空的回收站项，不能回滚");
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions WHERE id=?1", restore->id), "committed");
  EXPECT_EQ(test::read_file(game_ / "save" / "slot1.sav"), "slot");
  EXPECT_FALSE(fs::exists(layout().trash_entry(ids[0])));
  expect_engine_free();
}

// A restore that never finished does not count as restoring its item, so
// the item can be purged meanwhile. Recovery must still settle the restore:
// the item's folder is not made again, the file stays where the restore put
// it, and the record says so.
TEST_F(PurgeTest, InterruptedRestoreOfAPurgedItemIsSettled) {
  test::write_file(game_ / "save" / "slot1.sav", "slot");
  const auto ids = trashed({(game_ / "save" / "slot1.sav").string()});
  ASSERT_EQ(ids.size(), 1u);
  auto restore = plan_restore(engine(), ids, Overwrite::Refuse);
  TVL_ASSERT_OK(restore);
  ASSERT_TRUE(apply(restore->id));
  std::vector<transaction::JournalEntry> journal;
  {
    auto conn = engine().db().conn();
    auto text = conn->query_row<std::string>("SELECT journal_json FROM file_transactions WHERE id=?1", restore->id);
    ASSERT_TRUE(text);
    auto decoded = transaction::FileEngine::decode_journal(*conn, restore->id, *text);
    TVL_ASSERT_OK(decoded);
    journal = std::move(*decoded);
  }
  // As if the process had stopped before the restore committed.
  ASSERT_TRUE(engine().save_journal(restore->id, transaction::TransactionStatus::Applying, journal));
  auto freed = purge({ids[0]});
  TVL_ASSERT_OK(freed);

  auto recovered = engine().recover_interrupted();
  TVL_ASSERT_OK(recovered);
  EXPECT_EQ(*recovered, std::vector<std::string>{restore->id});
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions WHERE id=?1", restore->id), "rolled_back");
  EXPECT_EQ(test::read_file(game_ / "save" / "slot1.sav"), "slot");
  EXPECT_FALSE(fs::exists(layout().trash_entry(ids[0])));
  const auto error = query<std::optional<std::string>>("SELECT error FROM file_transactions WHERE id=?1", restore->id);
  EXPECT_NE(error.value_or("").find((game_ / "save" / "slot1.sav").string()), std::string::npos) << error.value_or("");
  expect_engine_free();
}

TEST_F(PurgeTest, LinksPlantedInsideTheTrashDeleteNothingOutside) {
  test::write_file(game_ / "modfolder" / "a.txt", "a");
  test::write_file(game_ / "modfolder" / "sub" / "b.txt", "bb");
  const auto ids = trashed({(game_ / "modfolder").string()});
  ASSERT_EQ(ids.size(), 1u);
  const fs::path item = layout().trash_entry(ids[0]);
  const fs::path outside = base_ / "precious";
  test::write_file(outside / "keep.txt", "keep");
  test::write_file(outside / "deep" / "keep2.txt", "keep2");
  // Links to the outside at every level of the item: inside the payload,
  // as a payload subdirectory, and in place of the manifest.
  fs::create_directory_symlink(outside, item / "payload" / "to_outside");
  fs::remove_all(item / "payload" / "sub");
  fs::create_directory_symlink(outside / "deep", item / "payload" / "sub");
  fs::remove(item / "manifest.json");
  fs::create_symlink(outside / "keep.txt", item / "manifest.json");

  auto freed = purge({ids[0]});
  TVL_ASSERT_OK(freed);
  EXPECT_EQ(*freed, 3u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(test::read_file(outside / "deep" / "keep2.txt"), "keep2");
}

TEST_F(PurgeTest, ItemDirectoryReplacedByALinkIsRefused) {
  test::write_file(game_ / "a.txt", "a");
  test::write_file(game_ / "b.txt", "b");
  const auto ids = trashed({(game_ / "a.txt").string(), (game_ / "b.txt").string()});
  ASSERT_EQ(ids.size(), 2u);
  const fs::path outside = base_ / "decoy";
  test::write_file(outside / "payload", "victim");
  test::write_file(outside / "manifest.json", "{}");

  struct Case {
    const char* name;
    fs::path target;  // where the planted link at the item's place points
    bool own_message;  // refused by the identity rule rather than containment
  } cases[] = {
      {"outside the trash", outside, false},
      {"another item", layout().trash_entry(ids[0]), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path planted = layout().trash_entry(ids[1]);
    fs::rename(planted, base_ / "parked");
    fs::create_directory_symlink(c.target, planted);
    // The good item first: the refusal comes before anything is deleted.
    auto r = purge({ids[0], ids[1]});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::PathEscape)) << r.error().display();
    if (c.own_message) {
      EXPECT_EQ(r.error().detail(), (planted / "payload").string());
    }
    EXPECT_EQ(test::read_file(outside / "payload"), "victim");
    EXPECT_EQ(test::read_file(layout().trash_entry(ids[0]) / "payload"), "a");
    EXPECT_EQ(count("trash_purges"), 0);
    fs::remove(planted);
    fs::rename(base_ / "parked", planted);
  }
}

TEST_F(PurgeTest, TrashReplacedByALinkIsRefused) {
  test::write_file(game_ / "a.txt", "a");
  const auto ids = trashed({(game_ / "a.txt").string()});
  ASSERT_EQ(ids.size(), 1u);
  const fs::path real = base_ / "real-trash";
  fs::rename(layout().trash(), real);
  fs::create_directory_symlink(real, layout().trash());
  auto r = purge({ids[0]});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(error::Kind::Denied)) << r.error().display();
  EXPECT_EQ(test::read_file(real / ids[0] / "payload"), "a");
  EXPECT_EQ(count("trash_purges"), 0);
}

TEST_F(PurgeTest, RefusesBadRequestsBeforeDeletingAnything) {
  test::write_file(game_ / "a.txt", "a");
  const auto ids = trashed({(game_ / "a.txt").string()});
  ASSERT_EQ(ids.size(), 1u);
  const std::string good = ids[0];
  // Listed rows whose id or payload path do not name their own directory.
  TVL_ASSERT_OK(rows::insert_trash_item(db(), {.id = "trash_x.y",
                                               .original_path = "/g/x",
                                               .trash_path = layout().trash_entry("trash_x.y") / "payload",
                                               .size = 1,
                                               .transaction_id = trash_transaction(good),
                                               .label = "x"}));
  TVL_ASSERT_OK(rows::insert_trash_item(db(), {.id = "trash_elsewhere",
                                               .original_path = "/g/y",
                                               .trash_path = game_ / "payload",
                                               .size = 1,
                                               .transaction_id = trash_transaction(good),
                                               .label = "y"}));

  std::vector<std::string> too_many(kMaxPurgeIds + 1, good);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string word;
    error::Kind kind;
    std::string message;
  } cases[] = {
      {"no confirmation", {good}, "", error::Kind::Denied, "缺少清空回收站确认"},
      {"lower-case confirmation", {good}, "purge_trash", error::Kind::Denied, "缺少清空回收站确认"},
      {"no ids", {}, std::string(kPurgeConfirmation), error::Kind::Invalid, "清空项目数量应在1至5000之间"},
      {"too many ids", too_many, std::string(kPurgeConfirmation), error::Kind::Invalid, "清空项目数量应在1至5000之间"},
      {"duplicate id", {good, good}, std::string(kPurgeConfirmation), error::Kind::Invalid, "清空项目ID重复"},
      {"unknown id after a good one", {good, "trash_nope"}, std::string(kPurgeConfirmation), error::Kind::NotFound,
       "trash_nope"},
      {"malformed id", {good, "trash_x.y"}, std::string(kPurgeConfirmation), error::Kind::PathEscape,
       (layout().trash_entry("trash_x.y") / "payload").string()},
      {"payload outside its directory", {good, "trash_elsewhere"}, std::string(kPurgeConfirmation),
       error::Kind::PathEscape, (game_ / "payload").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = purge(c.ids, c.word);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_EQ(r.error().detail(), c.message);
    EXPECT_EQ(test::read_file(layout().trash_entry(good) / "payload"), "a");
    EXPECT_EQ(count("trash_purges"), 0);
  }
}

TEST_F(PurgeTest, ExactlyTheLargestBatchProceeds) {
  // Ten thousand durable single-statement commits would test the disk, not
  // the purge.
  run("PRAGMA synchronous=OFF");
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "txn_c", .kind = "internal", .status = "committed"}));
  std::vector<std::string> ids;
  {
    auto conn = engine().db().conn();
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    for (std::size_t i = 0; i < kMaxPurgeIds; ++i) {
      ids.push_back("trash_" + std::to_string(i));
      TVL_ASSERT_OK(rows::insert_trash_item(conn, {.id = ids.back(),
                                                   .original_path = "/g/x",
                                                   .trash_path = layout().trash_entry(ids.back()) / "payload",
                                                   .size = 5,
                                                   .transaction_id = "txn_c",
                                                   .label = "x"}));
    }
    ASSERT_TRUE(tx->commit());
  }
  // Directories already gone: marked done, nothing counted.
  auto freed = purge(ids);
  TVL_ASSERT_OK(freed);
  EXPECT_EQ(*freed, 0u);
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM trash_purges WHERE status='done'"),
            static_cast<std::int64_t>(kMaxPurgeIds));
  EXPECT_TRUE(listed_ids(Restored::Include).empty());
}

TEST_F(PurgeTest, RestoredItemsFreeNothingAndPendingPurgesRetry) {
  test::write_file(game_ / "r.txt", "restored");
  test::write_file(game_ / "a.txt", "first");
  test::write_file(game_ / "p.txt", "pending!");
  test::write_file(game_ / "u.txt", "untouched");
  const auto ids = trashed({(game_ / "r.txt").string(), (game_ / "a.txt").string(), (game_ / "p.txt").string(),
                            (game_ / "u.txt").string()});
  ASSERT_EQ(ids.size(), 4u);
  auto restore = plan_restore(engine(), std::vector<std::string>{ids[0]}, Overwrite::Refuse);
  TVL_ASSERT_OK(restore);
  ASSERT_TRUE(apply(restore->id));

  // Only the manifest is left of a restored item: its directory goes, and
  // nothing is counted as freed.
  auto restored = purge({ids[0]});
  TVL_ASSERT_OK(restored);
  EXPECT_EQ(*restored, 0u);
  EXPECT_FALSE(fs::exists(layout().trash_entry(ids[0])));
  EXPECT_EQ(test::read_file(game_ / "r.txt"), "restored");

  // The third item's purge fails after its directory went: the one before
  // it stays purged, it stays "pending" and listed, the last is not reached.
  run("CREATE TRIGGER fail_done BEFORE UPDATE OF status ON trash_purges WHEN NEW.item_id='" + ids[2] +
      "' AND NEW.status='done' BEGIN SELECT RAISE(ABORT,'disk gone'); END");
  auto failed = purge({ids[1], ids[2], ids[3]});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(error::Kind::Db)) << failed.error().display();
  EXPECT_EQ(purge_status(ids[1]), "done");
  EXPECT_FALSE(fs::exists(layout().trash_entry(ids[1])));
  EXPECT_EQ(purge_status(ids[2]), "pending");
  auto still = listed_ids(Restored::Include);
  std::sort(still.begin(), still.end());
  auto expected = std::vector<std::string>{ids[2], ids[3]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(still, expected);
  EXPECT_EQ(purge_status(ids[3]), std::nullopt);
  EXPECT_EQ(test::read_file(layout().trash_entry(ids[3]) / "payload"), "untouched");

  run("DROP TRIGGER fail_done");
  const auto confirmed = query<std::string>("SELECT confirmed_at FROM trash_purges WHERE item_id=?1", ids[2]);
  auto retried = purge({ids[2], ids[3]});
  TVL_ASSERT_OK(retried);
  // The pending item's payload was already deleted: only the last counts.
  EXPECT_EQ(*retried, 9u);
  EXPECT_EQ(purge_status(ids[2]), "done");
  EXPECT_EQ(query<std::string>("SELECT confirmed_at FROM trash_purges WHERE item_id=?1", ids[2]), confirmed);
  EXPECT_TRUE(listed_ids(Restored::Include).empty());
}

// A purge writes its marks for the whole batch at once: the pending marks,
// then the directories moved into the trash's ".purging" folder, then the
// done marks, then the deletions. Stopped after any of those stages, the
// next purge finishes the work: what was set aside for pending items goes
// back to its place and is purged (and counted) again, and what was left in
// ".purging" for done items is deleted.
TEST_F(PurgeTest, APurgeStoppedAtAnyStageIsFinishedByTheNext) {
  struct Case {
    const char* name;
    bool moved_aside;
    bool marked_done;
    std::uint64_t freed;  // by the purge that follows
  } cases[] = {
      {"after the pending marks", false, false, 7u},
      {"after moving aside", true, false, 7u},
      {"after the done marks", true, true, 4u},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n++);
    test::write_file(game_ / a, "abc");
    test::write_file(game_ / b, "defg");
    const auto ids = trashed({(game_ / a).string(), (game_ / b).string()});
    ASSERT_EQ(ids.size(), 2u);
    const fs::path holding = layout().trash() / ".purging";
    for (const auto& id : ids) {
      run("INSERT INTO trash_purges(item_id,status,confirmed_at) VALUES ('" + id + "','" +
          (c.marked_done ? "done" : "pending") + "','t')");
      if (c.moved_aside) {
        fs::create_directories(holding);
        fs::rename(layout().trash_entry(id), holding / id);
      }
    }
    std::vector<std::string> again;
    if (!c.marked_done) again = ids;
    else {
      test::write_file(game_ / ("c" + a), "hijk");
      again = trashed({(game_ / ("c" + a)).string()});
    }
    auto freed = purge(again);
    TVL_ASSERT_OK(freed);
    EXPECT_EQ(*freed, c.freed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(holding)));
    for (const auto& id : again) {
      EXPECT_EQ(purge_status(id), "done");
      EXPECT_FALSE(fs::exists(layout().trash_entry(id)));
    }
    for (const auto& id : ids) EXPECT_EQ(purge_status(id), "done");
    EXPECT_TRUE(listed_ids(Restored::Include).empty());
  }
}

// Whatever stands where the holding folder goes is cleared without being
// followed: a file, or a link to a folder outside, whose contents stay.
TEST_F(PurgeTest, WhatStandsWhereTheHoldingFolderGoesIsClearedNotFollowed) {
  const fs::path holding = layout().trash() / ".purging";
  const fs::path outside = base_ / "precious";
  test::write_file(outside / "keep.txt", "keep");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a file", [&] { test::write_file(holding, "not a folder"); }},
      {"a link to a folder outside", [&] { fs::create_directory_symlink(outside, holding); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = game_ / ("f" + std::to_string(n++));
    test::write_file(file, "xy");
    const auto ids = trashed({file.string()});
    ASSERT_EQ(ids.size(), 1u);
    c.plant();
    auto freed = purge(ids);
    TVL_ASSERT_OK(freed);
    EXPECT_EQ(*freed, 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(holding)));
    EXPECT_FALSE(fs::exists(layout().trash_entry(ids[0])));
    EXPECT_EQ(purge_status(ids[0]), "done");
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");
  }
}

// A purge of fifty items killed while it sets their folders aside, or while
// it deletes them: after the next start every item it had not taken off the
// list is listed again, in its place and purgeable, nothing is left in the
// holding folder, and purging what is listed frees every byte.
TEST_F(PurgeTest, APurgeKilledMidwayLeavesTheRestListedAndAPurgeFreesEveryByte) {
  struct Case {
    const char* name;
    PurgeStep step;
    bool listed_after;  // the killed purge's items are listed after the next start
  } cases[] = {
      {"while setting aside", PurgeStep::SetAside, true},
      {"while deleting", PurgeStep::Deleted, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) {
      const fs::path file = game_ / fmt::format("k{}-{}.txt", n, i);
      test::write_file(file, std::string(static_cast<std::size_t>(i + 1), 'x'));
      paths.push_back(file.string());
    }
    ++n;
    const fs::path kept = game_ / fmt::format("kept{}.txt", n);
    test::write_file(kept, "not purged");
    const auto ids = trashed(paths);
    ASSERT_EQ(ids.size(), 50u);
    const auto other = trashed({kept.string()});
    ASSERT_EQ(other.size(), 1u);

    auto exit = in_killed_child(1 << 30, [&](transaction::FileEngine& child) {
      PurgeStepProbe probe([&c, seen = 0](PurgeStep step, const std::string&) mutable {
        if (step == c.step && ++seen == 20) ::raise(SIGKILL);
      });
      (void)purge_trash(child, child.paths(), ids, kPurgeConfirmation);
    });
    ASSERT_TRUE(exit.killed()) << exit.status;
    ASSERT_TRUE(fs::exists(layout().trash() / ".purging"));

    // The next start.
    TVL_ASSERT_OK(settle_interrupted_purges(engine()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout().trash() / ".purging")));
    auto listed = listed_ids(Restored::Include);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = other;
    if (c.listed_after) expected.insert(expected.end(), ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    auto entries = trash_entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected) << "a folder is in the trash that nothing lists, or one listed is missing";
    for (const auto& id : ids) EXPECT_EQ(purge_status(id), c.listed_after ? "pending" : "done") << id;

    auto items = list_trash(engine(), Restored::Include);
    TVL_ASSERT_OK(items);
    std::uint64_t sizes = 0;
    for (const auto& item : *items) {
      EXPECT_TRUE(item.exists) << item.id;
      sizes += item.size;
    }
    auto freed = purge(listed);
    TVL_ASSERT_OK(freed);
    EXPECT_EQ(*freed, sizes);
    EXPECT_TRUE(trash_entries().empty());
    EXPECT_TRUE(listed_ids(Restored::Include).empty());
  }
  expect_engine_free();
}

// The start-up settling, case by case: in the holding folder, a folder of
// an item marked done is deleted, one of an item still pending goes back to
// its place (and is purgeable), one whose place is taken or that names no
// item is deleted; a pending item whose folder is gone is marked done.
TEST_F(PurgeTest, TheStartUpSettlesWhatAStoppedPurgeLeft) {
  const fs::path holding = layout().trash() / ".purging";
  struct Case {
    const char* name;
    std::string record;  // purge record written for the item ("" none)
    bool set_aside;      // its folder moved into the holding folder
    bool place_taken;    // and another folder made where it was
    bool removed;        // its folder deleted outright
    std::optional<std::string> status_after;
    bool listed_after;
  } cases[] = {
      {"set aside, marked done", "done", true, false, false, "done", false},
      {"set aside, pending", "pending", true, false, false, "pending", true},
      {"set aside, pending, its place taken", "pending", true, true, false, "pending", true},
      {"pending, its folder gone", "pending", false, false, true, "done", false},
      {"pending, its folder there", "pending", false, false, false, "pending", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = game_ / fmt::format("s{}.txt", n++);
    test::write_file(file, "settled");
    const auto ids = trashed({file.string()});
    ASSERT_EQ(ids.size(), 1u);
    const std::string& id = ids[0];
    const fs::path place = layout().trash_entry(id);
    if (!c.record.empty())
      run("INSERT INTO trash_purges(item_id,status,confirmed_at) VALUES ('" + id + "','" + c.record + "','t')");
    if (c.set_aside) {
      fs::create_directories(holding);
      fs::rename(place, holding / id);
    }
    if (c.place_taken) test::write_file(place / "payload", "taken");
    if (c.removed) fs::remove_all(place);
    fs::create_directories(holding / "not-an-item");
    test::write_file(holding / "not-an-item" / "f", "x");

    TVL_ASSERT_OK(settle_interrupted_purges(engine()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(holding)));
    EXPECT_EQ(purge_status(id), c.status_after);
    const auto listed = listed_ids(Restored::Include);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), id) != listed.end(), c.listed_after);
    if (c.listed_after) {
      EXPECT_EQ(test::read_file(place / "payload"), c.place_taken ? "taken" : "settled");
      auto freed = purge({id});
      TVL_ASSERT_OK(freed);
      EXPECT_EQ(*freed, 7u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
    }
    EXPECT_TRUE(trash_entries().empty());
  }
  // No trash folder at all: nothing to settle.
  fs::remove_all(layout().trash());
  TVL_ASSERT_OK(settle_interrupted_purges(engine()));
}

}  // namespace
}  // namespace tvl::trash::testing
