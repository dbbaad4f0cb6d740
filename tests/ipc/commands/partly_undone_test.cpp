// A change left not fully undone, told through the commands the window
// calls, over the real engine, trash and "manager.db": the app stopped
// right after a rollback began (its status written, nothing undone yet) and
// the user saved a file of their own where the change had put its own. The
// next start leaves the change not fully undone; list_installs, the list of
// such changes, the trash and the refusals then say so, and once the user's
// file is gone the rollback finishes. A copy the start-up undo took back is
// named where it was set aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/paths/paths.h"
#include "engine_services.h"
#include "files/transaction/rollback_reads.h"
#include "files/trash/trash.h"
#include "ipc/commands/command_table.h"
#include "mods/install/staging.h"
#include "mods/install_inspection/apply_checks.h"
#include "mods/install_library/apply_check.h"
#include "mods/install_replacement/ownership.h"
#include "started_library_world.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

class PartlyUndone : public StartedLibraryWorld {
 protected:
  // The refusal's catalog key and arguments.
  std::pair<std::string, json::Value> refused(const std::string& command, const std::string& payload) {
    const auto r = call(command, payload);
    EXPECT_FALSE(r.ok) << command << " " << payload << " was not refused";
    if (r.ok) return {};
    auto v = TVL_MUST(json::parse(r.json));
    const auto* args = v.find("args");
    return {text(v, "key"), args ? *args : json::Value()};
  }
  static std::string quoted(const std::string& s) { return TVL_MUST(json::to_text(json::Value(s))); }
  Reply rollback(const std::string& id) { return call("rollback_transaction", R"({"transactionId":)" + quoted(id) + "}"); }

  std::string status_of_install(const std::string& install_id) {
    const auto listed = ok("list_installs", R"({"gameId":"game_1"})");
    for (const auto& i : listed.items())
      if (text(i, "id") == install_id) return text(i, "status");
    return {};
  }
  std::string status_of(const std::string& id) {
    return query<std::string>("SELECT status FROM file_transactions WHERE id=?1", id);
  }
  // The uninstall of `install_id`, applied: its plan id.
  std::string uninstalled(const std::string& install_id) {
    const std::string id = text(ok("plan_uninstall", R"({"installId":)" + quoted(install_id) + "}"), "id");
    EXPECT_TRUE(call("apply_plan", R"({"planId":)" + quoted(id) + "}").ok);
    EXPECT_EQ(status_of_install(install_id), "uninstalled");
    return id;
  }

  // A library entry of `members` installed into the game: {plan id, install id}.
  std::pair<std::string, std::string> installed(const std::map<std::string, std::string>& members) {
    return installed(file(zip("mod.zip", members), "mod.zip").id);
  }
  // The library entry `entry_id` installed (again) into the game.
  std::pair<std::string, std::string> installed(const std::string& entry_id) {
    const auto preview = ok("plan_library_install",
                            fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter",)"
                                        R"("modType":"data"}}}})",
                                        entry_id));
    const auto* plan = preview.find("plan");
    if (!plan) return {};
    const std::string plan_id = text(*plan, "id");
    const auto applied = call("apply_plan", R"({"planId":)" + quoted(plan_id) + "}");
    EXPECT_TRUE(applied.ok) << applied.json.substr(0, 2000);
    return {plan_id, text(preview, "installId")};
  }

  // The app stopped right after the rollback of `id` began: its status
  // written, nothing undone yet. The next start finds it interrupted.
  void stopped_as_rollback_began(const std::string& id) {
    auto conn = db().conn();
    TVL_ASSERT_OK(conn->execute("UPDATE file_transactions SET status='rolling_back' WHERE id=?1", id));
  }

  // The user's own file saved where the change put its own.
  static void saved_by_user(const fs::path& path, const std::string& content) {
    fs::remove(path);
    test::write_file(path, content);
  }


  // The one listed change not fully undone, or null.
  json::Value listed_partly(const std::string& id) {
    const auto listed = ok("list_partly_rolled_back", "{}");
    for (const auto& t : listed.items())
      if (text(t, "transactionId") == id) return t;
    return json::Value();
  }
};

