// Transactions that cannot be undone exactly: a crash followed by a user's
// change, return folders that went away, links and moves racing a rollback,
// full and foreign volumes. Whatever happens, the engine must end up
// accepting plans again without losing or overwriting a user's file, and
// must not leave its own copies behind.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "partly_undone_check.h"
#include "files/transaction/rollback_reads.h"
#include "files/transaction/partly_undone.h"
#include "files/transaction/write_lock.h"
#include "platform/runtime/shared_work.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "test_support.h"

namespace tvl::transaction::testing {
namespace {

class RecoveryTest : public ApplyTest {
 protected:
  // After the case: nothing awaits recovery, a second start finds nothing,
  // and a new plan is accepted and applied.
  void expect_engine_free() {
    EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
    auto again = engine_->recover_interrupted();
    TVL_ASSERT_OK(again);
    EXPECT_TRUE(again->empty());
    const fs::path next = game_ / util::new_id("next");
    const auto id = plan({FileOp::mkdir(next)});
    ASSERT_FALSE(id.empty());
    auto applied = agent().apply_file_ops(id);
    TVL_ASSERT_OK(applied);
    EXPECT_TRUE(fs::is_directory(next));
    ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  }

  void reset_game() {
    fs::remove_all(game_);
    fs::create_directories(game_);
    test::write_file(game_ / "a.txt", "A");
    test::write_file(game_ / "b.txt", "B-old");
  }

  fs::path backup_of(const std::string& id, std::size_t index) {
    return engine_->paths().backups() / id / (std::to_string(index) + ".original");
  }

  // The files partly_rolled_back lists for `id` (none when it is not
  // listed).
  std::vector<test::ListedFile> listed_of(const std::string& id) {
    std::vector<test::ListedFile> out;
    const auto listed = engine_->partly_rolled_back(std::nullopt);
    EXPECT_TRUE(listed) << listed.error().debug();
    if (!listed) return out;
    const auto it = std::ranges::find(*listed, id, &FileEngine::PartlyUndone::id);
    if (it == listed->end()) return out;
    for (const auto& l : it->left) out.push_back({l.path, l.kept, l.folder, l.earlier_missing});
    return out;
  }

  // Lines of the transaction's error that record a file left.
  std::size_t left_lines(const std::string& id) {
    const std::string error = error_of(id).value_or("");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = error.find("恢复时未能还原: ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // A copy of a.txt to b.txt interrupted after its first step, the user's
  // own b.txt saved in its place, then the next start's recovery: its id.
  std::string left_under_users_file() {
    const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "b.txt")});
    interrupt_after(id, 1);
    fs::remove(game_ / "b.txt");
    test::write_file(game_ / "b.txt", "user");
    open_engine();  // the next start
    const auto recovered = engine_->recover_interrupted();
    EXPECT_TRUE(recovered) << recovered.error().debug();
    return id;
  }
};

// Calls `fn(arg)` after every commit of the connection, in the middle of
// whatever the engine is doing, as another process racing it would.
struct CommitHook {
  CommitHook(const FileEngine& engine, std::function<void()> fn) : raw(engine.db().conn()->raw()), fn(std::move(fn)) {
    sqlite3_wal_hook(raw, &CommitHook::call, this);
  }
  ~CommitHook() { sqlite3_wal_hook(raw, nullptr, nullptr); }
  static int call(void* self, sqlite3*, const char*, int) {
    static_cast<CommitHook*>(self)->fn();
    return SQLITE_OK;
  }
  sqlite3* raw;
  std::function<void()> fn;
};

TEST_F(RecoveryTest, UserChangesAfterACrashAreLeftAloneAndRecorded) {
  struct Case {
    const char* name;
    std::vector<FileOp> (*ops)(const fs::path&);
    std::function<void(const fs::path&)> user;   // between the crash and the next start
    std::map<std::string, std::string> changed;  // the game tree after recovery, against the tree before
    std::vector<std::string> named;              // paths (below the game) the recorded error names
    bool original_parked = false;                // the displaced original could not go back
    // Something of the user's stands where the change put its own: not
    // rolled back, and listed with what it left.
    bool partly = false;
  } cases[] = {
      {"half-placed file deleted", [](const fs::path& g) { return std::vector{FileOp::copy(g / "a.txt", g / "n" / "c.txt")}; },
       [](const fs::path& g) { fs::remove(g / "n" / "c.txt"); }, {}, {"n/c.txt"}},
      {"new folder deleted", [](const fs::path& g) { return std::vector{FileOp::copy(g / "a.txt", g / "n" / "c.txt")}; },
       [](const fs::path& g) { fs::remove_all(g / "n"); }, {}, {"n/c.txt", "n"}},
      {"file saved into the new folder", [](const fs::path& g) { return std::vector{FileOp::mkdir(g / "d")}; },
       [](const fs::path& g) { test::write_file(g / "d" / "save.dat", "mine"); },
       {{"d", "<dir>"}, {"d/save.dat", "mine"}}, {"d"}, false, true},
      {"placed file replaced by the user's", [](const fs::path& g) { return std::vector{FileOp::copy(g / "a.txt", g / "b.txt")}; },
       [](const fs::path& g) {
         fs::remove(g / "b.txt");
         test::write_file(g / "b.txt", "user");
       },
       {{"b.txt", "user"}}, {"b.txt"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_game();
    const auto before = tree_of(game_);
    auto expected = before;
    for (const auto& [k, v] : c.changed) expected[k] = v;
    const auto id = plan(c.ops(game_));
    interrupt_after(id, 1);
    c.user(game_);

    open_engine();  // the next start
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    EXPECT_EQ(*recovered, std::vector<std::string>{id});
    EXPECT_EQ(status_of(id), c.partly ? "partly_rolled_back" : "rolled_back");
    EXPECT_EQ(tree_of(game_), expected);
    if (c.partly) {
      const auto listed = engine_->partly_rolled_back(std::nullopt);
      TVL_ASSERT_OK(listed);
      const auto it = std::ranges::find(*listed, id, &FileEngine::PartlyUndone::id);
      ASSERT_NE(it, listed->end());
      ASSERT_EQ(it->left.size(), 1u);
      EXPECT_EQ(it->left[0].path, game_ / c.named.front());
      EXPECT_EQ(it->left[0].kept, c.original_parked ? std::optional<fs::path>(backup_of(id, 0)) : std::nullopt);
      test::expect_list_accounts_for_root(game_, before, listed_of(id));
      // Each file left is recorded once.
      EXPECT_EQ(left_lines(id), 1u) << error_of(id).value_or("");
    }
    const std::string error = error_of(id).value_or("");
    for (const auto& p : c.named) EXPECT_NE(error.find((game_ / p).string()), std::string::npos) << error;
    if (c.original_parked) {
      // It cannot go back over the user's file: it stays parked, and the
      // record says where.
      EXPECT_EQ(test::read_file(backup_of(id, 0)), "B-old");
      EXPECT_NE(error.find(backup_of(id, 0).string()), std::string::npos) << error;
    }
    expect_engine_free();
  }
}

// A change recovery could not undo in full (the user's file stands where
// it placed its own) keeps its parked original through the start-up sweep;
// its rollback is refused, naming the file left and where the original is,
// while the cause stays, and finishes once the user's file is gone.
TEST_F(RecoveryTest, APartlyRolledBackChangeFinishesOnceTheCauseIsGone) {
  reset_game();
  const auto before = tree_of(game_);
  const auto id = left_under_users_file();
  TVL_ASSERT_OK(engine_->sweep_work_dirs());
  EXPECT_EQ(status_of(id), "partly_rolled_back");
  EXPECT_EQ(test::read_file(backup_of(id, 0)), "B-old");
  auto refused = agent().rollback_desktop_transaction(id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(error::Kind::Conflict)) << refused.error().debug();
  EXPECT_NE(refused.error().display().find((game_ / "b.txt").string()), std::string::npos) << refused.error().display();
  EXPECT_NE(refused.error().display().find(backup_of(id, 0).string()), std::string::npos) << refused.error().display();
  EXPECT_EQ(refused.error().presentation().key, "transaction.not_fully_undone");
  EXPECT_EQ(status_of(id), "partly_rolled_back");
  EXPECT_EQ(test::read_file(game_ / "b.txt"), "user");
  EXPECT_EQ(test::read_file(backup_of(id, 0)), "B-old");
  // The count it says is the files listed, and a second try records
  // nothing twice.
  const auto listed_files = listed_of(id);
  ASSERT_EQ(listed_files.size(), 1u);
  test::expect_list_accounts_for_root(game_, before, listed_files);
  EXPECT_EQ(refused.error().presentation().args["count"], "1");
  const auto error_before = error_of(id);
  ASSERT_FALSE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(error_of(id), error_before);
  EXPECT_EQ(left_lines(id), 1u) << error_of(id).value_or("");

  // The user's file goes away (the cause is gone): the rollback finishes.
  fs::remove(game_ / "b.txt");
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(tree_of(game_), before);
  auto listed = engine_->partly_rolled_back(std::nullopt);
  TVL_ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
  expect_engine_free();
}

// A file left whose path holds a full-width parenthesis, as the error's
// own lines do around the reason: it is one row, and one line, however
// often it is left. Here Finish is pressed while the user saves their file
// there again right as the undo comes to it, so the undo leaves it a
// second time.
TEST_F(RecoveryTest, AFileLeftIsRecordedOnceWhateverItsNameHolds) {
  reset_game();
  const fs::path odd = game_ / "b（副本）.txt";
  test::write_file(odd, "B-old");
  const auto id = plan({FileOp::copy(game_ / "a.txt", odd)});
  interrupt_after(id, 1);
  fs::remove(odd);
  test::write_file(odd, "user");
  open_engine();
  TVL_ASSERT_OK(engine_->recover_interrupted());
  ASSERT_EQ(status_of(id), "partly_rolled_back");
  ASSERT_EQ(left_lines(id), 1u) << error_of(id).value_or("");
  fs::remove(odd);
  {
    detail::UndoStepProbe probe([&](const fs::path& placed) {
      if (placed == odd && !fs::exists(odd)) test::write_file(odd, "user again");
    });
    ASSERT_FALSE(agent().rollback_desktop_transaction(id));
  }
  ASSERT_EQ(status_of(id), "partly_rolled_back");
  EXPECT_EQ(left_lines(id), 1u) << error_of(id).value_or("");
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_left WHERE transaction_id=?1 AND path=?2", id,
                                odd.string()),
            1);
  fs::remove(odd);
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(test::read_file(odd), "B-old");
  expect_engine_free();
}

// A change not fully undone, the user's file where it put its own; the
// user removes their file and a later change puts the same bytes there
// again. Finishing the old change would take the later change's file for
// its own copy: it is refused naming that change and the path, before
// anything moves. The later change stays whole and rolls back on its own;
// then the old one finishes to the root as before it.
TEST_F(RecoveryTest, FinishingIsRefusedWhereALaterChangeHoldsThePath) {
  reset_game();
  const auto before = tree_of(game_);
  const auto id = left_under_users_file();
  ASSERT_EQ(status_of(id), "partly_rolled_back");

  fs::remove(game_ / "b.txt");
  const auto before_later = tree_of(game_);
  const std::vector<FileOp> again{FileOp::copy(game_ / "a.txt", game_ / "b.txt")};
  auto later = agent().plan_file_ops(again, std::string("Install Alpha again"));
  TVL_ASSERT_OK(later);
  TVL_ASSERT_OK(agent().approve_plan(later->id));
  TVL_ASSERT_OK(agent().apply_file_ops(later->id));
  ASSERT_EQ(status_of(later->id), "committed");
  const auto after_later = every_byte_below(game_);

  auto refused = agent().rollback_desktop_transaction(id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(error::Kind::Conflict)) << refused.error().debug();
  EXPECT_EQ(refused.error().presentation().key, "transaction.finish_held_by_later") << refused.error().debug();
  EXPECT_NE(refused.error().display().find("Install Alpha again"), std::string::npos) << refused.error().display();
  EXPECT_NE(refused.error().display().find((game_ / "b.txt").string()), std::string::npos) << refused.error().display();
  EXPECT_EQ(every_byte_below(game_), after_later) << "nothing moves, the retained folders included";
  EXPECT_EQ(status_of(id), "partly_rolled_back");
  EXPECT_EQ(status_of(later->id), "committed");
  EXPECT_EQ(test::read_file(backup_of(id, 0)), "B-old");

  // The later change is whole: its own rollback works.
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(later->id));
  EXPECT_EQ(tree_of(game_), before_later);
  // With it gone, the old one finishes to the root as before it.
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(tree_of(game_), before);
  expect_engine_free();
}

