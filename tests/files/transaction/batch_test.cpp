// Entries that only add new files and folders are applied in batches: one
// durable journal write records every rename of a batch before the first
// of them runs. A crash anywhere inside a batch must still recover to the
// exact earlier tree, deciding rename by rename from the identities.

#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apply_fixture.h"
#include "files/transaction/apply_impl.h"
#include "result_matchers.h"

namespace tvl::transaction::testing {
namespace {

class BatchTest : public ApplyTest {
 protected:
  // What start-up does: recover, then sweep.
  void start() {
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    ASSERT_TRUE(engine_->sweep_work_dirs());
  }

  // Applies `id` in a child that is killed right after the `kill_at`-th
  // rename of its `batch`-th batch (0: once the batch is journaled, before
  // its first rename). True when the child was killed there.
  bool killed_in_batch(const std::string& id, int batch, std::size_t kill_at) {
    // No database write kills this child: only the probe does.
    const auto end = in_killed_child(1 << 30, [&](FileEngine& e) {
      int batches = 0;
      detail::BatchRenameProbe probe([&](std::size_t renamed) {
        if (renamed == 0) ++batches;
        if (batches == batch && renamed == kill_at) ::raise(SIGKILL);
      });
      if (!e.with_local_agent_authority(true).apply_file_ops(id)) ::_exit(4);
    });
    EXPECT_TRUE(end.killed() || end.finished()) << end.status;
    return end.killed();
  }

  // Writes "a.txt" and plans nothing yet: 300 copies of it into "many",
  // batches of 128, 128 and 44 entries, the first making the folder.
  std::vector<FileOp> many_copies() {
    test::write_file(game_ / "a.txt", "A");
    std::vector<FileOp> ops;
    for (int i = 0; i < 300; ++i) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "many" / std::to_string(i)));
    return ops;
  }

  // Writes `count` files into "from" and plans nothing yet: their moves
  // into the existing folder "to", one volume, batches of 128, 128 and 44.
  std::vector<FileOp> many_moves(int count = 300) {
    fs::create_directories(game_ / "to");
    std::vector<FileOp> ops;
    for (int i = 0; i < count; ++i) {
      test::write_file(game_ / "from" / std::to_string(i), "moved " + std::to_string(i));
      ops.push_back(FileOp::move(game_ / "from" / std::to_string(i), game_ / "to" / std::to_string(i)));
    }
    return ops;
  }

  std::size_t journaled_renames(const std::string& id) {
    std::size_t n = 0;
    for (const auto& record : journal_of(id)) n += record.renames ? record.renames->size() : 0;
    return n;
  }
};

TEST_F(BatchTest, KillInsideABatchRecoversTheEarlierTree) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", std::string(3 << 20, 'b'));
  const auto before = everything_below(game_);
  const auto contents = tree_of(game_);
  // Two missing folders, four files and a folder: eight renames, all new.
  const std::vector<FileOp> ops{FileOp::copy(game_ / "a.txt", game_ / "n" / "m" / "a1"),
                                FileOp::copy(game_ / "b.txt", game_ / "n" / "m" / "b1"),
                                FileOp::copy(game_ / "a.txt", game_ / "n" / "c1"),
                                FileOp::write_text(game_ / "t.txt", "text"), FileOp::mkdir(game_ / "d"),
                                FileOp::copy(game_ / "b.txt", game_ / "n" / "m" / "b2")};
  constexpr std::size_t kRenames = 8;
  std::size_t killed_points = 0;
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LE(k, kRenames + 1);
    const auto id = plan(ops);
    if (!killed_in_batch(id, 1, k)) {
      // Past the last rename: the plan is applied and still undoes exactly.
      EXPECT_EQ(k, kRenames + 1);
      EXPECT_EQ(status_of(id), "committed");
      EXPECT_EQ(journaled_renames(id), kRenames);
      EXPECT_EQ(test::read_file(game_ / "n" / "m" / "b2"), std::string(3 << 20, 'b'));
      ASSERT_TRUE(agent().rollback_desktop_transaction(id));
      EXPECT_EQ(everything_below(game_), before);
      break;
    }
    ++killed_points;
    // The one record of the batch was durable before any rename ran.
    EXPECT_EQ(status_of(id), "applying");
    EXPECT_EQ(journaled_renames(id), kRenames);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(status_of(id), k == 0 ? "planned" : "rolled_back");  // no rename ran: planned again
    EXPECT_EQ(error_of(id).value_or(""), "");
    EXPECT_EQ(everything_below(game_), before);
    EXPECT_EQ(tree_of(game_), contents);
    EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));
    EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
  }
  EXPECT_EQ(killed_points, kRenames + 1);
}