// An install whose rollback was stopped as it began, over a file the user
// saved in the place of one the install had replaced: every list says the
// change is not fully undone, the list names the change and the file once
// with the earlier version in the manager's backups, Finish is refused while
// the user's file stands (counting it once, however often it is pressed),
// and it finishes once the file is gone; a second press is told it is done.
TEST_F(PartlyUndone, AnInstallNotFullyUndoneIsToldSoEverywhereAndFinishes) {
  test::write_file(game_ / "Data" / "keep.esp", "the game's own");
  const auto [plan_id, install_id] = installed({{"Data/keep.esp", "mod keep"}, {"Data/new.esp", "mod new"}});
  ASSERT_FALSE(plan_id.empty());
  ASSERT_EQ(status_of_install(install_id), "enabled");
  stopped_as_rollback_began(plan_id);
  saved_by_user(game_ / "Data" / "keep.esp", "the user's own");
  ASSERT_NO_FATAL_FAILURE(restart());

  EXPECT_EQ(status_of(plan_id), "partly_rolled_back");
  EXPECT_EQ(status_of_install(install_id), "partly_rolled_back") << "never planned while its files are on disk";
  const auto listed = listed_partly(plan_id);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(text(listed, "installId"), install_id);
  EXPECT_FALSE(text(listed, "createdAt").empty());
  EXPECT_FALSE(text(listed, "summary").empty());
  ASSERT_NE(listed.find("summaryMessage"), nullptr);
  EXPECT_TRUE(listed.find("summaryMessage")->is_object()) << "the summary keyed, to read in the user's language";
  const auto& files = *listed.find("files");
  ASSERT_EQ(files.items().size(), 1u) << TVL_MUST(json::to_text(files));
  const auto& left = files.items()[0];
  EXPECT_EQ(text(left, "path"), (game_ / "Data" / "keep.esp").string());
  EXPECT_EQ(text(left, "keptIn"), "backups");
  EXPECT_EQ(test::read_file(text(left, "keptAt")), "the game's own") << "the earlier version is where the list says";

  for (int press = 0; press < 2; ++press) {
    const auto [key, args] = refused("rollback_transaction", R"({"transactionId":)" + quoted(plan_id) + "}");
    EXPECT_EQ(key, "transaction.not_fully_undone");
    EXPECT_EQ(text(args, "count"), "1") << "press " << press << ": the file is counted once";
    EXPECT_EQ(text(args, "path"), (game_ / "Data" / "keep.esp").string());
  }
  EXPECT_EQ(test::read_file(game_ / "Data" / "keep.esp"), "the user's own");
  EXPECT_EQ(status_of_install(install_id), "partly_rolled_back");

  fs::remove(game_ / "Data" / "keep.esp");
  const auto finished = rollback(plan_id);
  EXPECT_TRUE(finished.ok) << finished.json;
  EXPECT_EQ(status_of_install(install_id), "rolled_back");
  EXPECT_EQ(test::read_file(game_ / "Data" / "keep.esp"), "the game's own");
  EXPECT_FALSE(fs::exists(game_ / "Data" / "new.esp"));
  EXPECT_FALSE(listed_partly(plan_id).is_object());
  EXPECT_EQ(refused("rollback_transaction", R"({"transactionId":)" + quoted(plan_id) + "}").first,
            "transaction.already_rolled_back");
}