// A copy of a.txt to b.txt (where nothing was) interrupted after its first
// step, the user's own b.txt saved in its place, the next start (the change
// is then not fully undone), and the user's file removed again. `early` is
// a copy of a.txt to b.txt planned before that change, and applied after
// it: later by when it was applied.
class LaterChangeTest : public RecoveryTest {
 protected:
  std::string named_plan(std::vector<FileOp> ops, const std::string& summary) {
    auto p = agent().plan_file_ops(ops, summary);
    TVL_EXPECT_OK(p);
    return p ? p->id : "";
  }
  void apply(const std::string& id) {
    TVL_ASSERT_OK(agent().approve_plan(id));
    TVL_ASSERT_OK(agent().apply_file_ops(id));
    ASSERT_EQ(status_of(id), "committed");
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RecoveryTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_over());
  }
  // The state above, on a game folder made anew.
  void start_over() {
    fs::remove_all(game_);
    test::write_file(game_ / "a.txt", "A");
    test::write_file(game_ / "c.txt", "C");
    before_ = tree_of(game_);
    early_ = named_plan({FileOp::copy(game_ / "a.txt", game_ / "b.txt")}, "Install Alpha planned first");
    id_ = plan({FileOp::copy(game_ / "a.txt", game_ / "b.txt")});
    interrupt_after(id_, 1);
    fs::remove(game_ / "b.txt");
    test::write_file(game_ / "b.txt", "user");
    open_engine();
    TVL_ASSERT_OK(engine_->recover_interrupted());
    ASSERT_EQ(status_of(id_), "partly_rolled_back");
    fs::remove(game_ / "b.txt");
    ASSERT_NO_FATAL_FAILURE(apply(early_));
  }
  // The refusal of finishing the change, and that nothing moved.
  error::NativeMessage refused_finish() {
    const auto now = every_byte_below(game_);
    auto refused = agent().rollback_desktop_transaction(id_);
    EXPECT_FALSE(refused) << "finished over a later change's file";
    EXPECT_EQ(every_byte_below(game_), now) << "nothing moves";
    EXPECT_EQ(status_of(id_), "partly_rolled_back");
    return refused ? error::NativeMessage{} : refused.error().presentation();
  }
  std::string id_, early_;
  std::map<std::string, std::string> before_;
};

// A plan made before the change but applied after it put its file at the
// change's path: it is a later change, and finishing would take its file
// (the same bytes) for the change's own. Refused, naming it; once it is
// rolled back the change finishes.
TEST_F(LaterChangeTest, APlanMadeEarlierButAppliedLaterHoldsThePath) {
  auto refused = refused_finish();
  EXPECT_EQ(refused.key, "transaction.finish_held_by_later");
  EXPECT_EQ(refused.args["change"], "Install Alpha planned first");
  EXPECT_EQ(refused.args["changeId"], early_);
  EXPECT_EQ(refused.args["path"], (game_ / "b.txt").string());
  EXPECT_FALSE(refused.args["when"].empty()) << "when it was made, to tell it apart in History";
  EXPECT_EQ(test::read_file(game_ / "b.txt"), "A");

  TVL_ASSERT_OK(agent().rollback_desktop_transaction(early_));
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id_));
  EXPECT_EQ(status_of(id_), "rolled_back");
  EXPECT_EQ(tree_of(game_), before_);
  expect_engine_free();
}

// A later change whose file no longer stands at the path holds nothing:
// rolled back, or moved away by a change after it (as an uninstall moves
// an install's files into the trash). The change then finishes, and the
// later changes stay whole: the file moved away comes back with the mover's
// own rollback.
TEST_F(LaterChangeTest, ALaterChangeWhoseFileIsGoneHoldsNothing) {
  const fs::path aside = game_ / "aside" / "b.txt";
  test::write_file(aside.parent_path() / "keep", "k");
  const struct {
    const char* name;
    bool moved;  // moved away by a later change (else rolled back)
  } cases[] = {{"rolled back", false}, {"moved away by a change after it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != cases[0].name) {
      ASSERT_NO_FATAL_FAILURE(start_over());
      test::write_file(aside.parent_path() / "keep", "k");
    }
    std::string mover;
    if (c.moved) {
      mover = named_plan({FileOp::move(game_ / "b.txt", aside)}, "Uninstall Alpha");
      ASSERT_NO_FATAL_FAILURE(apply(mover));
    } else {
      TVL_ASSERT_OK(agent().rollback_desktop_transaction(early_));
    }
    ASSERT_FALSE(fs::exists(game_ / "b.txt"));
    auto finished = agent().rollback_desktop_transaction(id_);
    TVL_EXPECT_OK(finished);
    EXPECT_EQ(status_of(id_), "rolled_back");
    if (c.moved) {
      EXPECT_EQ(test::read_file(aside), "A") << "the later change's file, untouched";
      TVL_ASSERT_OK(agent().rollback_desktop_transaction(mover));
      EXPECT_EQ(test::read_file(game_ / "b.txt"), "A") << "the later change whole again";
      EXPECT_EQ(status_of(early_), "committed");
    }
  }
}

// Finishing is held by a later change whose file a still later change
// replaced: the refusal names both, newest first, and rolling each back in
// that order is accepted; the finish then completes.
TEST_F(LaterChangeTest, TheRefusalNamesTheLaterChangesInTheOrderThatWorks) {
  const auto over = named_plan({FileOp::copy(game_ / "c.txt", game_ / "b.txt")}, "Install Gamma over it");
  ASSERT_NO_FATAL_FAILURE(apply(over));
  auto refused = refused_finish();
  EXPECT_EQ(refused.key, "transaction.finish_held_by_later_chain");
  EXPECT_EQ(refused.args["count"], "2");
  EXPECT_EQ(refused.args["changeId"], over);
  EXPECT_EQ(refused.args["change"], "Install Gamma over it");
  EXPECT_EQ(refused.args["thenId"], early_);
  EXPECT_EQ(refused.args["then"], "Install Alpha planned first");
  EXPECT_FALSE(refused.args["thenWhen"].empty());

  TVL_ASSERT_OK(agent().rollback_desktop_transaction(over));
  refused = refused_finish();
  EXPECT_EQ(refused.key, "transaction.finish_held_by_later");
  EXPECT_EQ(refused.args["changeId"], early_);
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(early_));
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id_));
  EXPECT_EQ(status_of(id_), "rolled_back");
  EXPECT_EQ(tree_of(game_), before_);
  expect_engine_free();
}

