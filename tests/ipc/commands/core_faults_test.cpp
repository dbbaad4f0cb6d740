// Command cases that need a fault the page cannot cause: the whole core
// started in process on a temporary home (as the shell starts it), the
// command table on a dispatcher over its managed state, and rows broken by
// hand underneath.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/json/json.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "result_matchers.h"
#include "shell/app/app.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

class CoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Analytics stays off: nothing here is a usage event.
    ASSERT_EQ(setenv("TVL_DISABLE_ANALYTICS", "1", 1), 0);
    env_.set_home(fs::canonical(tmp_.path()));
    auto config = app::configure_from_process(env_);
    TVL_ASSERT_OK(config);
    app::Options options;
    options.start_updater = false;
    auto core = app::startup(env_, config->env, *states_, options);
    TVL_ASSERT_OK(core);
    core_ = std::move(*core);
    register_commands(dispatcher_);
    auto created = call("create_conversation", R"({"title":"坏数据"})");
    ASSERT_TRUE(created.ok) << created.json;
    conversation_ = json::parse(created.json)->find("id")->as_string();
  }
  void TearDown() override {
    env_.wait_for_blocking_work();
    core_.reset();
    unsetenv("TVL_DISABLE_ANALYTICS");
  }

  Reply call(const std::string& command, const std::string& payload) {
    return call_inline(dispatcher_, command, payload);
  }
  void run(const std::string& sql) {
    auto conn = states_->get<AppServices>()->db->conn();
    TVL_ASSERT_OK(conn->exec(sql));
  }

  test::TempDir tmp_;
  test::TestEnv env_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::unique_ptr<app::Core> core_;
  Dispatcher dispatcher_{states_, nullptr, nullptr};
  std::string conversation_;
};

// One stored payload that is not JSON fails the whole page, rather than
// leaving a gap the window would never fill.
TEST_F(CoreFaults, AReplayOverABrokenPayloadFailsWhole) {
  run(fmt::format("INSERT INTO agent_events (turn_id, conversation_id, kind, payload_json, created_at) VALUES "
                  "('turn_1','{0}','delta','{{}}','t'),('turn_1','{0}','delta','not json','t')",
                  conversation_));
  auto first = call("replay_agent_events", fmt::format(R"({{"conversationId":"{}","after":0,"limit":1}})", conversation_));
  EXPECT_TRUE(first.ok) << first.json;
  auto whole = call("replay_agent_events", fmt::format(R"({{"conversationId":"{}","after":0,"limit":2000}})", conversation_));
  EXPECT_FALSE(whole.ok);
  EXPECT_TRUE(whole.json.starts_with(R"({"key":"error.db")")) << whole.json;
}

// A conversation's stored mode that is no mode stops its next turn before
// anything is stored, even when the request names a mode of its own.
TEST_F(CoreFaults, ABrokenStoredPermissionModeStopsTheTurn) {
  run(fmt::format("INSERT INTO settings (key, value) VALUES ('conversation.{}.permission_mode', '\"yolo\"')",
                  conversation_));
  auto started = call("start_turn", fmt::format(R"({{"request":{{"conversationId":"{}","content":"你好",)"
                                                R"("permissionMode":"full_trust"}}}})",
                                                conversation_));
  EXPECT_FALSE(started.ok);
  EXPECT_TRUE(started.json.starts_with(R"({"key":"error.json")")) << started.json;
  auto conn = states_->get<AppServices>()->db->conn();
  auto stored = conn->query_row<std::int64_t>(
      "SELECT (SELECT COUNT(*) FROM agent_turns) + (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM agent_events)");
  TVL_ASSERT_OK(stored);
  EXPECT_EQ(*stored, 0);
}

}  // namespace
}  // namespace tvl::commands
