// The command table's bodies over real managed state: a real "manager.db"
// and layout for the file commands, and an updater registered the way the
// shell registers its own.
#include "ipc/commands/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "inline_call.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/shell_services.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

// Async commands and their blocking work run inline, so every call has
// answered when call() returns.
class CommandTable : public ::testing::Test {
 protected:
  CommandTable() : dispatcher_(states_, nullptr, nullptr) { register_commands(dispatcher_); }

  Reply call(const std::string& command, const std::string& payload = "{}") {
    return call_inline(dispatcher_, command, payload);
  }

  // Outlives the file engine the registered services hold.
  test::TestEnv env_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  Dispatcher dispatcher_;
};

// A read reaches the data folder, every registered game root and every user
// root, read afresh on each call, and nothing else.
TEST_F(CommandTable, FileReadsReachTheDataFolderAndTheRegisteredRoots) {
  test::TempDir tmp;
  const auto base = std::filesystem::canonical(tmp.path());
  TVL_ASSIGN_OR_FAIL(auto layout, storage::AppPaths::create(base / "data"));
  TVL_ASSIGN_OR_FAIL(auto db, db::Db::open(base / "data" / "manager.db"));
  auto services = std::make_shared<AppServices>();
  services->db = std::make_shared<db::Db>(db);
  services->paths = layout;
  services->file_engine.emplace(std::move(db), layout, env_);
  states_->manage(services);
  test::write_file(base / "data" / "Mods" / "a.txt", "in the data folder\n");
  test::write_file(base / "game" / "b.txt", "in a game\n");
  test::write_file(base / "extra" / "c.txt", "in a user root\n");
  test::write_file(base / "elsewhere" / "d.txt", "outside\n");

  auto text = [&](const std::filesystem::path& p) { return call("read_file", R"({"path":")" + p.string() + "\"}"); };
  EXPECT_TRUE(text(base / "data" / "Mods" / "a.txt").ok);
  EXPECT_FALSE(text(base / "game" / "b.txt").ok) << "not yet registered";

  TVL_ASSERT_OK(test::rows::insert_game(*services->db, {.id = "game_1", .root_path = base / "game"}));
  TVL_ASSERT_OK(test::rows::insert_game_user_root(*services->db, {.root_id = "mods", .path = base / "extra"}));
  auto game = text(base / "game" / "b.txt");
  EXPECT_TRUE(game.ok) << game.json;
  EXPECT_EQ(game.json, R"({"lines":[{"line":1,"text":"in a game"}],"truncated":false})");
  EXPECT_TRUE(text(base / "extra" / "c.txt").ok);
  auto outside = text(base / "elsewhere" / "d.txt");
  EXPECT_FALSE(outside.ok);
  EXPECT_NE(outside.json.find(R"("key":"path.outside_allowed")"), std::string::npos) << outside.json;

  auto listing = call("read_dir", R"({"path":")" + (base / "extra").string() + "\"}");
  EXPECT_TRUE(listing.ok) << listing.json;
  EXPECT_NE(listing.json.find(R"("name":"c.txt")"), std::string::npos) << listing.json;
}

class FakeUpdater final : public Updater {
 public:
  std::string status_json() const override { return R"({"status":"upToDate"})"; }
  std::string start_check_json() const override {
    ++checks;
    return R"({"status":"checking"})";
  }
  mutable std::atomic<int> checks{0};
};

// The update commands answer whatever updater the shell registered; a core
// without one names the missing state as the frame does.
TEST_F(CommandTable, UpdateCommandsAnswerTheRegisteredUpdater) {
  auto missing = call("get_app_update_status");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            R"("state not managed for field `state` on command `get_app_update_status`. You must call `.manage()` before using this command")");

  auto updater = std::make_shared<FakeUpdater>();
  states_->manage<Updater>(updater);
  auto status = call("get_app_update_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, R"({"status":"upToDate"})");
  EXPECT_EQ(updater->checks, 0) << "reading the status starts nothing";
  auto check = call("check_app_update");
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.json, R"({"status":"checking"})");
  EXPECT_EQ(updater->checks, 1);
}

