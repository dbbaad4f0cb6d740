// The refusals of a path inside a game's folder that is gone or that this
// user may not read, through the built tolvane-headless held to the
// permission bits as any user is: each names the path as the user asked for
// it and says what is wrong in words, never the system's "os error".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "plan_driver.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

using PathWords = PlanDriverTest;

TEST_F(PathWords, APathThatIsGoneOrMayNotBeReadIsNamedInWords) {
  const bool bits = test::permission_bits_can_apply();
  ASSERT_NO_FATAL_FAILURE(start({.permission_bits_apply = bits}));
  const fs::path game = root("game_a");
  const fs::path gone = game / "gone.txt";
  const fs::path locked = game / "locked";
  fs::create_directories(locked);
  test::write_file(locked / "inside.txt", "x");
  const auto path_of = [](const fs::path& p) { return test::json_quote(p.string()); };
  const struct {
    const char* name;
    bool needs_bits;
    std::string command;
    std::string payload;
    std::string key;
    fs::path named;
  } cases[] = {
      {"a file that is gone, read", false, "read_file", fmt::format(R"({{"path":{}}})", path_of(gone)),
       "io.path_missing", gone},
      {"a file that is gone, moved to the trash", false, "trash_paths",
       fmt::format(R"({{"request":{{"paths":[{}],"reason":"r","game_id":"game_a"}}}})", path_of(gone)),
       "io.path_missing", gone},
      {"a file that is gone, copied", false, "plan_file_ops",
       fmt::format(R"({{"summary":"s","operations":[{{"op":"copy","src":{},"dst":{}}}]}})", path_of(gone),
                   path_of(game / "copy.txt")),
       "io.path_missing", gone},
      {"a folder that may not be read, listed", true, "read_dir", fmt::format(R"({{"path":{}}})", path_of(locked)),
       "io.path_denied", locked},
      {"a file in it, read", true, "read_file", fmt::format(R"({{"path":{}}})", path_of(locked / "inside.txt")),
       "io.path_denied", locked / "inside.txt"},
      {"the folder, moved to the trash", true, "trash_paths",
       fmt::format(R"({{"request":{{"paths":[{}],"reason":"r","game_id":"game_a"}}}})", path_of(locked)),
       "io.path_denied", locked},
      {"the game, kept in a snapshot", true, "snapshot_create", R"({"gameId":"game_a","label":"l"})",
       "io.path_denied", locked},
  };
  fs::permissions(locked, fs::perms::none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_bits && !bits) continue;
    const auto answer = driver.call(c.command, c.payload);
    ASSERT_FALSE(answer.ok) << answer.value;
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), c.key) << answer.value;
    EXPECT_EQ(member(refusal, "args"), fmt::format(R"({{"path":{}}})", path_of(c.named)));
    EXPECT_EQ(answer.value.find("os error"), std::string::npos) << answer.value;
  }
  fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
}  // namespace tvl::commands
