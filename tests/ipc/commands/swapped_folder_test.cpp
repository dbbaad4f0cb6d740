// A folder of the game root swapped while the engine works through it:
// moved outside the root with a link to it put in its place, or moved out
// with a same-name folder put in its place, at the folder the work is in,
// its parent and the folder two above. Through the commands the window
// calls, over the real engine, "manager.db" and a real library install:
// nothing outside the root is removed, moved or written, and once the swap
// is undone a restart (its recovery) leaves the root as before the change
// or as after it, with list_installs saying the same.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/paths/paths.h"
#include "engine_services.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/rollback_reads.h"
#include "files/trash/trash.h"
#include "headless_client.h"
#include "ipc/commands/command_table.h"
#include "mods/install/staging.h"
#include "mods/install_library/apply_check.h"
#include "mods/install_inspection/apply_checks.h"
#include "mods/install_replacement/ownership.h"
#include "partly_undone_check.h"
#include "platform/runtime/shared_work.h"
#include "started_library_world.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// Destroyed: moved away, a new folder made in its place, and the one moved
// deleted.
enum class Swap { Link, SameName, Destroyed };
// When in a rollback the swap is made.
enum class Moment { StepBegun, BeforeMove, DryRun };

// How far above the folder the work is in the swapped folder is.
constexpr const char* kDepthNames[] = {"the folder worked in", "its parent", "the folder two above"};

// "" when the trees are the same, else the first few differences.
std::string differences(const std::map<std::string, std::string>& was, const std::map<std::string, std::string>& now) {
  std::vector<std::string> out;
  for (const auto& [path, content] : was) {
    const auto at = now.find(path);
    if (at == now.end())
      out.push_back(path + " gone");
    else if (at->second != content)
      out.push_back(path + " now \"" + at->second + "\"");
  }
  for (const auto& [path, content] : now)
    if (!was.contains(path)) out.push_back(path + " new");
  if (out.empty()) return {};
  std::string text = fmt::format("{} differences:", out.size());
  for (std::size_t i = 0; i < out.size() && i < 4; ++i) text += " " + out[i] + ";";
  return text;
}

class SwappedFolder : public StartedLibraryWorld {
 protected:
  Reply apply(const std::string& plan_id) { return call("apply_plan", fmt::format(R"({{"planId":"{}"}})", plan_id)); }
  Reply rollback(const std::string& transaction_id) {
    return call("rollback_transaction", fmt::format(R"({{"transactionId":"{}"}})", transaction_id));
  }

  // The game's installs as list_installs answers: id -> status.
  std::map<std::string, std::string> installs() {
    std::map<std::string, std::string> out;
    const auto listed = ok("list_installs", R"({"gameId":"game_1"})");
    if (listed.is_array())
      for (const auto& i : listed.items()) out[text(i, "id")] = text(i, "status");
    return out;
  }

