// The application's own commands through the command table: the first
// screen's state, onboarding, storage relocation over a real control
// database on ext4, and the table's order and kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_world.h"
#include "rows.h"
#include "store/settings/settings.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;
using world::detail_of;

// Adds to the shared world the two readings these tests repeat: the whole bootstrap answer as
// text, and the relocation waiting in the control database.
class AppCommands : public world::CoreWorld {
 protected:
  std::string bootstrap() { return ok("get_bootstrap_state"); }
  // Builds the complete expected answer as text, so a comparison also checks the order of the keys
  // and that there are no others. Three flags vary; the start-up records are fixed to empty lists
  // and null.
  std::string bootstrap_with(bool first_run, bool completed, bool resume) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return std::string(R"({"dataRoot":)") + json::to_text(layout().root()).value() + R"(,"isFirstRun":)" +
           flag(first_run) + R"(,"onboardingCompleted":)" + flag(completed) +
           R"(,"partlyRecoveredTransactions":[],"recoveredTransactions":[],"recoveryError":null,"resumeOnboarding":)" + flag(resume) +
           R"(,"storageMigrationError":null})";
  }
  // A NULL column reads as "", so "nothing scheduled" can be compared with an empty string. The
  // first `*` unwraps the query's result and the second the optional column; a failed query is
  // reported and then reads as empty too.
  std::string pending() {
    auto conn = storage->lock();
    auto row = conn->query_row<std::optional<std::string>>("SELECT pending FROM location WHERE id = 1");
    TVL_EXPECT_OK(row);
    return row && *row ? **row : "";
  }
};

TEST_F(AppCommands, BootstrapStateFollowsOnboarding) {
  EXPECT_EQ(bootstrap(), bootstrap_with(true, false, false));
  EXPECT_EQ(ok("start_onboarding"), "null");
  // Started twice on purpose: the second call must succeed as well and leave a single in-progress
  // row, which the count checks.
  EXPECT_EQ(ok("start_onboarding"), "null");
  EXPECT_EQ(count("settings WHERE key = 'onboarding_in_progress'"), 1);
  EXPECT_EQ(bootstrap(), bootstrap_with(true, false, true)) << "both may hold at once";
  // One registered game is enough to end the first run, and it leaves both onboarding flags as
  // they were.
  TVL_ASSERT_OK(tvl::test::rows::insert_game(db(), {.id = "game_a", .root_path = base_ / "game_a"}));
  EXPECT_EQ(bootstrap(), bootstrap_with(false, false, true));
  EXPECT_EQ(ok("set_onboarding_completed", R"({"completed":true})"), "null");
  // Completion hides the resume flag but does not delete its row. That is why taking completion
  // back below brings the flag up again: (false, true, false) becomes (false, false, true).
  EXPECT_EQ(bootstrap(), bootstrap_with(false, true, false));
  EXPECT_EQ(ok("set_onboarding_completed", R"({"completed":false})"), "null");
  EXPECT_EQ(bootstrap(), bootstrap_with(false, false, true)) << "the in-progress row stays";

  // `rfind` with position 0 can match only at the very start, so 0 means "begins with". The
  // decoder's own wording after the colon is left open.
  EXPECT_EQ(call("set_onboarding_completed", R"({"completed":"yes"})").json.rfind(
                R"("invalid args `completed` for command `set_onboarding_completed`: )", 0),
            0u);
  // '1' is valid JSON but not a boolean. The whole bootstrap call then fails with a JSON error
  // instead of taking the value for true or false.
  run("UPDATE settings SET value = '1' WHERE key = 'onboarding_completed'");
  auto broken = call("get_bootstrap_state");
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.json.find(R"("key":"error.json")"), std::string::npos) << broken.json;
}

