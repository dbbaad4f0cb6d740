// Listing the trash and restoring items through reviewed plans.

#include "fixture.h"
#include "result_matchers.h"

namespace tvl::trash::testing {
namespace {

// Tests that call trashed() work with real files, so a payload sits in the trash entry and can be
// moved back. Tests that call item_row() have database rows only and stop at listing or at a
// refused plan.
class RestoreTest : public TrashFixture {
 protected:
  // A committed (or otherwise) trash transaction with one item row, without
  // files: for listing rules that depend only on the rows.
  void item_row(const std::string& id, const std::string& txn, const std::string& status,
                const std::string& created_at) {
    // Ignoring the conflict lets several items share one transaction: a second call with "txn_c"
    // keeps the row already there. The status passed for a repeated id therefore has no effect;
    // the first call decides it.
    TVL_ASSERT_OK(rows::insert_file_transaction(
        db(), {.id = txn, .kind = "internal", .status = status, .finished_at = "2026-01-01T00:00:00.000Z"},
        rows::OnConflict::Ignore));
    TVL_ASSERT_OK(rows::insert_trash_item(db(), {.id = id,
                                                 .original_path = game_ / id,
                                                 .trash_path = layout().trash_entry(id) / "payload",
                                                 .size = 1,
                                                 .transaction_id = txn,
                                                 .label = "l",
                                                 .created_at = created_at}));
  }
};

TEST_F(RestoreTest, RestoresByteForByteAndRollsBack) {
  // The NUL in the middle would cut a C-string copy short, and \xff is not valid UTF-8, so
  // handling the content as text would show up as a difference. The array holds 14 bytes with its
  // final NUL. The space after \xff ends the hex escape; without it the following "da" would be
  // read as more hex digits.
  const char raw[] = "bin\0ary\xff data";
  std::string bytes(raw, sizeof(raw));  // the terminating NUL too
  test::write_file(game_ / "save" / "slot1.sav", bytes);
  const auto ids = trashed({(game_ / "save" / "slot1.sav").string()});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  EXPECT_FALSE(fs::exists(game_ / "save" / "slot1.sav"));

  auto plan = plan_restore(engine(), std::vector<std::string>{id}, Overwrite::Refuse);
  TVL_ASSERT_OK(plan);
  EXPECT_EQ(plan->summary, "还原回收站文件");
  EXPECT_EQ(query<std::string>("SELECT kind FROM file_transactions WHERE id=?1", plan->id), "internal");
  // The link between item and restore transaction is written while planning, before any file
  // moves. A link alone therefore does not mean restored; the status of its transaction has to be
  // looked at as well.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM trash_restore_links WHERE item_id=?1 AND transaction_id=?2",
                                id, plan->id),
            1);
  ASSERT_EQ(plan->entries.size(), 1u);
  // A restore is planned as an operation from the payload inside the trash entry to the path the
  // file was trashed from.
  EXPECT_EQ(plan->entries[0].operation.src, layout().trash_entry(id) / "payload");
  EXPECT_EQ(plan->entries[0].operation.dst, game_ / "save" / "slot1.sav");
  // Planned only: still listed as not restored.
  EXPECT_EQ(listed_ids(Restored::Exclude), std::vector<std::string>{id});

  ASSERT_TRUE(apply(plan->id));
  EXPECT_EQ(test::read_file(game_ / "save" / "slot1.sav"), bytes);
  EXPECT_TRUE(listed_ids(Restored::Exclude).empty());
  auto all = list_trash(engine(), Restored::Include);
  TVL_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  // The restore time is taken from the transaction's finished_at, so the two must match exactly
  // rather than be merely close.
  EXPECT_EQ(all->front().restored_at,
            query<std::optional<std::string>>("SELECT finished_at FROM file_transactions WHERE id=?1", plan->id));
  // The payload has moved out, yet the manifest stays behind in the entry directory. The exists
  // flag must therefore follow the payload, not the directory.
  EXPECT_FALSE(all->front().exists);
  EXPECT_TRUE(fs::exists(layout().trash_entry(id) / "manifest.json"));

  // An item that is already restored is refused in the same way as an unknown id: NotFound, with
  // the id as detail.
  auto again = plan_restore(engine(), std::vector<std::string>{id}, Overwrite::Refuse);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(error::Kind::NotFound));
  EXPECT_EQ(again.error().detail(), id);

  // Rolling the restore back puts the payload back into the trash.
  ASSERT_TRUE(engine().rollback_desktop_transaction(plan->id));
  EXPECT_FALSE(fs::exists(game_ / "save" / "slot1.sav"));
  EXPECT_EQ(test::read_file(layout().trash_entry(id) / "payload"), bytes);
  EXPECT_EQ(listed_ids(Restored::Exclude), std::vector<std::string>{id});
}

