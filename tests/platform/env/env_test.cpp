#include "platform/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/runtime/runtime.h"
#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl {
namespace {

using namespace std::chrono_literals;

TEST(SystemEnv, MeasuresARealVolumeAndRefusesAMissingOne) {
  runtime::Runtime rt;
  auto env = env::make_system_env("/opt/resources", rt);
  TVL_ASSIGN_OR_FAIL(auto bytes, env->free_space(std::filesystem::temp_directory_path()));
  EXPECT_GT(bytes, 0u);
  auto missing = env->free_space("/nonexistent-tvl-volume/x");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->context, "statfs /nonexistent-tvl-volume/x");
  EXPECT_EQ(env->resource_dir(), "/opt/resources");
  EXPECT_EQ(&env->runtime(), &rt);
}

TEST(SystemEnv, UserDirsFollowTheXdgRules) {
  // The variables are read afresh on each call; only absolute ones count.
  struct Case {
    const char* home;
    const char* data;
    const char* config;
    std::string want_data;
    std::string want_config;
  } cases[] = {
      {"/h", nullptr, nullptr, "/h/.local/share", "/h/.config"},
      {"/h", "/x/data", "/x/config", "/x/data", "/x/config"},
      {"/h", "relative", "", "/h/.local/share", "/h/.config"},
  };
  const char* saved_home = std::getenv("HOME");
  std::string home_copy = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    setenv("HOME", c.home, 1);
    if (c.data) setenv("XDG_DATA_HOME", c.data, 1); else unsetenv("XDG_DATA_HOME");
    if (c.config) setenv("XDG_CONFIG_HOME", c.config, 1); else unsetenv("XDG_CONFIG_HOME");
    auto dirs = env::user_dirs_from_process();
    EXPECT_EQ(dirs.home, std::filesystem::path(c.home));
    EXPECT_EQ(dirs.data, std::filesystem::path(c.want_data));
    EXPECT_EQ(dirs.config, std::filesystem::path(c.want_config));
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  if (saved_home) setenv("HOME", home_copy.c_str(), 1);
}

TEST(TestEnv, MovesTimeFillsVolumesAndForwardsTheRest) {
  test::TempDir dir;
  test::TestEnv env;
  env.freeze();
  const auto wall = env.wall_now();
  const auto steady = env.steady_now();
  env.advance(90min);
  EXPECT_EQ(env.wall_now() - wall, 90min);
  EXPECT_EQ(env.steady_now() - steady, 90min);

  env.set_free_space(dir.path(), 1234);
  env.fill(dir.path() / "full");
  TVL_ASSIGN_OR_FAIL(auto some, env.free_space(dir.path() / "a" / "b"));
  EXPECT_EQ(some, 1234u);
  TVL_ASSIGN_OR_FAIL(auto none, env.free_space(dir.path() / "full" / "x"));
  EXPECT_EQ(none, 0u);
  // A sibling whose name merely starts like the volume is another volume.
  std::filesystem::create_directory(dir.path() / "fullx");
  TVL_ASSIGN_OR_FAIL(auto other, env.free_space(dir.path() / "fullx"));
  EXPECT_NE(other, 0u);
  env.fail_free_space(dir.path() / "broken");
  EXPECT_THAT(env.free_space(dir.path() / "broken"), test::IsErrorKind(error::Kind::Io));

  env.set_home(dir.path());
  EXPECT_EQ(env.user_dirs().config, dir.path() / ".config");

  // A wrapper changes one thing and forwards the rest.
  struct LateEnv : env::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    env::WallClock::time_point wall_now() const override { return target().wall_now() + 24h; }
  } late(env);
  EXPECT_EQ(late.wall_now() - env.wall_now(), 24h);
  EXPECT_EQ(late.steady_now(), env.steady_now());
  TVL_ASSIGN_OR_FAIL(auto forwarded, late.free_space(dir.path()));
  EXPECT_EQ(forwarded, 1234u);
}

}  // namespace
}  // namespace tvl