// The undo of a start's recovery puts a replaced file's original back into
// its folder just as the user moves that folder away (at the seam right
// after the move), leaving a new, empty one of the same name: the original
// is in the folder moved away, and the engine holds the proof (the folder
// it moved it into, recorded with the step). The list names that folder
// (and no place where the original is said to be kept), a rollback is
// refused naming it while nothing changed, and it finishes once the folder
// is back, once the file is moved from it back to its place, or once no
// folder stands at its place (the moved one gone for good, by the user's
// choice). Once the moved folder is nowhere the app saw it (deleted, or
// moved on again), Finish lets the file go with it, named so, and leaves
// the user's new folder as it stands.
TEST_F(RecoveryTest, AFileAnUndoPutIntoAFolderMovedAwayNamesTheFolderAndFinishes) {
  enum class Then { FolderBack, FileBack, FolderGone, MovedFolderDeleted, MovedOnAgain };
  for (const Then then : {Then::FolderBack, Then::FileBack, Then::FolderGone, Then::MovedFolderDeleted,
                          Then::MovedOnAgain}) {
    SCOPED_TRACE(then == Then::FolderBack           ? "the folder put back"
                 : then == Then::FileBack           ? "the file moved back from it"
                 : then == Then::FolderGone         ? "the folder gone for good"
                 : then == Then::MovedFolderDeleted ? "the moved folder deleted, the new one kept"
                                                    : "the moved folder moved on again");
    fs::remove_all(game_);
    test::write_file(game_ / "a.txt", "A");
    test::write_file(game_ / "sub" / "b.txt", "B-old");
    const auto before = tree_of(game_);
    const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "sub" / "b.txt")});
    TVL_ASSERT_OK(agent().apply_file_ops(id));
    // The app stopped as the rollback began; the next start's undo puts the
    // original back, and right then the user moves its folder away.
    run("UPDATE file_transactions SET status='rolling_back' WHERE id=?1", id);
    const fs::path moved = base_ / "moved-sub";
    fs::remove_all(moved);
    {
      detail::UndoPlacedProbe probe([&](const fs::path& target) {
        if (target != game_ / "sub" / "b.txt" || fs::exists(moved)) return;
        fs::rename(game_ / "sub", moved);
        fs::create_directories(game_ / "sub");
      });
      TVL_ASSERT_OK(engine_->recover_interrupted());
    }
    ASSERT_EQ(status_of(id), "partly_rolled_back");
    ASSERT_EQ(test::read_file(moved / "b.txt"), "B-old");

    const auto listed = listed_of(id);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, game_ / "sub" / "b.txt");
    EXPECT_EQ(listed[0].folder, std::optional<fs::path>(game_ / "sub"));
    EXPECT_EQ(listed[0].kept, std::nullopt);
    test::expect_list_accounts_for_root(game_, before, listed);
    const auto now = every_byte_below(game_);
    auto refused = agent().rollback_desktop_transaction(id);
    ASSERT_FALSE(refused);
    // Where the folder went is named too: the walk still held it.
    EXPECT_EQ(refused.error().presentation().key, "transaction.folder_moved_to") << refused.error().debug();
    EXPECT_EQ(refused.error().presentation().args["folder"], (game_ / "sub").string());
    EXPECT_EQ(refused.error().presentation().args["now"], moved.string());
    EXPECT_EQ(every_byte_below(game_), now) << "refused, and something moved";

    switch (then) {
      case Then::FolderBack:
        fs::remove(game_ / "sub");
        fs::rename(moved, game_ / "sub");
        break;
      case Then::FileBack: fs::rename(moved / "b.txt", game_ / "sub" / "b.txt"); break;
      case Then::FolderGone: fs::remove(game_ / "sub"); break;
      case Then::MovedFolderDeleted: fs::remove_all(moved); break;
      case Then::MovedOnAgain:
        fs::remove_all(base_ / "moved-on");
        fs::rename(moved, base_ / "moved-on");
        break;
    }
    TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
    EXPECT_EQ(status_of(id), "rolled_back");
    const auto went = engine_->went_away_in_undos();
    TVL_ASSERT_OK(went);
    const auto not_found = engine_->not_found_in_undo(id);
    TVL_ASSERT_OK(not_found);
    EXPECT_TRUE(not_found->empty()) << "a file that went with a folder is never told not found";
    if (then == Then::FolderBack || then == Then::FileBack) {
      EXPECT_EQ(tree_of(game_), before);
      EXPECT_FALSE(went->contains(id));
    } else {
      auto expected = std::map<std::string, std::string>{{"a.txt", "A"}};
      if (then != Then::FolderGone) expected.emplace("sub", "<dir>");
      EXPECT_EQ(tree_of(game_), expected);
      // Named as gone with the folder that went away.
      ASSERT_TRUE(went->contains(id));
      ASSERT_EQ(went->at(id).size(), 1u);
      EXPECT_EQ(went->at(id)[0].path, game_ / "sub" / "b.txt");
      EXPECT_EQ(went->at(id)[0].folder, game_ / "sub");
      // The user's new folder stands as it was; the original is where the
      // user put it, untouched.
      if (then == Then::FolderGone) EXPECT_EQ(test::read_file(moved / "b.txt"), "B-old");
      if (then == Then::MovedOnAgain) EXPECT_EQ(test::read_file(base_ / "moved-on" / "b.txt"), "B-old");
    }
    expect_engine_free();
  }
}