// A plan larger than one batch: a crash in the second batch leaves the first
// one done and the second half journaled; recovery undoes both.
TEST_F(BatchTest, KillInALaterBatchRecoversTheEarlierTree) {
  const auto ops = many_copies();
  const auto before = everything_below(game_);
  const auto id = plan(ops);
  ASSERT_TRUE(killed_in_batch(id, 2, 5));
  EXPECT_EQ(status_of(id), "applying");
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), ops.size());
  EXPECT_EQ(records.front().state, JournalState::Done);
  EXPECT_EQ(records.back().state, JournalState::Pending);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(everything_below(game_), before);

  const auto again = plan(ops);
  ASSERT_FALSE(killed_in_batch(again, 99, 0));
  EXPECT_EQ(status_of(again), "committed");
  EXPECT_EQ(test::read_file(game_ / "many" / "299"), "A");
  ASSERT_TRUE(agent().rollback_desktop_transaction(again));
  EXPECT_EQ(everything_below(game_), before);
}

// Moves that replace nothing within one volume run in batches too: each
// batch's renames are journaled in one durable write before the first runs.
// A crash at any point of any batch recovers the exact earlier tree, every
// file back at its source with its content.
TEST_F(BatchTest, KillAnywhereInABatchOfMovesRecoversTheEarlierTree) {
  const auto ops = many_moves();
  const auto before = everything_below(game_);
  const auto contents = tree_of(game_);
  const struct {
    int batch;
    std::size_t kill_at;
  } kills[] = {{1, 0}, {1, 1}, {1, 127}, {1, 128}, {2, 0}, {2, 64}, {3, 0}, {3, 44}};
  for (const auto& k : kills) {
    SCOPED_TRACE(::testing::Message() << "batch " << k.batch << " after rename " << k.kill_at);
    const auto id = plan(ops);
    ASSERT_TRUE(killed_in_batch(id, k.batch, k.kill_at));
    EXPECT_EQ(status_of(id), "applying");
    // Every move of the batch was journaled before its first rename.
    const auto records = journal_of(id);
    ASSERT_EQ(records.size(), ops.size());
    const std::size_t journaled = std::min<std::size_t>(ops.size(), 128 * static_cast<std::size_t>(k.batch));
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].renames ? records[i].renames->size() : 0U, i < journaled ? 1U : 0U);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(status_of(id), k.batch == 1 && k.kill_at == 0 ? "planned" : "rolled_back");
    EXPECT_EQ(everything_below(game_), before);
    EXPECT_EQ(tree_of(game_), contents);
    EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
  }

  const auto id = plan(ops);
  ASSERT_FALSE(killed_in_batch(id, 99, 0));
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_FALSE(fs::exists(game_ / "from" / "0"));
  EXPECT_EQ(test::read_file(game_ / "to" / "299"), "moved 299");
  for (const auto& record : journal_of(id)) {
    EXPECT_EQ(record.state, JournalState::Done);
    ASSERT_TRUE(record.renames);
    EXPECT_EQ(record.renames->size(), 1U);
  }
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(tree_of(game_), contents);
}

// A plan mixing new files, moves and an entry that replaces a file runs a
// batch of each kind and the replacing entry on its own, in plan order; a
// kill after any rename of any batch recovers the exact earlier tree.
TEST_F(BatchTest, KillInAMixedPlanOfCopiesAndMovesRecoversTheEarlierTree) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "old.txt", "old");
  test::write_file(game_ / "m1", "m1");
  test::write_file(game_ / "m2", "m2");
  test::write_file(game_ / "m3", "m3");
  const std::vector<FileOp> ops{FileOp::copy(game_ / "a.txt", game_ / "n" / "c1"),
                                FileOp::move(game_ / "m1", game_ / "n1"),
                                FileOp::move(game_ / "m2", game_ / "n2"),
                                FileOp::write_text(game_ / "old.txt", "new"),
                                FileOp::move(game_ / "m3", game_ / "n3"),
                                FileOp::mkdir(game_ / "d")};
  const auto before = everything_below(game_);
  const auto contents = tree_of(game_);
  // Batches: the copy (a folder and the file), the two moves, the move
  // after the replacing entry, the folder.
  const std::size_t renames_of[] = {2, 2, 1, 1};
  for (int batch = 1; batch <= 4; ++batch) {
    for (std::size_t k = 0; k <= renames_of[batch - 1]; ++k) {
      SCOPED_TRACE(::testing::Message() << "batch " << batch << " after rename " << k);
      const auto id = plan(ops);
      ASSERT_TRUE(killed_in_batch(id, batch, k));
      EXPECT_EQ(status_of(id), "applying");
      ASSERT_NO_FATAL_FAILURE(start());
      EXPECT_EQ(status_of(id), batch == 1 && k == 0 ? "planned" : "rolled_back");
      EXPECT_EQ(everything_below(game_), before);
      EXPECT_EQ(tree_of(game_), contents);
    }
  }
  const auto id = plan(ops);
  ASSERT_FALSE(killed_in_batch(id, 99, 0));
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_EQ(test::read_file(game_ / "n3"), "m3");
  EXPECT_EQ(test::read_file(game_ / "old.txt"), "new");
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(tree_of(game_), contents);
}

