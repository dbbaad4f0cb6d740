// read_file and read_dir through the command table, in process over a real
// data folder and file engine: the rules of the path resolution, the
// fixture files the page meets, and folders or files swapped between the
// resolution and the open (the filesystem module's test hooks, which run on
// the reading thread: here the blocking work runs inline).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine_services.h"
#include "engine_fixture.h"
#include "headless_client.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "store/filesystem/filesystem_impl.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// Fixture that runs commands in the test's own process. EngineWorld supplies the folders, database
// and engine, the constructor fills the command table, and SetUp hands the services to the
// registry the dispatcher reads. A test writes files, optionally sets a hook, then calls read().
class FileCommands : public ::testing::Test, public test::EngineWorld {
 protected:
  FileCommands() : dispatcher_(states_, nullptr, nullptr) { register_commands(dispatcher_); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(set_up());
    // Has to follow set_up(), which readies the database, layout and engine copied into the
    // services here. The environment pointer is null, so a command tested through this fixture
    // must not need one.
    states_->manage(test_world::engine_services(nullptr, db(), layout(), engine()));
  }
  void TearDown() override {
    // The hooks are globals holding lambdas that capture the running test by reference. Left set,
    // they would fire in a later test on an object that no longer exists.
    filesystem::detail::before_file_open = nullptr;
    filesystem::detail::before_directory_open = nullptr;
  }
  // Quotes the path as JSON, so separators or non-ASCII characters in it cannot break the payload.
  Reply read(std::string_view command, const fs::path& path) {
    return call_inline(dispatcher_, std::string(command), fmt::format(R"({{"path":{}}})", test::json_quote(path.string())));
  }
  // game/<name> replaced by a link to `target` (the folder itself kept aside).
  void swap_for_link(const fs::path& folder, const fs::path& target) {
    // The rename comes first because a symlink cannot be created over an existing name. Both calls
    // throw on failure, so a swap that did not happen cannot pass unnoticed.
    fs::rename(folder, folder.string() + ".aside");
    fs::create_directory_symlink(target, folder);
  }

  // Declared before dispatcher_, since members are initialised in declaration order and the
  // dispatcher's constructor takes this pointer.
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  Dispatcher dispatcher_;
};

bool has(const Reply& r, std::string_view text) { return r.json.find(text) != std::string::npos; }

TEST_F(FileCommands, AParentSwappedForALinkAfterTheResolutionIsNotFollowed) {
  test::write_file(game_ / "sub" / "notes.txt", "inside\n");
  test::write_file(base_ / "outside" / "notes.txt", "OUTSIDE\n");
  // The same file name exists on both sides with different text, so a read that followed the new
  // link would succeed and show "OUTSIDE". Only failure is asserted, not a particular error key.
  filesystem::detail::before_file_open = [&] { swap_for_link(game_ / "sub", base_ / "outside"); };
  auto r = read("read_file", game_ / "sub" / "notes.txt");
  EXPECT_FALSE(r.ok) << r.json;
  EXPECT_FALSE(has(r, "OUTSIDE")) << r.json;
}

TEST_F(FileCommands, AFileReplacedAfterTheResolutionIsAConflict) {
  test::write_file(game_ / "notes.txt", "first\n");
  // The new text goes to a second file that is renamed over the first. The name then points to a
  // different file, which writing in place would not achieve, as that keeps the file's identity.
  filesystem::detail::before_file_open = [&] {
    test::write_file(game_ / "notes.txt.new", "second\n");
    fs::rename(game_ / "notes.txt.new", game_ / "notes.txt");
  };
  auto r = read("read_file", game_ / "notes.txt");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(has(r, R"("key":"files.replaced_while_opening")")) << r.json;
  EXPECT_TRUE(has(r, "文件在打开期间被替换")) << r.json;
  EXPECT_FALSE(has(r, "second"));
}

TEST_F(FileCommands, AFolderSwappedForALinkListsNothingOfItsTarget) {
  test::write_file(game_ / "dir" / "mine.txt", "m");
  test::write_file(base_ / "outside" / "theirs.txt", "t");
  filesystem::detail::before_directory_open = [&] { swap_for_link(game_ / "dir", base_ / "outside"); };
  auto r = read("read_dir", game_ / "dir");
  // Unlike read_file, a swapped folder is no error here: the answer is an empty list, with neither
  // theirs.txt nor the mine.txt that was moved aside.
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "[]");
}