// An uninstall whose rollback was stopped as it began, over a file the user
// saved where the uninstall had taken the mod's: the trash lists the item
// the change still needs, marked as kept for it, and neither purges nor
// restores it on its own; the list says its earlier version is in the trash.
TEST_F(PartlyUndone, TheTrashKeepsWhatAnUninstallNotFullyUndoneNeeds) {
  const auto [plan_id, install_id] = installed({{"Data/mine.esp", "mod mine"}, {"Data/other.esp", "mod other"}});
  ASSERT_FALSE(plan_id.empty());
  const auto plan = ok("plan_uninstall", R"({"installId":)" + quoted(install_id) + "}");
  const std::string uninstall = text(plan, "id");
  ASSERT_TRUE(call("apply_plan", R"({"planId":)" + quoted(uninstall) + "}").ok);
  ASSERT_EQ(status_of_install(install_id), "uninstalled");
  stopped_as_rollback_began(uninstall);
  test::write_file(game_ / "Data" / "mine.esp", "the user's own");
  ASSERT_NO_FATAL_FAILURE(restart());

  EXPECT_EQ(status_of(uninstall), "partly_rolled_back");
  EXPECT_EQ(status_of_install(install_id), "partly_rolled_back");
  const auto listed = listed_partly(uninstall);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(text(listed, "installId"), install_id) << "the install it belongs to, for its row";
  ASSERT_EQ(listed.find("files")->items().size(), 1u);
  EXPECT_EQ(text(listed.find("files")->items()[0], "keptIn"), "trash");

  std::string item_id;
  const auto trashed = ok("list_trash", R"({"includeRestored":false})");
  for (const auto& item : trashed.items())
    if (text(item, "transaction_id") == uninstall) {
      EXPECT_EQ(text(item, "label"), "mine.esp") << "listed in the trash, and the undo moved it back";
      item_id = text(item, "id");
      const auto* kept = item.find("kept_for_rollback");
      EXPECT_TRUE(kept && kept->is_bool() && kept->as_bool()) << "marked as kept for the change";
    }
  ASSERT_FALSE(item_id.empty()) << "the trash lists what the change still needs";
  // The one the undo moved back reads as restored, kept for nothing.
  EXPECT_EQ(test::read_file(game_ / "Data" / "other.esp"), "mod other");
  const auto all = ok("list_trash", R"({"includeRestored":true})");
  bool returned = false;
  for (const auto& item : all.items())
    if (text(item, "transaction_id") == uninstall && text(item, "label") == "other.esp") {
      const auto* back = item.find("returned_by_undo");
      returned = back && back->is_bool() && back->as_bool();
      EXPECT_EQ(item.find("kept_for_rollback"), nullptr);
      EXPECT_FALSE(item.find("exists")->as_bool());
    }
  EXPECT_TRUE(returned) << "the item the undo moved back does not read as restored";
  const std::string ids = R"({"ids":[)" + quoted(item_id) + "]";
  EXPECT_EQ(refused("purge_trash", ids + R"(,"confirmation":"PURGE_TRASH"})").first, "trash.kept_for_rollback");
  EXPECT_EQ(refused("restore_trash", ids + R"(,"overwrite":true})").first, "trash.restore_kept_for_rollback");
  EXPECT_EQ(test::read_file(game_ / "Data" / "mine.esp"), "the user's own");

  fs::remove(game_ / "Data" / "mine.esp");
  const auto finished = rollback(uninstall);
  EXPECT_TRUE(finished.ok) << finished.json;
  EXPECT_EQ(test::read_file(game_ / "Data" / "mine.esp"), "mod mine");
  EXPECT_EQ(status_of_install(install_id), "enabled");
}