// A source changed after the pre-flight is found when its batch is built:
// nothing of that batch has moved, and the plan is undone.
TEST_F(BatchTest, AMoveWhoseSourceChangedInAnEarlierBatchUndoesThePlan) {
  const auto ops = many_moves();
  const auto before = everything_below(game_);
  const auto id = plan(ops);
  {
    // The last batch is built once the second is journaled at the latest.
    int batches = 0;
    detail::BatchRenameProbe probe([&](std::size_t renamed) {
      if (renamed == 0 && ++batches == 1) test::write_file(game_ / "from" / "299", "changed");
    });
    auto r = agent().apply_file_ops(id);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("事务文件内容已变化"), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(test::read_file(game_ / "from" / "299"), "changed");
  EXPECT_EQ(test::read_file(game_ / "from" / "0"), "moved 0");
}

// A batch takes a move's source as the pre-flight read it only while the
// name's status still shows that reading. Bytes rewritten in place after
// it, at the same size and with the modification time put back, show in
// the change time: the source is read again and the plan undone.
TEST_F(BatchTest, AMoveSourceRewrittenInPlaceAfterThePreflightIsReadAgain) {
  const auto ops = many_moves();
  const auto before = everything_below(game_);
  const fs::path changed = game_ / "from" / "299";
  const auto id = plan(ops);
  {
    // The last batch is built once the second is journaled at the earliest.
    int batches = 0;
    detail::BatchRenameProbe probe([&](std::size_t renamed) {
      if (renamed == 0 && ++batches == 1) test::rewrite_keeping_times(changed, "M");
    });
    auto r = agent().apply_file_ops(id);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("事务文件内容已变化: " + changed.string()), std::string::npos)
        << r.error().display();
  }
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(test::read_file(changed), "Moved 299");
  EXPECT_EQ(test::read_file(game_ / "from" / "0"), "moved 0");
}

// A batch reads its sources through folders proven once for the batch. A
// source folder moved out of the root once the batch is built, and another
// put in its place with the same names, is met by the renames, which prove
// their folders again: nothing is moved out of the folder that left, nor
// out of the one in its place. The undo cannot tell where the journaled
// objects went either, so the plan waits for recovery with both in place.
TEST_F(BatchTest, ASourceFolderSwappedAfterItsBatchWasBuiltGivesNothingAway) {
  const auto ops = many_moves();
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  const auto id = plan(ops);
  {
    int batches = 0;
    detail::BatchRenameProbe probe([&](std::size_t renamed) {
      if (renamed != 0 || ++batches != 1) return;
      fs::rename(game_ / "from", outside / "from");
      for (int i = 0; i < 300; ++i) test::write_file(game_ / "from" / std::to_string(i), "put in its place");
    });
    EXPECT_FALSE(agent().apply_file_ops(id));
  }
  const std::string error = error_of(id).value_or("");
  EXPECT_NE(error.find("文件对象已改变: " + (game_ / "from" / "0").string()), std::string::npos) << error;
  EXPECT_EQ(status_of(id), "recovery_failed");
  EXPECT_TRUE(fs::is_empty(game_ / "to"));
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(test::read_file(outside / "from" / std::to_string(i)), "moved " + std::to_string(i));
    EXPECT_EQ(test::read_file(game_ / "from" / std::to_string(i)), "put in its place");
  }
}