// What start-up recorded and the last failed relocation come through as
// they were recorded.
TEST_F(AppCommands, BootstrapStateCarriesTheStartUpRecords) {
  // Set straight on the services, in place of a start-up that had something to recover. The two
  // lists hold different ids, so an answer that mixed them up would show.
  services->recovered_transactions = {"ftx_1", "ftx_2"};
  services->partly_recovered_transactions = {"ftx_3"};
  services->recovery_error = "恢复失败";
  {
    // Held only for this block, because the command below reads the same control row for itself.
    auto conn = storage->lock();
    TVL_ASSERT_OK(conn->execute("UPDATE location SET error = '迁移失败' WHERE id = 1"));
  }
  auto answer = json::parse(bootstrap()).value();
  EXPECT_EQ(json::to_text(*answer.find("recoveredTransactions")).value(), R"(["ftx_1","ftx_2"])");
  EXPECT_EQ(json::to_text(*answer.find("partlyRecoveredTransactions")).value(), R"(["ftx_3"])");
  EXPECT_EQ(answer.find("recoveryError")->as_string(), "恢复失败");
  EXPECT_EQ(answer.find("storageMigrationError")->as_string(), "迁移失败");
}

// A refused relocation records nothing and asks for no restart; a
// scheduled one asks exactly once, and a second is refused while it waits.
TEST_F(AppCommands, MigrateStorageSchedulesThenRestartsOnce) {
  const fs::path parents = base_ / "parents";
  // The command adds `Tolvane` to the chosen parent, so `taken` already holds what would be the
  // target.
  fs::create_directories(parents / "taken" / "Tolvane");
  fs::create_directories(parents / "game_parent");
  fs::create_directories(parents / "chosen");
  tvl::test::write_file(parents / "file", "not a folder");
  // The game's root is the parent itself, so the target game_parent/Tolvane would lie inside a
  // registered game.
  TVL_ASSERT_OK(tvl::test::rows::insert_game(db(), {.id = "game_in", .root_path = parents / "game_parent"}));
  fs::create_directories(layout().root() / "inside");

  struct Case {
    const char* name;
    std::string parent;
    std::string error;
    // The window's key, so that the refusal reads in its language.
    std::string key;
  };
  // The control root is refused with the same text and key as the data folder: both count as the
  // manager's own directories, and a new folder under either one would overlap it.
  const Case cases[] = {
      {"relative", "parents/chosen", "请提供绝对目录路径", "storage.folder_relative"},
      {"a file", (parents / "file").string(), "请选择文件夹", "storage.not_folder"},
      {"inside the data folder", (layout().root() / "inside").string(), "新目录与现有管理器目录重叠，请另选位置",
       "storage.overlaps_app"},
      {"the control root", control.string(), "新目录与现有管理器目录重叠，请另选位置", "storage.overlaps_app"},
      {"already holds the folder", (parents / "taken").string(), "所选位置已包含 Tolvane 文件夹，请选择其他位置",
       "storage.target_exists"},
      {"a registered game inside", (parents / "game_parent").string(), "存储目录不能与已登记的游戏目录重叠",
       "storage.overlaps_game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("migrate_storage", R"({"parent":)" + json::to_text(c.parent).value() + "}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(detail_of(r), c.error) << r.json;
    EXPECT_NE(r.json.find(R"("key":")" + c.key + R"(")"), std::string::npos) << r.json;
    // All cases share one world, so a counter still at 0 and an empty record also show that no
    // earlier refusal left anything behind.
    EXPECT_EQ(app->restarts, 0);
    EXPECT_EQ(pending(), "");
  }
  // With no arguments the call fails while they are decoded, and the reply is a plain JSON string
  // and not the keyed error object of the cases above.
  EXPECT_EQ(call("migrate_storage").json,
            R"("invalid args `parent` for command `migrate_storage`: command migrate_storage missing required key parent")");

  const std::string chosen = json::to_text((parents / "chosen").string()).value();
  EXPECT_EQ(ok("migrate_storage", R"({"parent":)" + chosen + "}"), "null");
  EXPECT_EQ(app->restarts, 1);
  // Scheduling only writes the record: the target is the chosen parent plus `Tolvane`, so
  // parents/chosen gives parents/chosen/Tolvane, and `ready` is still false because nothing has
  // been copied.
  auto migration = json::from_text<storage_location::Migration>(pending());
  TVL_ASSERT_OK(migration);
  EXPECT_EQ(migration->target, parents / "chosen" / "Tolvane");
  EXPECT_FALSE(migration->ready);
  EXPECT_FALSE(fs::exists(parents / "chosen" / "Tolvane")) << "the copy waits for the next start";

  // The parent was accepted a moment ago, so this refusal can come only from the record that is
  // already waiting. The restart counter stays at 1.
  auto again = call("migrate_storage", R"({"parent":)" + chosen + "}");
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.json.find(R"("key":"storage.move_pending")"), std::string::npos) << again.json;
  EXPECT_EQ(detail_of(again), "已有存储迁移正在等待重启");
  EXPECT_EQ(app->restarts, 1);
}