// A rollback from History refused midway (the user saved a file of their
// own over one of the mod's while it ran): the install never reads planned
// while the mod's files are on disk, and after the next start the change
// is listed not fully undone with the user's file.
TEST_F(PartlyUndone, ARollbackRefusedMidwayNeverReadsAsPlanned) {
  const auto [plan_id, install_id] = installed({{"Data/a.esp", "mod a"}, {"Data/b.esp", "mod b"}});
  ASSERT_FALSE(plan_id.empty());
  fs::path changed;
  Reply refused;
  {
    transaction::detail::UndoStepProbe probe([&](const fs::path& placed) {
      if (!changed.empty()) return;
      changed = game_ / "Data" / (placed.filename() == "a.esp" ? "b.esp" : "a.esp");
      saved_by_user(changed, "the user's own");
    });
    refused = rollback(plan_id);
  }
  ASSERT_FALSE(changed.empty()) << "the undo walk never ran";
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(status_of_install(install_id), "planned");
  EXPECT_EQ(status_of_install(install_id), "partly_rolled_back") << status_of(plan_id);
  EXPECT_EQ(test::read_file(changed), "the user's own");

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(status_of_install(install_id), "partly_rolled_back");
  const auto listed = listed_partly(plan_id);
  ASSERT_TRUE(listed.is_object()) << status_of(plan_id);
  ASSERT_EQ(listed.find("files")->items().size(), 1u);
  EXPECT_EQ(text(listed.find("files")->items()[0], "path"), changed.string());
  EXPECT_EQ(test::read_file(changed), "the user's own");
}

// The user installed the same mod again after the partial undo, then went
// on from there. Finishing the old change is refused while the new install's
// files stand, naming that install (the one standing now, with when it was
// made: its summary reads as the old change's), and finishes once its files
// are gone. Whatever the refusals say to roll back is then accepted, in the
// order they say it.
TEST_F(PartlyUndone, AfterTheSameModIsInstalledAgainFinishingTakesTheWayTheRefusalsSay) {
  enum class Then { Uninstalled, InstalledOnceMore, RolledBackInHistory };
  const struct {
    const char* name;
    Then then;
  } cases[] = {
      {"uninstalled it", Then::Uninstalled},
      {"uninstalled it and installed it once more", Then::InstalledOnceMore},
      {"uninstalled it, then rolled its install back in History", Then::RolledBackInHistory},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = game_ / "Data" / fmt::format("r{}", n++);
    test::write_file(data / "keep.esp", "the game's own");
    const std::string dir = data.filename().string();
    const auto entry = file(zip(dir + ".zip", {{"Data/" + dir + "/keep.esp", "mod keep"},
                                               {"Data/" + dir + "/new.esp", "mod new"}}),
                            dir + ".zip");
    const auto [old_plan, old_install] = installed(entry.id);
    ASSERT_FALSE(old_plan.empty());
    stopped_as_rollback_began(old_plan);
    saved_by_user(data / "keep.esp", "the user's own");
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(status_of(old_plan), "partly_rolled_back");
    const std::string finish = R"({"transactionId":)" + quoted(old_plan) + "}";

    // The user's file goes, the same entry is installed again: it holds
    // the path, and is named apart from the change being finished.
    fs::remove(data / "keep.esp");
    const auto [again_plan, again_install] = installed(entry.id);
    ASSERT_EQ(status_of(again_plan), "committed");
    {
      // The list names no file in the way, and says before any press what
      // holds the path.
      const auto listed = listed_partly(old_plan);
      EXPECT_TRUE(listed.find("files")->items().empty());
      const auto* held = listed.find("finishHeld");
      ASSERT_TRUE(held && held->is_object()) << "nothing says a later change holds the path";
      EXPECT_EQ(text(*held, "key"), "transaction.finish_held_by_later");
      EXPECT_EQ(text(*held->find("args"), "changeId"), again_plan);
      const auto [key, args] = refused("rollback_transaction", finish);
      EXPECT_EQ(key, "transaction.finish_held_by_later");
      EXPECT_EQ(text(args, "changeId"), again_plan);
      EXPECT_FALSE(text(args, "when").empty());
      EXPECT_EQ(text(args, "path"), (data / "keep.esp").string());
    }
    const std::string uninstall = uninstalled(again_install);
    switch (c.then) {
      case Then::Uninstalled:
        break;
      case Then::InstalledOnceMore: {
        const auto [last_plan, last_install] = installed(entry.id);
        const auto [key, args] = refused("rollback_transaction", finish);
        EXPECT_EQ(key, "transaction.finish_held_by_later");
        EXPECT_EQ(text(args, "changeId"), last_plan) << "the install standing now, not the one uninstalled";
        ASSERT_TRUE(rollback(last_plan).ok);
        EXPECT_EQ(status_of_install(last_install), "rolled_back");
        break;
      }
      case Then::RolledBackInHistory: {
        const std::string install_again = R"({"transactionId":)" + quoted(again_plan) + "}";
        const auto [key, args] = refused("rollback_transaction", install_again);
        EXPECT_EQ(key, "install.rollback_uninstalled_since") << "the way out said, in the window's language";
        EXPECT_EQ(text(args, "change"), query<std::string>("SELECT summary FROM file_transactions WHERE id=?1", uninstall));
        EXPECT_FALSE(text(args, "when").empty());
        ASSERT_TRUE(rollback(uninstall).ok) << "the uninstall it names rolls back";
        EXPECT_EQ(status_of_install(again_install), "enabled");
        EXPECT_EQ(refused("rollback_transaction", finish).first, "transaction.finish_held_by_later");
        const auto undone = rollback(again_plan);
        ASSERT_TRUE(undone.ok) << undone.json;
        EXPECT_EQ(status_of_install(again_install), "rolled_back");
        break;
      }
    }
    // Nothing of a later install stands at the paths: the change finishes.
    const auto finished = rollback(old_plan);
    EXPECT_TRUE(finished.ok) << finished.json;
    EXPECT_EQ(status_of(old_plan), "rolled_back");
    EXPECT_EQ(status_of_install(old_install), "rolled_back");
    EXPECT_EQ(test::read_file(data / "keep.esp"), "the game's own");
    EXPECT_FALSE(fs::exists(data / "new.esp"));
  }
}