// A batch's renames hold the folders they move out of and into: a folder
// at or above the sources' folder, or above the targets' own folders (as
// each trash item has one), swapped between the batch's preparation and
// its renames or between two of its renames (that folder, its parent, two
// above), either moved out of the root with a link to the moved copy put
// in its place or replaced by a new folder of the same name, stops the
// apply naming a path inside the root; nothing in the moved copy is moved,
// removed or written; and once the swap is undone the next start leaves
// the root as before the plan.
TEST_F(BatchTest, AFolderSwappedAboveABatchsSourcesOrTargetsGivesNothingAway) {
  const fs::path from = game_ / "d2" / "d1" / "from";
  const fs::path items = game_ / "t2" / "t1" / "items";
  const char* depth_names[] = {"the folder", "its parent", "two above"};
  const fs::path outside = base_ / "outside";
  for (const bool targets : {false, true}) {
    const fs::path folder = targets ? items : from;
    const fs::path places[] = {folder, folder.parent_path(), folder.parent_path().parent_path()};
    for (std::size_t depth = 0; depth < 3; ++depth) {
      for (const bool link : {true, false}) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{50}}) {
          SCOPED_TRACE(fmt::format("{} of the {}, {}, after {} renames", depth_names[depth],
                                   targets ? "targets' own folders" : "sources",
                                   link ? "a link to the moved copy" : "a new folder", at));
          fs::remove_all(game_);
          fs::remove_all(outside);
          fs::create_directories(outside);
          fs::create_directories(game_ / "to");
          std::vector<FileOp> ops;
          for (int i = 0; i < 300; ++i) {
            const std::string name = std::to_string(i);
            test::write_file(from / name, "moved " + name);
            fs::create_directories(items / name);
            ops.push_back(FileOp::move(from / name, targets ? items / name / "f" : game_ / "to" / name));
          }
          const auto before = tree_of(game_);
          const auto id = plan(ops);
          ASSERT_FALSE(id.empty());
          const fs::path place = places[depth];
          const fs::path moved = outside / "moved";
          std::optional<std::map<std::string, std::string>> outside_then;
          {
            int batches = 0;
            detail::BatchRenameProbe probe([&](std::size_t renamed) {
              if (renamed == 0) ++batches;
              if (outside_then || batches != 1 || renamed != at) return;
              fs::rename(place, moved);
              if (link) fs::create_directory_symlink(moved, place);
              else fs::create_directories(place);
              outside_then = every_byte_below(outside);
            });
            EXPECT_FALSE(agent().apply_file_ops(id));
          }
          ASSERT_TRUE(outside_then);
          EXPECT_EQ(every_byte_below(outside), *outside_then);
          const std::string error = error_of(id).value_or("");
          EXPECT_NE(error.find(game_.string()), std::string::npos) << error;
          EXPECT_EQ(error.find(outside.string()), std::string::npos) << error;

          if (link) fs::remove(place);
          else fs::remove_all(place);
          fs::rename(moved, place);
          open_engine();
          start();
          EXPECT_EQ(status_of(id), "rolled_back");
          EXPECT_EQ(tree_of(game_), before);
        }
      }
    }
  }
}

// Each folder of a root a batch renames into is proven once after its
// renames, not once per rename: a swap of that folder or of its parent
// right after its last rename (the first folder's, before the batch goes on
// into the second; or the second's, the batch's very last rename) is still
// found, stops the apply naming a path inside the root, touches nothing in
// the moved copy, and once the swap is undone the next start leaves the
// root as before the plan. For copies and for moves.
TEST_F(BatchTest, AFolderSwappedRightAfterItsLastRenameOfTheBatchIsFound) {
  constexpr int kPerFolder = 40;
  const fs::path outside = base_ / "outside";
  for (const bool moves : {false, true}) {
    for (const int folder : {0, 1}) {
      for (const bool parent : {false, true}) {
        for (const bool link : {true, false}) {
          SCOPED_TRACE(fmt::format("{}, {} of the {} folder, {}", moves ? "moves" : "copies",
                                   parent ? "the parent" : "the folder itself", folder == 0 ? "first" : "last",
                                   link ? "a link to the moved copy" : "a new folder"));
          fs::remove_all(game_);
          fs::remove_all(outside);
          fs::create_directories(outside);
          const fs::path into[] = {game_ / "p1" / "one", game_ / "p2" / "two"};
          for (const auto& f : into) fs::create_directories(f);
          test::write_file(game_ / "a.txt", "A");
          std::vector<FileOp> ops;
          for (int k = 0; k < 2; ++k) {
            for (int i = 0; i < kPerFolder; ++i) {
              const std::string name = fmt::format("{}-{}", k, i);
              if (!moves) {
                ops.push_back(FileOp::copy(game_ / "a.txt", into[k] / name));
                continue;
              }
              test::write_file(game_ / "from" / name, "moved " + name);
              ops.push_back(FileOp::move(game_ / "from" / name, into[k] / name));
            }
          }
          const auto before = tree_of(game_);
          const auto id = plan(ops);
          ASSERT_FALSE(id.empty());
          const fs::path place = parent ? into[folder].parent_path() : into[folder];
          const fs::path moved = outside / "moved";
          std::optional<std::map<std::string, std::string>> outside_then;
          {
            detail::BatchRenameProbe probe([&](std::size_t renamed) {
              if (outside_then || renamed != static_cast<std::size_t>((folder + 1) * kPerFolder)) return;
              fs::rename(place, moved);
              if (link) fs::create_directory_symlink(moved, place);
              else fs::create_directories(parent ? into[folder] : place);
              outside_then = every_byte_below(outside);
            });
            EXPECT_FALSE(agent().apply_file_ops(id));
          }
          ASSERT_TRUE(outside_then) << "the swap was never made";
          EXPECT_EQ(every_byte_below(outside), *outside_then);
          const std::string error = error_of(id).value_or("");
          EXPECT_NE(error.find(into[folder].string()), std::string::npos) << error;
          EXPECT_EQ(error.find(outside.string()), std::string::npos) << error;

          if (link) fs::remove(place);
          else fs::remove_all(place);
          fs::rename(moved, place);
          open_engine();
          start();
          EXPECT_EQ(status_of(id), "rolled_back");
          EXPECT_EQ(tree_of(game_), before);
        }
      }
    }
  }
}