  // A library entry of `folders` x `per_folder` files under
  // Data/manyA4/B<i>/C<j>, installed (or only planned): {plan id, install
  // id}.
  struct Installed {
    std::string plan_id;
    std::string install_id;
  };
  std::optional<Installed> install_many(std::size_t folders, std::size_t per_folder, const std::string& tag,
                                        bool apply_it = true) {
    std::map<std::string, std::string> members;
    for (std::size_t f = 0; f < folders; ++f)
      for (std::size_t i = 0; i < per_folder; ++i)
        members[fmt::format("Data/manyA4/B{}/C{}/f{}.esp", f / 2, f % 2, i)] = fmt::format("{} {} {}", tag, f, i);
    const auto archive = zip("many.zip", members);
    if (archive.empty()) return std::nullopt;
    const auto entry = file(archive, "many.zip");
    const auto preview =
        ok("plan_library_install", fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter",)"
                                               R"("modType":"data"}}}})",
                                               entry.id));
    const auto* plan = preview.find("plan");
    if (!plan) return std::nullopt;
    Installed out{text(*plan, "id"), text(preview, "installId")};
    if (!apply_it) return out;
    const auto applied = apply(out.plan_id);
    EXPECT_TRUE(applied.ok) << applied.json.substr(0, 2000);
    if (!applied.ok) return std::nullopt;
    return out;
  }

  // The folder `depth` levels above `worked` (0: itself) moved to the
  // outside folder and replaced as `swap` says; once.
  void make_swap(const fs::path& worked, int depth, Swap swap) {
    fs::path folder = worked;
    for (int i = 0; i < depth; ++i) folder = folder.parent_path();
    swapped_ = folder;
    swap_kind_ = swap;
    fs::create_directories(outside());
    fs::rename(folder, moved());
    if (swap == Swap::Link) {
      fs::create_directory_symlink(moved(), folder);
    } else if (swap == Swap::SameName) {
      fs::copy(moved(), folder, fs::copy_options::recursive);
    } else {
      fs::create_directories(folder);
      fs::remove_all(moved());
    }
    outside_at_swap_ = test::tree_of(outside());
  }
  void undo_swap() {
    ASSERT_FALSE(swapped_.empty());
    fs::remove_all(swapped_);
    // A rollback may have taken away the folders above, which the change
    // had made.
    fs::create_directories(swapped_.parent_path());
    fs::rename(moved(), swapped_);
    swapped_.clear();
  }
  fs::path outside() const { return base_ / "outside"; }
  fs::path moved() const { return outside() / "moved"; }

  // Runs `work` with the swap made at the second step the engine's undo
  // walk takes in `worked` (the first has it held): as the step begins, once
  // its readings decided to move the object back, or earlier, at the second
  // reading of a file there by the dry run's read-ahead helper, the checks
  // held at their first file until the helper has made it.
  template <typename Work>
  void swap_in_undo(const fs::path& worked, int depth, Swap swap, Moment moment, Work work) {
    std::atomic<int> seen = 0;
    std::atomic<bool> made = false;
    const auto observe = [&](const fs::path& placed) {
      if (placed.parent_path() != worked || ++seen != 2) return;
      make_swap(worked, depth, swap);
      made = true;
    };
    switch (moment) {
      case Moment::StepBegun: {
        transaction::detail::UndoStepProbe probe(observe);
        work();
        break;
      }
      case Moment::BeforeMove: {
        transaction::detail::UndoMoveProbe probe(observe);
        work();
        break;
      }
      case Moment::DryRun: {
        transaction::detail::AheadReadingProbe probe(observe);
        // A busy machine may start the helper only once the checks have
        // claimed every file of `worked` themselves.
        bool held = false;  // the checks' thread only
        transaction::detail::AheadTakeProbe hold([&](const fs::path&) {
          if (!std::exchange(held, true)) test::wait_until([&] { return made.load(); }, std::chrono::seconds(60));
        });
        work();
        break;
      }
    }
  }
  // The same in an apply, once a batch has performed two renames, or at the
  // first journal write after a change of its own for the steps applied one
  // by one: the folder worked in is that of the first file of the root that
  // is no longer as it was.
  template <typename Work>
  void swap_in_apply(const std::map<std::string, std::string>& was, int depth, Swap swap, Work work) {
    struct Hook {
      std::function<void()> at_commit;
      static int call(void* self, sqlite3*, const char*, int) {
        static_cast<Hook*>(self)->at_commit();
        return SQLITE_OK;
      }
    };
    bool done = false;
    const auto try_swap = [&] {
      if (done) return;
      for (const auto& [relative, content] : was) {
        const fs::path path = game_ / relative;
        if (content == "<dir>" || (fs::is_regular_file(path) && test::read_file(path) == content)) continue;
        done = true;
        make_swap(path.parent_path(), depth, swap);
        return;
      }
    };
    Hook hook{try_swap};
    sqlite3_wal_hook(db().conn()->raw(), &Hook::call, &hook);
    {
      transaction::detail::BatchRenameProbe probe([&](std::size_t performed) {
        if (performed == 2) try_swap();
      });
      work();
    }
    sqlite3_wal_hook(db().conn()->raw(), nullptr, nullptr);
  }

  // The same in the undo walk of a rollback that puts back what `restored`
  // holds (`applied` does not): at the step after the first file of the root
  // is back as `restored` has it.
  template <typename Work>
  void swap_in_undo_restoring(const std::map<std::string, std::string>& restored,
                              const std::map<std::string, std::string>& applied, int depth, Swap swap, Work work) {
    std::vector<std::pair<fs::path, std::string>> coming;
    for (const auto& [relative, content] : restored) {
      const auto at = applied.find(relative);
      if (content != "<dir>" && (at == applied.end() || at->second != content))
        coming.emplace_back(game_ / relative, content);
    }
    transaction::detail::UndoStepProbe probe([&](const fs::path&) {
      if (!swapped_.empty()) return;
      for (const auto& [path, content] : coming)
        if (fs::is_regular_file(fs::symlink_status(path)) && test::read_file(path) == content) {
          make_swap(path.parent_path(), depth, swap);
          return;
        }
    });
    work();
  }

  // What must hold once the engine answered: the outside tree as the swap
  // left it. A link is refused, naming a path of the root; after the swap is
  // undone and a restart, and a Finish of what the refused rollback left not
  // fully undone, the root is as before or as after, and list_installs
  // agrees. A same-name copy of the folder may instead be taken: its copies
  // of the change's own files go as the change's own, and the root is then
  // as before; with `into_copy` (a rollback that only moves objects of its
  // own back into the root) it takes them, at the recorded paths inside the
  // root: the root is then as after. Either stays so over a restart.
  void check_after(const Reply& answer, const std::map<std::string, std::string>& before,
                   const std::map<std::string, std::string>& after, const std::string& install_id,
                   const std::string& status_before = "rolled_back", const std::string& status_after = "enabled",
                   bool into_copy = false) {
    ASSERT_FALSE(swapped_.empty()) << "the swap was never made";
    EXPECT_EQ(differences(outside_at_swap_, test::tree_of(outside())), "") << "outside the root";
    if (swap_kind_ == Swap::Destroyed) return check_after_destroyed(answer, before, after, install_id);
    // Where a folder moved away went may be named; where a link leads never.
    if (swap_kind_ == Swap::Link)
      EXPECT_EQ(answer.json.find(outside().string()), std::string::npos)
          << "the refusal names where the link leads: " << answer.json;
    if (answer.ok) {
      EXPECT_EQ(swap_kind_, Swap::SameName) << "a link must be refused";
      if (swap_kind_ == Swap::Link) return;
      const auto& as_said = into_copy ? after : before;
      EXPECT_EQ(differences(as_said, test::tree_of(game_)), "") << "done, but not as the change says";
      ASSERT_NO_FATAL_FAILURE(restart());
      EXPECT_EQ(differences(as_said, test::tree_of(game_)), "") << "after a restart";
      if (!install_id.empty()) { EXPECT_EQ(installs()[install_id], into_copy ? status_after : status_before); }
      // What the user moved away stays theirs.
      fs::remove_all(moved());
      swapped_.clear();
      return;
    }
    ASSERT_NO_FATAL_FAILURE(undo_swap());
    ASSERT_NO_FATAL_FAILURE(restart());
    // What the refused rollback left not fully undone is finished as its
    // list says, now that the folder is back.
    ASSERT_NO_FATAL_FAILURE(finish_every_partly());
    const auto now = test::tree_of(game_);
    const bool as_before = now == before, as_after = now == after;
    EXPECT_TRUE(as_before || as_after) << "the root is neither as before nor as after; from before: "
                                       << differences(before, now) << " from after: " << differences(after, now);
    if (!install_id.empty()) {
      const auto status = installs()[install_id];
      if (as_before) { EXPECT_EQ(status, status_before); }
      if (as_after) { EXPECT_EQ(status, status_after); }
    }
  }

  // Finishes every change listed as not fully undone: each Finish must be
  // accepted.
  void finish_every_partly() {
    auto listed = db().conn()->query_all<std::string>(
        "SELECT id FROM file_transactions WHERE status='partly_rolled_back'");
    TVL_ASSERT_OK(listed);
    for (const auto& id : *listed) {
      const auto finished = rollback(id);
      EXPECT_TRUE(finished.ok) << "Finish refused: " << finished.json.substr(0, 2000);
    }
  }

  // check_after for a folder moved away and destroyed, a new one in its
  // place: after the next start, every change left not fully undone
  // finishes (never refused for good) and, outside that folder, the root
  // is as before or as after, as list_installs says; what went with the
  // folder is never told not found.
  void check_after_destroyed(const Reply& answer, const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after, const std::string& install_id) {
    const fs::path gone = swapped_;
    swapped_.clear();
    EXPECT_EQ(answer.json.find(outside().string()), std::string::npos) << answer.json;
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(finish_every_partly());
    const std::string below = gone.lexically_relative(game_).string();
    const auto outside_gone = [&](std::map<std::string, std::string> tree) {
      std::erase_if(tree, [&](const auto& e) { return e.first == below || e.first.starts_with(below + "/"); });
      return tree;
    };
    const auto now = outside_gone(test::tree_of(game_));
    const bool as_before = now == outside_gone(before), as_after = now == outside_gone(after);
    EXPECT_TRUE(as_before || as_after) << "outside the destroyed folder the root is neither as before nor as after; "
                                       << "from before: " << differences(outside_gone(before), now);
    if (!install_id.empty()) {
      const auto status = installs()[install_id];
      if (as_before) { EXPECT_EQ(status, "rolled_back"); }
    }
    const auto aside = ok("list_set_aside", "{}");
    for (const auto& a : aside.items())
      if (const auto* nf = a.find("notFound"); nf && nf->is_array())
        for (const auto& p : nf->items()) EXPECT_FALSE(paths::starts_with(fs::path(p.as_string()), gone)) << p.as_string();
  }

  fs::path swapped_;
  Swap swap_kind_ = Swap::Link;
  std::map<std::string, std::string> outside_at_swap_;
};