// Every kind of change, its rollback killed (SIGKILL in a child) right
// after the undo put back the file `restored` but before that step was
// stored (the walk stores its progress in runs), or right after its steps
// were stored; then the user, before the next start, does nothing, deletes
// the file the undo restored, saves a file of their own there, moves the
// folder above it out of the root, moves it out and back, or renames it.
// The next start's recovery rolls the change back or lists it as not fully
// undone; doing what each refusal of Finish says (move the file named away,
// put the folder named back) finishes it, never more than twice refused;
// the root ends as before outside the folder the user moved, the file named
// holds its earlier version, the user's own or nothing; and nothing of the
// user's is lost.
TEST_F(RecoveryTest, EveryChangeKilledInItsUndoFinishesByWhatItsListSays) {
  enum class Kill { BeforeStored, AfterStored };
  enum class User { Nothing, DeletesRestored, SavesOwn, MovesFolderAway, MovesItBack, RenamesIt };
  constexpr const char* kUser[] = {"does nothing", "deletes the restored file", "saves their own file there",
                                   "moves the folder above away", "moves it away and back", "renames it"};
  const fs::path trash = engine_->paths().trash();
  struct Kind {
    const char* name;
    // Prepares the root (and the trash) and returns the change's entries:
    // the first one's undo is the walk's last step, where the kill falls.
    std::function<std::vector<FileOp>()> setup;
    const char* restored;  // relative to the root
    // The walk stores the folders it moves objects into in the root before
    // its first move into them: a durable write of its own.
    int folder_writes = 1;
  };
  const auto file = [&](const char* rel, const char* content) { test::write_file(game_ / rel, content); };
  const std::vector<Kind> kinds = {
      {"an install over a game file",
       [&] {
         file("Data/x.esp", "game x");
         file("src/x.esp", "mod x");
         file("src/z.esp", "mod z");
         return std::vector{FileOp::copy(game_ / "src/z.esp", game_ / "Data/z.esp"),
                            FileOp::copy(game_ / "src/x.esp", game_ / "Data/x.esp")};
       },
       "Data/x.esp"},
      {"a library install into new folders over a file",
       [&] {
         file("Data/sub/deep/old.esp", "game old");
         file("src/a.esp", "lib a");
         return std::vector{FileOp::copy(game_ / "src/a.esp", game_ / "Data/new/one/a.esp"),
                            FileOp::copy(game_ / "src/a.esp", game_ / "Data/sub/deep/old.esp")};
       },
       "Data/sub/deep/old.esp"},
      {"an uninstall into the trash",
       [&] {
         file("Data/k.esp", "mod k");
         file("Data/m.esp", "mod m");
         return std::vector{FileOp::move(game_ / "Data/k.esp", trash / "trash_k" / "payload"),
                            FileOp::move(game_ / "Data/m.esp", trash / "trash_m" / "payload")};
       },
       "Data/m.esp"},
      {"a trash restore",
       [&] {
         test::write_file(trash / "trash_k" / "payload", "user k");
         test::write_file(trash / "trash_t" / "payload", "user t");
         return std::vector{FileOp::move(trash / "trash_k" / "payload", game_ / "Data/k.esp"),
                            FileOp::move(trash / "trash_t" / "payload", game_ / "Data/t.esp")};
       },
       "Data/t.esp", 0},
      {"a snapshot restore over an edited file, one moved aside",
       [&] {
         file("Data/edited.esp", "edited");
         file("Data/extra.esp", "extra");
         file("snap/edited.esp", "snapshot");
         return std::vector{FileOp::move(game_ / "Data/extra.esp", game_ / "Aside/extra.esp"),
                            FileOp::copy(game_ / "snap/edited.esp", game_ / "Data/edited.esp")};
       },
       "Data/edited.esp"},
  };
  const fs::path outside = base_ / "outside";
  const fs::path away = base_ / "away";
  for (const auto& kind : kinds) {
    for (const Kill kill : {Kill::BeforeStored, Kill::AfterStored}) {
      for (int u = 0; u < 6; ++u) {
        const User user = static_cast<User>(u);
        SCOPED_TRACE(fmt::format("{}, killed {} stored, then the user {}", kind.name,
                                 kill == Kill::BeforeStored ? "before its step was" : "after its steps were", kUser[u]));
        fs::remove_all(game_);
        fs::remove_all(trash);
        fs::remove_all(outside);
        fs::remove_all(away);
        fs::create_directories(game_);
        fs::create_directories(away);
        const auto ops = kind.setup();
        const auto before = tree_of(game_);
        // The manager's own plan, as the trash and snapshots store theirs.
        std::string id;
        {
          auto guard = write_lock();
          auto built = engine_->build_plan_with_sources(ops, "test", PathRules::Internal);
          TVL_ASSERT_OK(built);
          auto conn = engine_->db().conn();
          TVL_ASSERT_OK(FileEngine::persist_plan_kind(*conn, *built, PlanKind::Internal));
          id = built->id;
        }
        TVL_ASSERT_OK(apply(id));
        // The first entry's last rename, the walk's last step.
        const fs::path last_step = journal_of(id)[0].renames->front().to;
        const auto exit = in_killed_child(kill == Kill::BeforeStored ? 1000 : 2 + kind.folder_writes, [&](FileEngine& e) {
          detail::UndoStepProbe probe([&](const fs::path& placed) {
            if (kill == Kill::BeforeStored && placed == last_step) ::raise(SIGKILL);
          });
          if (!e.with_local_agent_authority(true).rollback_desktop_transaction(id)) ::_exit(4);
        });
        ASSERT_TRUE(exit.killed()) << exit.status;
        const auto undone = query<std::int64_t>(
            "SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1 AND result='undone'", id);
        ASSERT_EQ(undone > 0, kill == Kill::AfterStored) << undone << " entries stored as undone";
        const fs::path restored = game_ / kind.restored;
        const fs::path folder = restored.parent_path();
        // A folder the undo already took away (the change had made it) is
        // not there to move.
        const bool folder_there = fs::is_directory(folder);
        switch (folder_there ? user : User::Nothing) {
          case User::Nothing: break;
          case User::DeletesRestored: fs::remove(restored); break;
          case User::SavesOwn:
            fs::remove(restored);
            test::write_file(restored, "user's own");
            break;
          case User::MovesFolderAway:
            fs::create_directories(outside);
            fs::rename(folder, outside / folder.filename());
            break;
          case User::MovesItBack:
            fs::create_directories(outside);
            fs::rename(folder, outside / folder.filename());
            fs::rename(outside / folder.filename(), folder);
            break;
          case User::RenamesIt: fs::rename(folder, folder.parent_path() / "renamed"); break;
        }
        // What the user holds now, wherever it is: their files, as bytes.
        std::multiset<std::string> users;
        for (const auto& [rel, content] : tree_of(game_))
          if (content != "<dir>" && !content.starts_with("mod ") && !content.starts_with("lib ") &&
              content != "snapshot")
            users.insert(content);
        if (fs::exists(outside))
          for (const auto& [rel, content] : tree_of(outside))
            if (content != "<dir>") users.insert(content);

        open_engine();  // the next start
        TVL_ASSERT_OK(engine_->recover_interrupted());
        // Doing what the list and each refusal say finishes the change.
        for (int tries = 0; status_of(id) == "partly_rolled_back"; ++tries) {
          ASSERT_LT(tries, 3) << "refused again after doing what it said";
          const auto listed = listed_of(id);
          auto refused = agent().rollback_desktop_transaction(id);
          if (refused) break;
          const std::string key = refused.error().presentation().key;
          ASSERT_TRUE(key == "transaction.not_fully_undone" || key == "transaction.folder_moved_away" ||
                      key == "transaction.folder_moved_to")
              << refused.error().debug();
          ASSERT_FALSE(listed.empty()) << "refused, and nothing listed to do";
          // Only the file the user removed may be said to have no earlier
          // version any more.
          const bool removed = folder_there && (user == User::DeletesRestored || user == User::SavesOwn);
          // A folder the user renamed in the root is theirs under its new
          // name: no difference of the change.
          auto accounted = before;
          if (user == User::RenamesIt)
            for (const auto& [rel, content] : tree_of(game_))
              if (paths::starts_with(game_ / rel, folder.parent_path() / "renamed")) accounted.emplace(rel, content);
          test::expect_list_accounts_for_root(game_, accounted, listed,
                                              std::span(&restored, removed ? 1 : 0));
          std::set<fs::path> put_back;
          for (const auto& l : listed) {
            if (l.folder) {
              // Each file of a folder names it: put back once.
              if (!put_back.insert(*l.folder).second) continue;
              // Put back: the folder is the one the user moved, or renamed.
              const fs::path moved = user == User::RenamesIt && l.folder == folder
                                         ? folder.parent_path() / "renamed"
                                         : outside / l.folder->filename();
              ASSERT_TRUE(fs::exists(moved)) << "a folder named that was never moved: " << l.folder->string();
              if (fs::is_directory(*l.folder) && fs::is_empty(*l.folder)) fs::remove(*l.folder);
              fs::rename(moved, *l.folder);
            } else if (fs::exists(fs::symlink_status(l.path))) {
              fs::rename(l.path, away / fmt::format("{}-{}", tries, l.path.filename().string()));
            }
          }
        }
        ASSERT_EQ(status_of(id), "rolled_back");
        // The root: as before, but for what the user moved or changed.
        const auto now = tree_of(game_);
        const bool folder_moved = folder_there && (user == User::MovesFolderAway || user == User::RenamesIt);
        const auto in_folder = [&](const std::string& rel) {
          return folder_moved && paths::starts_with(game_ / rel, folder);
        };
        for (const auto& [rel, content] : before) {
          if (in_folder(rel) || game_ / rel == restored) continue;
          const auto at = now.find(rel);
          EXPECT_TRUE(at != now.end() && at->second == content) << rel << " is not as before the change";
        }
        for (const auto& [rel, content] : now) {
          // The folders above the file the user saved are theirs too.
          if (before.contains(rel) || in_folder(rel) || paths::starts_with(restored, game_ / rel)) continue;
          if (user == User::RenamesIt && paths::starts_with(game_ / rel, folder.parent_path() / "renamed")) continue;
          ADD_FAILURE() << rel << " is new since before the change";
        }
        if (!folder_moved && now.contains(kind.restored)) {
          const std::string& content = now.at(kind.restored);
          const auto earlier = before.find(kind.restored);
          EXPECT_TRUE((earlier != before.end() && content == earlier->second) || content == "user's own")
              << kind.restored << " holds \"" << content << "\"";
        }
        if (user == User::Nothing || user == User::MovesItBack || !folder_there) {
          if (user != User::DeletesRestored && user != User::SavesOwn) { EXPECT_EQ(now, before); }
        }
        // "Not found" only where nothing is: never a place that holds its
        // original again, or a file of the user's.
        const auto not_found = engine_->not_found_in_undo(id);
        TVL_ASSERT_OK(not_found);
        for (const auto& place : *not_found) {
          const std::string rel = place.lexically_relative(game_).generic_string();
          const auto at = now.find(rel);
          if (at == now.end()) continue;
          const auto earlier = before.find(rel);
          EXPECT_FALSE((earlier != before.end() && at->second == earlier->second) || at->second == "user's own")
              << rel << " holds \"" << at->second << "\" and is told not found";
        }
        // Nothing of the user's is lost: every file they held is somewhere.
        std::multiset<std::string> held;
        for (const fs::path& place : {game_, outside, away})
          if (fs::exists(place))
            for (const auto& [rel, content] : tree_of(place))
              if (content != "<dir>") held.insert(content);
        for (const auto& content : users)
          EXPECT_TRUE(held.contains(content)) << "the user's \"" << content << "\" is gone";
        expect_engine_free();
      }
    }
  }
}

// An install over a game file, its rollback killed before that file's step,
// the user deleting the mod's copy there: the next start puts the game's
// own file back and never tells that place "not found", nor the place of a
// file of the mod the user deleted.
TEST_F(RecoveryTest, AnOriginalPutBackAfterTheModsCopyWasDeletedIsNeverToldNotFound) {
  const fs::path trash = engine_->paths().trash();
  test::write_file(game_ / "Data/nf/a.esp", "game a");
  test::write_file(game_ / "src/a.esp", "mod a");
  test::write_file(game_ / "src/b.esp", "mod b");
  const auto before = tree_of(game_);
  const auto id = plan({FileOp::copy(game_ / "src/a.esp", game_ / "Data/nf/a.esp"),
                        FileOp::copy(game_ / "src/b.esp", game_ / "Data/nf/b.esp")});
  ASSERT_FALSE(id.empty());
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  const auto exit = in_killed_child(1000, [&](FileEngine& e) {
    detail::UndoStepProbe probe([&](const fs::path& placed) {
      if (placed == game_ / "Data/nf/a.esp") ::raise(SIGKILL);
    });
    if (!e.with_local_agent_authority(true).rollback_desktop_transaction(id)) ::_exit(4);
  });
  ASSERT_TRUE(exit.killed()) << exit.status;
  ASSERT_EQ(test::read_file(game_ / "Data/nf/a.esp"), "mod a");
  fs::remove(game_ / "Data/nf/a.esp");

  open_engine();  // the next start
  TVL_ASSERT_OK(engine_->recover_interrupted());
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(tree_of(game_), before);
  const auto not_found = engine_->not_found_in_undo(id);
  TVL_ASSERT_OK(not_found);
  EXPECT_TRUE(not_found->empty()) << not_found->front();
  expect_engine_free();
}