// Three of the user's files trashed and restored; the restore's rollback
// stopped as it began, and the user saved over one restored file (a new
// file in its place) before the next start. The start puts the other two
// back into the trash; the list names the user's file alone, the trash
// marks none of the three as kept (two are in the trash, free to go; the
// third's bytes are the user's edit in the game), and once the user's file
// is out of the game Finish completes: the two stay in the trash, the
// third's place settles as not found, and the user's file is where they
// put it.
TEST_F(PartlyUndone, ATrashRestoresRollbackNotFullyUndoneFinishesOnceTheEditedFileIsOut) {
  const fs::path data = game_ / "Data";
  std::string paths;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    test::write_file(data / name, std::string("user ") + name);
    paths += (paths.empty() ? "" : ",") + quoted((data / name).string());
  }
  const auto trashed = ok("trash_paths", R"({"request":{"paths":[)" + paths + R"(],"reason":"清理"}})");
  ASSERT_TRUE(call("apply_plan", R"({"planId":)" + quoted(text(trashed, "id")) + "}").ok);
  std::string ids;
  std::map<std::string, std::string> item_of;
  const auto first_listing = ok("list_trash", R"({"includeRestored":false})");
  for (const auto& item : first_listing.items()) {
    ids += (ids.empty() ? "" : ",") + quoted(text(item, "id"));
    item_of[fs::path(text(item, "original_path")).filename().string()] = text(item, "id");
  }
  ASSERT_EQ(item_of.size(), 3u);
  const auto restore = ok("restore_trash", R"({"ids":[)" + ids + R"(],"overwrite":false})");
  const std::string restore_id = text(restore, "id");
  ASSERT_TRUE(call("apply_plan", R"({"planId":)" + quoted(restore_id) + "}").ok);
  ASSERT_EQ(test::read_file(data / "b.txt"), "user b.txt");
  stopped_as_rollback_began(restore_id);
  saved_by_user(data / "b.txt", "edited by the user");
  ASSERT_NO_FATAL_FAILURE(restart());

  ASSERT_EQ(status_of(restore_id), "partly_rolled_back");
  const auto listed = listed_partly(restore_id);
  ASSERT_TRUE(listed.is_object());
  ASSERT_EQ(listed.find("files")->items().size(), 1u) << TVL_MUST(json::to_text(*listed.find("files")));
  EXPECT_EQ(text(listed.find("files")->items()[0], "path"), (data / "b.txt").string());
  const auto partly_listing = ok("list_trash", R"({"includeRestored":true})");
  for (const auto& item : partly_listing.items()) {
    SCOPED_TRACE(text(item, "original_path"));
    const auto* kept = item.find("kept_for_rollback");
    EXPECT_FALSE(kept && kept->is_bool() && kept->as_bool()) << "marked kept, and the change needs nothing of it";
  }
  const auto [key, args] = refused("rollback_transaction", R"({"transactionId":)" + quoted(restore_id) + "}");
  EXPECT_EQ(key, "transaction.not_fully_undone");
  EXPECT_EQ(text(args, "path"), (data / "b.txt").string());

  // What it says: the file out of the game folder.
  const fs::path away = base_ / "away";
  fs::create_directories(away);
  fs::rename(data / "b.txt", away / "b.txt");
  const auto finished = rollback(restore_id);
  EXPECT_TRUE(finished.ok) << finished.json;
  EXPECT_EQ(status_of(restore_id), "rolled_back");
  EXPECT_FALSE(fs::exists(data / "a.txt"));
  EXPECT_FALSE(fs::exists(data / "c.txt"));
  EXPECT_EQ(test::read_file(away / "b.txt"), "edited by the user");
  std::set<std::string> in_trash;
  const auto last_listing = ok("list_trash", R"({"includeRestored":false})");
  for (const auto& item : last_listing.items())
    if (item.find("exists")->as_bool()) in_trash.insert(fs::path(text(item, "original_path")).filename().string());
  EXPECT_EQ(in_trash, (std::set<std::string>{"a.txt", "c.txt"}));
  EXPECT_FALSE(listed_partly(restore_id).is_object());
}