// A change not fully undone keeps its way back in this data folder: the
// move is refused naming it (its summary also keyed, for the page's
// language) and records nothing, as it is while a change is interrupted;
// once the change is finished the move is scheduled.
TEST_F(AppCommands, MigrateStorageWaitsForChangesNotFullyUndone) {
  const fs::path parent = base_ / "parents" / "chosen";
  fs::create_directories(parent);
  const fs::path game = base_ / "game_a";
  fs::create_directories(game);
  TVL_ASSERT_OK(tvl::test::rows::insert_game(db(), {.id = "game_a", .root_path = game}));
  tvl::test::write_file(game / "a.txt", "mine");
  // Planning this copy gives a real transaction row with an id and a summary. The plan is never
  // applied; the test writes its status by hand below.
  const std::vector<transaction::FileOp> ops = {transaction::FileOp::copy(game / "a.txt", game / "b.txt")};
  auto plan = engine().plan_file_ops(
      ops, error::NativeMessage::make("plan.library_install", {{"name", "BetterSky"}, {"game", "Game A"}}));
  TVL_ASSERT_OK(plan);
  const std::string payload = R"({"parent":)" + json::to_text(parent.string()).value() + "}";
  // Reads one string from a refusal: `key` sits at the top level, and any other name is looked up
  // under `args`.
  const auto field = [](const Reply& r, const char* name) {
    auto value = json::parse(r.json).value();
    if (std::string_view(name) == "key") return value.find("key")->as_string();
    return value.find("args")->find(name)->as_string();
  };

  // Writing the status directly gives the state without having to make an undo fail halfway on
  // disk.
  run("UPDATE file_transactions SET status='partly_rolled_back' WHERE id='" + plan->id + "'");
  auto refused = call("migrate_storage", payload);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(field(refused, "key"), "storage.move_not_fully_undone") << refused.json;
  EXPECT_EQ(field(refused, "summary"), plan->summary) << refused.json;
  // `summaryMessage` is JSON text inside a JSON string, so it has to be parsed once more before
  // its own key and arguments can be read.
  auto keyed = json::parse(field(refused, "summaryMessage"));
  ASSERT_TRUE(keyed) << refused.json;
  EXPECT_EQ(keyed->find("key")->as_string(), "plan.library_install");
  EXPECT_EQ(keyed->find("args")->find("name")->as_string(), "BetterSky");
  EXPECT_EQ(app->restarts, 0);
  EXPECT_EQ(pending(), "");

  // Also what the next start checks before it copies anything.
  {
    auto conn = db().conn();
    // Calls the check itself with the target the command would have recorded, parent/Tolvane, and
    // expects the same key as the command's refusal.
    auto checked = storage_location::validate_database(*conn, layout().root(), parent / "Tolvane");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().presentation().key, "storage.move_not_fully_undone");
  }

  // These three statuses share one key, unlike `partly_rolled_back` above, which has its own. Each
  // pass overwrites the same row, so exactly one change stands in the way at a time.
  for (const char* interrupted : {"recovery_failed", "rolling_back", "applying"}) {
    SCOPED_TRACE(interrupted);
    run(std::string("UPDATE file_transactions SET status='") + interrupted + "' WHERE id='" + plan->id + "'");
    auto waiting = call("migrate_storage", payload);
    ASSERT_FALSE(waiting.ok);
    EXPECT_EQ(field(waiting, "key"), "storage.move_interrupted") << waiting.json;
    EXPECT_EQ(pending(), "");
  }

  // Plan, parent and payload are those of the refusals; only the status differs, so the finished
  // undo alone frees the move. The counter reading 1 afterwards also shows that none of the four
  // refusals asked for a restart.
  run("UPDATE file_transactions SET status='rolled_back' WHERE id='" + plan->id + "'");
  EXPECT_EQ(ok("migrate_storage", payload), "null");
  EXPECT_EQ(app->restarts, 1);
}

