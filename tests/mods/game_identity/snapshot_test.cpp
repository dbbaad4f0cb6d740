/*
 * Tests which folders are admitted as a game directory and how the top level of one becomes a
 * fingerprint and a list of signals. The admission table calls safe_root directly, while the other
 * tests go through snapshot with real files. The home folder is placed under the temporary base,
 * so the rules about user directories apply to folders that the test can create. Limits are probed
 * on both sides: the largest accepted input, then the first refused one.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "engine_fixture.h"
#include "mods/game_identity/snapshot.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::game_identity {
namespace {

using error::Kind;
using test::IsError;
namespace fs = std::filesystem;

class SnapshotTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    home_ = base_ / "home";
    fs::create_directories(home_);
    // Without this the user-directory rules would not look at the folders made below home_.
    env_.set_home(home_);
  }
  Result<Snapshot> snap(const fs::path& dir) { return snapshot(engine(), dir.string()); }
  fs::path home_;
};

TEST_F(SnapshotTest, AdmissionRules) {
  fs::create_directories(home_ / ".config" / "x");
  fs::create_directories(home_ / "Library" / "Application Support" / "minecraft" / "saves");
  fs::create_directories(home_ / "Library" / "Application Support" / "Steam" / "steamapps" / "common" / "Some");
  fs::create_directories(base_ / "srv" / ".ssh" / "x");
  fs::create_symlink(game_, base_ / "link");
  test::write_file(base_ / "file", "x");
  // Under Application Support the rules nest: the folder itself is refused, "minecraft" in it is
  // admitted, and "saves" inside that is refused again. A game below steamapps/common is admitted
  // as well. The path that is too long has 4097 characters.
  struct Case {
    std::string name;
    std::string dir;
    std::string message;  // empty: admitted
  } cases[] = {
      {"relative", "game", "Select a bounded absolute game directory"},
      {"too long", "/" + std::string(4096, 'a'), "Select a bounded absolute game directory"},
      {"link", (base_ / "link").string(), "Game root must be a real directory, not a link"},
      {"file", (base_ / "file").string(), "Game root must be a real directory, not a link"},
      {"root", "/", "Filesystem roots are not game directories"},
      {"data folder", (base_ / "data").string(), "Game directory overlaps manager data"},
      {"inside data", (base_ / "data" / "Mods").string(), "Game directory overlaps manager data"},
      {"containing data", base_.string(), "Game directory overlaps manager data"},
      {"system", "/usr/share", "Sensitive system directory"},
      {"credential", (base_ / "srv" / ".ssh" / "x").string(), "Sensitive credential directory"},
      {"broad", "/var", "Select a specific game directory"},
      {"home", home_.string(), "Sensitive user directory"},
      {"config", (home_ / ".config" / "x").string(), "Sensitive user directory"},
      {"minecraft saves", (home_ / "Library/Application Support/minecraft/saves").string(), "Sensitive user directory"},
      {"support", (home_ / "Library/Application Support").string(), "Sensitive user directory"},
      {"minecraft", (home_ / "Library/Application Support/minecraft").string(), ""},
      {"steam game", (home_ / "Library/Application Support/Steam/steamapps/common/Some").string(), ""},
      {"game", game_.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = safe_root(layout(), home_, c.dir);
    if (c.message.empty()) {
      TVL_EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, IsError(Kind::Invalid, c.message));
    }
  }
  // "/usrx" shares its first letters with "/usr" but is another directory, so comparing bare text
  // prefixes would be wrong.
  EXPECT_FALSE(sensitive_user_path("/usrx/games", "/home/a"));
  TVL_EXPECT_OK(safe_root(layout(), std::nullopt, home_.string()));  // no home: rule skipped
}

TEST_F(SnapshotTest, FingerprintFollowsTheTopLevel) {
  const auto empty = TVL_MUST(snap(game_));
  EXPECT_TRUE(empty.signals.empty());
  // An untouched folder has to give the same fingerprint again, or evidence could never be matched
  // with it later.
  EXPECT_EQ(empty.fingerprint, TVL_MUST(snap(game_)).fingerprint);
  test::write_file(game_ / "a.txt", "x");
  test::write_file(game_ / "B.txt", "x");
  fs::create_directories(game_ / "Data");
  fs::create_symlink("a.txt", game_ / "link");
  const auto listed = TVL_MUST(snap(game_));
  EXPECT_NE(listed.fingerprint, empty.fingerprint);
  // The order is by name in bytes, capitals first: "B.txt", "Data", "a.txt". The "file" and
  // "directory" labels play no part in it, and the symbolic link is not listed.
  EXPECT_EQ(listed.signals, (std::vector<std::string>{"file: B.txt", "directory: Data", "file: a.txt"}));
  EXPECT_EQ(listed.root, game_);
  EXPECT_EQ(listed.fingerprint.size(), 64u);
  // Touching a top-level file changes it.
  fs::last_write_time(game_ / "a.txt", fs::last_write_time(game_ / "a.txt") - std::chrono::hours(1));
  EXPECT_NE(TVL_MUST(snap(game_)).fingerprint, listed.fingerprint);
}

TEST_F(SnapshotTest, EntryLimitsCountEveryEntry) {
  // 511 files and the link make 512 entries, which is still accepted. The file added below is
  // number 513 and is refused.
  for (int i = 0; i < 511; ++i) test::write_file(game_ / fmt::format("f{:03}", i), "");
  fs::create_symlink("f000", game_ / "link");  // counts though it is neither hashed nor listed
  const auto s = TVL_MUST(snap(game_));
  // The list of signals is cut at its own limit, although every entry was counted.
  EXPECT_EQ(s.signals.size(), kMaxSignals);
  test::write_file(game_ / "one-more", "");
  EXPECT_THAT(snap(game_), IsError(Kind::Invalid, "Directory entry limit exceeded"));
}

TEST_F(SnapshotTest, EntryNames) {
  // 255 bytes is the longest name that common Linux file systems take, so length alone does not
  // refuse a name here.
  test::write_file(game_ / std::string(255, 'n'), "");
  TVL_EXPECT_OK(snap(game_));
  // The first name ends in the invisible U+200B, the second starts with U+FEFF. The literal is
  // split before "b" because b is a hex digit and would otherwise be read as part of the escape.
  for (std::string bad : {std::string("a\xe2\x80\x8b"), std::string("\xef\xbb\xbf" "b")}) {
    SCOPED_TRACE(bad);
    test::write_file(game_ / bad, "");
    EXPECT_THAT(snap(game_), IsError(Kind::Invalid, "Directory entry name exceeds safe limits"));
    // Removed so that the next round, and the check after the loop, meet one bad name at a time.
    fs::remove(game_ / bad);
  }
  // The byte 0xFF cannot occur in UTF-8, and it gets a message of its own. This file is not
  // removed, so the check comes last.
  test::write_file(game_ / "\xff", "");
  EXPECT_THAT(snap(game_), IsError(Kind::Invalid, "Entry name must be UTF-8"));
}

TEST_F(SnapshotTest, TimestampsBefore1970AreRefused) {
  test::write_file(game_ / "old", "");
  // The file clock may count from another epoch than the system clock, so the 1960 date is
  // converted with from_sys before it is set.
  fs::last_write_time(game_ / "old", fs::file_time_type::clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                  std::chrono::sys_days{std::chrono::year{1960} / 1 / 1})));
  EXPECT_THAT(snap(game_), IsError(Kind::Invalid, "Unsupported directory timestamp"));
}

}  // namespace
}  // namespace tvl::game_identity
