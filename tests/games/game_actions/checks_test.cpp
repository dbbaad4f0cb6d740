/*
 * Tests the path from a registered game to a running process. Root, launch path, name and folder
 * target are checked one by one against real files below a test folder, so symlinks, modes and
 * missing entries are the file system's own. A launch decision turns stored metadata and a Steam
 * id into either a program or a Steam address, and dispatching hands that target to a spawn or to
 * an opener callback. The spawn test validates a script, starts it and then inspects the live
 * process through /proc, so it needs Linux. Refusals are mostly compared by kind and full message,
 * which makes the texts part of what is tested.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "games/game_actions/checks.h"
#include "games/game_actions/launch.h"
#include "games/games/games.h"
#include "test_support.h"

namespace tvl::game_actions {
namespace {

using error::Kind;
using test::IsError;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Shared by the GameRoot rows whose path does reach a directory but is spelled differently from
// the canonical absolute one.
constexpr std::string_view kReplaced = "已登记的游戏根目录已被替换，请核对原登记目录";

class Checks : public testing::GameActionsTest {
 protected:
  // The file is written before its mode is set, so a mode without owner write would not block the
  // write. fs::permissions replaces the whole mode by default, which makes the result independent
  // of the umask.
  fs::path program(const std::string& name, fs::perms perms = fs::perms::owner_all) {
    const auto p = game_ / name;
    test::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, perms);
    return p;
  }
  // Alters a copy of the stored game_1 and leaves its row as it was. The metadata must be valid
  // JSON, and a nullopt Steam id (none set) is a different case from an empty string (set but
  // malformed).
  games::Game game_with(std::string metadata, std::optional<std::string> steam) {
    games::Game g = TVL_MUST(games::get_game(db(), "game_1"));
    g.metadata = TVL_MUST(json::parse(metadata));
    g.steam_app_id = std::move(steam);
    return g;
  }
};

TEST_F(Checks, GameRoot) {
  fs::create_directories(base_ / "real");
  fs::create_symlink(base_ / "real", base_ / "link");
  struct Case {
    std::string name;
    fs::path root;
    Kind kind;
    std::string message;
  } cases[] = {
      {"link to a directory", base_ / "link", Kind::Denied, std::string(kReplaced)},
      {"dot-dot", game_ / ".." / "game", Kind::Denied, std::string(kReplaced)},
      {"relative", fs::relative(game_, fs::current_path()), Kind::Denied, std::string(kReplaced)},
      {"missing", base_ / "gone", Kind::NotFound, "已登记的游戏根目录不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(checked_game_root(layout(), c.root), IsError(c.kind, c.message));
  }
  EXPECT_EQ(TVL_MUST(checked_game_root(layout(), game_)), game_);
  // A trailing slash is tolerated but not kept: fs::path compares "x/" and "x" as different, so
  // equality with game_ shows that the slash was dropped.
  EXPECT_EQ(TVL_MUST(checked_game_root(layout(), fs::path(game_.string() + "/"))), game_);
}

TEST_F(Checks, LaunchProgram) {
  // run.sh and data.txt differ in mode by the owner's execute bit alone (0744 against 0644), so
  // the "not executable" row depends on that bit.
  const auto run = program("run.sh", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::others_read);  // 0744
  program("data.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);  // 0644
  fs::create_directories(game_ / "bin");
  fs::create_symlink(run, game_ / "start");
  // The target outside the root is a regular, executable file, so the "escape" link can be refused
  // for its location and not for its mode or type.
  test::write_file(base_ / "outside.sh", "#!/bin/sh\n");
  fs::permissions(base_ / "outside.sh", fs::perms::owner_all);
  fs::create_symlink(base_ / "outside.sh", game_ / "escape");

  const auto ok = TVL_MUST(validate_launch_path(layout(), game_, run));
  EXPECT_EQ(ok.path, run);
  EXPECT_EQ(ok.text, run.string());
  // A link that stays inside the root is accepted, and the result names the file it points to, not
  // the link.
  EXPECT_EQ(TVL_MUST(validate_launch_path(layout(), game_, game_ / "start")).path, run);

  struct Case {
    std::string name;
    fs::path path;
    Kind kind;
    std::string message;
  } cases[] = {
      {"relative", "run.sh", Kind::Invalid, "启动程序必须使用绝对路径"},
      {"missing", game_ / "nothing", Kind::NotFound, "启动程序不存在，请在“编辑”中重新选择"},
      {"link out of the root", game_ / "escape", Kind::PathEscape, "启动程序必须位于该游戏的已登记根目录内"},
      {"not executable", game_ / "data.txt", Kind::Invalid, "启动程序没有可执行权限"},
      {"directory", game_ / "bin", Kind::Invalid, "启动程序须为常规文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(validate_launch_path(layout(), game_, c.path), IsError(c.kind, c.message));
  }
}

TEST_F(Checks, LaunchDecision) {
  const auto run = program("run.sh");
  // The metadata becomes {"launchPath":"<path of run.sh>"}. With both a path and Steam id 220
  // present, the path wins.
  EXPECT_EQ(TVL_MUST(decide_launch(layout(), game_with(R"({"launchPath":")" + run.string() + "\"}", "220"))),
            (LaunchTarget{LaunchTarget::Program{run.string()}}));
  // A path of blanks counts as unset, so the decision falls through to the Steam id.
  EXPECT_EQ(TVL_MUST(decide_launch(layout(), game_with(R"({"launchPath":"   "})", "220"))),
            (LaunchTarget{LaunchTarget::Steam{"steam://rungameid/220"}}));
  // The Steam id is not trimmed, so " 220" is refused. The "number" row has a usable id 220 and
  // still fails: a launchPath of the wrong type is an error and does not fall back to Steam.
  struct Case {
    std::string name;
    std::string metadata;
    std::optional<std::string> steam;
    Kind kind;
    std::string message;
  } cases[] = {
      {"no way", R"({"launchPath":"   "})", std::nullopt, Kind::Other, "尚未设置启动方式，请在“编辑”中选择游戏可执行文件"},
      {"spaced app id", "{}", " 220", Kind::Invalid, "Steam App ID 必须为纯数字"},
      {"empty app id", "{}", "", Kind::Invalid, "Steam App ID 必须为纯数字"},
      {"number", R"({"launchPath":5})", "220", Kind::Invalid, "已保存的启动程序路径无效，请在“编辑”中重新选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decide_launch(layout(), game_with(c.metadata, c.steam)), IsError(c.kind, c.message));
  }
}

TEST_F(Checks, Names) {
  EXPECT_EQ(TVL_MUST(validate_name(" Half-Life ")), "Half-Life");
  EXPECT_EQ(TVL_MUST(validate_name("\xe3\x80\x80Name\xe3\x80\x80")), "Name");  // U+3000 is white space
  // The tab sits inside "a\tb", where trimming cannot remove it, so that row reaches the control
  // character rule. The other two are empty once trimmed.
  for (std::string bad : {"   ", "a\tb", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(validate_name(bad), IsError(Kind::Invalid, "游戏名称去除首尾空白后不能为空，且不能含有控制字符"));
  }
}

TEST_F(Checks, LocationTargets) {
  EXPECT_THAT(resolve_location(engine(), "game_1", "Root"), IsError(Kind::Invalid, "打开目录的目标只能是 root 或 mods"));
  // Both the game and the target are wrong here and the target's error is returned, so the target
  // is judged before the game's absence is reported.
  EXPECT_THAT(resolve_location(engine(), "nope", "ROOT"), IsError(Kind::Invalid, "打开目录的目标只能是 root 或 mods"));
  EXPECT_EQ(TVL_MUST(resolve_location(engine(), "game_1", "root")), game_);
  // Unlike "root", "mods" needs an adapter bound to the game, and game_1 has none yet.
  EXPECT_THAT(resolve_location(engine(), "game_1", "mods"), IsError(Kind::Invalid, "请先为游戏确认适配包"));
}

TEST_F(Checks, ModsDirectoryTakesTheFirstRootThatResolves) {
  auto a = test::manifest_adapter("alpha");
  // Edits the adapter in place and rebuilds its archive rules, one per mod type, so that no rule
  // is left naming a type that was removed.
  auto set_mod_types = [&a](std::vector<plugins::ModType> types) {
    a.mod_types = std::move(types);
    a.archive_rules.clear();
    for (const auto& t : a.mod_types) a.archive_rules.push_back({t.id, plugins::ArchiveLayout::Manual, {}, {}, ""});
  };
  // "data" resolves to <root>/Data, missing at first; "game" is the root.
  set_mod_types({{"esp", "Esp", "data", {"esp"}, ""}, {"again", "Again", "data", {}, ""}, {"pak", "Pak", "game", {}, ""}});
  // Stores the manifest as it is now. Later set_mod_types calls do not touch the stored copy; they
  // take effect because the adapter is passed directly to resolve_mods_directory.
  add_adapter(a);
  run("UPDATE games SET adapter_slug='alpha', platform='linux'");
  EXPECT_EQ(TVL_MUST(resolve_location(engine(), "game_1", "mods")), game_);

  // Both failing: one error per root id, in id order.
  set_mod_types({{"pak", "Pak", "profile", {}, ""}, {"esp", "Esp", "data", {}, ""}});
  // "pak" on profile is declared first, yet the data error comes first in the joined text. No user
  // folders are passed in, so profile cannot resolve.
  const auto failed = resolve_mods_directory(layout(), game_, a, plugins::Platform::Linux, {});
  EXPECT_THAT(failed, IsError(Kind::Other, "无法定位 Mod 目录：未找到: Mod 目录不存在或不是目录: " +
                                           (game_ / "Data").string() + "；权限被拒绝: 请先添加用户管理目录 profile"));
  // Once Data exists one root resolves, and the failure of profile is no longer reported.
  fs::create_directories(game_ / "Data");
  EXPECT_EQ(TVL_MUST(resolve_mods_directory(layout(), game_, a, plugins::Platform::Linux, {})), game_ / "Data");
  set_mod_types({});
  EXPECT_THAT(resolve_mods_directory(layout(), game_, a, plugins::Platform::Linux, {}),
              IsError(Kind::NotFound, "该游戏的适配包未声明模组目录"));
}

// The game sees its own folder, no arguments, the null device on its
// standard streams and nothing else of ours: not the database the engine
// holds open, not a descriptor opened without close-on-exec, not a
// listening socket.
TEST_F(Checks, SpawnedGameGetsOnlyItsStandardStreams) {
  const auto script = game_ / "game.sh";
  // The relative file names land in the game folder only if the child was started there. The pid
  // comes last and is renamed into place, so once "pid" exists it is complete and so are argc and
  // cwd. exec keeps the same pid for sleep.
  test::write_file(script,
                   "#!/bin/sh\n"
                   "echo \"$#\" > argc\n"
                   "pwd > cwd\n"
                   "echo $$ > pid.tmp && mv pid.tmp pid\n"
                   "exec sleep 60\n");
  fs::permissions(script, fs::perms::owner_all);
  const int leaky = ::open("/dev/zero", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, which lets the kernel pick a free one, so the test cannot collide with a
  // port in use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  const auto program = TVL_MUST(validate_launch_path(layout(), game_, script));
  // Both descriptors are still open at this point; closing them earlier would leave nothing for
  // the child to inherit and the test would prove nothing.
  TVL_ASSERT_OK(spawn_program(program.path));
  ::close(leaky);
  ::close(listener);

  ASSERT_TRUE(test::wait_until([&] { return fs::exists(game_ / "pid"); }));
  // std::stoi stops at the newline that echo wrote after the number.
  const pid_t pid = std::stoi(test::read_file(game_ / "pid"));
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // The shell has become `sleep` by the time its descriptors are read. The
  // kernel renames the process before it closes the shell's own
  // close-on-exec descriptors, so the listing is read until it settles; a
  // descriptor of ours that leaked would never go and still fails below.
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(proc / "comm").starts_with("sleep"); }));
  const std::map<std::string, std::string> streams = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  std::map<std::string, std::string> fds;
  // Each pass starts from an empty map, so descriptors closed since the last pass drop out. One
  // that closes between the listing and the reading of its link gives an error and is skipped.
  const auto read_fds = [&] {
    fds.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
      const auto target = fs::read_symlink(e.path(), ec);
      if (!ec) fds[e.path().filename()] = target;
    }
    return fds == streams;
  };
  (void)test::wait_until(read_fds, std::chrono::seconds(2));
  ::kill(pid, SIGKILL);

  // fds holds the last listing read, so if the wait above timed out, the stray descriptor is named
  // in this failure.
  EXPECT_EQ(fds, streams);
  EXPECT_EQ(test::read_file(game_ / "argc"), "0\n");
  EXPECT_EQ(test::read_file(game_ / "cwd"), game_.string() + "\n");
}

TEST_F(Checks, SpawnReportsAStartFailure) {
  // The execute bit is set but the content is no runnable format, so the failure comes from
  // starting it and has to travel back to the caller.
  test::write_file(game_ / "broken", "not a program");
  fs::permissions(game_ / "broken", fs::perms::owner_all);
  EXPECT_THAT(spawn_program(game_ / "broken"), IsError(Kind::Io, ::testing::_));
  // A bare file name has no parent path to serve as the working directory, so it is refused as
  // Invalid.
  EXPECT_THAT(spawn_program("broken"), IsError(Kind::Invalid, "无法确定启动程序所在目录"));
}

}  // namespace
}  // namespace tvl::game_actions

namespace tvl::game_actions {
namespace {

TEST(DispatchLaunch, SteamGoesToTheOpenerAndFailuresArePresented) {
  std::vector<std::string> opened;
  const UrlOpener opener = [&](std::string_view url) -> Result<void> {
    opened.emplace_back(url);
    return {};
  };
  TVL_ASSERT_OK(review::dispatch_launch(LaunchTarget{LaunchTarget::Steam{"steam://rungameid/220"}}, opener));
  EXPECT_EQ(opened, std::vector<std::string>{"steam://rungameid/220"});

  // A Steam address that is not handed over carries the opener's text.
  const UrlOpener refusing = [&](std::string_view url) -> Result<void> {
    opened.emplace_back(url);
    return std::unexpected(AppError::other("no handler for steam://"));
  };
  EXPECT_THAT(review::dispatch_launch(LaunchTarget{LaunchTarget::Steam{"steam://rungameid/1"}}, refusing),
              IsError(error::Kind::Other, "无法通过 Steam 启动游戏: no handler for steam://"));
  // With an empty opener the launch fails with an error under the same Steam prefix.
  EXPECT_THAT(review::dispatch_launch(LaunchTarget{LaunchTarget::Steam{"steam://rungameid/1"}}, {}),
              IsError(error::Kind::Other, "无法通过 Steam 启动游戏: 不支持: 系统打开方式尚未接入"));
  const auto missing = review::dispatch_launch(LaunchTarget{LaunchTarget::Program{"/nonexistent/game"}}, opener);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().native()->key, "game.launch_failed");
  // The two entries are the first opener's and the refusing one's. The empty opener adds none, and
  // a program target does not pass through the opener even when its start fails.
  EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace tvl::game_actions