// The names of these commands, once each and in the table's order; the
// synchronous ones answer before dispatch returns, the others only from
// their task.
TEST(AppCommandTable, NamesOrderAndKinds) {
  const std::vector<std::string> settings_group = {
      "set_secret",        "set_composer_preferences",  "get_composer_preferences",   "set_settings",
      "get_agent_model_metadata", "list_agent_models", "get_settings", "set_mod_organization_locale",
      "get_mod_organization_locale"};
  const std::vector<std::string> app_group = {"set_onboarding_completed", "start_onboarding", "migrate_storage",
                                              "check_app_update",         "get_app_update_status", "set_app_locale",
                                              "get_app_locale",           "get_bootstrap_state"};
  // Each name here is also in one of the two groups above. The nine names of those groups that are
  // missing here must answer from a task.
  const std::vector<std::string> sync = {"set_mod_organization_locale", "get_mod_organization_locale",
                                         "set_onboarding_completed",    "start_onboarding",
                                         "check_app_update",            "get_app_update_status",
                                         "set_app_locale",              "get_app_locale"};
  // Tasks are collected and not run, so the test can look at the moment between dispatch and the
  // task.
  std::vector<std::function<void()>> tasks;
  // The registry holds no states, so the commands have nothing to work on. That is enough here:
  // the test looks at when an answer comes, not at what it says.
  Dispatcher d(std::make_shared<StateRegistry>(), [&tasks](std::function<void()> t) { tasks.push_back(std::move(t)); },
               nullptr);
  register_commands(d);
  const auto names = d.names();
  // A missing name is reported by the count and then gives `names.size()`, one past the last
  // position, so the comparisons that use it still run.
  auto position = [&](const std::string& name) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // Checks that a group stands together, in order and without gaps: if its first name is at 10,
  // the one at index 3 must be at 13.
  auto consecutive = [&](const std::vector<std::string>& group) {
    const auto first = position(group.front());
    for (std::size_t i = 0; i < group.size(); ++i) EXPECT_EQ(position(group[i]), first + static_cast<long>(i)) << group[i];
  };
  consecutive(settings_group);
  consecutive(app_group);
  EXPECT_EQ(names.back(), "get_bootstrap_state");
  EXPECT_LT(position("get_mod_organization_locale"), position("begin_agent_attachment"));

  for (const auto& group : {settings_group, app_group}) {
    for (const auto& name : group) {
      SCOPED_TRACE(name);
      bool answered = false;
      Invocation inv;
      inv.command = name;
      // Refers to a local of this pass, so a deferred task has to run before the pass ends, as the
      // loop over `tasks` below makes sure.
      inv.resolve = [&answered](Reply) { answered = true; };
      // Drops the previous command's finished task, so the count below belongs to this command
      // alone.
      tasks.clear();
      ASSERT_TRUE(d.dispatch(std::move(inv)));
      const bool is_sync = std::find(sync.begin(), sync.end(), name) != sync.end();
      // A synchronous command has answered by now and queued nothing; any other has not answered
      // and has queued exactly one task, which gives the answer once it is run.
      EXPECT_EQ(answered, is_sync);
      EXPECT_EQ(tasks.size(), is_sync ? 0u : 1u);
      for (auto& t : tasks) t();
      EXPECT_TRUE(answered) << "the missing state is named";
    }
  }
}

}  // namespace
}  // namespace tvl::commands