// The start-up's undo of a move over a file: its first step moves the file
// back into its folder, which the user swaps right then for a new one, and
// the start is killed at the entry's next step. What that first step found
// was stored at once: the start after names the folder to put back, never
// the file as not found, and once the folder is back Finish rolls back.
TEST_F(RecoveryTest, AFolderFoundSwappedByTheStartUpsUndoIsKnownAfterAKillBeforeTheEntryEnds) {
  const fs::path folder = game_ / "Data/s/B";
  const fs::path outside = base_ / "outside";
  test::write_file(folder / "m.esp", "user m");
  test::write_file(game_ / "Data/t/m.esp", "user t");
  const auto before = tree_of(game_);
  const auto id = plan({FileOp::move(folder / "m.esp", game_ / "Data/t/m.esp")});
  ASSERT_FALSE(id.empty());
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  // The user's rollback, killed before its first step: the start-up undoes it.
  auto exit = in_killed_child(1000, [&](FileEngine& e) {
    detail::UndoStepProbe probe([&](const fs::path&) { ::raise(SIGKILL); });
    if (!e.with_local_agent_authority(true).rollback_desktop_transaction(id)) ::_exit(4);
  });
  ASSERT_TRUE(exit.killed()) << exit.status;
  exit = in_killed_child(1000, [&](FileEngine& e) {
    bool swapped = false;
    detail::UndoPlacedProbe placed([&](const fs::path& target) {
      if (target != folder / "m.esp") return;
      fs::create_directories(outside);
      fs::rename(folder, outside / "B");
      fs::create_directories(folder);
      swapped = true;
    });
    detail::UndoStepProbe step([&](const fs::path&) {
      if (swapped) ::raise(SIGKILL);
    });
    (void)e.recover_interrupted();
    ::_exit(4);
  });
  ASSERT_TRUE(exit.killed()) << exit.status;
  ASSERT_TRUE(fs::exists(outside / "B" / "m.esp"));

  open_engine();  // the next start
  TVL_ASSERT_OK(engine_->recover_interrupted());
  EXPECT_EQ(status_of(id), "partly_rolled_back");
  const auto listed = listed_of(id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].folder, std::optional<fs::path>(folder));
  const auto not_found = engine_->not_found_in_undo(id);
  TVL_ASSERT_OK(not_found);
  EXPECT_TRUE(not_found->empty()) << not_found->front();
  fs::remove(folder);
  fs::rename(outside / "B", folder);
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(tree_of(game_), before);
  expect_engine_free();
}

TEST_F(RecoveryTest, CommittedRollbackRecreatesFoldersFoundInPlace) {
  struct Case {
    const char* name;
    const char* from;  // below the game; moved to "m.txt"
    std::function<void(const fs::path&)> user;
    std::string refusal;  // empty: the rollback succeeds
  } cases[] = {
      {"the source folder removed", "sub/a.txt", [](const fs::path& g) { fs::remove(g / "sub"); }, ""},
      {"two levels removed", "x/y/a.txt", [](const fs::path& g) { fs::remove_all(g / "x"); }, ""},
      {"the source folder replaced by a file", "sub/a.txt",
       [](const fs::path& g) {
         fs::remove(g / "sub");
         test::write_file(g / "sub", "in the way");
       },
       "回滚目标被占用: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    fs::create_directories(game_);
    test::write_file(game_ / c.from, "A");
    const auto before = tree_of(game_);
    const auto id = plan({FileOp::move(game_ / c.from, game_ / "m.txt")});
    ASSERT_TRUE(agent().apply_file_ops(id));
    c.user(game_);
    const auto changed = tree_of(game_);
    auto r = agent().rollback_desktop_transaction(id);
    if (c.refusal.empty()) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(status_of(id), "rolled_back");
      EXPECT_EQ(tree_of(game_), before);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(error::Kind::Conflict)) << r.error().debug();
      EXPECT_EQ(r.error().detail(), c.refusal + (game_ / "sub").string());
      EXPECT_EQ(status_of(id), "committed");
      EXPECT_EQ(tree_of(game_), changed);
    }
    expect_engine_free();
  }
}

TEST_F(RecoveryTest, LinkSwappedInDuringRollbackIsSettledAtNextStart) {
  struct Case {
    const char* name;
    bool link_stays;
  } cases[] = {{"link gone again by the next start", false}, {"link still there", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    test::write_file(game_ / "sub" / "a.txt", "A");
    const auto id = plan({FileOp::move(game_ / "sub" / "a.txt", game_ / "m.txt")});
    ASSERT_TRUE(agent().apply_file_ops(id));
    const fs::path sub = game_ / "sub", real = game_ / "sub.real";
    Result<void> r;
    {
      // After the rollback's first write, so after its dry run passed.
      bool swapped = false;
      CommitHook hook(*engine_, [&] {
        if (swapped) return;
        swapped = true;
        fs::rename(sub, real);
        fs::create_directory_symlink(real, sub);
      });
      r = agent().rollback_desktop_transaction(id);
    }
    // Settled at once as the next start would: the link is named as what
    // stands where the folder was, and nothing is moved through it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().presentation().key, "transaction.place_not_folder") << r.error().detail();
    EXPECT_NE(r.error().detail().find(sub.string() + " "), std::string::npos) << r.error().detail();
    EXPECT_EQ(status_of(id), "partly_rolled_back");
    EXPECT_EQ(test::read_file(game_ / "m.txt"), "A");
    if (!c.link_stays) {
      fs::remove(sub);
      fs::rename(real, sub);
    }

    open_engine();
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    EXPECT_TRUE(recovered->empty());
    // Finish: with the folder back it rolls back; with the link there the
    // moved file stays where it was put, not as before.
    const auto finished = agent().rollback_desktop_transaction(id);
    EXPECT_EQ(finished.has_value(), !c.link_stays);
    EXPECT_EQ(status_of(id), c.link_stays ? "partly_rolled_back" : "rolled_back");
    if (c.link_stays) {
      // Nothing is moved through the link: the file stays where it was put.
      EXPECT_EQ(test::read_file(game_ / "m.txt"), "A");
      EXPECT_TRUE(fs::is_symlink(sub));
      EXPECT_NE(error_of(id).value_or("").find((game_ / "m.txt").string()), std::string::npos);
      fs::remove(sub);
    } else {
      EXPECT_EQ(test::read_file(game_ / "sub" / "a.txt"), "A");
      EXPECT_FALSE(fs::exists(game_ / "m.txt"));
    }
    expect_engine_free();
  }
}

TEST_F(RecoveryTest, FolderMovedOutOfTheRootDuringApplyIsSettledAtNextStart) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "sub" / "keep.txt", "user's");
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "sub" / "x.txt"),
                        FileOp::copy(game_ / "a.txt", game_ / "sub" / "y.txt")});
  Result<FilePlan> r;
  {
    // As soon as the first copy is in place, the folder leaves the root.
    bool moved = false;
    CommitHook hook(*engine_, [&] {
      if (moved || !fs::exists(game_ / "sub" / "x.txt")) return;
      moved = true;
      fs::rename(game_ / "sub", outside / "sub");
    });
    r = agent().apply_file_ops(id);
  }
  ASSERT_FALSE(r);
  // The failed step names the path it could not reach.
  EXPECT_NE(error_of(id).value_or("").find((game_ / "sub" / "y.txt").string()), std::string::npos)
      << error_of(id).value_or("");

  open_engine();
  auto recovered = engine_->recover_interrupted();
  TVL_ASSERT_OK(recovered);
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_NE(error_of(id).value_or("").find((game_ / "sub" / "x.txt").string()), std::string::npos);
  EXPECT_EQ(test::read_file(outside / "sub" / "keep.txt"), "user's");
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "A");
  expect_engine_free();
}