// The conversation, turn and attachment names: each registered once, in the
// order of the command list (the permission command apart, before the
// others, which follow one another), as do the local MCP server's three.
// Begin and cancel of an attachment answer before the dispatcher returns;
// the others answer from their task.
TEST(CommandTableOrder, ConversationTurnAndAttachmentNames) {
  std::vector<std::function<void()>> queued;
  auto states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher(states, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, nullptr);
  register_commands(dispatcher);
  const auto names = dispatcher.names();
  const auto position = [&](const std::string& name) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    return std::find(names.begin(), names.end(), name) - names.begin();
  };

  const std::vector<std::string> together = {
      "delete_conversation",  "set_conversation_pinned", "rename_conversation",     "archive_conversation",
      "set_conversation_workspace", "get_conversation",  "list_conversations",      "create_conversation",
      "replay_agent_events",  "respond_approval",        "cancel_turn",             "restart_turn",
      "start_turn",           "cancel_agent_attachment", "convert_agent_attachment", "begin_agent_attachment"};
  const auto first = position(together.front());
  for (std::size_t i = 0; i < together.size(); ++i)
    EXPECT_EQ(position(together[i]), first + static_cast<std::ptrdiff_t>(i)) << together[i];
  const auto permission = position("set_conversation_permission");
  EXPECT_LT(position("mcp_server_stop"), position("mcp_server_start"));
  EXPECT_LT(position("mcp_server_start"), position("mcp_server_status"));
  EXPECT_LT(position("mcp_server_status"), permission);
  EXPECT_LT(permission, position("set_mod_organization_locale"));
  EXPECT_LT(position("set_mod_organization_locale"), first);

  std::vector<std::string> all = together;
  all.push_back("set_conversation_permission");
  for (const auto& name : all) {
    SCOPED_TRACE(name);
    bool answered = false;
    Invocation inv;
    inv.command = name;
    inv.window_label = "main";
    inv.resolve = [&answered](Reply) { answered = true; };
    queued.clear();
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
    const bool sync = name == "begin_agent_attachment" || name == "cancel_agent_attachment";
    EXPECT_EQ(answered, sync) << "answered before the dispatcher returned";
    EXPECT_EQ(queued.size(), sync ? 0u : 1u);
    for (auto& task : queued) task();
    EXPECT_TRUE(answered);
  }
}

// The file, plan, snapshot and trash names: each registered once and run
// as its own task; the reads first, then the purge; the rollback right
// after the attachment commands; the snapshot, trash and plan groups one
// after the other in the order of the command list.
TEST(CommandTableOrder, FilePlanSnapshotAndTrashNames) {
  std::vector<std::function<void()>> queued;
  auto states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher(states, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, nullptr);
  register_commands(dispatcher);
  const auto names = dispatcher.names();
  const auto position = [&](const std::string& name) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_EQ(position("read_file"), 0);
  EXPECT_EQ(position("read_dir"), 1);
  EXPECT_EQ(position("purge_trash"), 2);
  EXPECT_EQ(position("rollback_transaction"), position("begin_agent_attachment") + 1);
  const std::vector<std::string> together = {"restore_snapshot", "list_snapshots", "snapshot_create",
                                             "restore_trash",    "list_trash",     "trash_paths",
                                             "apply_plan",       "get_file_plan",  "plan_file_ops"};
  const auto first = position(together.front());
  EXPECT_LT(position("rollback_transaction"), first);
  for (std::size_t i = 0; i < together.size(); ++i)
    EXPECT_EQ(position(together[i]), first + static_cast<std::ptrdiff_t>(i)) << together[i];
  EXPECT_LT(position(together.back()), position("set_onboarding_completed"));

  std::vector<std::string> all = together;
  for (const char* name : {"read_file", "read_dir", "purge_trash", "rollback_transaction"}) all.emplace_back(name);
  EXPECT_EQ(all.size(), 13u);
  for (const auto& name : all) {
    SCOPED_TRACE(name);
    bool answered = false;
    Invocation inv;
    inv.command = name;
    inv.resolve = [&answered](Reply) { answered = true; };
    queued.clear();
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
    EXPECT_FALSE(answered) << "answered before the dispatcher returned";
    EXPECT_EQ(queued.size(), 1u);
    for (auto& task : queued) task();
    EXPECT_TRUE(answered);
  }
}