TEST_F(RestoreTest, ListsOnlyCommittedUnpurgedItemsNewestFirst) {
  // These four carry the newest date, 01-05, so any of them slipping through the status filter
  // would appear at the front of the list.
  item_row("trash_planned", "txn_p", "planned", "2026-01-05T00:00:00.000Z");
  item_row("trash_approved", "txn_a", "approved", "2026-01-05T00:00:00.000Z");
  item_row("trash_failed", "txn_f", "failed", "2026-01-05T00:00:00.000Z");
  item_row("trash_rolled", "txn_r", "rolled_back", "2026-01-05T00:00:00.000Z");
  // The rows go in as 01-01, 01-03, 01-02, 01-04, which is neither ascending nor descending, so
  // the expected order can only come from sorting on created_at.
  item_row("trash_old", "txn_c", "committed", "2026-01-01T00:00:00.000Z");
  item_row("trash_new", "txn_c", "committed", "2026-01-03T00:00:00.000Z");
  item_row("trash_pending", "txn_c", "committed", "2026-01-02T00:00:00.000Z");
  item_row("trash_done", "txn_c", "committed", "2026-01-04T00:00:00.000Z");
  // A purge hides an item only once it is done. The pending one stays listed between new and old,
  // while trash_done, dated 01-04, would otherwise come first.
  run("INSERT INTO trash_purges (item_id,status,confirmed_at) VALUES ('trash_pending','pending','t')");
  run("INSERT INTO trash_purges (item_id,status,confirmed_at) VALUES ('trash_done','done','t')");
  EXPECT_EQ(listed_ids(Restored::Include), (std::vector<std::string>{"trash_new", "trash_pending", "trash_old"}));

  // A restore link counts once its plan has committed, and stops counting
  // when that plan is rolled back.
  struct Case {
    const char* name;
    const char* status;
    bool restored;
  } cases[] = {{"planned restore", "planned", false},
               {"committed restore", "committed", true},
               {"rolled back restore", "rolled_back", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the id txn_restore with another status, so the link and the transaction
    // left by the previous case are cleared first.
    run("DELETE FROM trash_restore_links");
    run("DELETE FROM file_transactions WHERE id='txn_restore'");
    // finished_at is filled in for every case, even the planned one, so the status alone has to
    // decide whether the item counts as restored.
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "txn_restore",
                                                       .kind = "internal",
                                                       .status = c.status,
                                                       .finished_at = "2026-02-02T00:00:00.000Z"}));
    run("INSERT INTO trash_restore_links (item_id,transaction_id) VALUES ('trash_old','txn_restore')");
    auto all = list_trash(engine(), Restored::Include);
    TVL_ASSERT_OK(all);
    ASSERT_EQ(all->size(), 3u);
    // With newest first, back() is trash_old, dated 01-01, which is the item the link points to.
    EXPECT_EQ(all->back().restored_at.has_value(), c.restored);
    if (c.restored) {
      EXPECT_EQ(*all->back().restored_at, "2026-02-02T00:00:00.000Z");
    }
    // Of the three listed items only trash_old is linked, so excluding restored ones leaves two
    // after a commit and three otherwise.
    EXPECT_EQ(listed_ids(Restored::Exclude).size(), c.restored ? 2u : 3u);
  }
}

TEST_F(RestoreTest, ReplacementItemsNeedTheReplacementRolledBack) {
  // The items need separate transactions, because the replacement below is recorded against txn_c
  // as a whole and would otherwise cover both.
  item_row("trash_replaced", "txn_c", "committed", "2026-01-01T00:00:00.000Z");
  item_row("trash_plain", "txn_d", "committed", "2026-01-01T00:00:00.000Z");
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "inst_a", .name = "a"}));
  TVL_ASSERT_OK(rows::insert_install(db(), {.id = "inst_b", .name = "b"}));
  TVL_ASSERT_OK(rows::insert_install_replacement(
      db(), {.transaction_id = "txn_c", .replaced_install_id = "inst_a", .replacement_install_id = "inst_b"}));
  auto items = list_trash(engine(), Restored::Exclude);
  ASSERT_TRUE(items);
  for (const auto& item : *items) EXPECT_EQ(item.restore_requires_rollback, item.id == "trash_replaced") << item.id;

  const auto plans = count("file_transactions");
  // The plain item comes first and could be restored by itself. One replaced item still refuses
  // the whole request, and the counts below check that no transaction or link is left from the
  // part already accepted.
  auto r = plan_restore(engine(), std::vector<std::string>{"trash_plain", "trash_replaced"}, Overwrite::Refuse);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(error::Kind::Denied));
  EXPECT_EQ(r.error().detail(), "这些文件属于模组替换事务，请通过回滚替换事务恢复旧文件");
  EXPECT_EQ(count("file_transactions"), plans);
  EXPECT_EQ(count("trash_restore_links"), 0);
}

