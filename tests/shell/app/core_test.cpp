// The whole core on a machine the test controls: a temporary home, a clock
// moved across midnight and a full volume, without sleeping.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "http_server.h"
#include "ipc/commands/app_services.h"
#include "mcp/agent_attachment/conversions.h"
#include "platform/logging/logging.h"
#include "result_matchers.h"
#include "rows.h"
#include "shell/app/app.h"
#include "store/db/db.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using transaction::FileOp;

// Returns the error text in place of the time if the query fails, so the comparison in the test
// prints the cause.
std::string stored_created_at(const db::Db& db, const std::string& id) {
  auto conn = db.conn();
  auto at = conn->query_row<std::string>("SELECT created_at FROM file_transactions WHERE id=?1", id);
  return at ? *at : at.error().display();
}

TEST(Core, RunsPastMidnightInATemporaryHomeWithOneVolumeFull) {
  test::TempDir tmp;
  const fs::path home = fs::canonical(tmp.path());
  // Analytics stays off, so that the start-up tests still see the process's
  // first start; if it ran, it would report to 127.0.0.1.
  ASSERT_EQ(setenv("TVL_DISABLE_ANALYTICS", "1", 1), 0);
  test::HttpServer collector;
  test::TestEnv env;
  env.set_home(home);
  // A quarter of a second past 23:59:59, so that advancing by one second gives
  // 2026-12-17T00:00:00.250Z. The milliseconds show that times are taken from this clock and not
  // rounded.
  env.set_wall(sys_days{year{2026} / 12 / 16} + hours(23) + minutes(59) + seconds(59) + milliseconds(250));

  // Where the data lives follows the environment's home, not the process's.
  auto config = configure_from_process(env);
  TVL_ASSERT_OK(config);
  const fs::path root = home / ".local/share/com.brennix.tvl";
  ASSERT_EQ(config->env.control_root, root);
  Options options;
  options.analytics_collector = collector.url("/");
  options.analytics_app_key = "T-VL-0123456789";
  options.start_updater = false;

  const fs::path roomy = home / "games/roomy";
  const fs::path full = home / "games/full";
  for (const auto& game : {roomy, full}) {
    fs::create_directories(game);
    test::write_file(game / "big.pak", std::string(1000, 'x'));
  }
  // Marks the volume of this folder as full for the environment; the neighbouring folder keeps its
  // space although both lie in the same temporary home.
  env.fill(full);
  {
    // Declared before the core, so at the end of the block the core is destroyed first, while the
    // registry still exists.
    managed_state::Registry states;
    auto core = startup(env, config->env, states, options);
    TVL_ASSERT_OK(core);
    auto services = states.get<tvl::commands::AppServices>();
    ASSERT_TRUE(services && services->file_engine);
    transaction::FileEngine& engine = *services->file_engine;
    TVL_ASSERT_OK(test::rows::insert_game(*services->db, {.id = "game_roomy", .root_path = roomy}));
    TVL_ASSERT_OK(test::rows::insert_game(*services->db, {.id = "game_full", .root_path = full}));

    // A second later the day has changed.
    env.advance(seconds(1));
    // Written after the clock has moved, so this line belongs in the second day's file.
    TVL_INFO("tvl::test", {}, "after midnight");

    auto refused = engine.plan_file_ops(std::vector{FileOp::copy(full / "big.pak", full / "copy.pak")}, "copy");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(error::Kind::Invalid));
    // The file has 1000 bytes and the message asks for 5096, so the check wants 4096 bytes on top
    // of the file itself. The refusal comes at planning, before anything is copied.
    EXPECT_EQ(refused.error().detail(), "磁盘空间不足：需要 5096 字节，可用 0 字节");
    EXPECT_FALSE(fs::exists(full / "copy.pak"));

    auto plan = engine.plan_file_ops(std::vector{FileOp::copy(roomy / "big.pak", roomy / "copy.pak")}, "copy");
    TVL_ASSERT_OK(plan);
    // The returned plan and the stored row must carry the same time, both from the environment's
    // clock.
    EXPECT_EQ(plan->created_at, "2026-12-17T00:00:00.250Z");
    EXPECT_EQ(stored_created_at(*services->db, plan->id), "2026-12-17T00:00:00.250Z");
    TVL_ASSERT_OK(engine.approve_plan(plan->id));
    TVL_ASSERT_OK(engine.apply_file_ops(plan->id));
    EXPECT_EQ(test::read_file(roomy / "copy.pak"), std::string(1000, 'x'));

    // The attachment conversions start empty, on the environment's clock.
    auto conversions = states.get<agent_attachment::AttachmentConversions>();
    ASSERT_TRUE(conversions);
    EXPECT_EQ(conversions->size(), 0u);
    const agent_attachment::ConversionKey key{"main", "00000000-0000-4000-8000-000000000000"};
    TVL_ASSERT_OK(conversions->register_key(key));
    env.advance(seconds(60));
    // The key was registered but not started within 60 seconds of the environment's time, so it
    // has lapsed and starting it reports Cancelled. No real waiting is involved.
    EXPECT_THAT(conversions->start(key), test::IsErrorKind(error::Kind::Cancelled));
  }  // stopping the core writes out the log

  // The log is split by the environment's date. Both files are read after the block has ended,
  // when the queued lines have been written.
  const std::string before = test::read_file(root / "logs/manager.log.2026-12-16");
  const std::string after = test::read_file(root / "logs/manager.log.2026-12-17");
  EXPECT_NE(before.find("starting"), std::string::npos) << before;
  EXPECT_NE(before.find("start-up complete"), std::string::npos) << before;
  EXPECT_EQ(before.find("after midnight"), std::string::npos) << before;
  EXPECT_NE(after.find("after midnight"), std::string::npos) << after;
  // The start-up lines must stay in the first day's file; finding them here would mean that lines
  // were dated when written out and not when logged.
  EXPECT_EQ(after.find("starting"), std::string::npos) << after;
  ASSERT_EQ(unsetenv("TVL_DISABLE_ANALYTICS"), 0);
}

}  // namespace
}  // namespace tvl::app