struct SwapCase {
  Swap swap;
  int depth;
  bool replaces_users_files;
  Moment moment = Moment::StepBegun;
  std::size_t folders = 8;  // of 30 files each, or of 50 with more
};

// Every swap at every depth; for the undo walk also over the user's files,
// and the links once more between a step's decision and its move and in the
// dry run before the walk.
std::vector<SwapCase> swap_cases(bool undo) {
  std::vector<SwapCase> out;
  for (const Swap swap : {Swap::Link, Swap::SameName})
    for (int depth = 0; depth < 3; ++depth)
      for (const bool users : {false, true})
        for (const Moment moment : {Moment::StepBegun, Moment::BeforeMove, Moment::DryRun})
          if ((undo || (!users && moment == Moment::StepBegun)) && (moment == Moment::StepBegun || swap == Swap::Link))
            out.push_back({swap, depth, users, moment});
  // The walk of an install of 2,000 files, once.
  if (undo) out.push_back({Swap::Link, 1, true, Moment::StepBegun, 40});
  // Moved away and destroyed, over the user's own files.
  if (undo)
    for (int depth = 0; depth < 2; ++depth) out.push_back({Swap::Destroyed, depth, true, Moment::StepBegun});
  return out;
}

std::string name_of(const SwapCase& c) {
  constexpr const char* kMoments[] = {"", ", before the move", ", in the dry run"};
  return fmt::format("{} at {}{}{}{}",
                     c.swap == Swap::Link       ? "a link"
                     : c.swap == Swap::SameName ? "a same-name folder"
                                                : "a folder moved away and destroyed",
                     kDepthNames[c.depth],
                     c.replaces_users_files ? ", over the user's own files" : "", kMoments[static_cast<int>(c.moment)],
                     c.folders > 8 ? ", of 2,000 files" : "");
}