// A batch of many small copies makes them side by side, a run at a time; a
// source changed after the pre-flight is still found by the digest of what
// was copied, in any run: nothing of that batch is placed, and the plan is
// undone, the batches before it too.
TEST_F(BatchTest, ACopyWhoseSourceChangedInALaterBatchUndoesThePlan) {
  // 400 copies of their own sources: batches of 128, 128, 128 and 16.
  std::vector<FileOp> ops;
  for (int i = 0; i < 400; ++i) {
    test::write_file(game_ / "from" / std::to_string(i), "copied " + std::to_string(i));
    ops.push_back(FileOp::copy(game_ / "from" / std::to_string(i), game_ / "many" / std::to_string(i)));
  }
  const auto before = everything_below(game_);
  for (const int changed : {300, 383}) {
    SCOPED_TRACE(changed);
    const auto id = plan(ops);
    {
      // The third batch is built once the second is journaled at the
      // earliest; the first batch's first rename comes before that.
      int batches = 0;
      detail::BatchRenameProbe probe([&](std::size_t renamed) {
        if (renamed == 0 && ++batches == 1)
          test::write_file(game_ / "from" / std::to_string(changed), "changed");
      });
      auto r = agent().apply_file_ops(id);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().display().find("事务文件内容已变化"), std::string::npos) << r.error().display();
    }
    EXPECT_EQ(status_of(id), "rolled_back");
    EXPECT_FALSE(fs::exists(game_ / "many" / "0"));
    EXPECT_EQ(test::read_file(game_ / "from" / std::to_string(changed)), "changed");
    test::write_file(game_ / "from" / std::to_string(changed), "copied " + std::to_string(changed));
    EXPECT_EQ(everything_below(game_), before);
  }
}

// A move whose target folder is on the source's device but on another mount
// of it cannot be renamed there: it leaves its batch and runs on its own, as
// outside a batch, where it is copied. Here the copy cannot be placed either
// (its work folder is on the first mount), so the plan is undone, the
// batch's earlier moves with it, and the error is the copy's.
TEST_F(BatchTest, AMoveOntoAnotherMountOfTheVolumeLeavesItsBatch) {
  const auto moves = many_moves(200);
  fs::create_directories(game_ / "other");
  fs::create_directories(game_ / "bound");
  if (::mount((game_ / "other").c_str(), (game_ / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "this process may not mount";
  mounts_.push_back(game_ / "bound");
  std::vector<FileOp> ops(moves.begin(), moves.begin() + 100);
  ops.push_back(FileOp::move(game_ / "from" / "100", game_ / "bound" / "100"));
  ops.insert(ops.end(), moves.begin() + 101, moves.end());
  const auto before = everything_below(game_);
  const auto contents = tree_of(game_);
  const auto id = plan(ops);
  auto r = agent().apply_file_ops(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_of(id).value_or(""), r.error().display());
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(tree_of(game_), contents);
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), ops.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].state, i <= 100 ? JournalState::Undone : JournalState::Pending);
    // The moved entries journaled their one rename; the copy its payload's.
    ASSERT_EQ(records[i].renames ? records[i].renames->size() : 0U, i <= 100 ? 1U : 0U);
    if (i <= 100) {
      EXPECT_EQ(records[i].renames->front().from.filename(),
                i < 100 ? fs::path(std::to_string(i)) : fs::path("payload"));
    }
  }
}

