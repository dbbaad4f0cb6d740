/*
 * Checks that a launch does what was approved or nothing. prepare_launch chooses between a local
 * program and a Steam URL and returns a preview with a digest of the state; apply_launch takes
 * that preview back and refuses it once the state has moved on. The fixture rewrites the row of
 * game_1 and writes shell scripts that leave a marker file, so a started program shows up on disk
 * while a Steam launch shows up in opened_. launch_from_desktop goes the same way without a
 * preview.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "games/game_actions/launch.h"
#include "games/game_actions/program_evidence.h"
#include "test_support.h"

namespace tvl::game_actions::review {
namespace {

using error::Kind;
using test::IsError;
namespace fs = std::filesystem;

constexpr std::string_view kLaunchChanged = "游戏或操作目标在审批期间已变化，请重新确认";

class LaunchReview : public testing::GameActionsTest {
 protected:
  // A program that leaves a marker file when it runs.
  fs::path program(const std::string& name, const std::string& marker) {
    // Calling this again with the same name but another marker changes the script's text, which is
    // how a test swaps the program at an unchanged path.
    const auto p = game_ / name;
    test::write_file(p, fmt::format("#!/bin/sh\ntouch '{}'\n", (base_ / marker).string()));
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Both columns are overwritten on every call, so each call states the whole launch setup.
  void set_game(const std::string& metadata, std::optional<std::string> steam) {
    auto conn = db().conn();
    TVL_MUST(conn->execute("UPDATE games SET metadata_json=?1,steam_app_id=?2 WHERE id='game_1'", metadata, steam));
  }
  UrlOpener opener() {
    // Records the URL and reports success, so no Steam client is needed. The lambda holds this and
    // must not outlive the fixture.
    return [this](std::string_view url) -> Result<void> {
      opened_.emplace_back(url);
      return {};
    };
  }
  std::vector<std::string> opened_;
};

TEST_F(LaunchReview, ApprovedProgramLaunches) {
  const auto run = program("run.sh", "ran");
  set_game(fmt::format(R"({{"launchPath":"{}"}})", run.string()), "220");
  const auto preview = TVL_MUST(prepare_launch(engine(), "game_1"));
  EXPECT_EQ(preview.launch_path, run.string());
  EXPECT_EQ(preview.target, (LaunchTarget{LaunchTarget::Program{run.string()}}));
  TVL_ASSERT_OK(apply_launch(engine(), preview, opener()));
  // The script runs in a process of its own, so its marker is waited for.
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(base_ / "ran"); }));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(LaunchReview, BlankLaunchPathFallsBackToSteam) {
  set_game(R"({"launchPath":"   "})", "220");
  const auto preview = TVL_MUST(prepare_launch(engine(), "game_1"));
  // Three spaces count as no launch path, which leaves app id 220 as the target.
  EXPECT_EQ(preview.launch_path, std::nullopt);
  EXPECT_EQ(preview.target, (LaunchTarget{LaunchTarget::Steam{"steam://rungameid/220"}}));
  TVL_ASSERT_OK(apply_launch(engine(), preview, opener()));
  EXPECT_EQ(opened_, std::vector<std::string>{"steam://rungameid/220"});

  // The digest holds the stored value as it is.
  set_game(R"({"launchPath":""})", "220");
  // Blank and empty text both lead to the same Steam URL, yet going from one to the other still
  // makes the preview stale.
  EXPECT_THAT(apply_launch(engine(), preview, opener()), IsError(Kind::Conflict, std::string(kLaunchChanged)));
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(LaunchReview, ProgramReplacedAfterReviewLaunchesNothing) {
  const auto run = program("run.sh", "ran");
  set_game(fmt::format(R"({{"launchPath":"{}"}})", run.string()), std::nullopt);
  const auto preview = TVL_MUST(prepare_launch(engine(), "game_1"));
  // Touching the times keeps identity and content.
  fs::last_write_time(run, fs::last_write_time(run) - std::chrono::hours(1));
  EXPECT_EQ(TVL_MUST(prepare_launch(engine(), "game_1")).state_sha256, preview.state_sha256);

  // Same path, new script text: the content has to be part of what was approved.
  program("run.sh", "other");
  EXPECT_THAT(apply_launch(engine(), preview, opener()), IsError(Kind::Conflict, std::string(kLaunchChanged)));
  {
    auto conn = db().conn();
    TVL_MUST(conn->execute("DELETE FROM games WHERE id='game_1'"));
  }
  // With the row gone the answer is NotFound, not the conflict that the replaced program alone
  // gave above.
  EXPECT_THAT(apply_launch(engine(), preview, opener()), IsError(Kind::NotFound, "游戏: game_1"));
  EXPECT_FALSE(fs::exists(base_ / "ran"));
  EXPECT_FALSE(fs::exists(base_ / "other"));
}

TEST_F(LaunchReview, DesktopRoadDecidesAndLaunches) {
  set_game("{}", "99");
  TVL_ASSERT_OK(launch_from_desktop(engine(), "game_1", opener()));
  EXPECT_EQ(opened_, std::vector<std::string>{"steam://rungameid/99"});
  set_game("{}", std::nullopt);
  // Neither a program nor an app id is set, so there is nothing to start.
  EXPECT_THAT(launch_from_desktop(engine(), "game_1", opener()),
              IsError(Kind::Other, "尚未设置启动方式，请在“编辑”中选择游戏可执行文件"));
}

TEST_F(LaunchReview, ProgramEvidence) {
  const auto run = program("run.sh", "ran");
  const auto first = TVL_MUST(program_evidence(run));
  EXPECT_EQ(first.sha256.size(), 64u);
  EXPECT_EQ(TVL_MUST(program_evidence(run)), first);
  // A path that is gone is reported as a conflict, not as NotFound.
  EXPECT_THAT(required_identity(game_ / "gone"),
              IsError(Kind::Conflict, "无法核对路径对象: " + (game_ / "gone").string()));
  fs::create_symlink(run, game_ / "link");
  // The link points to a program that passes by its own path, so it is the link itself that is
  // refused.
  EXPECT_FALSE(program_evidence(game_ / "link").has_value());
}

}  // namespace
}  // namespace tvl::game_actions::review