// A plan that a feature cancelled before it ran ends "failed" (the managed
// list and the imports write it so): it counts as finished, is neither
// applied nor rolled back, and start-up recovery passes it by.
TEST_F(RecoveryTest, CancelledPlansAreFinishedAndNeverRun) {
  reset_game();
  const auto approved = plan({FileOp::mkdir(game_ / "approved")});
  auto planned = agent().plan_file_ops(std::vector{FileOp::mkdir(game_ / "planned")}, "test");
  TVL_ASSERT_OK(planned);
  const auto interrupted = plan({FileOp::mkdir(game_ / "half")});
  ASSERT_FALSE(approved.empty());
  ASSERT_FALSE(interrupted.empty());
  const std::vector<std::string> cancelled = {approved, planned->id};
  for (const auto& id : cancelled)
    run("UPDATE file_transactions SET status='failed',finished_at='t',error='用户取消未执行的安装计划' "
        "WHERE id=?1 AND status IN ('planned','approved')",
        id);
  interrupt_after(interrupted, 1);

  for (const auto& id : cancelled) {
    TVL_ASSIGN_OR_FAIL(auto state, engine_->transaction_state(id));
    EXPECT_EQ(state.status, TransactionStatus::Failed);
  }
  TVL_ASSIGN_OR_FAIL(auto retained, engine_->retained_paths());
  EXPECT_FALSE(retained.empty());
  EXPECT_EQ(engine_->interrupted_count().value_or(-1), 1);
  TVL_ASSIGN_OR_FAIL(auto recovered, engine_->recover_interrupted());
  EXPECT_EQ(recovered, std::vector<std::string>{interrupted});

  for (const auto& id : cancelled) {
    SCOPED_TRACE(id);
    EXPECT_THAT(agent().apply_file_ops(id), test::IsError(error::Kind::Denied, "计划尚未批准，或已执行"));
    EXPECT_THAT(agent().rollback_desktop_transaction(id), test::IsError(error::Kind::Conflict, "此事务尚未开始执行"));
    EXPECT_EQ(status_of(id), "failed");
    EXPECT_EQ(error_of(id), std::optional<std::string>("用户取消未执行的安装计划"));
  }
  EXPECT_FALSE(fs::exists(game_ / "approved"));
  EXPECT_FALSE(fs::exists(game_ / "planned"));
  EXPECT_EQ(status_of(interrupted), "rolled_back");
  expect_engine_free();
}

// ---- what the engine leaves behind ------------------------------------------

TEST_F(RecoveryTest, FullVolumeRollbackKeepsNoCopies) {
  env_.set_free_space("/", std::uint64_t{1} << 40);
  if (!mount_tmpfs(game_, 1 << 20)) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const fs::path source = base_ / "src.bin";
  test::write_file(source, std::string(600 << 10, 's'));
  const auto id = plan({FileOp::copy(source, game_ / "c1.bin"), FileOp::copy(source, game_ / "c2.bin")});
  auto r = agent().apply_file_ops(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_NE(error_of(id).value_or("").find(game_.string()), std::string::npos) << error_of(id).value_or("");
  EXPECT_EQ(everything_below(game_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));
  expect_engine_free();
}

// Kills the process with SIGKILL after `*limit` committed database writes.
TEST_F(RecoveryTest, KilledApplierLeavesNoCopiesAfterStartUp) {
  test::write_file(game_ / "a.txt", std::string(64 << 10, 'a'));
  test::write_file(game_ / "b.txt", "B");
  test::write_file(game_ / "c.txt", "C-old");
  const auto before = everything_below(game_);
  const std::vector<FileOp> ops{FileOp::copy(game_ / "a.txt", game_ / "n" / "a2.txt"),
                                FileOp::copy(game_ / "b.txt", game_ / "c.txt"),
                                FileOp::write_text(game_ / "t.txt", "text"), FileOp::mkdir(game_ / "d")};
  const auto run_child = [&](int commits, const std::function<void(FileEngine&)>& body) {
    return in_killed_child(commits, body).killed();
  };
  // What start-up does: recover, then sweep.
  const auto start = [&] {
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    ASSERT_TRUE(engine_->sweep_work_dirs());
  };
  int killed_points = 0;
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE(n);
    const auto id = plan(ops);
    const bool killed = run_child(n, [&](FileEngine& e) {
      if (!e.with_local_agent_authority(true).apply_file_ops(id)) ::_exit(4);
    });
    if (killed && n % 3 == 0) run_child(3, [](FileEngine& e) { (void)e.recover_interrupted(); });
    start();
    if (!killed || status_of(id) == "committed") {
      EXPECT_EQ(status_of(id), "committed");
      ASSERT_TRUE(agent().rollback_desktop_transaction(id));
      EXPECT_EQ(everything_below(game_), before);
      EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));
      break;
    }
    ++killed_points;
    EXPECT_EQ(everything_below(game_), before);
    EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));
  }
  EXPECT_GT(killed_points, 8);
}

// The undone entries of a large rollback are recorded in runs; a stop
// between two runs leaves entries undone on disk but not in the journal,
// and the next start undoes them again without moving anything twice.
TEST_F(RecoveryTest, ARollbackStoppedBetweenItsRecordedRunsFinishesAtTheNextStart) {
  reset_game();
  const auto before = everything_below(game_);
  std::vector<FileOp> ops;
  for (int k = 0; k < 1100; ++k) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "n" / fmt::format("{:04}", k)));
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20);
    const auto id = plan(ops);
    TVL_ASSERT_OK(agent().apply_file_ops(id));
    ASSERT_EQ(status_of(id), "committed");
    const bool killed = in_killed_child(n, [&](FileEngine& e) {
                          if (!e.with_local_agent_authority(true).rollback_desktop_transaction(id)) ::_exit(4);
                        }).killed();
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    ASSERT_TRUE(engine_->sweep_work_dirs());
    EXPECT_EQ(status_of(id), "rolled_back");
    EXPECT_EQ(everything_below(game_), before);
    EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));
    if (!killed) break;
  }
  expect_engine_free();
}

// A large rollback moves the folder of its parked copies aside into the data
// folder in one rename and removes the copies behind its answer: the root is
// as before at once, the folder set aside goes soon after, one left by a stop
// goes at the next start, and a folder holding anything but the checked
// copies is emptied one copy at a time, leaving that alone.
TEST_F(RecoveryTest, ALargeRollbackSetsItsCopiesAsideAndLeavesWhatIsNotTheirs) {
  reset_game();
  const auto before = everything_below(game_);
  std::vector<FileOp> ops;
  for (int k = 0; k < 300; ++k) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "n" / fmt::format("{:04}", k)));
  const fs::path backups = engine_->paths().backups();
  const auto gone_soon = [](const fs::path& p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(p) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !fs::exists(p);
  };
  {
    const auto id = plan(ops);
    TVL_ASSERT_OK(agent().apply_file_ops(id));
    TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
    EXPECT_EQ(status_of(id), "rolled_back");
    EXPECT_EQ(everything_below(game_), before);
    EXPECT_TRUE(gone_soon(backups / (id + "-discarded")));
  }
  {
    const auto id = plan(ops);
    TVL_ASSERT_OK(agent().apply_file_ops(id));
    const fs::path stray = game_ / ".tvl-retained" / id / "stray.txt";
    test::write_file(stray, "not a copy");
    TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
    EXPECT_FALSE(fs::exists(backups / (id + "-discarded")));
    EXPECT_EQ(test::read_file(stray), "not a copy");
    fs::remove_all(game_ / ".tvl-retained");
    EXPECT_EQ(everything_below(game_), before);
  }
  TVL_ASSERT_OK(test::rows::insert_file_transaction(db(), {.id = "txn_stopped", .status = "rolled_back"}));
  test::write_file(backups / "txn_stopped-discarded" / "undone.work" / "7-undone", "a copy");
  ASSERT_TRUE(engine_->sweep_work_dirs());
  EXPECT_FALSE(fs::exists(backups / "txn_stopped-discarded"));
  expect_engine_free();
}

// The undo of a committed transaction keeps its journal's text and records
// undone entries in their summary rows: a stop after the copies went (the
// final write lost) finishes from those rows, without taking the missing
// copies for objects it could not put back.
TEST_F(RecoveryTest, AnUndoStoppedAfterItsCopiesWentFinishesFromTheSummaryRows) {
  reset_game();
  const auto before = everything_below(game_);
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "n" / "1"), FileOp::copy(game_ / "a.txt", game_ / "n" / "2")});
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  const auto committed = query<std::string>("SELECT journal_json FROM file_transactions WHERE id=?1", id);
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  ASSERT_EQ(everything_below(game_), before);
  TVL_ASSERT_OK(engine_->db().conn()->execute(
      "UPDATE file_transactions SET status='rolling_back',journal_json=?2,finished_at=NULL WHERE id=?1", id, committed));
  TVL_ASSERT_OK(engine_->db().conn()->execute(
      "UPDATE file_transaction_entries SET result='undone' WHERE transaction_id=?1", id));
  auto recovered = engine_->recover_interrupted();
  TVL_ASSERT_OK(recovered);
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(error_of(id).value_or(""), "");
  EXPECT_EQ(everything_below(game_), before);
  expect_engine_free();
}

// The undo takes a placed copy whose status has not moved since the dry run
// read it for what was read: one rewritten right after that reading (its
// size and times put back, as a quick edit leaves them) is read again and
// refused, and stays where it is with the user's bytes.
TEST_F(RecoveryTest, ACopyEditedRightAfterTheDryRunReadItIsRefusedByTheUndo) {
  reset_game();
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "n" / "1"), FileOp::copy(game_ / "a.txt", game_ / "n" / "2")});
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  bool edited = false;
  CommitHook hook(*engine_, [&] {
    if (std::exchange(edited, true)) return;
    test::rewrite_keeping_times(game_ / "n" / "1", "Z");
  });
  auto undone = agent().rollback_desktop_transaction(id);
  ASSERT_TRUE(edited);
  ASSERT_FALSE(undone);
  // The rest is undone at once; the edited copy is listed as left.
  EXPECT_EQ(undone.error().presentation().key, "transaction.not_fully_undone") << undone.error().detail();
  EXPECT_NE(undone.error().detail().find((game_ / "n" / "1").string()), std::string::npos) << undone.error().detail();
  EXPECT_EQ(status_of(id), "partly_rolled_back");
  EXPECT_EQ(test::read_file(game_ / "n" / "1"), "Z");
  EXPECT_FALSE(fs::exists(game_ / "n" / "2"));
}