// A byte-for-byte copy of the change's file where it put its own: the
// start-up undo takes it back into the game root's ".tvl-retained" and ends
// rolled back; that folder is named for the change, the user's to remove.
TEST_F(PartlyUndone, WhatAnUndoSetAsideIsNamedForItsChange) {
  test::write_file(game_ / "Data" / "keep.esp", "the game's own");
  const auto [plan_id, install_id] = installed({{"Data/keep.esp", "mod keep"}});
  ASSERT_FALSE(plan_id.empty());
  stopped_as_rollback_began(plan_id);
  saved_by_user(game_ / "Data" / "keep.esp", "mod keep");
  ASSERT_NO_FATAL_FAILURE(restart());

  ASSERT_EQ(status_of(plan_id), "rolled_back");
  EXPECT_EQ(test::read_file(game_ / "Data" / "keep.esp"), "the game's own");
  std::vector<std::string> folders;
  const auto aside = ok("list_set_aside", "{}");
  for (const auto& a : aside.items())
    if (text(a, "transactionId") == plan_id)
      for (const auto& f : a.find("folders")->items()) folders.push_back(f.as_string());
  EXPECT_EQ(folders, std::vector<std::string>{(game_ / ".tvl-retained" / plan_id).string()});
  ASSERT_EQ(folders.size(), 1u);
  std::vector<std::string> held;
  for (const auto& e : fs::recursive_directory_iterator(folders[0]))
    if (e.is_regular_file()) held.push_back(test::read_file(e.path()));
  EXPECT_EQ(held, std::vector<std::string>{"mod keep"}) << "the user's copy, kept";
}

}  // namespace
}  // namespace tvl::commands