// The rollback of a library install of 240 files in eight folders, the swap
// made while the undo walk is inside one of them, as a step begins or right
// before its move, or while the dry run before it reads there; with an install that had
// replaced the user's files of that folder, whose originals must never be
// written outside the root; and once for an install of 2,000 files.
TEST_F(SwappedFolder, ARollbackThroughASwappedFolderTouchesNothingOutsideTheRoot) {
  for (const auto& c : swap_cases(true)) {
    SCOPED_TRACE(name_of(c));
    // With one hardware thread the dry run reads nothing ahead.
    if (c.moment == Moment::DryRun && runtime::hardware_threads() < 2) continue;
    const fs::path worked = game_ / "Data" / "manyA4" / "B1" / "C0";
    if (c.replaces_users_files)
      for (int i = 0; i < 30; ++i) test::write_file(worked / fmt::format("f{}.esp", i), fmt::format("user {}", i));
    const auto before = test::tree_of(game_);
    const auto installed = install_many(c.folders, c.folders > 8 ? 50 : 30, name_of(c));
    ASSERT_TRUE(installed);
    const auto after = test::tree_of(game_);
    Reply answer;
    swap_in_undo(worked, c.depth, c.swap, c.moment, [&] {
      answer = rollback(installed->plan_id);
    });
    ASSERT_NO_FATAL_FAILURE(check_after(answer, before, after, installed->install_id));
    // The next case starts from an empty Data folder.
    if (test::tree_of(game_) == after) {
      ASSERT_TRUE(rollback(installed->plan_id).ok);
    }
    fs::remove_all(game_ / "Data" / "manyA4");
  }
}