TEST_F(RestoreTest, RefusesOccupiedDestinationsAndRepeatedIds) {
  test::write_file(game_ / "a.txt", "old");
  const auto ids = trashed({(game_ / "a.txt").string()});
  ASSERT_EQ(ids.size(), 1u);
  // Writing the path again after trashing makes the destination occupied, with content that
  // differs from the payload, so the final read can tell which of the two survived.
  test::write_file(game_ / "a.txt", "new");

  // The last two cases pass Overwrite::Replace so that the occupied a.txt cannot be the reason for
  // refusal. Naming one id twice would give two operations on the same paths.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    Overwrite overwrite;
    error::Kind kind;
    std::string message;
  } cases[] = {
      {"occupied", {ids[0]}, Overwrite::Refuse, error::Kind::Conflict, "目标已存在: " + (game_ / "a.txt").string()},
      {"same id twice", {ids[0], ids[0]}, Overwrite::Replace, error::Kind::Conflict,
       "同一计划不能重复修改或包含另一个操作路径"},
      {"unknown id", {ids[0], "trash_nope"}, Overwrite::Replace, error::Kind::NotFound, "trash_nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trashing a.txt has already recorded a transaction, so the count is compared with a baseline
    // instead of zero. Links can be compared with zero because only restore plans add them.
    const auto plans = count("file_transactions");
    auto r = plan_restore(engine(), c.ids, c.overwrite);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_EQ(r.error().detail(), c.message);
    EXPECT_EQ(count("file_transactions"), plans);
    EXPECT_EQ(count("trash_restore_links"), 0);
  }

  // With overwrite the plan replaces the current file, which the engine
  // parks like any replaced target.
  auto plan = plan_restore(engine(), std::vector<std::string>{ids[0]}, Overwrite::Replace);
  TVL_ASSERT_OK(plan);
  ASSERT_EQ(plan->entries.size(), 1u);
  EXPECT_EQ(plan->entries[0].impact, "overwrite");
  ASSERT_TRUE(apply(plan->id));
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "old");
}

TEST_F(RestoreTest, UnregisteredRootRefusesTheRestore) {
  test::write_file(game_ / "a.txt", "a");
  const auto ids = trashed({(game_ / "a.txt").string()});
  ASSERT_EQ(ids.size(), 1u);
  // The original path lies under a root that is now no longer registered. The item and its payload
  // are still there, so the refusal comes from the path check and not from a missing item.
  run("DELETE FROM games");
  auto r = plan_restore(engine(), ids, Overwrite::Refuse);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(error::Kind::PathEscape)) << r.error().display();
  EXPECT_FALSE(fs::exists(game_ / "a.txt"));
}

TEST_F(RestoreTest, UninstallClaimsReachTheOwnershipSeam) {
  test::write_file(game_ / "mod.esp", "esp");
  test::write_file(game_ / "other.txt", "o");
  // Two trash transactions; the first one was an uninstall of inst_1.
  auto ids = trashed({(game_ / "mod.esp").string()});
  const auto other = trashed({(game_ / "other.txt").string()});
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  ids.push_back(other[0]);
  const std::string txn = trash_transaction(ids[0]);
  // This row is what turns an item into a claim: mod.esp belongs to a transaction recorded for
  // inst_1, while other.txt has no such row and is passed as a destination only.
  TVL_ASSERT_OK(
      rows::insert_install_transaction(db(), {.install_id = "inst_1", .transaction_id = txn, .action = "uninstall"}));

  // The hook receives spans, which only borrow their elements, so they are copied into vectors to
  // be compared after the call has returned.
  struct Seen {
    std::vector<fs::path> destinations;
    std::vector<OwnershipClaim> claims;
  };
  std::vector<Seen> calls;
  bool refuse = false;
  // The hook goes into the fixture member because apply() takes just the plan id. It captures
  // calls and refuse by reference, so flipping refuse later changes its answer, and it must not
  // run after this test body ends.
  checks_ = OwnershipChecks{{},
                            [&](const transaction::FileEngine&, std::span<const fs::path> d,
                                std::span<const OwnershipClaim> c) -> Result<void> {
                              calls.push_back({{d.begin(), d.end()}, {c.begin(), c.end()}});
                              if (refuse) return fail(AppError::conflict("restore would overwrite inst_2"));
                              return {};
                            }};
  auto plan = plan_restore(engine(), ids, Overwrite::Refuse, checks_);
  TVL_ASSERT_OK(plan);
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<fs::path> destinations{game_ / "mod.esp", game_ / "other.txt"};
  EXPECT_EQ(calls[0].destinations, destinations);
  EXPECT_EQ(calls[0].claims, (std::vector<OwnershipClaim>{{"inst_1", game_ / "mod.esp"}}));

  // At apply time the claims come from the restore links, the original path
  // as stored.
  refuse = true;
  // The plan was accepted while refuse was false. Ownership is asked again at apply time, and a
  // refusal then must stop the restore before mod.esp appears in the game directory.
  auto applied = apply(plan->id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().detail(), "restore would overwrite inst_2");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].destinations, destinations);
  EXPECT_EQ(calls[1].claims, (std::vector<OwnershipClaim>{{"inst_1", game_ / "mod.esp"}}));
  EXPECT_FALSE(fs::exists(game_ / "mod.esp"));

  // The same refusal also blocks planning, with the hook's own message passed through unchanged.
  auto refused = plan_restore(engine(), ids, Overwrite::Refuse, checks_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "restore would overwrite inst_2");
}

}  // namespace
}  // namespace tvl::trash::testing