// A move's batch is chosen by its target folder's volume as the
// pre-flight's guard read it. A folder made another volume after that
// reading (here a tmpfs mounted on it, too small to take a copy, once the
// pre-flight is done: the space check beside it reads the folder too) is met by
// the rename, which cannot cross volumes: the move leaves its batch and runs
// on its own, as one chosen by a later reading would, where its copy
// fails, and the plan is undone, the batch's earlier moves with it.
TEST_F(BatchTest, ATargetFolderMadeAnotherVolumeAfterThePreflightReadItLeavesItsBatch) {
  std::vector<FileOp> ops;
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::to_string(i);
    test::write_file(game_ / "from" / name, "moved " + name);
    fs::create_directories(game_ / "to" / name);
    ops.push_back(FileOp::move(game_ / "from" / name, game_ / "to" / name / name));
  }
  const auto contents = tree_of(game_ / "from");
  const auto id = plan(ops);
  const fs::path mounted = game_ / "to" / "100";
  bool made = false;
  std::optional<Result<FilePlan>> applied;
  {
    // Once the pre-flight and the space check beside it are done (both
    // read the folder), before the first batch renames anything.
    bool tried = false;
    detail::BatchRenameProbe probe([&](std::size_t renamed) {
      if (renamed != 0 || tried) return;
      tried = true;
      made = ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4096,nr_inodes=2,mode=0755") == 0;
    });
    applied.emplace(agent().apply_file_ops(id));
  }
  if (!made) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  mounts_.push_back(mounted);
  const auto& r = *applied;
  ASSERT_FALSE(r);
  EXPECT_EQ(error_of(id).value_or(""), r.error().display());
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(tree_of(game_ / "from"), contents);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(fs::exists(game_ / "to" / std::to_string(i) / std::to_string(i))) << i;
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), ops.size());
  for (std::size_t i = 0; i <= 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].state, JournalState::Undone);
    // The batch's moves journaled their own rename; the move that left it
    // the rename of its copy's payload.
    ASSERT_TRUE(records[i].renames && !records[i].renames->empty());
    EXPECT_EQ(records[i].renames->front().from.filename(),
              i < 100 ? fs::path(std::to_string(i)) : fs::path("payload"));
  }
}

// A batch is prepared while the previous one's flush runs, before that one
// is renamed: a crash or a failure there leaves a journaled batch with
// renames unrun and the next one's payloads in its work folder. Both are
// undone to the exact earlier tree, work folders included.
TEST_F(BatchTest, KillOrFailureWhileTheNextBatchIsPreparedLeavesNothing) {
  const auto ops = many_copies();
  const auto before = everything_below(game_);

  const struct {
    int batch;
    std::size_t kill_at;
  } kills[] = {{1, 0}, {1, 1}, {1, 129}, {2, 0}, {2, 128}, {3, 0}, {3, 44}};
  for (const auto& k : kills) {
    SCOPED_TRACE(::testing::Message() << "batch " << k.batch << " after rename " << k.kill_at);
    const auto id = plan(ops);
    ASSERT_TRUE(killed_in_batch(id, k.batch, k.kill_at));
    EXPECT_EQ(status_of(id), "applying");
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(status_of(id), k.batch == 1 && k.kill_at == 0 ? "planned" : "rolled_back");
    EXPECT_EQ(everything_below(game_), before);
    EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));
  }

  // A rename of the first batch refused (its target appeared after the
  // record was written) while the second batch is already prepared.
  const auto id = plan(ops);
  {
    detail::BatchRenameProbe probe([&](std::size_t renamed) {
      if (renamed == 0 && !fs::exists(game_ / "many")) {
        fs::create_directories(game_ / "many");
        test::write_file(game_ / "many" / "5", "user's");
      }
    });
    auto r = agent().apply_file_ops(id);
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(status_of(id), "rolled_back");
  fs::remove_all(game_ / "many");
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
}

// The next batch is built while the previous one is finished. When it
// cannot be built (a file stands where its work folder goes), the batch
// before it still finishes, and then the whole plan is undone: the entry
// that failed is stored as started, the rest of the plan never started.
TEST_F(BatchTest, ANextBatchThatCannotBeBuiltUndoesTheFinishedOnes) {
  const auto ops = many_copies();
  const auto id = plan(ops);
  // Batches of 128, 128 and 44 entries: the second builds in entry 128's
  // work folder.
  const fs::path blocked = block_work_dir(id, 128);
  const auto before = everything_below(game_);
  auto r = agent().apply_file_ops(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(error_of(id).value_or(""), r.error().display());
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(test::read_file(blocked), "in the way");
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), ops.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].state, i <= 128 ? JournalState::Undone : JournalState::Pending);
  }
}