// The files the page meets, read as numbered lines.
TEST_F(FileCommands, TextFilesAreReadAsNumberedLines) {
  // Mixes CRLF endings with a last line that has no ending. The carriage returns must not reach
  // the text, and "three" still counts as a line.
  test::write_file(game_ / "crlf.txt", "one\r\ntwo\r\nthree");
  EXPECT_EQ(read("read_file", game_ / "crlf.txt").json,
            R"({"lines":[{"line":1,"text":"one"},{"line":2,"text":"two"},{"line":3,"text":"three"}],"truncated":false})");
  // One line of 100000 characters comes back whole and not truncated, and the newline at its end
  // adds no empty second line.
  const std::string long_line(100000, 'x');
  test::write_file(game_ / "long.txt", long_line + "\n");
  EXPECT_EQ(read("read_file", game_ / "long.txt").json,
            fmt::format(R"({{"lines":[{{"line":1,"text":"{}"}}],"truncated":false}})", long_line));
  std::string many;
  // One line more than the limit: of 2001 lines the reply ends at 2000 and says it is truncated.
  for (int i = 1; i <= 2001; ++i) many += std::to_string(i) + "\n";
  test::write_file(game_ / "many.txt", many);
  auto lines = read("read_file", game_ / "many.txt");
  EXPECT_TRUE(has(lines, R"({"line":2000,"text":"2000"}],"truncated":true})")) << lines.json.substr(lines.json.size() - 80);
  std::string early(20, 'a');
  // A NUL at offset 10 marks the file as binary, while the one at offset 300000 further down does
  // not: that read succeeds, cut short before the end.
  early[10] = '\0';
  test::write_file(game_ / "binary.bin", early);
  auto binary = read("read_file", game_ / "binary.bin");
  EXPECT_TRUE(has(binary, "此文件是二进制内容，不能作为文本读取")) << binary.json;
  std::string late(300001, 'a');
  late[300000] = '\0';
  test::write_file(game_ / "late.txt", late);
  auto beyond = read("read_file", game_ / "late.txt");
  EXPECT_TRUE(beyond.ok) << beyond.json.substr(0, 200);
  EXPECT_TRUE(has(beyond, R"("truncated":true})"));
}

// Where a read may not go, with the resolution's error for each.
TEST_F(FileCommands, PathsOutsideTheAllowedRootsAreRefused) {
  test::write_file(base_ / "outside" / "a.txt", "a");
  // The credentials rule ignores case and covers names such as .env.local, but .envrc is an
  // ordinary file and stays readable, as checked after the table.
  test::write_file(game_ / ".ENV", "SECRET=1");
  test::write_file(game_ / "conf" / ".env.local", "SECRET=1");
  test::write_file(game_ / ".envrc", "ok");
  test::write_file(layout().root() / "private" / "key.txt", "k");
  fs::create_symlink(base_ / "outside" / "a.txt", game_ / "out-link.txt");
  const auto moved = base_ / "moved";
  test::write_file(moved / "b.txt", "b");
  // Both rows name roots that are not real folders: "linked" is a symlink to "moved", and "gone"
  // is never created. Paths below either get the same root_missing error.
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_2", .slug = "g2", .root_path = base_ / "linked"}));
  fs::create_directory_symlink(moved, base_ / "linked");
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_3", .slug = "g3", .root_path = base_ / "gone"}));

  struct Case {
    fs::path path;
    std::string_view command;
    std::string_view key;
    std::string text;
  };
  // Each row pairs a path with the error key and a piece of the message. For out-link.txt that
  // piece is the link's target, which shows the check works on the resolved path and not on the
  // name inside the game folder.
  const std::vector<Case> cases = {
      {base_ / "outside" / "a.txt", "read_file", "path.outside_allowed", "不在允许的目录内"},
      {game_ / ".." / "outside" / "a.txt", "read_file", "path.outside_allowed", "不在允许的目录内"},
      {game_ / "out-link.txt", "read_file", "path.outside_allowed", (base_ / "outside" / "a.txt").string()},
      {base_ / "outside", "read_dir", "path.outside_allowed", "不在允许的目录内"},
      {game_ / ".ENV", "read_file", "storage.credentials_denied", "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {game_ / "conf" / ".env.local", "read_file", "storage.credentials_denied", "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {layout().root() / "private" / "key.txt", "read_file", "storage.credentials_denied", "凭据目录和 .env"},
      {layout().root() / "private", "read_dir", "storage.credentials_denied", "凭据目录和 .env"},
      {base_ / "linked" / "b.txt", "read_file", "storage.root_missing", "已登记管理根缺失或已被链接替换: "},
      {base_ / "gone" / "c.txt", "read_dir", "storage.root_missing", "已登记管理根缺失或已被链接替换: "},
      {game_, "read_file", "files.regular_file_only", "只允许打开普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = read(c.command, c.path);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(has(r, fmt::format(R"("key":"{}")", c.key))) << r.json;
    EXPECT_TRUE(has(r, c.text)) << r.json;
  }
  EXPECT_TRUE(read("read_file", game_ / ".envrc").ok);
  // A missing folder and a regular file both list as empty instead of failing.
  EXPECT_EQ(read("read_dir", game_ / "missing").json, "[]");
  EXPECT_EQ(read("read_dir", game_ / ".envrc").json, "[]");
}

TEST_F(FileCommands, ALargeDirectoryListsTheFirstNamesByBytes) {
  // With Z and A-link there are 2502 entries against a limit of 2000. In byte order "A-link" and
  // "Z" precede the lower-case names, so index 2 is f0000 and index 1999 is f1997.
  for (int i = 0; i < 2500; ++i) test::write_file(game_ / "big" / fmt::format("f{:04}", i), "");
  test::write_file(game_ / "big" / "Z", "");
  fs::create_directory_symlink(game_, game_ / "big" / "A-link");
  auto r = read("read_dir", game_ / "big");
  ASSERT_TRUE(r.ok) << r.json.substr(0, 200);
  auto listed = json::parse(r.json);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items().size(), 2000u);
  EXPECT_EQ(listed->items()[0].find("name")->as_string(), "A-link");
  // The link leads to a folder, yet is listed as not being one.
  EXPECT_FALSE(listed->items()[0].find("is_dir")->as_bool());
  EXPECT_EQ(listed->items()[1].find("name")->as_string(), "Z");
  EXPECT_EQ(listed->items()[1999].find("name")->as_string(), "f1997");
}

}  // namespace
}  // namespace tvl::commands