// The dry run of a large rollback reads its placed copies on a helper
// thread ahead of its checks: a copy rewritten right after that reading
// (its size and times put back) is read again by the checks and refused
// there, before anything moves.
TEST_F(RecoveryTest, ACopyEditedRightAfterItWasReadAheadIsRefusedByTheDryRun) {
  if (runtime::hardware_threads() < 2) GTEST_SKIP() << "no second thread to read ahead on";
  reset_game();
  std::vector<FileOp> ops;
  for (int k = 0; k < 300; ++k) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "n" / fmt::format("{:03}", k)));
  const auto id = plan(ops);
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  auto expected = tree_of(game_);
  std::optional<fs::path> edited;  // set on the helper thread, joined before the answer
  std::atomic<bool> rewritten = false;
  Result<void> undone;
  {
    detail::AheadReadingProbe probe([&](const fs::path& file) {
      if (edited) return;
      edited = file;
      test::rewrite_keeping_times(file, "Z");
      rewritten = true;
    });
    // The checks wait at their first file for the helper's first reading: a
    // busy machine may otherwise start the helper only once they have read
    // every file themselves.
    bool held = false;  // the checks' thread only
    detail::AheadTakeProbe hold([&](const fs::path&) {
      if (!std::exchange(held, true)) test::wait_until([&] { return rewritten.load(); }, std::chrono::seconds(60));
    });
    undone = agent().rollback_desktop_transaction(id);
  }
  ASSERT_TRUE(edited);
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().display(), "冲突: 事务文件内容已变化: " + edited->string());
  EXPECT_EQ(status_of(id), "committed");
  expected[fs::relative(*edited, game_).string()] = "Z";
  EXPECT_EQ(tree_of(game_), expected);
}

// A large undo reads its paths through folders it holds: a folder swapped
// for a link between two of its entries (here once the first run of undone
// entries is recorded) still refuses with the path guard's text, moves
// nothing through the link, and the next start finishes the undo.
TEST_F(RecoveryTest, ALinkSwappedInBetweenTwoUndoneEntriesIsRefusedAsAtTheFirst) {
  reset_game();
  const auto before = tree_of(game_);
  std::vector<FileOp> ops;
  for (int k = 0; k < 600; ++k) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / "n" / fmt::format("{:04}", k)));
  const auto id = plan(ops);
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  const fs::path folder = game_ / "n", real = game_ / "n.real";
  Result<void> r;
  {
    bool swapped = false;
    CommitHook hook(*engine_, [&] {
      if (swapped || fs::exists(folder / "0599")) return;
      swapped = true;
      fs::rename(folder, real);
      fs::create_directory_symlink(real, folder);
    });
    r = agent().rollback_desktop_transaction(id);
    ASSERT_TRUE(swapped);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().presentation().key, "transaction.place_not_folder") << r.error().detail();
  EXPECT_NE(r.error().detail().find(folder.string() + " "), std::string::npos) << r.error().detail();
  EXPECT_EQ(status_of(id), "partly_rolled_back");
  // The entries not undone yet are all still there, none moved through the
  // link.
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(real)) left += e.is_regular_file() ? 1 : 0;
  EXPECT_GT(left, 0U);
  EXPECT_LT(left, 600U);
  EXPECT_TRUE(fs::exists(real / "0000"));
  fs::remove(folder);
  fs::rename(real, folder);

  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(tree_of(game_), before);
  expect_engine_free();
}

// The undo walk holds the folder it works in open: a folder at or above it
// swapped while the walk is inside it (the walk's own folder, its parent,
// two above), either moved out of the root with a link to the moved copy
// put in its place or replaced by a new folder of the same name, stops the
// undo naming a path inside the root; nothing in the moved copy outside the
// root is moved, removed or written (neither the install's copies nor the
// user's originals it had replaced); what was undone stays recorded; the
// undo is settled at once, as the next start would settle it, leaving what
// it cannot prove in place, recorded by its path inside the root, touching
// nothing outside it either; once the swap is undone, Finish leaves the
// root as before the install.
TEST_F(RecoveryTest, AFolderSwappedAboveTheUndoWalkStopsItAndNothingOutsideTheRootIsTouched) {
  const fs::path own = game_ / "Data" / "up2" / "up1" / "own";
  const fs::path swapped_at[] = {own, own.parent_path(), own.parent_path().parent_path()};
  const char* depth_names[] = {"the walk's own folder", "its parent", "two above"};
  const fs::path outside = game_.parent_path() / "outside";
  for (std::size_t depth = 0; depth < 3; ++depth) {
    for (const bool link : {true, false}) {
     for (const bool undone : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}, {}", depth_names[depth], link ? "a link to the moved copy" : "a new folder",
                               undone ? "undone before the next start" : "still there at the next start"));
      fs::remove_all(game_);
      fs::remove_all(outside);
      fs::create_directories(outside);
      // Every other file replaces one of the user's.
      const auto ops = copies_over_users_files(game_, own);
      const auto before = tree_of(game_);
      const auto id = plan(ops);
      ASSERT_FALSE(id.empty());
      TVL_ASSERT_OK(agent().apply_file_ops(id));

      const fs::path place = swapped_at[depth];
      const fs::path moved = outside / "moved";
      std::optional<std::map<std::string, std::string>> outside_then;
      std::size_t moves = 0;
      Result<void> r;
      {
        // Well inside the folder: the walk has moved some of its objects
        // back and holds it for the rest.
        detail::UndoMoveProbe probe([&](const fs::path& to) {
          if (outside_then || to.parent_path() != own || ++moves < 12) return;
          fs::rename(place, moved);
          if (link) fs::create_directory_symlink(moved, place);
          else fs::create_directories(place);
          outside_then = every_byte_below(outside);
        });
        r = agent().rollback_desktop_transaction(id);
      }
      ASSERT_TRUE(outside_then);
      ASSERT_FALSE(r);
      // A link is named as what stands where the folder was, never by what
      // it leads to; a folder moved away is named, with where it went.
      EXPECT_NE(r.error().detail().find((link ? place : own).string()), std::string::npos) << r.error().detail();
      if (link) {
        EXPECT_EQ(r.error().detail().find(outside.string()), std::string::npos) << r.error().detail();
      } else {
        EXPECT_EQ(r.error().presentation().key, "transaction.folder_moved_to") << r.error().detail();
        EXPECT_EQ(r.error().presentation().args["now"], moved.string()) << r.error().detail();
      }
      EXPECT_EQ(status_of(id), "partly_rolled_back");
      EXPECT_EQ(every_byte_below(outside), *outside_then);
      // Entries the walk finished are recorded undone.
      EXPECT_GT(query<std::int64_t>("SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1 AND "
                                    "result='undone'",
                                    id),
                0);

      const std::string left = error_of(id).value_or("");
      EXPECT_NE(left.find(own.string()), std::string::npos) << left;
      EXPECT_EQ(left.find(outside.string()), std::string::npos) << left.substr(0, 1500);
      if (!undone) {
        // The next start finds nothing more to do, and writes nothing
        // outside the root either.
        open_engine();
        auto recovered = engine_->recover_interrupted();
        TVL_ASSERT_OK(recovered);
        EXPECT_TRUE(recovered->empty());
        EXPECT_FALSE(agent().rollback_desktop_transaction(id));
        EXPECT_EQ(every_byte_below(outside), *outside_then);
        continue;
      }
      if (link) fs::remove(place);
      else fs::remove_all(place);
      fs::rename(moved, place);
      TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
      EXPECT_EQ(status_of(id), "rolled_back");
      EXPECT_EQ(tree_of(game_), before);
      expect_engine_free();
     }
    }
  }
}

// A stop after the approval, or at any durable write of the apply before
// its first rename ran (its status and records, an entry's intent, the
// journal of the renames about to run), changed nothing: the next start
// returns the plan to "planned" with no records or work folders left, and
// it applies again. A stop after the first rename is rolled back as ever.
TEST_F(RecoveryTest, AnApplyStoppedBeforeItsFirstRenameIsPlannedAgain) {
  struct Case {
    const char* name;
    std::vector<FileOp> (*ops)(const fs::path&);
    int at_least;  // the kill points before the first rename
  } cases[] = {
      // The approval, the status, the entry's intent and its parking rename.
      {"an entry that replaces a file", [](const fs::path& g) { return std::vector{FileOp::copy(g / "a.txt", g / "b.txt")}; }, 4},
      // The approval, the status and the batch's one journal write.
      {"a batch of new files",
       [](const fs::path& g) {
         return std::vector{FileOp::copy(g / "a.txt", g / "n" / "1"), FileOp::copy(g / "a.txt", g / "n" / "2"),
                            FileOp::write_text(g / "t.txt", "text")};
       },
       3},
      {"a move", [](const fs::path& g) { return std::vector{FileOp::move(g / "a.txt", g / "m" / "a.txt")}; }, 3},
  };
  // What start-up does: recover, then sweep; the ids rolled back.
  std::vector<std::string> recovered;
  const auto start = [&] {
    auto r = engine_->recover_interrupted();
    TVL_ASSERT_OK(r);
    recovered = *r;
    ASSERT_TRUE(engine_->sweep_work_dirs());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_game();
    const auto before = everything_below(game_);
    const auto contents = tree_of(game_);
    int planned_points = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 20);
      auto p = agent().plan_file_ops(c.ops(game_), "test");
      TVL_ASSERT_OK(p);
      const std::string id = p->id;
      const bool killed = in_killed_child(n, [&](FileEngine& e) {
        const FileEngine desk = e.with_local_agent_authority(true);
        if (!desk.approve_plan(id) || !desk.apply_file_ops(id)) ::_exit(4);
      }).killed();
      ASSERT_TRUE(killed);
      ASSERT_NO_FATAL_FAILURE(start());
      EXPECT_EQ(everything_below(game_), before);
      EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
      if (status_of(id) == "rolled_back") {
        EXPECT_EQ(recovered, std::vector<std::string>{id});
        EXPECT_GE(planned_points, c.at_least);
        break;
      }
      ++planned_points;
      EXPECT_EQ(status_of(id), "planned");
      EXPECT_EQ(recovered, std::vector<std::string>{});
      EXPECT_EQ(error_of(id), std::nullopt);
      EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_journal WHERE transaction_id=?1", id), 0);
      EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1", id), 0);
      EXPECT_FALSE(fs::exists(engine_->paths().backups() / id));
      // Applied again, it does what it planned, and undoes exactly.
      TVL_ASSERT_OK(agent().approve_plan(id));
      TVL_ASSERT_OK(agent().apply_file_ops(id));
      EXPECT_EQ(status_of(id), "committed");
      EXPECT_NE(tree_of(game_), contents);
      TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
      EXPECT_EQ(everything_below(game_), before);
    }
  }
  expect_engine_free();
}

