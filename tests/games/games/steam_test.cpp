/*
 * These tests feed Steam's KeyValues text straight to the parsing functions, then run a Scanner
 * over small library trees built in a temporary folder. A scan takes library roots, follows the
 * libraryfolders.vdf files it finds, reads the app manifests in steamapps and records candidate
 * game folders as rows in the scanner's own SQL tables. The tests judge it by those rows and by
 * its report, which holds warnings, counters and the truncation flag. Bad input is expected to end
 * up as a warning while the scan call itself still succeeds. The last test runs the same check on
 * Epic manifests.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "base/paths/paths.h"
#include "scan_fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;
using fixtures::appmanifest;
using fixtures::has_warning;

// Only the plain decimal form of a non-zero 32-bit number is accepted, so one id cannot be written
// in two ways. 4294967295 is the largest value that fits and 4294967296 is one past it. A leading
// zero, sign, space or trailing letter is refused, not trimmed, and each refusal carries the same
// error text.
TEST(SteamAppId, Canonical) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  const std::vector<Case> cases = {
      {"440", 440u},         {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"0", std::nullopt},
      {"0440", std::nullopt}, {"+440", std::nullopt},      {"", std::nullopt},           {" 440", std::nullopt},
      {"44a", std::nullopt},  {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = app_id(c.text);
    if (c.value) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "App ID 必须为规范的正整数");
    }
  }
}

// Expected errors are compared as whole strings, so each case pins which check fires as well as
// that one does. A case without an error compares the parsed flags, where no value means the
// manifest had no StateFlags key.
TEST(SteamManifest, Parse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
    std::optional<std::uint32_t> flags = std::nullopt;
  };
  // Wraps the members in an AppState object, so a case spells out only the members it is about.
  const auto body = [](const std::string& inner) { return "\"AppState\" { " + inner + " }"; };
  // A valid id and name, appended so that the installdir or StateFlags of a case is the only thing
  // that can fail.
  const std::string tail = R"("appid" "440" "name" "Game")";
  // StateFlags is read more loosely than an App ID: "+6" gives 6 here, while "+440" is refused as
  // an id. It still has to fit 32 bits, so 4294967296 fails. The case with both a bad StateFlags
  // and an appid of 0 expects the StateFlags error, which fixes the order of the checks. Keys
  // match in any letter case.
  const std::vector<Case> cases = {
      {"complete", appmanifest("440", "Game", "Game Dir", "4"), std::nullopt, 4u},
      {"no StateFlags", body(R"("installdir" "G" )" + tail), std::nullopt, std::nullopt},
      {"plus sign", body(R"("installdir" "G" "StateFlags" "+6" )" + tail), std::nullopt, 6u},
      {"no AppState", R"("Other" { })", "KeyValues 缺少对象 appstate"},
      {"no installdir", body(tail), "KeyValues 缺少字符串 installdir"},
      {"installdir climbs", body(R"("installdir" ".." )" + tail), "路径含不安全组件: .."},
      {"installdir with slash", body(R"("installdir" "a/b" )" + tail),
       "Steam installdir 必须是 common 下的单个目录名"},
      {"installdir dot", body(R"("installdir" "." )" + tail), "路径含不安全组件: ."},
      {"StateFlags object", body(R"("installdir" "G" "StateFlags" { } )" + tail), "StateFlags 必须为标量"},
      {"StateFlags text", body(R"("installdir" "G" "StateFlags" "4x" )" + tail), "StateFlags 必须为整数"},
      {"StateFlags overflow", body(R"("installdir" "G" "StateFlags" "4294967296" )" + tail),
       "StateFlags 必须为整数"},
      {"StateFlags before appid", body(R"("installdir" "G" "StateFlags" "x" "appid" "0" "name" "")"),
       "StateFlags 必须为整数"},
      {"appid zero", body(R"("installdir" "G" "appid" "0" "name" "Game")"), "App ID 必须为规范的正整数"},
      {"name blank", body(R"("installdir" "G" "appid" "1" "name" "   ")"),
       "启动器显示名称为空、过长或包含控制字符"},
      {"keys in any case", R"("APPSTATE" { "InstallDir" "G" "AppID" "7" "NAME" "N" })", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_appmanifest(c.text);
    if (c.error) {
      // The fatal form ends the test here, because asking a successful result for its error below
      // would be meaningless.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), *c.error);
      continue;
    }
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->state_flags, c.flags);
  }
}

// One invalid path fails the whole file: the control character case also lists a usable "/ok", yet
// no list comes back. A relative path is no error at this level.
TEST(SteamLibraryFolders, Parse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> paths;  // none: the error below
    std::string error = {};
  };
  // In the first case "/b" comes once from an object and once from a plain text member, and "/a"
  // is listed after it; the result is "/a", "/b". The members contentstatsid and x1 add no path.
  // The doubled backslash in the control character case puts a backslash and a "t" into the text,
  // which the parser has to unescape before it can refuse the tab.
  const std::vector<Case> cases = {
      {"objects and an older text member, sorted without duplicates",
       R"("libraryfolders" { "1" { "path" "/b" } "0" { "path" "/a" } "2" "/b" "contentstatsid" "9" "x1" { } })",
       std::vector<std::string>{"/a", "/b"}},
      {"relative paths are returned for the caller to report", R"("libraryfolders" { "0" "lib" })",
       std::vector<std::string>{"lib"}},
      {"control character", "\"libraryfolders\" { \"0\" { \"path\" \"/a\\tb\" } \"1\" \"/ok\" }", std::nullopt,
       "Steam 库路径无效"},
      {"empty path", R"("libraryfolders" { "0" "" })", std::nullopt, "Steam 库路径无效"},
      {"too long", R"("libraryfolders" { "0" ")" + std::string(4097, 'a') + "\" }", std::nullopt,
       "Steam 库路径无效"},
      {"object without path", R"("libraryfolders" { "0" { "label" "x" } })", std::nullopt,
       "KeyValues 缺少字符串 path"},
      {"no libraryfolders", R"("LibraryFolderz" { })", std::nullopt, "KeyValues 缺少对象 libraryfolders"},
      {"include directive", "#include \"other.vdf\"\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_library_folders(c.text);
    if (c.paths) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *c.paths);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::Invalid));
    // The error kind is checked for each failing case, the text only where the case gives one.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().detail(), c.error);
    }
  }
  // The slash plus 4095 letters makes 4096 bytes, the longest path accepted; the failing case
  // above has 4097.
  std::string long_ok = R"("libraryfolders" { "0" "/)" + std::string(4095, 'a') + "\" }";
  EXPECT_TRUE(parse_library_folders(long_ok));
}

TEST(SteamManifest, ReadChecksTheFileNameId) {
  test::TempDir tmp;
  const auto p = fs::canonical(tmp.path()) / "appmanifest_440.acf";
  test::write_file(p, appmanifest("441", "Game", "Game"));
  // The id to check is the caller's argument. The file is named for 440 but holds 441, so asking
  // for 440 fails, while asking for 441 succeeds on the very same path.
  auto r = read_steam_appmanifest(p, 440);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "manifest 文件名与 AppState App ID 不一致");
  EXPECT_TRUE(read_steam_appmanifest(p, 441));
}

// The folder a registration names is a Steam game only where a manifest of
// its own library names it as the install directory.
TEST(SteamLibraryAppId, TheManifestThatNamesTheFolder) {
  test::TempDir tmp;
  const auto lib = fs::canonical(tmp.path()) / "Lib";
  const auto apps = lib / "steamapps";
  fs::create_directories(apps / "common" / "Named");
  fs::create_directories(apps / "common" / "Unnamed");
  // A second spelling of the steamapps and common folders with its own manifest. Where file names
  // are case-sensitive these are separate folders from the ones above.
  fs::create_directories(lib / "SteamApps" / "Common" / "Cased");
  // Gets a matching manifest beside its common folder below, so the only thing wrong with it is
  // that the parent is not called steamapps.
  fs::create_directories(lib / "elsewhere" / "common" / "Named");
  fs::create_directories(apps / "common" / "Named" / "Inner");
  test::write_file(apps / "appmanifest_440.acf", appmanifest("440", "Game", "Named"));
  // Names the Unnamed folder, but its content says 999 where the file name says 441, so it must
  // not count as naming it.
  test::write_file(apps / "appmanifest_441.acf", appmanifest("999", "Wrong id", "Unnamed"));
  // Cannot be parsed. The lookup for Named must still find its id with this file lying beside the
  // good manifest.
  test::write_file(apps / "appmanifest_442.acf", "not a manifest");
  test::write_file(lib / "SteamApps" / "appmanifest_7.acf", appmanifest("7", "Cased", "Cased"));
  test::write_file(lib / "elsewhere" / "appmanifest_440.acf", appmanifest("440", "Game", "Named"));
  const struct {
    const char* name;
    fs::path root;
    std::optional<std::string> id;
  } cases[] = {
      {"named by its manifest", apps / "common" / "Named", "440"},
      {"names of another case", lib / "SteamApps" / "Common" / "Cased", "7"},
      {"named only by a manifest whose id is not its file's", apps / "common" / "Unnamed", std::nullopt},
      {"a folder inside a game", apps / "common" / "Named" / "Inner", std::nullopt},
      {"outside a steamapps folder", lib / "elsewhere" / "common" / "Named", std::nullopt},
      {"the common folder itself", apps / "common", std::nullopt},
  };
  // The folder must be the direct child of common that the manifest names: Inner gets no id
  // although its parent has one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(steam_library_app_id(c.root), c.id);
  }
}

// Gives each test an empty library at Lib with a real steamapps/common folder. Tests fill in the
// tree, adapters_ and options_ first and call make() afterwards, since the scanner is created from
// those two members.
class SteamScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical so that paths built from it can be compared as text with the paths in rows
    // and warnings, even if the temporary folder is reached through a link.
    root_ = fs::canonical(tmp_.path());
    lib_ = root_ / "Lib";
    fs::create_directories(lib_ / "steamapps/common");
  }
  Scanner make() {
    auto s = Scanner::create(adapters_, options_, {});
    // The check is the non-fatal kind because a fatal googletest assertion can only stand in a
    // function that returns void.
    TVL_EXPECT_OK(s);
    return std::move(*s);
  }
  // Adds an installed game, meaning both the folder under common and the manifest that names it.
  // It recreates the parent folders too, so it also works after steamapps has been removed.
  void game(const std::string& id, const std::string& dir, const std::string& flags = "4") {
    fs::create_directories(lib_ / "steamapps/common" / dir);
    test::write_file(lib_ / "steamapps" / ("appmanifest_" + id + ".acf"), appmanifest(id, "G" + id, dir, flags));
  }
  // Sorted by path, so the expected lists do not depend on the order in which folders were found.
  std::vector<std::string> probes(Scanner& s) {
    return TVL_MUST(s.conn().query_all<std::string>("SELECT root FROM probes ORDER BY root"));
  }
  test::TempDir tmp_;
  fs::path root_, lib_;
  std::vector<plugins::GameAdapter> adapters_;
  ScanOptions options_;
};

TEST_F(SteamScan, CompleteInstallFromStateFlags) {
  struct Case {
    const char* flags;
    std::optional<bool> complete;
  };
  // A value counts as complete only with the 4 bit set, and even then not in every combination: 6
  // is 4+2 and passes, 5 is 4+1 and does not, and 1026 is 1024+2 and lacks the bit.
  const std::vector<Case> cases = {{"4", true}, {"6", true}, {"5", false}, {"1026", false}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Clears the previous case's manifest. With a new scanner as well, the single source row read
    // below belongs to this case.
    fs::remove_all(lib_ / "steamapps");
    game("10", "Game", c.flags);
    auto s = make();
    ASSERT_TRUE(s.steam({lib_}));
    auto text = TVL_MUST(s.conn().query_row<std::string>("SELECT source FROM sources"));
    auto src = TVL_MUST(json::from_text<DiscoverySource>(text));
    EXPECT_EQ(src.complete_install, c.complete);
  }
}

// A missing root is skipped without a word, while a root that is a file and a root that is not
// valid UTF-8 get one warning each. None of them fails the scan.
TEST_F(SteamScan, RootsThatAreMissingFilesOrNotUnicode) {
  test::write_file(root_ / "file", "x");
  auto s = make();
  ASSERT_TRUE(s.steam({root_ / "missing", root_ / "file", std::string(root_.native() + "/bad\xff")}));
  ASSERT_EQ(s.report.warnings.size(), 2u);
  // This root was passed last but is warned about first, so the encoding check does not follow the
  // order of the roots.
  EXPECT_EQ(s.report.warnings[0].key, "scan.steam_non_unicode");
  EXPECT_EQ(s.report.warnings[1].key, "game.root_not_directory");  // 游戏根必须是已存在的目录
  EXPECT_EQ(s.report.warnings[1].path, (root_ / "file").native());
}

// The manifest and the game folder are both in order here; only the link takes common out of the
// library. Nothing may be recorded through it, or a library could pull in folders from anywhere on
// the disk.
TEST_F(SteamScan, CommonFolderLinkedOutsideTheLibrary) {
  // SetUp made a real folder of this name, which has to go before the link can take its place.
  fs::remove_all(lib_ / "steamapps/common");
  fs::create_directories(root_ / "elsewhere/Game");
  fs::create_symlink(root_ / "elsewhere", lib_ / "steamapps/common");
  test::write_file(lib_ / "steamapps/appmanifest_10.acf", appmanifest("10", "G", "Game"));
  auto s = make();
  ASSERT_TRUE(s.steam({lib_}));
  EXPECT_TRUE(has_warning(s.report, "scan.steam_common_escape", lib_ / "steamapps/common"));
  EXPECT_TRUE(probes(s).empty());
}

// The target stays inside the library, so a test for leaving it would not be enough: an install
// folder must resolve to something below common. Otherwise the whole common folder would be
// recorded as one game. The warning names the link, not its target.
TEST_F(SteamScan, InstallDirResolvingToCommonItself) {
  fs::create_symlink(lib_ / "steamapps/common", lib_ / "steamapps/common/Self");
  test::write_file(lib_ / "steamapps/appmanifest_10.acf", appmanifest("10", "G", "Self"));
  auto s = make();
  ASSERT_TRUE(s.steam({lib_}));
  EXPECT_TRUE(has_warning(s.report, "scan.steam_install_escape", lib_ / "steamapps/common/Self"));
  EXPECT_TRUE(probes(s).empty());
}

TEST_F(SteamScan, EntryBudgetSpentBeforeALibrary) {
  const auto second = root_ / "Second";
  fs::create_directories(second / "steamapps/common/B");
  test::write_file(second / "steamapps/appmanifest_20.acf", appmanifest("20", "B", "B"));
  fs::create_directories(root_ / "Empty/steamapps/common");
  game("10", "A");
  // Its steamapps folder has no entries at all, so there is nothing for the spent budget to
  // refuse.
  fs::create_directories(root_ / "Bare/steamapps");
  // The first library's two entries ("common" and its manifest) spend the budget.
  options_.max_entries = 2;
  auto s = make();
  ASSERT_TRUE(s.steam({lib_, root_ / "Empty", root_ / "Bare", second}));
  EXPECT_TRUE(s.report.truncated);
  // Refused entries are not counted, so the counter stops exactly at the limit.
  EXPECT_EQ(s.report.entries_checked, 2u);
  EXPECT_TRUE(has_warning(s.report, "scan.limit", second / "steamapps"));
  EXPECT_TRUE(has_warning(s.report, "scan.limit", root_ / "Empty/steamapps"));
  EXPECT_EQ(s.report.warnings.size(), 2u) << "a library without common and entries adds none";
  // What was read before the limit is kept; only the later libraries are lost.
  EXPECT_EQ(probes(s), std::vector<std::string>{(lib_ / "steamapps/common/A").native()});
}

TEST_F(SteamScan, LibraryFollowedFromAnotherLibraryIsReadOnce) {
  const auto second = root_ / "Second";
  fs::create_directories(second / "steamapps/common/B");
  test::write_file(second / "steamapps/appmanifest_20.acf", appmanifest("20", "B", "B"));
  test::write_file(lib_ / "steamapps/libraryfolders.vdf",
                   fixtures::library_folders_vdf({{"0", lib_.native()}, {"1", second.native()}}));
  // The same second library also names the first one, through its config folder.
  test::write_file(second / "config/libraryfolders.vdf", fixtures::library_folders_vdf({{"0", lib_.native()}}));
  game("10", "A");
  auto s = make();
  // The first library is given by its steamapps folder and again by its root inside both library
  // files. The second is given as a root and named by the first. All these spellings have to end
  // as two libraries.
  ASSERT_TRUE(s.steam({lib_ / "steamapps", second}));
  EXPECT_EQ(probes(s), (std::vector<std::string>{(lib_ / "steamapps/common/A").native(),
                                                 (second / "steamapps/common/B").native()}));
  EXPECT_EQ(TVL_MUST(s.conn().query_row<std::int64_t>("SELECT COUNT(*) FROM steam_seen")), 2);
  // Three entries in the first steamapps (common, libraryfolders.vdf and one manifest) and two in
  // the second (common and one manifest). A repeated read of either would raise the sum above
  // five.
  EXPECT_EQ(s.report.entries_checked, 5u) << "each steamapps folder listed once";
  EXPECT_TRUE(s.report.warnings.empty()) << fixtures::warning_lines(s.report).size();
}

TEST_F(SteamScan, BadLibraryFileGivesOneWarning) {
  test::write_file(lib_ / "steamapps/libraryfolders.vdf",
                   "\"libraryfolders\" { \"0\" \"/ok\" \"1\" \"/bad\x01\" }");
  // One byte over the size limit, so this file is refused for its size and gets a different key
  // from the one above.
  test::write_file(lib_ / "config/libraryfolders.vdf", std::string(LAUNCHER_METADATA_MAX + 1, ' '));
  auto s = make();
  ASSERT_TRUE(s.steam({lib_}));
  ASSERT_EQ(s.report.warnings.size(), 2u) << fixtures::warning_lines(s.report).front();
  EXPECT_EQ(s.report.warnings[0].path, (lib_ / "steamapps/libraryfolders.vdf").native());
  EXPECT_EQ(s.report.warnings[0].key, "scan.steam_library_path");
  // The stored message is the parser's detail text behind a prefix.
  EXPECT_EQ(s.report.warnings[0].message, "无效输入: Steam 库路径无效");
  EXPECT_EQ(s.report.warnings[1].key, "scan.metadata_regular_file");
  // Only the library passed in is queued. "/ok" stands before the bad path in the same file and is
  // still not followed.
  EXPECT_EQ(TVL_MUST(s.conn().query_row<std::int64_t>("SELECT COUNT(*) FROM steam_queue")), 1);
}

TEST_F(SteamScan, NonGameDirectories) {
  const auto common = lib_ / "steamapps/common";
  fs::create_directories(common / "Steamworks Shared");
  fs::create_directories(common / "Runtime");
  fs::create_directories(common / "Game");
  test::write_file(lib_ / "steamapps/appmanifest_228980.acf", appmanifest("228980", "Redist", "Steamworks Shared"));
  // The folder has an ordinary name, so it is the id in this manifest that marks it as no game.
  test::write_file(lib_ / "steamapps/appmanifest_4099820.acf", appmanifest("4099820", "Runtime", "Runtime"));
  // The same layout with the folder names in other cases.
  const auto mixed = root_ / "Mixed/SteamApps/Common";
  fs::create_directories(mixed / "Steamworks Shared");
  test::write_file(root_ / "Mixed/SteamApps/appmanifest_228980.acf",
                   appmanifest("228980", "Redist", "Steamworks Shared"));
  // The same manifest and folder name outside any steamapps folder, which must not be enough.
  const auto plain = root_ / "plain/common";
  fs::create_directories(plain / "Steamworks Shared");
  test::write_file(root_ / "plain/appmanifest_228980.acf", appmanifest("228980", "Redist", "Steamworks Shared"));

  auto s = make();
  struct Case {
    const char* name;
    fs::path dir;
    bool non_game;
  };
  // The order matters: the second question about Runtime has to come after the first to be
  // answered from the cache.
  const std::vector<Case> cases = {
      {"redistributables", common / "Steamworks Shared", true},
      {"runtime", common / "Runtime", true},
      {"a game", common / "Game", false},
      {"runtime again, from the cache", common / "Runtime", true},
      {"mixed case names", mixed / "Steamworks Shared", true},
      {"not inside steamapps", plain / "Steamworks Shared", false},
      {"the common folder itself", common, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.is_steam_non_game_directory(c.dir);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(*r, c.non_game);
  }
  // Three different folders answer true above but the table holds two rows, so a row does not
  // stand for one such folder.
  EXPECT_EQ(TVL_MUST(s.conn().query_row<std::int64_t>("SELECT COUNT(*) FROM steam_non_game_dirs")), 2);
  ASSERT_TRUE(s.steam({lib_}));
  // The Game folder leaves no row either, because this scan starts from manifests and none names
  // it.
  EXPECT_EQ(probes(s), std::vector<std::string>{}) << "runtime manifests are never probed";
}

// Both games have a Contents/MacOS folder, but only Mac holds the file the adapter looks for. Its
// recorded root moves down into that folder, while Plain keeps its install folder.
TEST_F(SteamScan, MacBundleOnlyWhenAnAdapterRecognisesIt) {
  fs::create_directories(lib_ / "steamapps/common/Plain/Contents/MacOS");
  test::write_file(lib_ / "steamapps/appmanifest_10.acf", appmanifest("10", "Plain", "Plain"));
  fs::create_directories(lib_ / "steamapps/common/Mac/Contents/MacOS");
  test::write_file(lib_ / "steamapps/common/Mac/Contents/MacOS/Mac.exe", "x");
  test::write_file(lib_ / "steamapps/appmanifest_11.acf", appmanifest("11", "Mac", "Mac"));
  adapters_ = {fixtures::adapter("mac", {fixtures::file_marker("Mac.exe", true, {plugins::Platform::Macos})},
                                 {plugins::Platform::Macos})};
  auto s = make();
  ASSERT_TRUE(s.steam({lib_}));
  EXPECT_EQ(probes(s), (std::vector<std::string>{(lib_ / "steamapps/common/Mac/Contents/MacOS").native(),
                                                 (lib_ / "steamapps/common/Plain").native()}));
}

}  // namespace
}  // namespace tvl::games

namespace tvl::games {
namespace {

// One bad launcher file gives one warning naming it (with the byte or line
// position the reader reports) and the files beside it are still read.
TEST(BadLauncherFiles, OneWarningAndTheOthersGoOn) {
  std::string deep_vdf = "\"AppState\" ";
  // Each round opens an object and writes a key whose value is the next object. None of the 40 is
  // closed, so the expected depth error also shows that the limit is met before the end of the
  // text.
  for (int i = 0; i < 40; ++i) deep_vdf += "{ \"k\" ";
  // The brackets balance, so nesting is the only fault. The text before them is 9 characters long,
  // so column 136 is the 127th bracket; with the outer object that makes 128 levels.
  std::string deep_json = "{\"Other\":" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    const char* name;
    bool steam;  // an app manifest; otherwise an Epic ".item"
    std::string content;
    std::string detail;  // expected substring of the warning's stored text
    const char* key = nullptr;  // expected key when not the generic one
  };
  const char* malformed = "scan.launcher_file_malformed";
  // The include case stops at byte 5, just behind the five bytes of "#base". The duplicate case
  // uses "a" and "A", which are one key because letter case is ignored.
  const std::vector<Case> cases = {
      {"vdf nested too deep", true, deep_vdf, "嵌套深度超限", malformed},
      {"vdf unclosed", true, "\"AppState\" { \"appid\" \"12\"", "KeyValues 在字节 ", malformed},
      {"vdf include directive", true, "#base \"x.vdf\"\n", "KeyValues 在字节 5: 不支持 includes 或平台条件", malformed},
      {"vdf duplicate key", true, "\"AppState\" { \"a\" \"1\" \"A\" \"2\" }", "重复的键", malformed},
      {"too large", true, std::string(LAUNCHER_METADATA_MAX + 1, ' '), "", "scan.metadata_regular_file"},
      {"not UTF-8", true, "\"AppState\" { \"name\" \"\xff\" }", "", "scan.metadata_encoding"},
      {"json nested too deep", false, deep_json, "recursion limit exceeded at line 1 column 136"},
      {"json truncated", false, "{\"InstallLocation\":\"/x\",", "EOF while parsing"},
      {"json wrong type", false, "{\"InstallLocation\":5,\"DisplayName\":\"x\"}", "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto root = fs::canonical(tmp.path());
    const auto apps = root / "Lib/steamapps";
    const auto manifests = root / "Manifests";
    fs::create_directories(apps / "common/Good");
    fs::create_directories(manifests);
    // The good Steam manifest and the good Epic item point at the same folder, so one query at the
    // end serves both kinds of case.
    test::write_file(apps / "appmanifest_20.acf", appmanifest("20", "Good", "Good"));
    test::write_file(manifests / "good.item",
                     fmt::format(R"({{"InstallLocation":"{}","DisplayName":"Good"}})", (apps / "common/Good").native()));
    // Both bad names sort before the good ones, so a reader going by name meets the failure first
    // and has to carry on past it.
    const auto bad = c.steam ? apps / "appmanifest_12.acf" : manifests / "bad.item";
    test::write_file(bad, c.content);

    // No adapters are given: a readable manifest is enough for its folder to be recorded.
    const std::vector<plugins::GameAdapter> adapters;
    const ScanOptions options;
    auto s = TVL_MUST(Scanner::create(adapters, options, {}));
    // Runs only the scan for the launcher under test, so the single warning and the single row can
    // come from no other.
    ASSERT_TRUE(c.steam ? s.steam({root / "Lib"}) : s.epic_manifests({manifests}));
    ASSERT_EQ(s.report.warnings.size(), 1u);
    const auto& w = s.report.warnings[0];
    EXPECT_EQ(w.path, bad.native());
    if (c.key) { EXPECT_EQ(w.key, c.key); }
    else EXPECT_EQ(w.key, "error.json");
    // A substring search, as the full text also holds positions that most cases leave open. An
    // empty detail is found in any string, which leaves the key and path checks to decide.
    EXPECT_NE(w.message.find(c.detail), std::string::npos) << w.message;
    EXPECT_EQ(TVL_MUST(s.conn().query_row<std::string>("SELECT root FROM probes")), (apps / "common/Good").native());
  }
}

}  // namespace
}  // namespace tvl::games