// The download, source, dependency, install, library and import names: each
// registered once, every group in the order of the command list at its
// place; the two cancels answer before the dispatcher returns, the others
// from their task.
TEST(CommandTableOrder, ModDownloadInstallAndLibraryNames) {
  std::vector<std::function<void()>> queued;
  auto states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher(states, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, nullptr);
  register_commands(dispatcher);
  const auto names = dispatcher.names();
  const auto position = [&](const std::string& name) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // Each group follows one another in list order; `after` is the name the
  // group comes after in the registered table.
  const struct {
    std::string after;
    std::vector<std::string> group;
  } groups[] = {
      {"purge_trash", {"list_downloads", "cancel_download", "download_mod"}},
      {"mcp_server_status",
       {"cancel_modrinth_dependency_graph", "resolve_modrinth_dependency_graph", "list_mod_versions", "resolve_mod",
        "search_mods"}},
      {"rollback_transaction",
       {"plan_uninstall", "review_modrinth_dependency_graph", "check_modrinth_dependencies", "inspect_install"}},
      {"plan_file_ops",
       {"preview_fomod", "list_archive_members", "bind_mod_library_entry", "remove_managed_mod", "list_mod_library",
        "register_imported_mod", "plan_import_archive", "discard_import"}},
  };
  std::vector<std::string> all = {"list_installs", "plan_install", "plan_library_install"};
  for (const auto& [after, group] : groups) {
    const auto first = position(group.front());
    EXPECT_LT(position(after), first) << group.front();
    for (std::size_t i = 0; i < group.size(); ++i)
      EXPECT_EQ(position(group[i]), first + static_cast<std::ptrdiff_t>(i)) << group[i];
    all.insert(all.end(), group.begin(), group.end());
  }
  EXPECT_EQ(position("list_installs") + 1, position("plan_install"));
  EXPECT_EQ(position("plan_install") + 1, position("plan_library_install"));
  EXPECT_LT(position("inspect_install"), position("list_installs"));
  EXPECT_LT(position("plan_library_install"), position("restore_snapshot"));
  EXPECT_LT(position("search_mods"), position("set_conversation_permission"));
  EXPECT_LT(position("discard_import"), position("set_onboarding_completed"));
  EXPECT_EQ(all.size(), 23u);

  for (const auto& name : all) {
    SCOPED_TRACE(name);
    bool answered = false;
    Invocation inv;
    inv.command = name;
    inv.resolve = [&answered](Reply) { answered = true; };
    queued.clear();
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
    const bool sync = name == "cancel_download" || name == "cancel_modrinth_dependency_graph";
    EXPECT_EQ(answered, sync) << "answered before the dispatcher returned";
    EXPECT_EQ(queued.size(), sync ? 0u : 1u);
    for (auto& task : queued) task();
    EXPECT_TRUE(answered);
  }
}

// The MCP server and connection names right after the local server's three,
// the skill names right after the plan commands: each registered once, in
// the order of the command list, each run as its own task.
TEST(CommandTableOrder, McpAndSkillNames) {
  std::vector<std::function<void()>> queued;
  auto states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher(states, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, nullptr);
  register_commands(dispatcher);
  const auto names = dispatcher.names();
  const auto position = [&](const std::string& name) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const std::vector<std::vector<std::string>> groups = {
      {"mcp_server_status", "mcp_startup_requests", "mcp_connections", "mcp_disconnect", "mcp_connect",
       "mcp_remove", "mcp_update", "mcp_create", "mcp_credential_status", "mcp_list"},
      {"plan_file_ops", "set_skill_enabled", "plan_uninstall_skill", "plan_install_skill", "get_skill",
       "list_skills"},
  };
  for (const auto& group : groups) {
    const auto first = position(group.front());
    for (std::size_t i = 1; i < group.size(); ++i) {
      SCOPED_TRACE(group[i]);
      EXPECT_EQ(position(group[i]), first + static_cast<std::ptrdiff_t>(i));
      bool answered = false;
      Invocation inv;
      inv.command = group[i];
      inv.resolve = [&answered](Reply) { answered = true; };
      queued.clear();
      ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
      EXPECT_FALSE(answered) << "answered before the dispatcher returned";
      EXPECT_EQ(queued.size(), 1u);
      for (auto& task : queued) task();
      EXPECT_TRUE(answered);
    }
  }
}


}  // namespace
}  // namespace tvl::commands