// The first batch is built while the plan's status and records are stored.
// When that write fails, the plan is still approved and nothing the batch
// built is left behind; once the write can be made, the plan applies.
TEST_F(BatchTest, AFailedStatusWriteLeavesNothingOfTheFirstBatch) {
  const auto ops = many_copies();
  const auto before = everything_below(game_);
  const auto id = plan(ops);
  TVL_ASSERT_OK(engine_->db().conn()->exec(
      "CREATE TRIGGER refuse_applying BEFORE UPDATE OF status ON file_transactions WHEN NEW.status='applying' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(agent().apply_file_ops(id));
  EXPECT_EQ(status_of(id), "approved");
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));

  TVL_ASSERT_OK(engine_->db().conn()->exec("DROP TRIGGER refuse_applying"));
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_EQ(test::read_file(game_ / "many" / "299"), "A");
}

// A finished batch's records are stored as done once the next batch's
// flush has started. When that write fails, the apply stops there, as after
// any failed progress write: the plan stays applying with the next batch
// journaled, and start-up undoes both to the exact earlier tree.
TEST_F(BatchTest, AFailedDoneWriteLeavesThePlanToRecovery) {
  const auto ops = many_copies();
  const auto before = everything_below(game_);
  const auto id = plan(ops);
  TVL_ASSERT_OK(engine_->db().conn()->exec(
      "CREATE TRIGGER refuse_done BEFORE UPDATE OF entry_json ON file_transaction_journal "
      "WHEN NEW.entry_json LIKE '%\"state\":\"done\"%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(agent().apply_file_ops(id));
  TVL_ASSERT_OK(engine_->db().conn()->exec("DROP TRIGGER refuse_done"));
  EXPECT_EQ(status_of(id), "applying");
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), ops.size());
  EXPECT_EQ(records[0].state, JournalState::Intent);
  EXPECT_EQ(records[128].state, JournalState::Intent);
  EXPECT_EQ(records[256].state, JournalState::Pending);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(everything_below(game_), before);
}

// The commit stores the journal as the entries ended, batches and single
// entries in plan order: every record done, with the renames that were
// journaled for it, and the stored text is exactly the records' JSON.
TEST_F(BatchTest, TheCommittedJournalHoldsEveryRecordAsItEnded) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "old.txt", "old");
  std::vector<FileOp> ops;
  for (int i = 0; i < 150; ++i) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "many" / std::to_string(i)));
  // Replaces a file, so it runs on its own between two runs of batches.
  ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "old.txt"));
  for (int i = 150; i < 300; ++i) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "many" / std::to_string(i)));
  ops.push_back(FileOp::write_text(game_ / "t.txt", "text"));
  const auto before = tree_of(game_);
  const auto id = plan(ops);

  // What the batches journaled, read while the last entry's batch runs.
  std::vector<JournalEntry> journaled;
  {
    detail::BatchRenameProbe probe([&](std::size_t renamed) {
      if (renamed == 0) journaled = journal_of(id);
    });
    TVL_ASSERT_OK(agent().apply_file_ops(id));
  }
  EXPECT_EQ(status_of(id), "committed");
  const auto text = query<std::string>("SELECT journal_json FROM file_transactions WHERE id=?1", id);
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), ops.size());
  EXPECT_EQ(json::to_text(records).value_or(""), text);
  ASSERT_EQ(journaled.size(), ops.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].state, JournalState::Done);
    ASSERT_TRUE(records[i].renames);
    EXPECT_FALSE(records[i].renames->empty());
    EXPECT_EQ(records[i].entry.operation.dst, ops[i].dst);
    // What was journaled before the last batch ran is kept exactly.
    if (journaled[i].state != JournalState::Pending) {
      EXPECT_EQ(records[i].renames, journaled[i].renames);
    }
  }
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_journal WHERE transaction_id=?1", id), 0);
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(tree_of(game_), before);
}

