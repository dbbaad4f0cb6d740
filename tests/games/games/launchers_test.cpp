/*
 * Covers how launcher metadata is found and read: the bounded file reader, the check of display
 * names, the default search roots, and the Epic and Legendary steps of a scan. The scan tests
 * write launcher files into a temporary folder, create a Scanner from the fixture's options, run
 * one step, and then look at the report and at the sources the scanner stored. A final test
 * changes environment variables under guards and follows them through to the search roots.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "platform/env/env.h"
#include "base/paths/paths.h"
#include "scan_fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;
using fixtures::has_warning;

// Reading succeeds just for a regular UTF-8 file within the size limit, with one name and no link
// on the way. The files below break one of these rules each, or sit exactly on the limit.
TEST(LauncherMetadata, BoundedRegularUtf8Files) {
  test::TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  test::write_file(root / "full", std::string(LAUNCHER_METADATA_MAX, 'a'));
  test::write_file(root / "over", std::string(LAUNCHER_METADATA_MAX + 1, 'a'));
  test::write_file(root / "small", "\xEF\xBB\xBF{}");
  test::write_file(root / "latin1", "caf\xE9");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "small", root / "link");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
  // that did so would hang the test.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  test::write_file(root / "hard", "{}");
  // Both names now refer to one file with a link count of two, so reading it through its first
  // name is refused as well.
  fs::create_hard_link(root / "hard", root / "hard2");
  fs::create_directory(root / "sub");
  test::write_file(root / "sub/file", "{}");
  fs::create_symlink(root / "sub", root / "sublink");

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> error;  // detail of the error; none: read
    // With neither a detail nor a kind given, the read must succeed.
    std::optional<error::Kind> kind = std::nullopt;
  };
  const std::string regular = "启动器元数据须为大小受限的普通文件";
  const std::vector<Case> cases = {
      {"exactly 2 MiB", root / "full", std::nullopt},
      {"one byte more", root / "over", regular},
      {"byte-order mark kept for the parser", root / "small", std::nullopt},
      {"not UTF-8", root / "latin1", "启动器元数据须为 UTF-8"},
      {"a directory", root / "dir", regular},
      {"a link to a valid file", root / "link", regular},
      {"a named pipe", root / "fifo", regular},
      {"missing", root / "missing", std::nullopt, error::Kind::Io},
      {"two hard links", root / "hard", std::nullopt, error::Kind::Conflict},
      {"a link among the parents", root / "sublink/file", std::nullopt, error::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_metadata(c.path);
    if (!c.error && !c.kind) {
      TVL_ASSERT_OK(r);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().detail(), *c.error);
    }
    if (c.kind) {
      EXPECT_TRUE(r.error().is(*c.kind)) << r.error().debug();
    }
  }
  // A file exactly at the limit comes back whole, not shortened.
  EXPECT_EQ(read_metadata(root / "full")->size(), LAUNCHER_METADATA_MAX);
  // This error is built from the text alone and still gets the specific key, so the wording and
  // the key have to change together.
  EXPECT_EQ(AppError::invalid(regular).presentation().key, "scan.metadata_regular_file");
}

TEST(LauncherMetadata, DisplayNames) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Accepted names come back unchanged, outer spaces included. Length is counted in bytes, up to
  // 1,024. The ideographic space and the C1 control take several bytes in UTF-8, so the check has
  // to look at characters and not at single bytes.
  const std::vector<Case> cases = {
      {"plain", "Half-Life", true},
      {"kept with its spaces", " Game ", true},
      {"non-ASCII", "ゲーム", true},
      {"only spaces", "   ", false},
      {"only an ideographic space", "\u3000", false},
      {"empty", "", false},
      {"a tab", "a\tb", false},
      {"a C1 control", "a\u0085b", false},
      {"DEL", "a\x7f", false},
      {"1,024 bytes", std::string(1024, 'a'), true},
      {"1,025 bytes", std::string(1025, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = display_text(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().detail(), "启动器显示名称为空、过长或包含控制字符");
    }
  }
}

TEST(CommonRoots, BuiltOnlyFromKnownBases) {
  const fs::path h = "/h", d = "/d", c = "/c";
  struct Case {
    const char* name;
    env::UserDirs base;
    std::size_t steam, epic, legendary, probe;
  };
  // The counts add up: with data and config there is 1 Steam root, with home alone there are 6,
  // and with all three there are 7. A base that is not known leaves its paths out.
  const std::vector<Case> cases = {
      {"all bases", {h, d, c}, 7, 2, 3, 1},
      {"no bases", {}, 0, 0, 0, 0},
      {"data and config only", {std::nullopt, d, c}, 1, 0, 2, 0},
      {"home only", {h, std::nullopt, std::nullopt}, 6, 2, 1, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = common_roots(k.base);
    EXPECT_EQ(r.steam_roots.size(), k.steam);
    EXPECT_EQ(r.epic_roots.size(), k.epic);
    EXPECT_TRUE(r.epic_manifest_dirs.empty());
    EXPECT_EQ(r.legendary_installed_files.size(), k.legendary);
    EXPECT_EQ(r.probe_roots.size(), k.probe);
  }
  const auto all = common_roots(env::UserDirs{h, d, c});
  // The data directory comes first in the list, ahead of the roots under home.
  EXPECT_EQ(all.steam_roots.front(), "/d/Steam");
  EXPECT_EQ(all.steam_roots.back(), "/h/snap/steam/common/.local/share/Steam");
  EXPECT_EQ(all.epic_roots, (std::vector<fs::path>{"/h/Games/Heroic", "/h/Games/legendary"}));
  EXPECT_EQ(all.legendary_installed_files[1], "/c/legendary/installed.json");
  EXPECT_EQ(all.probe_roots, std::vector<fs::path>{"/h/.minecraft"});
}

class LauncherScan : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(tmp_.path()); }
  // Reads the adapters and options at the moment of the call, so a test has to change options_
  // before it.
  Scanner make() {
    auto s = Scanner::create(adapters_, options_, {});
    TVL_EXPECT_OK(s);
    return std::move(*s);
  }
  // Decodes the stored JSON in order of insertion, so the first element is the source that was
  // recorded first.
  std::vector<DiscoverySource> sources(Scanner& s) {
    std::vector<DiscoverySource> out;
    for (const auto& t : TVL_MUST(s.conn().query_all<std::string>("SELECT source FROM sources ORDER BY rowid"))) {
      out.push_back(TVL_MUST(json::from_text<DiscoverySource>(t)));
    }
    return out;
  }
  test::TempDir tmp_;
  fs::path root_;
  std::vector<plugins::GameAdapter> adapters_;
  ScanOptions options_;
};

TEST_F(LauncherScan, EpicCompleteInstallFlags) {
  fs::create_directories(root_ / "game");
  struct Case {
    const char* flags;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"", true},
      {R"(,"bNeedsValidation":true)", false},
      {R"(,"bIsIncompleteInstall":true)", false},
      {R"(,"bIsIncompleteInstall":false,"bNeedsValidation":false)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // The folder is rebuilt for each case, so a manifest from the previous round cannot be counted
    // again.
    fs::remove_all(root_ / "m");
    // Doubled braces are literal ones for the formatter; the last placeholder takes the extra
    // flags, which bring their own leading comma.
    test::write_file(root_ / "m/x.item", fmt::format(R"({{"InstallLocation":"{}","DisplayName":"G"{}}})",
                                                     (root_ / "game").native(), c.flags));
    auto s = make();
    // The second path is another spelling of the first, and the third does not exist. Neither may
    // add a source, a checked entry or a warning.
    ASSERT_TRUE(s.epic_manifests({root_ / "m", root_ / "m/../m", root_ / "missing"}));
    auto src = sources(s);
    ASSERT_EQ(src.size(), 1u) << "the same folder twice is read once";
    EXPECT_EQ(src[0].complete_install, c.complete);
    EXPECT_EQ(s.report.entries_checked, 1u);
    EXPECT_TRUE(s.report.warnings.empty());
  }
}

TEST_F(LauncherScan, EpicArrayFormAndDuplicateMembers) {
  fs::create_directories(root_ / "game");
  // A manifest may also be an array of path, name and two flags. One flag is true here, so the
  // install counts as incomplete.
  test::write_file(root_ / "m/a.item", fmt::format(R"(["{}","Array Game",false,true])", (root_ / "game").native()));
  test::write_file(root_ / "m/b.item",
                   fmt::format(R"({{"InstallLocation":"{0}","InstallLocation":"{0}","DisplayName":"Dup"}})",
                               (root_ / "game").native()));
  auto s = make();
  ASSERT_TRUE(s.epic_manifests({root_ / "m"}));
  const auto src = sources(s);
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0].display_name, "Array Game");
  EXPECT_EQ(src[0].complete_install, false);
  EXPECT_TRUE(has_warning(s.report, "error.json", root_ / "m/b.item"));
}

TEST_F(LauncherScan, EpicEntryBudget) {
  // None of these is a manifest, yet they use up the budget: with a limit of 2, the third entry
  // sets truncated and adds the warning.
  for (int i = 0; i < 3; ++i) test::write_file(root_ / fmt::format("m/{}.txt", i), "x");
  options_.max_entries = 2;
  auto s = make();
  ASSERT_TRUE(s.epic_manifests({root_ / "m"}));
  EXPECT_TRUE(s.report.truncated);
  EXPECT_EQ(s.report.entries_checked, 2u);
  EXPECT_TRUE(has_warning(s.report, "scan.limit", root_ / "m"));
}

TEST_F(LauncherScan, LegendaryFiles) {
  fs::create_directories(root_ / "game");
  test::write_file(root_ / "array.json", "[1,2]");
  test::write_file(root_ / "real.json",
                   fmt::format(R"({{"z":{{"install_path":"{}","title":"G","needs_verification":false}}}})",
                               (root_ / "game").native()));
  fs::create_symlink(root_ / "real.json", root_ / "link.json");
  fs::create_symlink(root_ / "real.json", root_ / "link2.json");
  auto s = make();
  // The order of the list matters. link.json comes before its target and is refused as a link,
  // while link2.json comes after real.json has been read and adds neither a warning nor a source.
  // The file that does not exist is passed over silently.
  ASSERT_TRUE(s.legendary({root_ / "link.json", root_ / "array.json", root_ / "missing.json", root_ / "real.json",
                           root_ / "link2.json"}));
  ASSERT_EQ(s.report.warnings.size(), 2u) << fixtures::warning_lines(s.report)[0];
  EXPECT_EQ(s.report.warnings[0].key, "scan.metadata_regular_file");
  EXPECT_EQ(s.report.warnings[0].path, (root_ / "link.json").native());
  EXPECT_EQ(s.report.warnings[1].key, "error.json");
  EXPECT_EQ(s.report.warnings[1].path, (root_ / "array.json").native());
  const auto src = sources(s);
  ASSERT_EQ(src.size(), 1u);
  // Not needing verification is no proof of a finished install, so the flag stays unset instead of
  // becoming true.
  EXPECT_EQ(src[0].complete_install, std::nullopt);
  EXPECT_EQ(src[0].metadata_path, (root_ / "real.json").native());
  EXPECT_EQ(s.report.entries_checked, 1u);
}

TEST_F(LauncherScan, LegendaryMemberBudget) {
  fs::create_directories(root_ / "game");
  test::write_file(root_ / "i.json",
                   fmt::format(R"({{"b":{{"install_path":"{0}","title":"B"}},"a":{{"install_path":"{0}/x","title":"A"}}}})",
                               (root_ / "game").native()));
  // The one allowed entry is spent on a member whose folder does not exist, so a failed entry uses
  // the budget too.
  options_.max_entries = 1;
  auto s = make();
  ASSERT_TRUE(s.legendary({root_ / "i.json"}));
  EXPECT_TRUE(s.report.truncated);
  // Members in key order: "a" (a missing folder) is read, "b" is refused.
  ASSERT_EQ(s.report.warnings.size(), 2u);
  EXPECT_EQ(s.report.warnings[0].key, "scan.launcher_directory_missing");
  EXPECT_EQ(s.report.warnings[1].key, "scan.limit");
  EXPECT_EQ(s.report.warnings[1].path, (root_ / "i.json").native());
}

}  // namespace
}  // namespace tvl::games

namespace tvl::games {
namespace {

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  // A null value removes the variable for the duration of the test, which differs from setting it
  // to an empty text.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the text that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // A variable that was not set before is removed again, not left behind empty.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Holds the pointer and not a copy, so the name must outlive the guard; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The system Env's user directories, which start-up hands to the scan.
TEST(CommonRoots, BaseDirectoriesFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* data;
    const char* config;
    fs::path want_data, want_config;
  };
  // In the last case data is a relative path and config is set but empty. Both fall back to the
  // folders under home, as if unset.
  const std::vector<Case> cases = {
      {"unset: under home", nullptr, nullptr, "/h/.local/share", "/h/.config"},
      {"absolute values win", "/d", "/c", "/d", "/c"},
      {"relative values are ignored", "rel/data", "", "/h/.local/share", "/h/.config"},
  };
  // Stays in force for the whole loop, whereas the two guards inside are undone at the end of each
  // round and leave nothing for the next case.
  EnvGuard home("HOME", "/h");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard data("XDG_DATA_HOME", c.data);
    EnvGuard config("XDG_CONFIG_HOME", c.config);
    const auto base = env::user_dirs_from_process();
    EXPECT_EQ(base.home, fs::path("/h"));
    EXPECT_EQ(base.data, c.want_data);
    EXPECT_EQ(base.config, c.want_config);
    const auto roots = common_roots(base);
    // Follows the directory one step further, into the scan roots built from it.
    EXPECT_EQ(roots.steam_roots.front(), c.want_data / "Steam");
    EXPECT_EQ(roots.legendary_installed_files.at(1), c.want_config / "legendary/installed.json");
  }
}

}  // namespace
}  // namespace tvl::games
