#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/process.h"
#include "platform/seven_zip/seven_zip.h"
#include "seven_zip_fixture.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::seven_zip {
namespace {

namespace fs = std::filesystem;

// Shared by the NotFound cases below: the user gets the same advice whether the program is absent,
// is a directory or was looked up through a relative path.
const std::string kMissing =
    "随应用分发的 7-Zip 不完整；请重新安装应用，开发或测试时请运行 cmake --build build --target seven_zip_resource";

TEST(SevenZipCommand, ResourceDirectoryRules) {
  test::TempDir dir;
  // Creates 7zz itself as a directory, so a check for mere existence would wrongly accept it.
  fs::create_directories(dir / "is-a-dir/seven-zip/7zz");
  test::write_file(dir / "ok/seven-zip/7zz", "#!/bin/sh\n");
  struct Case {
    const char* name;
    fs::path resource_dir;
    // Also selects the branch in the loop; text is compared only when a kind is set.
    std::optional<error::Kind> kind;  // none: a command
    std::string text;
  } cases[] = {
      {"none given", fs::path(), error::Kind::Other, "7-Zip 资源目录尚未初始化"},
      {"no executable", dir.path() / "empty", error::Kind::NotFound, kMissing},
      {"directory in its place", dir.path() / "is-a-dir", error::Kind::NotFound, kMissing},
      {"relative resource dir", fs::path("resources"), error::Kind::NotFound, kMissing},
      {"present", dir.path() / "ok", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = command(c.resource_dir);
    if (c.kind) {
      ASSERT_FALSE(cmd);
      EXPECT_EQ(cmd.error().kind(), *c.kind);
      EXPECT_EQ(cmd.error().detail(), c.text);
    } else {
      TVL_ASSERT_OK(cmd);
      EXPECT_EQ(cmd->program(), dir.path() / "ok/seven-zip/7zz");
      EXPECT_EQ(cmd->stdin_mode(), process::Stdio::Null);
      // The caller gets a bare command to extend: no arguments are preset, and the environment is
      // inherited unchanged.
      EXPECT_TRUE(cmd->arguments().empty());
      EXPECT_TRUE(cmd->env_changes().empty());
      EXPECT_FALSE(cmd->env_cleared());
    }
  }
}

// The resource directory is whatever the caller's Env names; a test Env names
// none until told.
TEST(SevenZipCommand, FromTheEnvsResourceDirectory) {
  test::TestEnv env;
  auto before = command(env.resource_dir());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().detail(), "7-Zip 资源目录尚未初始化");

  auto& stand_in = test::SevenZipStandIn::instance();
  env.set_resource_dir(stand_in.resource_dir());
  auto cmd = command(env.resource_dir());
  TVL_ASSERT_OK(cmd);
  EXPECT_EQ(cmd->program(), stand_in.resource_dir() / "seven-zip" / "7zz");

  // The command starts the program with stdin on the null device: a stand-in
  // that records its arguments shows it ran.
  stand_in.use(test::SevenZipStandIn::Record);
  cmd->arg("i");
  auto out = process::run(*cmd);
  TVL_ASSERT_OK(out);
  // A successful run only means the program was started and waited for; its exit status is a
  // separate check.
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(stand_in.recorded_args(), std::vector<std::string>{"i"});
}

}  // namespace
}  // namespace tvl::seven_zip