// A journal written before renames were recorded cannot show that a begun
// entry moved nothing: stopped after its parking rename, such an apply is
// rolled back at the next start, not handed back for review.
TEST_F(RecoveryTest, AnOldJournalsBegunEntryIsRolledBackNotPlannedAgain) {
  reset_game();
  const auto before = everything_below(game_);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20);
    const std::vector<FileOp> ops{FileOp::copy(game_ / "a.txt", game_ / "b.txt")};
    auto p = agent().plan_file_ops(ops, "test");
    TVL_ASSERT_OK(p);
    const std::string id = p->id;
    ASSERT_TRUE(in_killed_child(n, [&](FileEngine& e) {
                  const FileEngine desk = e.with_local_agent_authority(true);
                  if (!desk.approve_plan(id) || !desk.apply_file_ops(id)) ::_exit(4);
                }).killed());
    // The journal as an older version wrote it: no list of renames.
    TVL_ASSERT_OK(engine_->db().conn()->execute(
        "UPDATE file_transaction_journal SET entry_json=json_remove(entry_json,'$.renames') WHERE transaction_id=?1",
        id));
    const bool begun =
        query<std::int64_t>("SELECT count(*) FROM file_transaction_journal WHERE transaction_id=?1 AND "
                            "json_extract(entry_json,'$.state')<>'pending'",
                            id) > 0;
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    ASSERT_TRUE(engine_->sweep_work_dirs());
    EXPECT_EQ(everything_below(game_), before);
    if (begun) {
      EXPECT_EQ(status_of(id), "rolled_back");
      break;
    }
  }
  expect_engine_free();
}

TEST_F(RecoveryTest, SweepRemovesOnlyWorkFoldersNoUnfinishedTransactionNames) {
  const fs::path retained = game_ / ".tvl-retained";
  const fs::path backups = engine_->paths().backups();
  const fs::path precious = base_ / "precious";
  test::write_file(precious / "keep.txt", "keep");
  TVL_ASSERT_OK(test::rows::insert_file_transaction(db(), {.id = "txn_open", .status = "applying"}));
  TVL_ASSERT_OK(test::rows::insert_file_transaction(db(), {.id = "txn_done", .status = "committed"}));
  test::write_file(retained / "txn_done" / "0-undone.work" / "payload", "half");
  fs::create_directories(retained / "txn_done" / "0-undone.work" / "parent-0");
  fs::create_directory_symlink(precious, retained / "txn_done" / "0-undone.work" / "to_outside");
  test::write_file(retained / "txn_done" / "1-original", "parked original");
  test::write_file(retained / "txn_open" / "0-undone.work" / "payload", "in use");
  test::write_file(backups / "txn_gone" / "2-undone.work" / "payload", "orphan");
  test::write_file(backups / "txn_gone" / "2.partial_0123", "half a backup");
  test::write_file(backups / "snapshots" / "snapshot_1" / "manifest.json", "{}");

  auto swept = engine_->sweep_work_dirs();
  TVL_ASSERT_OK(swept);
  EXPECT_FALSE(fs::exists(fs::symlink_status(retained / "txn_done" / "0-undone.work")));
  EXPECT_EQ(test::read_file(retained / "txn_done" / "1-original"), "parked original");
  EXPECT_EQ(test::read_file(retained / "txn_open" / "0-undone.work" / "payload"), "in use");
  EXPECT_FALSE(fs::exists(backups / "txn_gone"));
  EXPECT_TRUE(fs::exists(backups / "snapshots" / "snapshot_1" / "manifest.json"));
  EXPECT_EQ(test::read_file(precious / "keep.txt"), "keep");
}

// ---- a folder inside a root on a volume of its own ----------------------------

TEST_F(RecoveryTest, FolderOnAnotherVolumeReceivesCopiesFoldersAndMoves) {
  env_.set_free_space("/", std::uint64_t{1} << 40);
  const fs::path mnt = game_ / "mnt";
  if (!mount_tmpfs(mnt, 4 << 20)) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", "B");
  test::write_file(mnt / "old.txt", "old");
  const auto before = tree_of(game_);
  const auto listing = everything_below(game_);
  const auto id = plan({FileOp::copy(game_ / "a.txt", mnt / "new.txt"), FileOp::copy(game_ / "a.txt", mnt / "old.txt"),
                        FileOp::mkdir(mnt / "d"), FileOp::copy(game_ / "a.txt", mnt / "sub" / "deep" / "x.txt"),
                        FileOp::write_text(mnt / "t.txt", "text"), FileOp::move(game_ / "b.txt", mnt / "b.txt")});
  auto applied = agent().apply_file_ops(id);
  TVL_ASSERT_OK(applied);
  auto expected = before;
  expected.erase("b.txt");
  for (const auto& [k, v] : std::map<std::string, std::string>{{"mnt/new.txt", "A"}, {"mnt/old.txt", "A"},
                                                               {"mnt/d", "<dir>"}, {"mnt/sub", "<dir>"},
                                                               {"mnt/sub/deep", "<dir>"}, {"mnt/sub/deep/x.txt", "A"},
                                                               {"mnt/t.txt", "text"}, {"mnt/b.txt", "B"}})
    expected[k] = v;
  EXPECT_EQ(tree_of(game_), expected);
  // The originals parked on that volume are protected like the root's own.
  auto retained = engine_->retained_paths();
  TVL_ASSERT_OK(retained);
  EXPECT_NE(std::find(retained->begin(), retained->end(), mnt / ".tvl-retained"), retained->end());
  EXPECT_EQ(test::read_file(mnt / ".tvl-retained" / id / "1-original"), "old");

  auto rolled = agent().rollback_desktop_transaction(id);
  TVL_ASSERT_OK(rolled);
  EXPECT_EQ(tree_of(game_), before);
  EXPECT_EQ(everything_below(game_), listing);
}

// Each record parks on its own path's volume, whatever its neighbours'
// folders: a plan that goes back and forth between the root and a volume
// mounted inside it is journaled with each park on the right one.
TEST_F(RecoveryTest, ParkedObjectsFollowEachPathsVolumeFromEntryToEntry) {
  const fs::path mnt = game_ / "mnt";
  if (!mount_tmpfs(mnt, 4 << 20)) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  fs::create_directories(game_ / "x");
  FilePlan plan{"txn_V", "s", {}, 0, "t", false};
  const Fingerprint seen{"file", 1, "h"};
  plan.entries.push_back({FileOp::move(game_ / "s0", mnt / "t0"), std::nullopt, seen, "move"});
  plan.entries.push_back({FileOp::move(mnt / "s1", game_ / "x" / "t1"), std::nullopt, seen, "move"});
  plan.entries.push_back({FileOp::move(game_ / "x" / "s2", mnt / "t2"), std::nullopt, seen, "move"});
  plan.entries.push_back({FileOp::mkdir(game_ / "x" / "d"), std::nullopt, std::nullopt, "add"});
  plan.entries.push_back({FileOp::mkdir(mnt / "d"), std::nullopt, std::nullopt, "add"});
  auto journal = engine_->prepare_journal(plan, plan.id);
  TVL_ASSERT_OK(journal);
  ASSERT_EQ(journal->size(), 5u);
  const fs::path on_root = game_ / ".tvl-retained" / "txn_V";
  const fs::path on_mnt = mnt / ".tvl-retained" / "txn_V";
  const auto& j = *journal;
  EXPECT_EQ(j[0].undo, on_mnt / "0-undone");
  EXPECT_EQ(j[0].source_park, on_root / "0-source");
  EXPECT_EQ(j[1].undo, on_root / "1-undone");
  EXPECT_EQ(j[1].source_park, on_mnt / "1-source");
  EXPECT_EQ(j[2].undo, on_mnt / "2-undone");
  EXPECT_EQ(j[2].source_park, on_root / "2-source");
  EXPECT_EQ(j[3].undo, on_root / "3-undone");
  EXPECT_EQ(j[4].undo, on_mnt / "4-undone");
}

}  // namespace
}  // namespace tvl::transaction::testing
