// The undo's proof that each object it moved back stands at its place: a
// folder above that place swapped right after the move took the object out
// of the root with it, and the undo must find that before it records the
// entry undone, however many moves into the same folder it proves at once.

#include <csignal>
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "files/transaction/rollback_reads.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::transaction::testing {
namespace {

class UndoProofTest : public ApplyTest {
 protected:
  // An empty root and outside folder, then copies into `own` over every
  // other file of the user's (copies_over_users_files), applied: the
  // change's id (empty when it could not be planned or applied) and the
  // root before it.
  std::pair<std::string, std::map<std::string, std::string>> applied_over_users_files(const fs::path& own,
                                                                                     const fs::path& outside,
                                                                                     int count = 40) {
    fs::remove_all(game_);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(game_);
    const auto ops = copies_over_users_files(game_, own, count);
    auto before = tree_of(game_);
    std::string id = plan(ops);
    if (!id.empty() && !agent().apply_file_ops(id)) id.clear();
    return {id, std::move(before)};
  }
};

// Forty copies into one folder of the game, every other one over a file of
// the user's, which the undo moves back into that folder (twenty moves in a
// run, last to first). Right after one of those moves (the third of the
// run, with more to follow, or the last, which only the proof after the
// walk covers), the folder itself, its parent or one two above is moved out
// of the root and a link to it, or a new folder of the same name, put in
// its place. The undo stops naming the file just moved, that entry is not
// recorded undone (the ones walked before it are), nothing outside the root
// is moved or written after the swap; the rest is settled at once, and
// once the swap is undone Finish leaves the root as before.
TEST_F(UndoProofTest, AFolderSwappedRightAfterAMoveIntoItIsFoundBeforeThatEntryIsRecordedUndone) {
  const fs::path own = game_ / "Data" / "up2" / "up1" / "own";
  const fs::path outside = game_.parent_path() / "outside";
  struct Case {
    const char* name;
    int move;  // the move into `own` after which the swap comes, from 1
    int depth;  // 0: `own`, 1: its parent, 2: two above
    bool link;
  } cases[] = {
      {"third move, the folder itself, a link", 3, 0, true},
      {"third move, its parent, a new folder", 3, 1, false},
      {"third move, two above, a link", 3, 2, true},
      {"last move, the folder itself, a new folder", 20, 0, false},
      {"last move, two above, a link", 20, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, before] = applied_over_users_files(own, outside);
    ASSERT_FALSE(id.empty());

    fs::path place = own;
    for (int d = 0; d < c.depth; ++d) place = place.parent_path();
    const fs::path moved = outside / "moved";
    std::optional<fs::path> swapped_after;
    std::optional<std::map<std::string, std::string>> outside_then;
    int moves = 0;
    Result<void> r;
    {
      detail::UndoPlacedProbe probe([&](const fs::path& target) {
        if (swapped_after || target.parent_path() != own || ++moves < c.move) return;
        fs::rename(place, moved);
        if (c.link) fs::create_directory_symlink(moved, place);
        else fs::create_directories(place);
        swapped_after = target;
        outside_then = every_byte_below(outside);
      });
      r = agent().rollback_desktop_transaction(id);
    }
    ASSERT_TRUE(swapped_after);
    ASSERT_FALSE(r);
    // A link is named as what stands where the folder was.
    EXPECT_NE(r.error().detail().find(place.string() + " "), std::string::npos)
        << r.error().detail();
    EXPECT_EQ(status_of(id), "partly_rolled_back");
    EXPECT_EQ(every_byte_below(outside), *outside_then);
    const int seq = std::stoi(swapped_after->filename().string().substr(1));
    EXPECT_NE(query<std::optional<std::string>>(
                  "SELECT result FROM file_transaction_entries WHERE transaction_id=?1 AND seq=?2", id, seq),
              "undone");
    EXPECT_GT(query<std::int64_t>(
                  "SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1 AND result='undone'", id),
              0);

    if (c.link) fs::remove(place);
    else fs::remove_all(place);
    fs::rename(moved, place);
    TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
    EXPECT_EQ(status_of(id), "rolled_back");
    EXPECT_EQ(tree_of(game_), before);
  }
}

// The same swaps, not undone before the next start: the deferred proof
// records the swap as the proof right after a move does (the folder
// standing there, the file's place, the entry not undone), so the next
// start leaves the change not fully undone, naming the folder to put back,
// and never settles the file inside the moved folder as not found. With the
// folder put back, Finish rolls the change back to the root as before.
TEST_F(UndoProofTest, AFolderSwappedRightAfterAMoveIsStillNamedAtTheNextStartAndNeverNotFound) {
  const fs::path own = game_ / "Data" / "up2" / "up1" / "own";
  const fs::path outside = game_.parent_path() / "outside";
  struct Case {
    const char* name;
    int move;
    int depth;
    bool link;
    bool nothing;  // the folder moved out, nothing put in its place
    int count = 40;
    int seq = -1;  // else: right after the move of this entry, not the move-th
  } cases[] = {
      {"third move, the folder itself, a link", 3, 0, true, false},
      {"third move, its parent, a link", 3, 1, true, false},
      {"last move, the folder itself, a new folder", 20, 0, false, false},
      {"third move, its parent, a new folder", 3, 1, false, false},
      {"third move, the folder itself, nothing in its place", 3, 0, false, true},
      {"last move, its parent, nothing in its place", 20, 1, false, true},
      // The 512th entry walked, which the undo stores its run after.
      {"the move of the entry that fills the stored run, the folder itself, a new folder", 0, 0, false, false, 601,
       601 - 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, before] = applied_over_users_files(own, outside, c.count);
    ASSERT_FALSE(id.empty());

    fs::path place = own;
    for (int d = 0; d < c.depth; ++d) place = place.parent_path();
    const fs::path moved = outside / "moved";
    std::optional<fs::path> swapped_after;
    int moves = 0;
    {
      detail::UndoPlacedProbe probe([&](const fs::path& target) {
        if (swapped_after || target.parent_path() != own) return;
        if (c.seq >= 0 ? target.filename() != fmt::format("f{:02}", c.seq) : ++moves < c.move) return;
        fs::rename(place, moved);
        if (c.link) fs::create_directory_symlink(moved, place);
        else if (!c.nothing) fs::create_directories(place);
        swapped_after = target;
      });
      ASSERT_FALSE(agent().rollback_desktop_transaction(id));
    }
    ASSERT_TRUE(swapped_after);
    const fs::path inside = moved / swapped_after->lexically_relative(place);
    const auto inside_bytes = every_byte_below(moved);
    ASSERT_TRUE(fs::exists(inside));

    open_engine();
    TVL_ASSERT_OK(engine_->recover_interrupted());
    EXPECT_EQ(status_of(id), "partly_rolled_back");
    const auto not_found = engine_->not_found_in_undo(id);
    TVL_ASSERT_OK(not_found);
    for (const auto& p : *not_found) EXPECT_NE(p, *swapped_after);
    const auto partly = engine_->partly_rolled_back(std::nullopt);
    TVL_ASSERT_OK(partly);
    const auto change = std::ranges::find(*partly, id, &FileEngine::PartlyUndone::id);
    ASSERT_NE(change, partly->end());
    bool named = false;
    for (const auto& l : change->left)
      if (l.path == *swapped_after) {
        named = true;
        // Behind a link the list names the link to move away; a new folder
        // in its place, or nothing, names the folder to put back: the one
        // moved, not the one below it that went along.
        if (c.link) {
          EXPECT_EQ(l.not_folder, std::optional<fs::path>(place));
        } else {
          EXPECT_EQ(l.folder, std::optional<fs::path>(place));
        }
      }
    EXPECT_TRUE(named);
    // Nothing was written into the folder moved out of the root.
    EXPECT_EQ(every_byte_below(moved), inside_bytes);
    const auto refused = agent().rollback_desktop_transaction(id);
    ASSERT_FALSE(refused);
    // The walk held the folder it found moved away: where it went is named.
    EXPECT_EQ(refused.error().presentation().key,
              c.link ? "transaction.place_not_folder" : "transaction.folder_moved_to")
        << refused.error().debug();
    if (!c.link) EXPECT_EQ(refused.error().presentation().args["now"], moved.string());
    // Nothing behind a link is named as a file to move out.
    if (c.link) {
      for (const auto& l : change->left) EXPECT_TRUE(l.not_folder || l.folder) << l.path;
    }

    if (!c.link && !c.nothing) continue;
    if (c.link) fs::remove(place);
    fs::rename(moved, place);
    TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
    EXPECT_EQ(status_of(id), "rolled_back");
    EXPECT_EQ(tree_of(game_), before);
  }
}

// The user's rollback proves the folder it moved files into once after the
// last of them: a stop (SIGKILL, in a child) right after a move, with the
// folder or its parent swapped for a new folder or a link in between,
// leaves no proof of it. The folders the walk noted before its first move
// into them are stored first, so the next start still knows the place went
// away with the file: the change is listed not fully undone, naming the
// folder (or the link), never the file as not found; with the folder put
// back, Finish rolls the change back to the root as before. With the
// moved folder deleted instead, Finish lets what went with it go, named
// so (never "not found"), keeps the user's new folder, and leaves the rest
// of the root as before.
TEST_F(UndoProofTest, AStopRightAfterAMoveIntoASwappedFolderStillNamesItAtTheNextStart) {
  const fs::path own = game_ / "Data" / "up2" / "up1" / "own";
  const fs::path outside = game_.parent_path() / "outside";
  struct Case {
    const char* name;
    int move;
    int depth;
    bool link;
    bool deleted = false;
  } cases[] = {
      {"first move, the folder itself, a new folder", 1, 0, false},
      {"third move, its parent, a new folder", 3, 1, false},
      {"third move, the folder itself, a link", 3, 0, true},
      {"last move, its parent, a link", 20, 1, true},
      {"third move, its parent, a new folder, the moved one deleted", 3, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, before] = applied_over_users_files(own, outside);
    ASSERT_FALSE(id.empty());

    fs::path place = own;
    for (int d = 0; d < c.depth; ++d) place = place.parent_path();
    const fs::path moved = outside / "moved";
    const fs::path seen = base_ / "swapped-after";
    const auto exit = in_killed_child(1000, [&](FileEngine& e) {
      int moves = 0;
      detail::UndoPlacedProbe probe([&](const fs::path& target) {
        if (target.parent_path() != own || ++moves < c.move) return;
        fs::rename(place, moved);
        if (c.link) fs::create_directory_symlink(moved, place);
        else fs::create_directories(place);
        test::write_file(seen, target.string());
        ::raise(SIGKILL);
      });
      if (!e.rollback_desktop_transaction(id)) ::_exit(4);
    });
    ASSERT_TRUE(exit.killed()) << exit.status;
    const fs::path swapped_after = test::read_file(seen);
    ASSERT_TRUE(fs::exists(moved / swapped_after.lexically_relative(place)));

    TVL_ASSERT_OK(engine_->recover_interrupted());
    EXPECT_EQ(status_of(id), "partly_rolled_back");
    const auto not_found = engine_->not_found_in_undo(id);
    TVL_ASSERT_OK(not_found);
    for (const auto& p : *not_found) EXPECT_NE(p, swapped_after);
    const auto partly = engine_->partly_rolled_back(std::nullopt);
    TVL_ASSERT_OK(partly);
    const auto change = std::ranges::find(*partly, id, &FileEngine::PartlyUndone::id);
    ASSERT_NE(change, partly->end());
    const auto named = std::ranges::find(change->left, swapped_after, &FileEngine::LeftInPlace::path);
    ASSERT_NE(named, change->left.end());
    if (c.link) {
      EXPECT_EQ(named->not_folder, std::optional<fs::path>(place));
    } else {
      EXPECT_EQ(named->folder, std::optional<fs::path>(place));
    }
    EXPECT_FALSE(named->earlier_missing);

    if (c.deleted) {
      fs::remove_all(moved);
      TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
      EXPECT_EQ(status_of(id), "rolled_back");
      const auto went = engine_->went_away_in_undos();
      TVL_ASSERT_OK(went);
      ASSERT_TRUE(went->contains(id));
      EXPECT_TRUE(std::ranges::any_of(went->at(id), [&](const auto& w) {
        return w.path == swapped_after && w.folder == place;
      }));
      const auto settled = engine_->not_found_in_undo(id);
      TVL_ASSERT_OK(settled);
      EXPECT_TRUE(settled->empty());
      EXPECT_TRUE(fs::is_directory(place)) << "the user's new folder stays";
      // Outside the folder that went away the root is as before; inside the
      // new one, only earlier versions went back.
      const std::string below = place.lexically_relative(game_).string() + "/";
      const auto now = tree_of(game_);
      for (const auto& [path, bytes] : now) {
        const auto was = before.find(path);
        ASSERT_NE(was, before.end()) << path;
        EXPECT_EQ(bytes, was->second) << path;
      }
      for (const auto& [path, bytes] : before)
        if (!path.starts_with(below) && path + "/" != below) EXPECT_TRUE(now.contains(path)) << path;
      continue;
    }
    if (c.link) fs::remove(place);
    else fs::remove_all(place);
    fs::rename(moved, place);
    TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
    EXPECT_EQ(status_of(id), "rolled_back");
    EXPECT_EQ(tree_of(game_), before);
  }
}

}  // namespace
}  // namespace tvl::transaction::testing
