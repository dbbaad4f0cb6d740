// The game actions' opener as the commands reach it, in-process over a real
// "manager.db": an opener that fails is reported under its catalog key with
// its own text, and a process that registered no application handle opens
// no Steam address and no folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_services.h"
#include "engine_fixture.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/shell_services.h"
#include "result_matchers.h"
#include "test_env.h"

namespace tvl::commands {
namespace {

// Stands in for the desktop side: it notes every target it is asked to open, then fails with one
// fixed text. Both expected messages in the first test carry that text as their "detail", so the
// two must change together.
class RefusingApp final : public AppHandle {
 public:
  void request_restart() const override {}
  Result<void> open(std::string_view target) const override {
    asked.emplace_back(target);
    return std::unexpected(AppError::other("no file manager"));
  }
  // Mutable because open() is const in the interface yet has to record its argument.
  mutable std::vector<std::string> asked;
};

class GameOpener : public ::testing::Test, public test::EngineWorld {
 protected:
  GameOpener() : dispatcher_(states_, nullptr, nullptr) { register_commands(dispatcher_); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(set_up());
    // No AppHandle is managed here, so each test decides whether one exists.
    states_->manage(test_world::engine_services(&env_, db(), layout(), engine()));
    TVL_ASSERT_OK(db().conn()->execute("UPDATE games SET steam_app_id='620' WHERE id='game_1'"));
  }
  Reply call(const std::string& command, const std::string& payload) {
    return call_inline(dispatcher_, command, payload);
  }

  // Must stay declared before dispatcher_, whose constructor takes it; members are initialised in
  // declaration order.
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  Dispatcher dispatcher_;
};

TEST_F(GameOpener, AFailingOpenerIsReportedWithItsText) {
  auto app = std::make_shared<RefusingApp>();
  // Registered under the interface type, while the local pointer keeps the concrete one so that
  // asked can be read afterwards.
  states_->manage<AppHandle>(app);
  auto opened = call("open_game_location", R"({"id":"game_1","target":"root"})");
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.json, error::NativeMessage::make("game.open_folder_failed", {{"detail", "no file manager"}}).to_json());
  // Comparing the whole vector also proves that the folder was asked for exactly once.
  EXPECT_EQ(app->asked, std::vector<std::string>{game_.string()});
  auto launched = call("launch_game", R"({"id":"game_1"})");
  EXPECT_FALSE(launched.ok);
  EXPECT_EQ(launched.json, error::NativeMessage::make("game.launch_steam_failed", {{"detail", "no file manager"}}).to_json());
  // The folder from the first call is still at the front, hence back().
  EXPECT_EQ(app->asked.back(), "steam://rungameid/620");
}

TEST_F(GameOpener, WithoutAnApplicationHandleNoAddressIsOpened) {
  auto launched = call("launch_game", R"({"id":"game_1"})");
  EXPECT_FALSE(launched.ok);
  EXPECT_NE(launched.json.find("系统打开方式尚未接入"), std::string::npos) << launched.json;
  auto opened = call("open_game_location", R"({"id":"game_1","target":"root"})");
  // The quotes inside the raw string belong to the expected value: this answer is a bare JSON
  // string, not a keyed message.
  EXPECT_EQ(opened.json, R"("state not managed for field `app` on command `open_game_location`. You must call `.manage()` before using this command")");
}

}  // namespace
}  // namespace tvl::commands