// A large batch marks its entries done in their summary rows by runs as they
// finish: the rows show progress while the batch runs, no entry shows done
// before it is in place, and the renames of a batch take a few database
// writes, not one for each entry.
TEST_F(BatchTest, ALargeBatchMarksItsEntriesDoneByRuns) {
  const auto ops = many_copies();
  const auto id = plan(ops);

  // The second batch holds the entries 128 to 255, one rename each.
  struct Counter {
    static int call(void* n, sqlite3*, const char*, int) {
      ++*static_cast<int*>(n);
      return SQLITE_OK;
    }
  };
  int commits = 0;
  sqlite3* raw = engine_->db().conn()->raw();
  sqlite3_wal_hook(raw, &Counter::call, &commits);
  int batches = 0;
  int commits_at_start = -1;
  int commits_at_end = -1;
  std::int64_t done_at_end = -1;
  bool marked_early = false;
  {
    detail::BatchRenameProbe probe([&](std::size_t renamed) {
      if (renamed == 0) ++batches;
      if (batches != 2) return;
      const auto done = query<std::int64_t>(
          "SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1 AND seq>=128 AND seq<256 "
          "AND result='done'",
          id);
      if (done > static_cast<std::int64_t>(renamed)) marked_early = true;
      if (renamed == 0) commits_at_start = commits;
      if (renamed == 128) {
        commits_at_end = commits;
        done_at_end = done;
      }
    });
    TVL_ASSERT_OK(agent().apply_file_ops(id));
  }
  sqlite3_wal_hook(raw, nullptr, nullptr);
  EXPECT_FALSE(marked_early);
  EXPECT_GE(done_at_end, 64);
  ASSERT_GE(commits_at_start, 0);
  EXPECT_LE(commits_at_end - commits_at_start, 16);
  EXPECT_EQ(query<std::int64_t>(
                "SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1 AND result='done'", id),
            300);
}

// The applier writes the plan's status and records without waiting for the
// disk until the first batch is flushed, so a power cut before then can
// take them back: the plan is found approved again, with the first batch's
// work folder on disk and nothing renamed. Start-up removes the folder and
// returns the plan to "planned", and it applies as if it had never started.
TEST_F(BatchTest, WritesLostBeforeTheFirstFlushLeaveOnlySweptWorkFolders) {
  const auto ops = many_copies();
  const auto before = everything_below(game_);
  const auto id = plan(ops);
  const fs::path data = base_ / "data";
  const fs::path saved = base_ / "before-apply.db";
  TVL_ASSERT_OK(engine_->db().conn()->exec(fmt::format("VACUUM INTO '{}'", saved.string())));

  // Killed with the first batch's payloads written and flushed, before any
  // rename; then the disk keeps nothing the database wrote since the plan.
  ASSERT_TRUE(killed_in_batch(id, 1, 0));
  EXPECT_NE(everything_below(game_), before);
  engine_.reset();
  fs::remove(data / "manager.db-wal");
  fs::remove(data / "manager.db-shm");
  fs::copy_file(saved, data / "manager.db", fs::copy_options::overwrite_existing);
  open_engine();
  EXPECT_EQ(status_of(id), "approved");

  // Back to waiting for review: nothing of it ran.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(everything_below(game_), before);
  EXPECT_EQ(status_of(id), "planned");
  TVL_ASSERT_OK(agent().approve_plan(id));
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_EQ(test::read_file(game_ / "many" / "299"), "A");
}

// A copy keeps its source's permission bits, whatever the process's umask
// leaves on a new file, in a batch and on its own (over an existing file).
TEST_F(BatchTest, CopiesKeepTheSourcesPermissionBits) {
  const fs::perms modes[] = {fs::perms(0600), fs::perms(0644), fs::perms(0755), fs::perms(0666), fs::perms(0640),
                             fs::perms(0777)};
  std::vector<FileOp> ops;
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    const fs::path source = game_ / ("s" + std::to_string(i));
    test::write_file(source, "content " + std::to_string(i));
    fs::permissions(source, modes[i]);
    ops.push_back(FileOp::copy(source, game_ / "new" / ("c" + std::to_string(i))));
  }
  test::write_file(game_ / "old.txt", "old");
  fs::permissions(game_ / "old.txt", fs::perms(0600));
  ops.push_back(FileOp::copy(game_ / "s3", game_ / "old.txt"));
  const mode_t was = ::umask(022);
  const auto applied = agent().apply_file_ops(plan(ops));
  ::umask(was);
  TVL_ASSERT_OK(applied);
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::status(game_ / "new" / ("c" + std::to_string(i))).permissions(), modes[i]);
    EXPECT_EQ(test::read_file(game_ / "new" / ("c" + std::to_string(i))), "content " + std::to_string(i));
  }
  EXPECT_EQ(fs::status(game_ / "old.txt").permissions(), fs::perms(0666));
  EXPECT_EQ(test::read_file(game_ / "old.txt"), "content 3");
}

}  // namespace
}  // namespace tvl::transaction::testing