// A start while the swap is still in place: its recovery moves nothing
// through the swapped folder either, and what it leaves in place is named by
// its path inside the root, never by where the link leads.
TEST_F(SwappedFolder, ARecoveryWithTheSwapStillInPlaceTouchesNothingOutsideTheRoot) {
  for (const Swap swap : {Swap::Link, Swap::SameName}) {
    SCOPED_TRACE(swap == Swap::Link ? "a link" : "a same-name folder");
    const fs::path worked = game_ / "Data" / "manyA4" / "B1" / "C0";
    const auto installed = install_many(8, 30, "recovered");
    ASSERT_TRUE(installed);
    Reply answer;
    swap_in_undo(worked, 1, swap, Moment::StepBegun, [&] {
      answer = rollback(installed->plan_id);
    });
    // A same-name copy may be taken in full at once: its copies of the
    // install's files go as the install's own.
    if (answer.ok) {
      EXPECT_EQ(swap, Swap::SameName) << "a link must be refused";
      fs::remove_all(moved());
      swapped_.clear();
      fs::remove_all(game_ / "Data" / "manyA4");
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(differences(outside_at_swap_, test::tree_of(outside())), "") << "outside the root, at the next start";
    const auto left =
        query<std::string>("SELECT coalesce(error,'') FROM file_transactions WHERE id=?1", installed->plan_id);
    EXPECT_EQ(left.find(outside().string()), std::string::npos) << left;
    ASSERT_NO_FATAL_FAILURE(undo_swap());
    ASSERT_NO_FATAL_FAILURE(restart());
    if (installs()[installed->install_id] == "enabled") {
      ASSERT_TRUE(rollback(installed->plan_id).ok);
    }
    fs::remove_all(game_ / "Data" / "manyA4");
  }
}

// A folder the install made, swapped as the undo walk comes to its own
// record (everything in it already moved back): refused by its path inside
// the root, nothing outside touched, and the next start finishes the
// rollback once the swap is undone.
TEST_F(SwappedFolder, AFolderTheInstallMadeSwappedAtItsOwnStepIsRefused) {
  for (const Swap swap : {Swap::Link, Swap::SameName}) {
    SCOPED_TRACE(swap == Swap::Link ? "a link" : "a same-name folder");
    const fs::path worked = game_ / "Data" / "manyA4" / "B1" / "C0";
    const auto before = test::tree_of(game_);
    const auto installed = install_many(8, 30, swap == Swap::Link ? "own link" : "own folder");
    ASSERT_TRUE(installed);
    const auto after = test::tree_of(game_);
    Reply answer;
    {
      transaction::detail::UndoStepProbe probe([&](const fs::path& placed) {
        if (placed == worked && swapped_.empty()) make_swap(worked, 0, swap);
      });
      answer = rollback(installed->plan_id);
    }
    ASSERT_NO_FATAL_FAILURE(check_after(answer, before, after, installed->install_id));
    if (installs()[installed->install_id] == "enabled") {
      ASSERT_TRUE(rollback(installed->plan_id).ok);
    }
    fs::remove_all(game_ / "Data" / "manyA4");
  }
}

// The apply of a library install, the swap made in the library's cache of
// the entry (outside the game root, inside the data folder) once two of its
// files were copied: the folder of the file copied, its parent, the folder
// two above. A link is never read through; a same-name copy may serve only
// with the archive's bytes.
TEST_F(SwappedFolder, ALibraryInstallThroughASwappedCacheFolderReadsNothingThroughALink) {
  for (const Swap swap : {Swap::Link, Swap::SameName}) {
    for (int depth = 0; depth < 3; ++depth) {
      const SwapCase c{swap, depth, false};
      SCOPED_TRACE(name_of(c));
      const auto before = test::tree_of(game_);
      const auto planned = install_many(8, 30, name_of(c), false);
      ASSERT_TRUE(planned);
      std::mutex mu;
      int copied = 0;
      Reply answer;
      {
        transaction::detail::AheadCopyProbe probe(
            [&](transaction::detail::AheadCopyStage stage, const fs::path& source, const fs::path&) {
              std::lock_guard lock(mu);
              if (stage == transaction::detail::AheadCopyStage::PayloadClosed && ++copied == 2)
                make_swap(source.parent_path(), depth, swap);
            });
        answer = apply(planned->plan_id);
      }
      ASSERT_FALSE(swapped_.empty()) << "the swap was never made";
      EXPECT_EQ(differences(outside_at_swap_, test::tree_of(outside())), "") << "outside the data folder";
      if (swap == Swap::Link) { EXPECT_FALSE(answer.ok) << "read through a link out of the data folder"; }
      EXPECT_EQ(answer.json.find(outside().string()), std::string::npos) << answer.json;
      const auto now = test::tree_of(game_);
      if (answer.ok) {
        for (const auto& [path, content] : now)
          if (content != "<dir>") { EXPECT_TRUE(content.starts_with(name_of(c))) << path; }
      } else {
        EXPECT_EQ(differences(before, now), "");
      }
      ASSERT_NO_FATAL_FAILURE(undo_swap());
      ASSERT_NO_FATAL_FAILURE(restart());
      const auto status = installs()[planned->install_id];
      if (answer.ok) {
        EXPECT_EQ(status, "enabled");
        ASSERT_TRUE(rollback(planned->plan_id).ok);
      } else {
        EXPECT_NE(status, "enabled");
      }
      fs::remove_all(game_ / "Data" / "manyA4");
    }
  }
}

// Files of 240 across eight folders moved into the trash, the same files
// moved aside by a restore of a snapshot taken before them or copied back by
// one taken before they were edited, and an install's files moved out by
// its uninstall: the swap made once the apply's batch has moved two of them,
// or, in the rollback of each, once the undo walk has put one back.
TEST_F(SwappedFolder, TheTrashARestoreAndAnUninstallThroughASwappedFolderTouchNothingOutsideTheRoot) {
  const auto users_files = [&] {
    for (int f = 0; f < 8; ++f)
      for (int i = 0; i < 30; ++i)
        test::write_file(game_ / "Data" / "manyA4" / fmt::format("B{}", f / 2) / fmt::format("C{}", f % 2) /
                             fmt::format("f{}.esp", i),
                         fmt::format("user {} {}", f, i));
  };
  const auto all_paths = [&] {
    std::string paths;
    for (auto it = fs::recursive_directory_iterator(game_ / "Data"); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) paths += (paths.empty() ? "" : ",") + test::json_quote(it->path().string());
    return paths;
  };
  struct Change {
    const char* name;
    // Prepares the root and returns the plan to apply, with the install it
    // concerns and that install's status as before and as after it.
    std::function<std::string(std::string& install_id)> plan;
    const char* status_before;
    const char* status_after;
  };
  const Change changes[] = {
      {"the trash",
       [&](std::string&) {
         users_files();
         const auto planned =
             ok("trash_paths", fmt::format(R"({{"request":{{"paths":[{}],"reason":"清理"}}}})", all_paths()));
         return text(planned, "id");
       },
       "", ""},
      {"a snapshot restore",
       [&](std::string&) {
         test::write_file(game_ / "Data" / "kept.esp", "kept");
         const auto created = ok("snapshot_create", R"({"gameId":"game_1","label":"clean"})");
         if (!created.is_array() || created.items().size() != 2) return std::string();
         const std::string snapshot_id = text(created.items()[0], "id");
         EXPECT_TRUE(apply(text(created.items()[1], "id")).ok);
         // What the snapshot does not hold is moved aside by the restore.
         users_files();
         const auto restore =
             ok("restore_snapshot", fmt::format(R"({{"gameId":"game_1","snapshotId":"{}"}})", snapshot_id));
         return text(restore, "id");
       },
       "", ""},
      {"a snapshot restore copying back what was edited",
       [&](std::string&) {
         users_files();
         const auto created = ok("snapshot_create", R"({"gameId":"game_1","label":"clean"})");
         if (!created.is_array() || created.items().size() != 2) return std::string();
         const std::string snapshot_id = text(created.items()[0], "id");
         EXPECT_TRUE(apply(text(created.items()[1], "id")).ok);
         for (auto it = fs::recursive_directory_iterator(game_ / "Data"); it != fs::recursive_directory_iterator();
              ++it)
           if (it->is_regular_file()) test::write_file(it->path(), "edited " + it->path().filename().string());
         const auto restore =
             ok("restore_snapshot", fmt::format(R"({{"gameId":"game_1","snapshotId":"{}"}})", snapshot_id));
         return text(restore, "id");
       },
       "", ""},
      {"an uninstall",
       [&](std::string& install_id) {
         const auto installed = install_many(8, 30, "uninstalled");
         if (!installed) return std::string();
         install_id = installed->install_id;
         const auto uninstall = ok("plan_uninstall", fmt::format(R"({{"installId":"{}"}})", install_id));
         return text(uninstall, "id");
       },
       "enabled", "uninstalled"},
  };
  for (const auto& change : changes) {
    for (const bool undo : {false, true}) {
      for (const auto& c : swap_cases(false)) {
        SCOPED_TRACE(fmt::format("{}{}, {}", undo ? "the rollback of " : "", change.name, name_of(c)));
        std::string install_id;
        const std::string plan_id = change.plan(install_id);
        ASSERT_FALSE(plan_id.empty());
        const auto before = test::tree_of(game_);
        Reply answer;
        if (undo) {
          ASSERT_TRUE(apply(plan_id).ok);
          const auto applied = test::tree_of(game_);
          swap_in_undo_restoring(before, applied, c.depth, c.swap, [&] {
            answer = rollback(plan_id);
          });
          ASSERT_NO_FATAL_FAILURE(
              check_after(answer, applied, before, install_id, change.status_after, change.status_before, true));
        } else {
          swap_in_apply(before, c.depth, c.swap, [&] { answer = apply(plan_id); });
          std::map<std::string, std::string> after;
          if (answer.ok) after = test::tree_of(game_);
          ASSERT_NO_FATAL_FAILURE(
              check_after(answer, before, after, install_id, change.status_before, change.status_after));
        }
        // The next case installs the same paths again.
        if (!install_id.empty() && installs()[install_id] == "enabled") {
          ASSERT_TRUE(apply(text(ok("plan_uninstall", fmt::format(R"({{"installId":"{}"}})", install_id)), "id")).ok);
        }
        fs::remove_all(game_ / "Data" / "manyA4");
      }
    }
  }
}

// A folder above the one a change works in, replaced by a same-name copy
// of itself or by a link to where it was moved, at a deterministic moment:
// right before a batch's rename into the root (the trash restore, the
// install's apply), once a batch moved two files out of the root or at the
// first journal write after a change (the uninstall, the snapshot restore,
// whose steps run one by one), or at the undo walk's second step in the
// folder (the rollback of an install). Through the commands the window
// calls: an ok answer leaves the root exactly as after; every refusal names
// a path of the game root; after the next start (a link taken away first,
// a same-name copy left as the user made it) the root is as before or as
// after, or the change is listed as not fully undone with the files it left
// in the root; never rolled back over a root that is neither. A folder
// moved away and destroyed, a new one of the user's in its place: the
// change is never refused for good (a Finish settles what went with the
// folder), and outside that folder the root is as before or as after.
TEST_F(SwappedFolder, AChangeNeverSaysItWasDoneOrUndoneInFullWhenItWasNot) {
  const fs::path data = game_ / "Data" / "manyA4";
  const auto users_files = [&](const std::string& tag) {
    for (int f = 0; f < 8; ++f)
      for (int i = 0; i < 10; ++i)
        test::write_file(data / fmt::format("B{}", f / 2) / fmt::format("C{}", f % 2) / fmt::format("f{}.esp", i),
                         fmt::format("{} {} {}", tag, f, i));
  };
  const auto all_paths = [&] {
    std::string paths;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) paths += (paths.empty() ? "" : ",") + test::json_quote(it->path().string());
    return paths;
  };
  enum class Seam { Place, Apply, Undo };
  // What a case starts from: the plan to apply or the transaction to roll
  // back, and the root as before and as after it.
  struct Start {
    std::string id;
    std::map<std::string, std::string> before, after;
  };
  struct Change {
    const char* name;
    Seam seam;
    std::function<Start()> start;
  };
  const Change changes[] = {
      {"a snapshot restore copying back what was edited", Seam::Apply,
       [&] {
         Start out;
         users_files("snapshot");
         out.after = test::tree_of(game_);
         const auto created = ok("snapshot_create", R"({"gameId":"game_1","label":"clean"})");
         if (!created.is_array() || created.items().size() != 2) return out;
         EXPECT_TRUE(apply(text(created.items()[1], "id")).ok);
         users_files("edited");
         out.before = test::tree_of(game_);
         out.id = text(ok("restore_snapshot", fmt::format(R"({{"gameId":"game_1","snapshotId":"{}"}})",
                                                          text(created.items()[0], "id"))),
                       "id");
         return out;
       }},
      {"an uninstall", Seam::Apply,
       [&] {
         Start out;
         out.after = test::tree_of(game_);
         const auto installed = install_many(8, 10, "uninstalled");
         if (!installed) return out;
         out.before = test::tree_of(game_);
         out.id = text(ok("plan_uninstall", fmt::format(R"({{"installId":"{}"}})", installed->install_id)), "id");
         return out;
       }},
      {"a trash restore", Seam::Place,
       [&] {
         Start out;
         std::set<std::string> earlier;
         const auto were = ok("list_trash", R"({"includeRestored":true})");
         for (const auto& item : were.items()) earlier.insert(text(item, "id"));
         users_files("trashed");
         out.after = test::tree_of(game_);
         const auto trashed = ok("trash_paths", fmt::format(R"({{"request":{{"paths":[{}],"reason":"清理"}}}})", all_paths()));
         EXPECT_TRUE(apply(text(trashed, "id")).ok);
         out.before = test::tree_of(game_);
         std::string ids;
         const auto listed = ok("list_trash", R"({"includeRestored":false})");
         for (const auto& item : listed.items())
           if (!earlier.contains(text(item, "id"))) ids += (ids.empty() ? "" : ",") + test::json_quote(text(item, "id"));
         out.id = text(ok("restore_trash", fmt::format(R"({{"ids":[{}],"overwrite":false}})", ids)), "id");
         return out;
       }},
      {"an install's apply", Seam::Place,
       [&] {
         Start out;
         out.before = test::tree_of(game_);
         const auto planned = install_many(8, 10, "installed", false);
         if (!planned) return out;
         out.id = planned->plan_id;
         // What it puts there, as a clean apply and rollback show.
         EXPECT_TRUE(apply(out.id).ok);
         out.after = test::tree_of(game_);
         EXPECT_TRUE(rollback(out.id).ok);
         const auto again = install_many(8, 10, "installed", false);
         if (again) out.id = again->plan_id;
         return out;
       }},
      {"the rollback of an install", Seam::Undo,
       [&] {
         Start out;
         out.after = test::tree_of(game_);
         const auto installed = install_many(8, 10, "rolled back");
         if (!installed) return out;
         out.before = test::tree_of(game_);
         out.id = installed->plan_id;
         return out;
       }},
  };
  for (const auto& change : changes) {
    for (const Swap swap : {Swap::SameName, Swap::Link, Swap::Destroyed}) {
      SCOPED_TRACE(fmt::format("{}, {}", change.name,
                               swap == Swap::Link       ? "a link"
                               : swap == Swap::SameName ? "a same-name copy"
                                                        : "moved away and destroyed, a new folder in its place"));
      const Start start = change.start();
      ASSERT_FALSE(start.id.empty());
      ASSERT_EQ(test::tree_of(game_), start.before);
      Reply answer;
      switch (change.seam) {
        case Seam::Place: {
          int seen = 0;
          transaction::detail::BatchPlaceProbe probe([&](const fs::path&, const fs::path& to) {
            if (paths::starts_with(to, game_) && ++seen == 3) make_swap(to.parent_path(), 1, swap);
          });
          answer = apply(start.id);
          break;
        }
        case Seam::Apply: swap_in_apply(start.before, 1, swap, [&] { answer = apply(start.id); }); break;
        case Seam::Undo:
          swap_in_undo(data / "B1" / "C0", 1, swap, Moment::StepBegun, [&] { answer = rollback(start.id); });
          break;
      }
      ASSERT_FALSE(swapped_.empty()) << "the swap was never made";
      if (answer.ok) {
        EXPECT_EQ(differences(start.after, test::tree_of(game_)), "") << "done, but the root is not as after";
      } else {
        EXPECT_NE(answer.json.find(game_.string()), std::string::npos)
            << "the refusal names no path of the game root: " << answer.json;
      }
      // The user's copy stays theirs, and so does the folder they moved
      // away; a link is taken away again.
      const fs::path gone = swapped_;
      if (swap == Swap::Link) {
        ASSERT_NO_FATAL_FAILURE(undo_swap());
      } else {
        swapped_.clear();
      }
      ASSERT_NO_FATAL_FAILURE(restart());
      if (swap == Swap::Destroyed) {
        // What lay in the destroyed folder is gone: the rest of the root is
        // judged, and the user's new folder stands.
        const std::string below = gone.lexically_relative(game_).string();
        const auto outside_gone = [&](std::map<std::string, std::string> tree) {
          std::erase_if(tree, [&](const auto& e) { return e.first == below || e.first.starts_with(below + "/"); });
          return tree;
        };
        auto status = query<std::string>("SELECT status FROM file_transactions WHERE id=?1", start.id);
        if (status == "partly_rolled_back") {
          const auto finished = rollback(start.id);
          EXPECT_TRUE(finished.ok) << "refused for good: " << finished.json.substr(0, 2000);
          status = query<std::string>("SELECT status FROM file_transactions WHERE id=?1", start.id);
        }
        const bool undo = change.seam == Seam::Undo;
        const auto now = outside_gone(test::tree_of(game_));
        const auto& expected = status == "committed" ? (undo ? start.before : start.after)
                                                     : (undo ? start.after : start.before);
        if (status == "committed") {
          EXPECT_EQ(differences(outside_gone(expected), now), "") << "done, and not as after";
        } else {
          EXPECT_EQ(status, "rolled_back");
          EXPECT_EQ(differences(outside_gone(expected), now), "") << "rolled back, and not as before";
        }
        // The user's new folder stands where the root holds that folder;
        // where the change had made it, an empty one may go with the change.
        if (expected.contains(below)) EXPECT_TRUE(fs::is_directory(gone)) << "the user's new folder was taken";
      } else {
      const auto now = test::tree_of(game_);
      const auto status =
          query<std::string>("SELECT status FROM file_transactions WHERE id=?1", start.id);
      // The transaction's own before and after: a rollback's is the
      // reverse of the case's.
      const bool undo = change.seam == Seam::Undo;
      const auto& untouched = undo ? start.after : start.before;
      const auto& done = undo ? start.before : start.after;
      EXPECT_TRUE(now == start.before || now == start.after || status == "partly_rolled_back")
          << "the root is neither as before nor as after; from before: " << differences(start.before, now)
          << " from after: " << differences(start.after, now);
      if (status == "rolled_back") {
        EXPECT_EQ(differences(untouched, now), "") << "rolled back over a root that is not as before";
      } else if (status == "committed") {
        EXPECT_EQ(differences(done, now), "") << "done over a root that is not as after";
      } else {
        EXPECT_EQ(status, "partly_rolled_back");
        // Listed as not fully undone, each file it left by its path in
        // the root.
        const auto listed = ok("list_partly_rolled_back", "{}");
        bool found = false;
        for (const auto& t : listed.items()) {
          if (text(t, "transactionId") != start.id) continue;
          found = true;
          const auto* files = t.find("files");
          ASSERT_TRUE(files && files->is_array());
          if (files->items().empty()) {
            // With the link taken away nothing is left but to finish: the
            // Finish it offers rolls the change back in full.
            EXPECT_EQ(swap, Swap::Link) << "not fully undone, and no file listed";
            const auto finished = rollback(start.id);
            EXPECT_TRUE(finished.ok) << finished.json.substr(0, 2000);
            EXPECT_EQ(differences(untouched, test::tree_of(game_)), "") << "finished, and not as before";
            continue;
          }
          // The files it lists account for the root against its state
          // before the change, and each earlier version kept holds its
          // bytes.
          std::vector<test::ListedFile> listed_files;
          for (const auto& f : files->items()) {
            const auto optional = [&](const char* key) {
              const json::Value* v = f.find(key);
              return v && v->is_string() ? std::optional<fs::path>(v->as_string()) : std::nullopt;
            };
            listed_files.push_back({fs::path(text(f, "path")), optional("keptAt"), optional("folderMovedAway")});
          }
          test::expect_list_accounts_for_root(game_, untouched, listed_files);
        }
        EXPECT_TRUE(found) << "not listed as not fully undone";
      }
      }
      // The next case starts from an empty folder and no install.
      for (const auto& [id, st] : installs())
        if (st == "enabled") {
          const auto planned = call("plan_uninstall", fmt::format(R"({{"installId":"{}"}})", id));
          if (planned.ok) (void)apply(text(TVL_MUST(json::parse(planned.json)), "id"));
          // Its files went with a destroyed folder: told removed, as the
          // user would from the list.
          else
            TVL_ASSERT_OK(db().conn()->execute(
                "INSERT INTO install_missing_removals(install_id,removed_at) VALUES (?1,'2026-01-01T00:00:00.000Z')", id));
        }
      fs::remove_all(outside());
      fs::remove_all(data);
    }
  }
}

}  // namespace
}  // namespace tvl::commands
