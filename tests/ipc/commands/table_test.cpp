// The command table's bodies over real managed state: a real "manager.db"
// and layout for the file commands, and an updater registered the way the
// shell registers its own.
#include "ipc/commands/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "ipc/commands/app_services.h"
#include "inline_call.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/shell_services.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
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
  services->db = std::make_shared<db::Db>(std::move(db));
  services->paths = layout;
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
  EXPECT_NE(outside.json.find(R"("key":"error.path_escape")"), std::string::npos) << outside.json;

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

}  // namespace
}  // namespace tvl::commands
