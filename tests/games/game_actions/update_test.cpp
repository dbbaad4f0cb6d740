/*
 * Covers renaming a game and choosing its launch program. prepare_update works out the result and
 * returns it with a digest, and commit_update validates the input again, compares the state with
 * the preview if one is given, and writes name and metadata. The tests read the stored row before
 * and after, because a refused update must leave both columns as they were. Programs are small
 * scripts inside the game folder, so their content, mode and identity can be changed between
 * preview and commit.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "games/game_actions/update.h"
#include "test_support.h"

namespace tvl::game_actions::review {
namespace {

using error::Kind;
using test::IsError;
namespace fs = std::filesystem;

constexpr std::string_view kUpdateChanged = "游戏或操作目标在审批期间已变化，请重新确认";

class Update : public testing::GameActionsTest {
 protected:
  // Writes and marks the file executable in one go, so tests of other modes have to change the
  // permissions afterwards.
  fs::path program(const std::string& name, std::string_view body = "#!/bin/sh\nexit 0\n") {
    const auto p = game_ / name;
    test::write_file(p, body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  void set_metadata(const std::string& text) {
    auto conn = db().conn();
    TVL_MUST(conn->execute("UPDATE games SET metadata_json=?1 WHERE id='game_1'", text));
  }
  // Name and metadata are read together, so one comparison shows whether anything was written.
  std::tuple<std::string, std::string> row() {
    auto conn = db().conn();
    return TVL_MUST((conn->query_row<std::tuple<std::string, std::string>>(
        "SELECT name,metadata_json FROM games WHERE id='game_1'")));
  }
  // Without expected the update is checked on its own merits; with a preview it must also match
  // the state that was approved.
  Result<games::Game> commit(const std::optional<std::string>& name, const LaunchPathEdit& edit,
                             const std::optional<UpdatePreview>& expected = std::nullopt) {
    return commit_update(db(), layout(), env_, "game_1", name, edit, expected);
  }
};

TEST_F(Update, RenameTrimsAndDropsTheAutomaticName) {
  // The automatic name equals the current name, as for a game that was never renamed. The key z
  // stands for data the update does not know.
  set_metadata(R"({"automaticName":"G","z":1})");
  const auto game = TVL_MUST(commit(std::string("  New Name  "), {LaunchPathEdit::Keep{}}));
  EXPECT_EQ(game.name, "New Name");
  // The outer spaces are gone and the inner one stays. A name chosen by hand ends the automatic
  // one, while z is carried over.
  EXPECT_EQ(row(), std::make_tuple(std::string("New Name"), std::string(R"({"z":1})")));

  // The row is already called New Name at this point, so the next call changes nothing once its
  // text is trimmed.
  set_metadata(R"({"automaticName":"New Name"})");
  // The same name after trimming keeps the automatic name.
  TVL_MUST(commit(std::string(" New Name"), {LaunchPathEdit::Keep{}}));
  EXPECT_EQ(std::get<1>(row()), R"({"automaticName":"New Name"})");
}

TEST_F(Update, BadInputIsRefusedAndNothingIsWritten) {
  const auto before = row();
  fs::create_directories(game_ / "folder");
  const auto plain = program("plain");
  // Takes away the execute bit that program() has set, leaving a regular file that cannot be
  // started.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(base_ / "outside");
  test::write_file(base_ / "outside" / "run", "#!/bin/sh\n");
  fs::permissions(base_ / "outside" / "run", fs::perms::owner_all);
  // The link lies inside the game folder but its target does not, so a check on the path text
  // alone would accept it.
  fs::create_symlink(base_ / "outside" / "run", game_ / "escape");
  // Each row is wrong in one way, so kind and message show which check caught it. U+0085 is a
  // control character made of two bytes, C2 85, and a test for bytes below 20 would miss it. Its
  // literal is split before the b because b is a hex digit and would be read as part of the
  // escape.
  struct Case {
    std::string name;
    std::optional<std::string> new_name;
    LaunchPathEdit edit;
    Kind kind;
    std::string message;
  } cases[] = {
      {"blank name", std::string(" \t "), {LaunchPathEdit::Keep{}}, Kind::Invalid,
       "游戏名称去除首尾空白后不能为空，且不能含有控制字符"},
      {"tab inside", std::string("a\tb"), {LaunchPathEdit::Keep{}}, Kind::Invalid,
       "游戏名称去除首尾空白后不能为空，且不能含有控制字符"},
      {"U+0085 inside", std::string("a\xC2\x85" "b"), {LaunchPathEdit::Keep{}}, Kind::Invalid,
       "游戏名称去除首尾空白后不能为空，且不能含有控制字符"},
      {"relative program", std::nullopt, {LaunchPathEdit::Set{"game/run"}}, Kind::Invalid, "启动程序必须使用绝对路径"},
      {"missing program", std::nullopt, {LaunchPathEdit::Set{(game_ / "nope").string()}}, Kind::NotFound,
       "启动程序不存在，请在“编辑”中重新选择"},
      {"directory", std::nullopt, {LaunchPathEdit::Set{(game_ / "folder").string()}}, Kind::Invalid,
       "启动程序须为常规文件"},
      {"no execute bit", std::nullopt, {LaunchPathEdit::Set{plain.string()}}, Kind::Invalid, "启动程序没有可执行权限"},
      {"link out of the root", std::nullopt, {LaunchPathEdit::Set{(game_ / "escape").string()}}, Kind::PathEscape,
       "启动程序必须位于该游戏的已登记根目录内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(commit(c.new_name, c.edit), IsError(c.kind, c.message));
  }
  EXPECT_EQ(row(), before);

  // Valid JSON, but an array has no keys to edit. Even a plain rename is refused, since it has to
  // look for the automatic name.
  set_metadata("[1]");
  EXPECT_THAT(commit(std::string("Other"), {LaunchPathEdit::Keep{}}),
              IsError(Kind::Invalid, "现有游戏 metadata 必须是 JSON 对象"));
  EXPECT_EQ(std::get<0>(row()), "G");
}

TEST_F(Update, SetStoresTheCanonicalProgramAndClearRemovesIt) {
  const auto run = program("run.sh");
  // This link stays inside the game folder, unlike the one above, and is therefore accepted.
  fs::create_symlink(run, game_ / "start");
  const auto preview = TVL_MUST(prepare_update(engine(), "game_1", std::nullopt,
                                               {LaunchPathEdit::Set{(game_ / "start").string()}}));
  // The preview names the file behind the link. This is also the text stored, so pointing the link
  // elsewhere later does not change what is launched.
  EXPECT_EQ(preview.target_launch_path, run.string());
  EXPECT_EQ(preview.current_launch_path, std::nullopt);
  EXPECT_TRUE(preview.changes_launch_path);
  // The edit is taken from the preview itself, so what is committed is what was shown.
  TVL_MUST(commit(std::nullopt, preview.launch_path_edit, preview));
  EXPECT_EQ(std::get<1>(row()), fmt::format(R"({{"launchPath":"{}"}})", run.string()));

  const auto clear = TVL_MUST(prepare_update(engine(), "game_1", std::nullopt, {LaunchPathEdit::Clear{}}));
  EXPECT_EQ(clear.current_launch_path, run.string());
  EXPECT_EQ(clear.target_launch_path, std::nullopt);
  TVL_MUST(commit(std::nullopt, clear.launch_path_edit, clear));
  // Clearing removes the key; it does not leave a null or an empty text behind.
  EXPECT_EQ(std::get<1>(row()), "{}");

  // A number or blank text shows as no launch path; keep leaves it alone.
  set_metadata(R"({"launchPath":"   "})");
  const auto keep = TVL_MUST(prepare_update(engine(), "game_1", std::nullopt, {LaunchPathEdit::Keep{}}));
  EXPECT_EQ(keep.current_launch_path, std::nullopt);
  EXPECT_FALSE(keep.changes_launch_path);
  TVL_MUST(commit(std::nullopt, keep.launch_path_edit, keep));
  // The blank text is shown as no path but is not tidied up: an update that keeps the path must
  // not rewrite it.
  EXPECT_EQ(std::get<1>(row()), R"({"launchPath":"   "})");
}

TEST_F(Update, ProgramReplacedAfterReviewIsAConflict) {
  const auto run = program("run.sh");
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"new content", [&] { test::write_file(run, "#!/bin/sh\nexit 1\n"); }},
      {"same content, new file",
       [&] {
         // The text must be read before the file is removed. The new file then has the same bytes
         // at the same path but is another object, which a content hash alone would not notice.
         const auto text = test::read_file(run);
         fs::remove(run);
         program("run.sh", text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh preview for each case, since the case before has already replaced the program.
    const auto preview =
        TVL_MUST(prepare_update(engine(), "game_1", std::string("Renamed"), {LaunchPathEdit::Set{run.string()}}));
    const auto before = row();
    c.change();
    EXPECT_THAT(commit(std::string("Renamed"), preview.launch_path_edit, preview),
                IsError(Kind::Conflict, std::string(kUpdateChanged)));
    // The rename in the same request was fine by itself, but it is refused along with the program:
    // an update is written whole or not at all.
    EXPECT_EQ(row(), before);
  }
}

TEST_F(Update, AutomaticNameChangedBeforeCommitIsAConflict) {
  set_metadata(R"({"automaticName":"G"})");
  const auto preview = TVL_MUST(prepare_update(engine(), "game_1", std::string("Mine"), {LaunchPathEdit::Keep{}}));
  // Name and launch path are the same as in the preview. The automatic name alone has moved, and
  // since a rename would drop it, it belongs to what was approved.
  set_metadata(R"({"automaticName":"Other"})");
  EXPECT_THAT(commit(std::string("Mine"), preview.launch_path_edit, preview),
              IsError(Kind::Conflict, std::string(kUpdateChanged)));
  EXPECT_EQ(std::get<0>(row()), "G");
}

}  // namespace
}  // namespace tvl::game_actions::review
